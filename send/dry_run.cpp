#include "dry_run.h"

#include "console.h"
#include "exchange/form1.h"
#include "exchange/server_text.h"
#include "exchange/url_text.h"
#include "exit_status.h"
#include "socket/system_environment.h"

#include <sysexits.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace cli {

namespace {

// The stand-in's side of the dialogue: each line the exchange sends is answered as a server
// that takes everything would, one reply at a time, and what makes the envelope and the message
// is written out.
class StandIn final : public exchange::Socket {
public:
    explicit StandIn(std::FILE *out)
        : out_(out) {}

    void Connect(const std::string &, const std::string &) override {
        connected_ = true;
        replies_.push_back("220 dry-run ESMTP\r\n");
    }
    std::string GetData() override {
        if (replies_.empty()) {
            return {};
        }
        std::string reply = std::move(replies_.front());
        replies_.pop_front();
        return reply;
    }
    void SendData(const std::string &text) override {
        if (!connected_) {
            throw exchange::SocketError("the dry run has ended");
        }
        take(text);
    }
    void Close() override { connected_ = false; }
    std::string LocalAddress() const override { return connected_ ? "127.0.0.1" : ""; }

    bool connected() const { return connected_; }
    bool hasReply() const { return !replies_.empty(); }
    /// Writes what is still held; the reason it could not be written, empty when it could.
    std::string finish() {
        flush();
        if (writeError_.empty() && std::fflush(out_) != 0) {
            writeError_ = std::strerror(errno);
        }
        return writeError_;
    }

private:
    void take(std::string_view text) {
        // The writer ends every piece of the message text but the last with a line end; a
        // line is held until it is whole all the same.
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                line_.append(text);
                return;
            }
            std::string_view line = text.substr(0, end + 1);
            text.remove_prefix(end + 1);
            if (!line_.empty()) {
                line_.append(line);
                answer(line_);
                line_.clear();
            } else {
                answer(line);
            }
        }
    }

    void answer(std::string_view line) {
        if (inMessage_) {
            if (line == ".\r\n") {
                inMessage_ = false;
                replies_.push_back("250 2.0.0 taken by the dry run\r\n");
                return;
            }
            // RFC 5321 §4.5.2: the server takes off the dot that the client put in front.
            write(line.starts_with('.') ? line.substr(1) : line);
            return;
        }
        const auto is = [line](std::string_view verb) {
            return exchange::startsWithIgnoringCase(line, verb);
        };
        if (is("EHLO")) {
            replies_.push_back("250-dry-run\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n");
        } else if (is("MAIL") || is("RCPT")) {
            write(line);
            replies_.push_back("250 2.1.0 Ok\r\n");
        } else if (is("DATA")) {
            write("\r\n");
            inMessage_ = true;
            replies_.push_back("354 End data with <CR><LF>.<CR><LF>\r\n");
        } else if (is("QUIT")) {
            replies_.push_back("221 2.0.0 Bye\r\n");
        } else if (is("HELO") || is("RSET") || is("NOOP")) {
            replies_.push_back("250 Ok\r\n");
        } else {
            replies_.push_back("502 5.5.1 Not in a dry run\r\n");
        }
    }

    void write(std::string_view text) {
        held_.append(text);
        if (held_.size() >= holdLimit) {
            flush();
        }
    }

    void flush() {
        if (writeError_.empty() && !held_.empty() &&
            std::fwrite(held_.data(), 1, held_.size(), out_) != held_.size()) {
            writeError_ = std::strerror(errno);
        }
        held_.clear();
    }

    static constexpr std::size_t holdLimit = 256 * 1024;

    std::FILE *out_;
    bool connected_ = false;
    bool inMessage_ = false;
    std::deque<std::string> replies_;
    std::string line_;
    std::string held_;
    std::string writeError_;
};

} // namespace

int dryRun(const Options &options, exchange::BodySource &body,
           std::vector<exchange::Attachment> attachments, std::FILE *out) {
    // Nobody to log in to and no TLS to set up: the stand-in is a plain server nearby. A server
    // text that cannot be used is kept, so that the exchange refuses it as a real run's does.
    Options standInOptions = options;
    if (exchange::parseServerText(options.server).problem.empty())
        standInOptions.server = "localhost";
    standInOptions.authUser.clear();
    standInOptions.tls.reset();
    ConsoleControls controls(standInOptions, body, nullptr, std::nullopt, std::move(attachments));
    StandIn standIn(out);
    net::SystemEnvironment environment;
    exchange::Form1 form(controls, standIn, environment);
    form.setMessageTextShown(false);

    form.cmdSend_Click();
    if (standIn.connected()) {
        form.wsk1_Connect();
    }
    // Each reply answers one command; an exchange has a few commands and one per recipient.
    for (std::size_t replies = 0; form.running() && standIn.hasReply() && replies < (1u << 20);
         ++replies) {
        form.wsk1_DataArrival();
    }
    if (const std::string error = standIn.finish(); !error.empty()) {
        std::fprintf(stderr, "quillmast-send: cannot write the dry run: %s\n", error.c_str());
        return EX_IOERR;
    }
    const auto outcome = controls.outcome();
    return outcome ? exitStatusFor(*outcome) : EX_SOFTWARE;
}

} // namespace cli
