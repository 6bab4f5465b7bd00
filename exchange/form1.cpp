#include "exchange/form1.h"

#include "exchange/commands.h"
#include "exchange/log_text.h"
#include "exchange/message.h"
#include "exchange/server_text.h"

#include <string_view>
#include <utility>

namespace exchange {

namespace {

constexpr std::string_view lineEnd = "\r\n";

std::string describeLimit(std::chrono::milliseconds limit) {
    using namespace std::chrono;
    const auto count = limit.count();
    if (count > 0 && count % 60000 == 0) {
        return std::to_string(count / 60000) + " min";
    }
    if (count > 0 && count % 1000 == 0) {
        return std::to_string(count / 1000) + " s";
    }
    return std::to_string(count) + " ms";
}

std::string describeError(SocketErrorKind kind) {
    switch (kind) {
    case SocketErrorKind::HostNotFound:
        return "host not found";
    case SocketErrorKind::ConnectionRefused:
        return "connection refused";
    case SocketErrorKind::Timeout:
        return "the connection timed out";
    case SocketErrorKind::Network:
        return "network error";
    }
    return "socket error";
}

std::string codeText(int code) {
    std::string text = std::to_string(code);
    return std::string(3 - std::min<std::size_t>(3, text.size()), '0') + text;
}

const std::string closedByServer = "the server closed the connection";

} // namespace

// What the writer reads from while the message text goes out piece by piece: the fields as
// they were when the text was composed, and the body's source.
struct Form1::MessageInFlight {
    MessageInFlight(std::string from, std::string to, std::string subject, BodySource &body,
                    const BodyFacts &facts, std::string date, std::string messageId,
                    bool eightBitAllowed)
        : from(std::move(from))
        , to(std::move(to))
        , subject(std::move(subject))
        , date(std::move(date))
        , messageId(std::move(messageId))
        , body(body)
        , charset(body.charset())
        , writer({this->from, this->to, this->subject, this->date, this->messageId, eightBitAllowed,
                  this->charset},
                 facts) {}
    // The writer views the texts above.
    MessageInFlight(const MessageInFlight &) = delete;
    MessageInFlight &operator=(const MessageInFlight &) = delete;

