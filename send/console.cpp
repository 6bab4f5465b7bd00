#include "console.h"

#include "exchange/form1.h"
#include "exit_status.h"
#include "socket/exchange_events.h"
#include "socket/system_environment.h"
#include "socket/tcp_socket.h"

#include <QCoreApplication>

#include <sysexits.h>

namespace cli {

namespace {

/// How much of the message text may wait in Qt's buffer before the next piece is composed.
constexpr std::size_t sendAhead = 1024 * 1024;
/// How long a closed connection may take to hand the server what was still queued (the QUIT
/// above all) before the program leaves anyway.
constexpr std::chrono::milliseconds drainLimit{5000};
/// The same after a failure. What waits then is a QUIT, or message text that a server which
/// stopped reading will not take: pushing it on for longer would only keep the run going past
/// its limits.
constexpr std::chrono::milliseconds drainLimitAfterFailure{1000};

} // namespace

ConsoleControls::ConsoleControls(const Options &options, exchange::BodySource *fileBody,
                                 std::FILE *log)
    : options_(options)
    , fileBody_(fileBody)
    , log_(log) {
    watchdog_.setInterval(exchange::watchdogInterval);
    replyTimer_.setSingleShot(true);
}

std::string ConsoleControls::fieldText(exchange::Field field) const {
    switch (field) {
    case exchange::Field::From:
        return options_.from;
    case exchange::Field::To:
        return options_.to;
    case exchange::Field::Subject:
        return options_.subject;
    case exchange::Field::Data:
        return options_.body.value_or(std::string());
    case exchange::Field::Server:
        return options_.server;
    }
    return {};
}

void ConsoleControls::appendLog(std::string_view text) {
    if (text.empty())
        return;
    std::fwrite(text.data(), 1, text.size(), log_);
    std::fflush(log_);
    atLineStart_ = text.back() == '\n';
}

void ConsoleControls::setWatchdogEnabled(bool enabled) {
    if (enabled)
        watchdog_.start();
    else
        watchdog_.stop();
}

void ConsoleControls::startReplyTimer(std::chrono::milliseconds limit) {
    replyTimer_.start(limit);
}

void ConsoleControls::stopReplyTimer() {
    replyTimer_.stop();
}

void ConsoleControls::exchangeEnded(exchange::Outcome outcome) {
    watchdog_.stop();
    replyTimer_.stop();
    if (!outcome_) {
        outcome_ = outcome;
        emit ended();
    }
}

exchange::BodySource &ConsoleControls::body() {
    if (fileBody_ != nullptr)
        return *fileBody_;
    return fieldBody_;
}

void ConsoleControls::finishLog() {
    if (!atLineStart_)
        appendLog("\n");
}

int runExchange(const Options &options, exchange::BodySource *fileBody) {
    net::TcpSocket socket;
    ConsoleControls controls(options, fileBody, stdout);
    net::SystemEnvironment environment;
    exchange::ReplyLimits limits;
    if (options.timeout) {
        limits.greeting = limits.command = limits.data = limits.messageText = limits.quit =
            *options.timeout;
    }
    exchange::Form1 form(controls, socket, environment, limits);
    // The message text is composed only as fast as the server reads it: composed ahead, a
    // long text would wait in Qt's buffer, copied into fresh memory.
    form.setSendAhead(sendAhead);
    net::connectExchange(form, socket, controls.watchdog(), controls.replyTimer());

    // Leaves once the exchange has ended and whatever it queued last has gone out.
    QObject::connect(&controls, &ConsoleControls::ended, &controls, [&socket, &controls] {
        const bool complete = controls.outcome() == exchange::Outcome::Complete;
        QTimer::singleShot(0, &socket, [&socket, complete] {
            if (!socket.isDraining()) {
                QCoreApplication::quit();
                return;
            }
            QObject::connect(&socket, &net::TcpSocket::drained, &QCoreApplication::quit);
            QTimer::singleShot(complete ? drainLimit : drainLimitAfterFailure, &socket,
                               &QCoreApplication::quit);
        });
    });

    QTimer::singleShot(0, &controls, [&form] { form.cmdSend_Click(); });
    QCoreApplication::exec();
    controls.finishLog();
    const auto outcome = controls.outcome();
    return outcome ? exitStatusFor(*outcome) : EX_SOFTWARE;
}

} // namespace cli
