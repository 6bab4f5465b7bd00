#include "console.h"

#include "exchange/form1.h"
#include "exit_status.h"
#include "socket/system_environment.h"
#include "socket/tcp_socket.h"

#include <QCoreApplication>

#include <sysexits.h>

namespace cli {

namespace {

/// The exchange's own watchdog on the connect.
constexpr std::chrono::milliseconds watchdogInterval{3000};
/// How much of the message text may wait in Qt's buffer before the next piece is composed.
constexpr std::size_t sendAhead = 1024 * 1024;
/// How long a closed connection may take to hand the server what was still queued (the QUIT
/// above all) before the program leaves anyway.
constexpr std::chrono::milliseconds drainLimit{5000};

} // namespace

ConsoleControls::ConsoleControls(const Options &options, std::string_view body,
                                 exchange::BodySource *fileBody, std::FILE *log)
    : options_(options)
    , body_(body)
    , fileBody_(fileBody)
    , log_(log) {
    watchdog_.setInterval(watchdogInterval);
    replyTimer_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &ConsoleControls::watchdogFired);
    connect(&replyTimer_, &QTimer::timeout, this, &ConsoleControls::replyTimedOut);
}

std::string ConsoleControls::fieldText(exchange::Field field) const {
    return std::string(fieldView(field));
}

std::string_view ConsoleControls::fieldView(exchange::Field field) const {
    switch (field) {
    case exchange::Field::From:
        return options_.from;
    case exchange::Field::To:
        return options_.to;
    case exchange::Field::Subject:
        return options_.subject;
    case exchange::Field::Data:
        return body_;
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
    return fileBody_ != nullptr ? *fileBody_ : Controls::body();
}

void ConsoleControls::finishLog() {
    if (!atLineStart_)
        appendLog("\n");
}

int runExchange(const Options &options, std::string_view body, exchange::BodySource *fileBody) {
    net::TcpSocket socket;
    ConsoleControls controls(options, body, fileBody, stdout);
    net::SystemEnvironment environment;
    exchange::ReplyLimits limits;
    if (options.timeout) {
        limits.greeting = limits.command = limits.data = limits.messageText = limits.quit =
            *options.timeout;
    }
    exchange::Form1 form(controls, socket, environment, limits);
    // The message text is composed only as fast as the server reads it. Composed ahead, a
    // long text waited in Qt's buffer, copied into fresh memory: some 4000 page faults for
    // 20 MiB, and the copying slowed the server that read on another core.
    form.setSendAhead(sendAhead);

    QObject::connect(&socket, &net::TcpSocket::connected, [&form] { form.wsk1_Connect(); });
    QObject::connect(&socket, &net::TcpSocket::dataArrival,
                     [&form](qint64 bytes) { form.wsk1_DataArrival(static_cast<long>(bytes)); });
    QObject::connect(&socket, &net::TcpSocket::errorOccurred,
                     [&form](exchange::SocketErrorKind kind, const std::string &description) {
                         form.wsk1_Error(kind, description);
                     });
    QObject::connect(&socket, &net::TcpSocket::closedByPeer, [&form] { form.wsk1_Close(); });
    QObject::connect(&socket, &net::TcpSocket::sendProgress, [&form] { form.wsk1_SendProgress(); });
    QObject::connect(&controls, &ConsoleControls::watchdogFired, [&form] { form.tmr1_Timer(); });
    QObject::connect(&controls, &ConsoleControls::replyTimedOut,
                     [&form] { form.tmrReply_Timer(); });

    // Leaves once the exchange has ended and whatever it queued last has gone out.
    QObject::connect(&controls, &ConsoleControls::ended, &controls, [&socket] {
        QTimer::singleShot(0, &socket, [&socket] {
            if (!socket.isDraining()) {
                QCoreApplication::quit();
                return;
            }
            QObject::connect(&socket, &net::TcpSocket::drained, &QCoreApplication::quit);
            QTimer::singleShot(drainLimit, &socket, &QCoreApplication::quit);
        });
    });

    QTimer::singleShot(0, &controls, [&form] { form.cmdSend_Click(); });
    QCoreApplication::exec();
    controls.finishLog();
    const auto outcome = controls.outcome();
    return outcome ? exitStatusFor(*outcome) : EX_SOFTWARE;
}

} // namespace cli