    std::string from;
    std::string to;
    std::string subject;
    std::string date;
    std::string messageId;
    BodySource &body;
    std::string charset;
    MessageWriter writer;
};

Form1::Form1(Controls &controls, Socket &socket, Environment &environment, ReplyLimits limits)
    : controls_(controls)
    , socket_(socket)
    , environment_(environment)
    , limits_(limits) {}

Form1::~Form1() = default;

void Form1::setSendAhead(std::size_t octets) {
    sendAhead_ = octets;
}

void Form1::tLog(const std::string &sText) {
    controls_.appendLog(sText);
}

void Form1::cmdSend_Click() {
    // The window disables Send while an exchange runs; a click that comes anyway changes
    // nothing.
    if (running()) {
        return;
    }
    controls_.clearLog();
    ServerAddress server = parseServerText(controls_.fieldText(Field::Server));
    if (!server.problem.empty()) {
        aServer.clear();
        end(Outcome::BadServerText, server.problem);
        return;
    }
    aServer = {std::move(server.host), std::move(server.port)};
    tLog("Connecting to " + aServer[0] + ":" + aServer[1] + "... ");
    lStep = 0;
    setStep(Step::Connecting);
    try {
        socket_.Connect(aServer[0], aServer[1]);
    } catch (const SocketError &error) {
        end(Outcome::BadServerText, error.what());
        return;
    }
    controls_.setWatchdogEnabled(true);
    controls_.setSendEnabled(false);
}

void Form1::tmr1_Timer() {
    if (step_ != Step::Connecting) {
        controls_.setWatchdogEnabled(false);
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watchdogInterval);
    end(Outcome::TemporaryFailure,
        "no connection within " + std::to_string(seconds.count()) + " seconds");
}

void Form1::tmrReply_Timer() {
    switch (step_) {
    case Step::Idle:
    case Step::Connecting:
        return;
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::MessageText:
    case Step::Quit:
        break;
    }
    const StepRule &rule = ruleOf(step_);
    end(Outcome::TemporaryFailure, "timed out waiting for the " + std::string(rule.awaiting) +
                                       " (" + describeLimit(limits_.*rule.limit) + ")");
}

void Form1::wsk1_Connect() {
    if (step_ != Step::Connecting) {
        return;
    }
    controls_.setWatchdogEnabled(false);
    tLog("OK!" + std::string(lineEnd));
    enter(Step::Greeting);
}

void Form1::wsk1_DataArrival(long /*bytesTotal*/) {
    if (!running()) {
        return;
    }
    try {
        sReply = socket_.GetData();
    } catch (const SocketError &error) {
        end(Outcome::TemporaryFailure, error.what());
        return;
    }
    if (step_ == Step::Connecting) {
        end(Outcome::ProtocolError, "data arrived before the connection was reported");
        return;
    }
    std::string_view rest = sReply;
    switch (reader_.read(rest)) {
    case ReplyReader::Status::NeedMore:
        return;
    case ReplyReader::Status::Failed:
        end(Outcome::ProtocolError, reader_.error());
        return;
    case ReplyReader::Status::Complete:
        break;
    }
    const Reply reply = reader_.takeReply();
    sCode = codeText(reply.code);
    tLog(">" + sanitiseForLog(reply.text));
    if (message_ != nullptr) {
        // Part of the message text is still to be sent.
        end(Outcome::ProtocolError, "a reply arrived before its command was sent");
        return;
    }
    // The server cannot have seen the next command yet: whatever follows the reply was sent
    // without waiting for it. Once the server has taken the message, though, nothing it
    // sends can undo that.
    const bool taken =
        step_ == Step::Quit || (step_ == Step::MessageText &&
                                judge(reply.code, ruleOf(step_).expects) == Verdict::Accepted);
    if (!rest.empty() && !taken) {
        end(Outcome::ProtocolError, "a reply arrived before its command was sent");
        return;
    }
    handleReply(reply);
}

void Form1::wsk1_Error(SocketErrorKind kind, const std::string &description) {
    const std::string reason = description.empty() ? describeError(kind) : description;
    switch (step_) {
    case Step::Idle:
        return;
    case Step::Connecting:
        end(kind == SocketErrorKind::HostNotFound ? Outcome::HostNotFound
                                                  : Outcome::TemporaryFailure,
            reason);
        return;
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::MessageText:
    case Step::Quit:
        end(Outcome::TemporaryFailure, reason);
        return;
    }
}

void Form1::wsk1_SendProgress() {
    if (step_ != Step::MessageText) {
        return;
    }
    if (message_ != nullptr && !sendPieces()) {
        return;
    }
    // RFC 5321 §4.5.3.2.6: the wait for the reply to the message text runs from its end. While
    // the socket still sends it, each part that goes out starts the wait anew, so a server that
    // reads a large message slowly is not cut off, and one that stops reading still is.
    controls_.startReplyTimer(limits_.messageText);
}

void Form1::wsk1_Close() {
    switch (step_) {
    case Step::Idle:
        return;
    case Step::Connecting:
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::MessageText:
    case Step::Quit:
        end(Outcome::TemporaryFailure, closedByServer);
        return;
    }
}

void Form1::setStep(Step next) {
    if (next != Step::MessageText) {
        message_.reset();
    }
    if (next == Step::Connecting) {
        reader_ = ReplyReader{};
        serverTakes8BitMime_ = false;
        serverSizeLimit_ = 0;
        declared8BitMime_ = false;
        domain_.clear();
    }
    step_ = next;
}

void Form1::enter(Step next) {
    const StepRule &rule = ruleOf(next);
    setStep(next);
    if (!send(rule.sends)) {
        return;
    }
    if (rule.countsInStep) {
        ++lStep;
    }
    controls_.startReplyTimer(limits_.*rule.limit);
}

bool Form1::send(Command command) {
    switch (command) {
    case Command::None:
        return true;
    case Command::Ehlo:
        domain_ = ehloDomain(environment_.hostName(), socket_.LocalAddress());
        return sendCommand(ehloCommand(domain_));
    case Command::Helo:
        return sendCommand(heloCommand(domain_));
    case Command::Mail: {
        const std::string from = controls_.fieldText(Field::From);
        if (std::string problem = fieldProblem(Field::From, from); !problem.empty()) {
            cancel(Outcome::FieldRefused, problem);
            return false;
        }
        // The MAIL command declares an 8-bit body before the body itself is composed, so
        // the body is looked at here as it stands now.
        declared8BitMime_ = false;
        if (serverTakes8BitMime_ || serverSizeLimit_ != 0) {
            const BodyFacts facts = controls_.body().facts();
            if (serverSizeLimit_ != 0 && facts.size > serverSizeLimit_) {
                // RFC 1870 §6: a client does not send a message the server has said it
                // will not take.
                cancel(Outcome::PermanentFailure,
                       "the body is larger than the server takes (" + std::to_string(facts.size) +
                           " octets, SIZE " + std::to_string(serverSizeLimit_) + ")");
                return false;
            }
            declared8BitMime_ = serverTakes8BitMime_ && isEightBit(facts);
        }
        // The envelope takes the address alone; the header keeps the field as typed.
        return sendCommand(
            mailCommand(envelopeAddress(Field::From, from).address, declared8BitMime_));
    }
    case Command::Rcpt: {
        const std::string to = controls_.fieldText(Field::To);
        if (std::string problem = fieldProblem(Field::To, to); !problem.empty()) {
            cancel(Outcome::FieldRefused, problem);
            return false;
        }
        return sendCommand(rcptCommand(envelopeAddress(Field::To, to).address));
    }
    case Command::Data:
        return sendCommand(dataCommand());
    case Command::MessageText:
        return sendMessageText();
    case Command::Quit:
        return sendCommand(quitCommand());
    }
    return true;
}

bool Form1::sendMessageText() {
    std::string from = controls_.fieldText(Field::From);
    std::string to = controls_.fieldText(Field::To);
    std::string subject = controls_.fieldText(Field::Subject);
    for (const auto &[field, value] : {std::pair{Field::From, &from}, std::pair{Field::To, &to},
                                       std::pair{Field::Subject, &subject}}) {
        if (std::string problem = fieldProblem(field, *value); !problem.empty()) {
            // The server reads everything after 354 as the message, QUIT included:
            // closing without the end-of-data line is what discards it.
            end(Outcome::FieldRefused, problem);
            return false;
        }
    }
    BodySource &body = controls_.body();
    const BodyFacts facts = body.facts();
    body.rewind();
    std::string date = localDate(environment_.now());
    std::string messageId = environment_.uniqueId() + "@" + domain_;
    message_ = std::make_unique<MessageInFlight>(std::move(from), std::move(to), std::move(subject),
                                                 body, facts, std::move(date), std::move(messageId),
                                                 declared8BitMime_);
    return sendPieces();
}

bool Form1::sendPieces() {
    // sCommand holds each piece in turn: one buffer for the whole message.
    while (!message_->writer.done()) {
        if (sendAhead_ != 0 && socket_.QueuedLength() > sendAhead_) {
            return true;
        }
        try {
            while (!message_->writer.next(sCommand)) {
                message_->writer.feed(message_->body.next());
            }
        } catch (const BodyError &error) {
            // As with a refused field: closing without the end-of-data line is what makes
            // the server discard what it has of the message.
            end(Outcome::BodyUnreadable, error.what());
            return false;
        }
        if (!sendCommand()) {
            return false;
        }
    }
    message_.reset();
    return true;
}

bool Form1::sendCommand(std::string text) {
    sCommand = std::move(text);
    return sendCommand();
}

bool Form1::sendCommand() {
    try {
        socket_.SendData(sCommand);
    } catch (const SocketError &error) {
        end(Outcome::TemporaryFailure, error.what());
        return false;
    }
    tLog(sCommand);
    return true;
}

void Form1::handleReply(const Reply &reply) {
    const StepRule &rule = ruleOf(step_);
    if (step_ == Step::Quit) {
        // Whatever the answer, the exchange is over (see end).
        end(Outcome::Complete, {});
        return;
    }
    const std::string code = codeText(reply.code);
    switch (judge(reply.code, rule.expects)) {
    case Verdict::Accepted:
        if (step_ == Step::Ehlo) {
            serverTakes8BitMime_ = announces8BitMime(reply);
            serverSizeLimit_ = announcedSizeLimit(reply);
        }
        enter(rule.onAccepted);
        return;
    case Verdict::PermanentRefusal:
        if (rule.onPermanentRefusal != Step::Idle) {
            enter(rule.onPermanentRefusal);
            return;
        }
        cancel(Outcome::PermanentFailure,
               "the server refused " + std::string(rule.refused) + " (" + code + ")");
        return;
    case Verdict::TransientRefusal:
        cancel(Outcome::TemporaryFailure,
               "the server refused " + std::string(rule.refused) + " (" + code + ")");
        return;
    case Verdict::ServiceClosing:
        end(Outcome::TemporaryFailure, "the server is closing the connection (" + code + ")");
        return;
    case Verdict::SessionEnded:
        end(Outcome::ProtocolError,
            "the server ended the session before taking the message (" + code + ")");
        return;
    case Verdict::WrongClass:
        end(Outcome::ProtocolError, "unexpected " + std::string(rule.awaiting) + " (" + code +
                                        ", expected " + describe(rule.expects) + ")");
        return;
    }
}

void Form1::cancel(Outcome outcome, const std::string &reason) {
    sCommand = quitCommand();
    try {
        socket_.SendData(sCommand);
        tLog(sCommand);
    } catch (const SocketError &) {
        // The connection is gone already; there is no one left to say goodbye to.
    }
    end(outcome, reason);
}

void Form1::end(Outcome outcome, const std::string &reason) {
    // QUIT goes out only once the server has taken the message: whatever ends the exchange
    // after that, the message is sent.
    if (step_ == Step::Quit) {
        outcome = Outcome::Complete;
    }
    controls_.stopReplyTimer();
    controls_.setWatchdogEnabled(false);
    if (outcome == Outcome::Complete) {
        tLog("Sending Complete!");
    } else if (step_ == Step::Idle || step_ == Step::Connecting) {
        tLog("Failed! (" + reason + ")");
    } else {
        tLog("Sending Failed! (" + reason + ")");
    }
    socket_.Close();
    controls_.setSendEnabled(true);
    setStep(Step::Idle);
    controls_.exchangeEnded(outcome);
}

} // namespace exchange
