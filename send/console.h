#pragma once

// The exchange without a window: fields from the command line, the log on standard output,
// the timers on Qt's event loop.

#include "command_line.h"
#include "exchange/ports.h"

#include <QObject>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct ConnectionSetup;

class ConsoleControls : public QObject, public exchange::Controls {
    Q_OBJECT

public:
    /// The body must outlive the controls.
    ConsoleControls(const Options &options, exchange::BodySource &body, std::FILE *log,
                    std::optional<std::string> password,
                    std::vector<exchange::Attachment> attachments = {});
    ~ConsoleControls() override;

    std::string fieldText(exchange::Field field) const override;
    void clearLog() override {}
    /// Writes the text and flushes it, so whoever reads the output sees the dialogue live.
    /// Without a log (-q) nothing is written; a log that cannot be written is given up, and
    /// writeError says why.
    void appendLog(std::string_view text) override;
    void setSendEnabled(bool) override {}
    void setWatchdogEnabled(bool enabled) override;
    void startReplyTimer(std::chrono::milliseconds limit) override;
    void stopReplyTimer() override;
    void exchangeEnded(exchange::Outcome outcome) override;
    exchange::BodySource &body() override;
    std::vector<exchange::Attachment> attachments() override { return attachments_; }
    std::vector<exchange::HeaderField> headers() const override { return options_.headers; }
    bool bodyIsMessage() const override { return options_.data.has_value(); }
    /// The password given before the exchange, or else one asked for on the terminal.
    std::optional<std::string> password(const std::string &user, const std::string &host) override;

    /// Ends the last log text with a line end.
    void finishLog();
    QTimer &watchdog() { return watchdog_; }
    QTimer &replyTimer() { return replyTimer_; }
    std::optional<exchange::Outcome> outcome() const { return outcome_; }
    /// Why the log could not be written; empty while it could.
    const std::string &writeError() const { return writeError_; }

signals:
    void ended();

private:
    const Options &options_;
    exchange::BodySource &body_;
    std::FILE *log_ = nullptr;
    bool atLineStart_ = true;
    QTimer watchdog_;
    QTimer replyTimer_;
    std::optional<exchange::Outcome> outcome_;
    std::optional<std::string> password_;
    std::vector<exchange::Attachment> attachments_;
    // The text of the log's last line so far: a failure's reason goes to standard error too.
    std::string lastLine_;
    std::string writeError_;
};

/// Runs one exchange on the current Qt event loop over what `setup` holds and returns the exit
/// status; `password`, when given, is the login's.
int runExchange(const Options &options, const ConnectionSetup &setup, exchange::BodySource &body,
                std::optional<std::string> password,
                std::vector<exchange::Attachment> attachments = {});

} // namespace cli
