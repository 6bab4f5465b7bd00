#include "console.h"

#include "connection_setup.h"
#include "exchange/form1.h"
#include "exit_status.h"
#include "socket/exchange_events.h"
#include "socket/system_environment.h"
#include "socket/tcp_socket.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sysexits.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void wipe(std::string &secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Asks on the controlling terminal with echo off, as passwd and ssh do; nothing when there is
// no terminal to ask on.
std::optional<std::string> askOnTerminal(const std::string &user, const std::string &host) {
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::nullopt;
    termios saved{};
    const bool canHide = tcgetattr(terminal, &saved) == 0;
    const std::string prompt = "Password for " + user + " at " + host + ": ";
    [[maybe_unused]] const ssize_t written = write(terminal, prompt.data(), prompt.size());
    if (canHide) {
        termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        tcsetattr(terminal, TCSAFLUSH, &hidden);
    }
    std::string password;
    char c = 0;
    bool ended = false;
    while (read(terminal, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        password += c;
    }
    if (canHide)
        tcsetattr(terminal, TCSAFLUSH, &saved);
    close(terminal);
    if (!ended && password.empty())
        return std::nullopt;
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

} // namespace

ConsoleControls::ConsoleControls(const Options &options, exchange::BodySource &body, std::FILE *log,
                                 std::optional<std::string> password,
                                 std::vector<exchange::Attachment> attachments)
    : options_(options)
    , body_(body)
    , log_(log)
    , password_(std::move(password))
    , attachments_(std::move(attachments)) {
    watchdog_.setInterval(exchange::watchdogInterval);
    replyTimer_.setSingleShot(true);
}

ConsoleControls::~ConsoleControls() {
    if (password_)
        wipe(*password_);
}

std::optional<std::string> ConsoleControls::password(const std::string &user,
                                                     const std::string &host) {
    if (password_)
        return password_;
    return askOnTerminal(user, host);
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
    case exchange::Field::Cc:
        return options_.cc;
    case exchange::Field::Bcc:
        return options_.bcc;
    case exchange::Field::ReplyTo:
        return options_.replyTo;
    }
    return {};
}

void ConsoleControls::appendLog(std::string_view text) {
    if (text.empty())
        return;
    const std::size_t lineEnd = text.rfind('\n');
    if (lineEnd == std::string_view::npos)
        lastLine_.append(text);
    else
        lastLine_.assign(text.substr(lineEnd + 1));
    atLineStart_ = text.back() == '\n';
    if (log_ == nullptr || !writeError_.empty())
        return;
    // The exchange goes on without its transcript: what the server is told does not depend
    // on whether anyone reads along.
    if (std::fwrite(text.data(), 1, text.size(), log_) != text.size() || std::fflush(log_) != 0)
        writeError_ = std::strerror(errno);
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
    if (outcome != exchange::Outcome::Complete && !outcome_) {
        // The reason stays in sight when the transcript goes elsewhere.
        std::fprintf(stderr, "%s\n", lastLine_.c_str());
    }
    if (!outcome_) {
        outcome_ = outcome;
        emit ended();
    }
}

exchange::BodySource &ConsoleControls::body() {
    return body_;
}

void ConsoleControls::finishLog() {
    if (!atLineStart_)
        appendLog("\n");
    if (log_ != nullptr && writeError_.empty() && std::fflush(log_) != 0)
        writeError_ = std::strerror(errno);
}

int runExchange(const Options &options, const ConnectionSetup &setup, exchange::BodySource &body,
                std::optional<std::string> password,
                std::vector<exchange::Attachment> attachments) {
    net::TcpSocket socket;
    if (setup.tls)
        socket.setTlsConfiguration(*setup.tls);
    ConsoleControls controls(options, body, options.quiet ? nullptr : stdout, std::move(password),
                             std::move(attachments));
    net::SystemEnvironment environment;
    exchange::ReplyLimits limits;
    if (options.timeout) {
        limits.greeting = limits.command = limits.data = limits.messageText = limits.quit =
            *options.timeout;
    }
    exchange::Form1 form(controls, socket, environment, limits, setup.login.get());
    form.setSecurity({options.tls, options.authUser, options.auth, options.allowPlaintextLogin});
    form.setProxy(setup.proxy);
    form.setMessageTextShown(!options.suppressData);
    form.setPipelining(!options.noPipelining);
    form.setChunking(!options.noChunking);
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
    const int status = outcome ? exitStatusFor(*outcome) : EX_SOFTWARE;
    if (!controls.writeError().empty()) {
        std::fprintf(stderr, "quillmast-send: cannot write the transcript: %s\n",
                     controls.writeError().c_str());
        // The exchange's own failure says more; a sent message with a lost transcript is
        // still an output error.
        return status == EX_OK ? EX_IOERR : status;
    }
    return status;
}

} // namespace cli
