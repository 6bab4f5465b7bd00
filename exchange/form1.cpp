#include "exchange/form1.h"

#include "exchange/commands.h"
#include "exchange/log_text.h"
#include "exchange/message.h"
#include "exchange/outgoing_message.h"
#include "exchange/server_text.h"

#include <algorithm>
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
    case SocketErrorKind::Untrusted:
        return "the server's certificate is not trusted";
    case SocketErrorKind::Handshake:
        return "the TLS handshake failed";
    case SocketErrorKind::ProxyLoginRefused:
        return "the proxy refused the login";
    }
    return "socket error";
}

std::string codeText(int code) {
    std::string text = std::to_string(code);
    return std::string(3 - std::min<std::size_t>(3, text.size()), '0') + text;
}

const std::string closedByServer = "the server closed the connection";

// What the log shows in place of a secret: the same for every secret, whatever its length.
const std::string maskedSecret = "********";

std::string tlsLogLine(const TlsSession &session) {
    return "TLS: " + sanitiseLineForLog(session.protocol) + ", " +
           sanitiseLineForLog(session.cipher) + ", " + sanitiseLineForLog(session.subject) + ", " +
           (session.verified ? "certificate verified"
                             : "certificate NOT verified (any certificate is accepted)") +
           std::string(lineEnd);
}

std::string joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) {
        text += (text.empty() ? "" : " ") + name;
    }
    return text;
}

// How an exchange ends on a reply it cannot go on from: a refusal for now or for good, or a
// reply of a class the command cannot get.
Outcome refusalOutcome(Verdict verdict) {
    switch (verdict) {
    case Verdict::TransientRefusal:
        return Outcome::TemporaryFailure;
    case Verdict::PermanentRefusal:
        return Outcome::PermanentFailure;
    case Verdict::Accepted:
    case Verdict::ServiceClosing:
    case Verdict::SessionEnded:
    case Verdict::WrongClass:
        return Outcome::ProtocolError;
    }
    return Outcome::ProtocolError;
}

// The reasons for a reply that a step cannot go on from, in the words of the step's rule.
std::string refusedReason(Step step, const std::string &code) {
    return "the server refused " + std::string(ruleOf(step).refused) + " (" + code + ")";
}

std::string unexpectedReason(Step step, const std::string &code) {
    const StepRule &rule = ruleOf(step);
    return "unexpected " + std::string(rule.awaiting) + " (" + code + ", expected " +
           describe(rule.expects) + ")";
}

std::string closingReason(const std::string &code) {
    return "the server is closing the connection (" + code + ")";
}

std::string sessionEndedReason(const std::string &code) {
    return "the server ended the session before taking the message (" + code + ")";
}

std::string smtpUtf8Refusal(const std::string &address) {
    return "the address " + address + " needs SMTPUTF8 (RFC 6531), which the server does not offer";
}

std::string upperCase(std::string text) {
    for (char &c : text) {
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}

} // namespace

Form1::Form1(Controls &controls, Socket &socket, Environment &environment, ReplyLimits limits,
             Login *login)
    : controls_(controls)
    , socket_(socket)
    , environment_(environment)
    , limits_(limits)
    , login_(login) {}

Form1::~Form1() {
    forgetPassword();
}

void Form1::setSecurity(Security security) {
    security_ = std::move(security);
}

void Form1::setProxy(ProxySetting setting) {
    proxySetting_ = std::move(setting);
}

void Form1::setSendAhead(std::size_t octets) {
    sendAhead_ = octets;
}

void Form1::setMessageTextShown(bool shown) {
    messageTextShown_ = shown;
}

void Form1::setPipelining(bool allowed) {
    pipelining_ = allowed;
}

void Form1::setChunking(bool allowed) {
    chunking_ = allowed;
}

void Form1::tLog(const std::string &sText) {
    // Server replies, the message text and the fields all pass here: none of them may drive
    // the terminal or the text box that shows the log.
    controls_.appendLog(sanitiseForLog(sText, shownInLog_));
}

void Form1::cmdSend_Click() {
    // The window disables Send while an exchange runs; a click that comes anyway changes
    // nothing.
    if (running()) {
        return;
    }
    controls_.clearLog();
    ServerAddress server = parseServerText(controls_.fieldText(Field::Server));
    // Chosen for this server, which no_proxy may name.
    const ProxyChoice proxy = chooseProxy(proxySetting_, server.host);
    if (!proxy.problem.empty()) {
        // A proxy that was asked for is never left out: the exchange does not start without it.
        aServer.clear();
        end(Outcome::BadServerText, proxy.problem);
        return;
    }
    if (!server.problem.empty()) {
        aServer.clear();
        end(Outcome::BadServerText, server.problem);
        return;
    }
    tls_ = security_.tls.value_or(server.tls);
    user_ = security_.user.empty() ? server.user : security_.user;
    if (!user_.empty()) {
        if (login_ == nullptr) {
            aServer.clear();
            end(Outcome::LoginFailed, "this program cannot log in");
            return;
        }
        if (!havePassword(server.host)) {
            aServer.clear();
            end(Outcome::LoginFailed, "no password given");
            return;
        }
    }
    aServer = {std::move(server.host), std::move(server.port)};
    const bool bracketed = aServer[0].find(':') != std::string::npos;
    tLog("Connecting to " + (bracketed ? "[" + aServer[0] + "]" : aServer[0]) + ":" + aServer[1] +
         (proxy.proxy ? " via " + proxyShown(*proxy.proxy) : "") + "... ");
    lStep = 0;
    setStep(Step::Connecting);
    try {
        socket_.SetProxy(proxy.proxy);
        switch (tls_) {
        case TlsMode::None:
            socket_.Connect(aServer[0], aServer[1]);
            break;
        case TlsMode::Optional:
        case TlsMode::Required:
            socket_.ConnectReadyForTls(aServer[0], aServer[1]);
            break;
        case TlsMode::OnConnect:
            socket_.ConnectEncrypted(aServer[0], aServer[1]);
            break;
        }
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
    if (!waitsForReply(step_)) {
        return;
    }
    endWithoutReply(Outcome::TemporaryFailure, "timed out waiting for the " +
                                                   std::string(ruleOf(step_).awaiting) + " (" +
                                                   describeLimit(replyLimit()) + ")");
}

bool Form1::textUnanswered() const {
    // In a chunked group the last chunk may go before MAIL has its reply (RFC 3030 §4.2).
    return message_ == nullptr &&
           (step_ == Step::MessageText ||
            std::find(inFlight_.begin(), inFlight_.end(), Step::MessageText) != inFlight_.end());
}

std::chrono::milliseconds Form1::replyLimit() const {
    // RFC 5321 §4.5.3.2.6: once the whole text is out, the server may take as long as the
    // text's limit before it says anything, whichever command of a group it answers first.
    return textUnanswered() ? limits_.messageText : limits_.*ruleOf(step_).limit;
}

void Form1::endWithoutReply(Outcome outcome, const std::string &reason) {
    if (textUnanswered()) {
        // The group's replies so far may already say that there is no transaction (RFC 3030
        // §2): then the server has nothing to take.
        const bool envelopeAnswered =
            std::none_of(inFlight_.begin(), inFlight_.end(),
                         [](Step step) { return step == Step::Mail || step == Step::Rcpt; });
        if (const std::optional<GroupFailure> failure =
                envelopeAnswered ? transactionFailure() : groupFailure_) {
            end(failure->outcome, failure->reason);
            return;
        }
        // The whole text, its end-of-data line or last chunk too, went to the server, which may
        // have taken the message and only not said so: a retry could deliver it twice.
        end(Outcome::MaybeTaken, reason + "; the server may have taken the message");
        return;
    }
    end(outcome, reason);
}

void Form1::wsk1_Connect() {
    if (step_ != Step::Connecting) {
        return;
    }
    controls_.setWatchdogEnabled(false);
    tLog("OK!" + std::string(lineEnd));
    if (tls_ == TlsMode::OnConnect) {
        // RFC 8314 §3: the greeting comes once TLS is up.
        enter(Step::Handshake);
        return;
    }
    enter(Step::Greeting);
}

void Form1::wsk1_Encrypted(const TlsSession &session) {
    if (step_ != Step::Handshake) {
        return;
    }
    encrypted_ = true;
    tLog(tlsLogLine(session));
    if (tls_ == TlsMode::OnConnect) {
        enter(Step::Greeting);
        return;
    }
    // RFC 3207 §4.2: what the server said before TLS counts for nothing; it says it again.
    offers_ = {};
    enter(Step::Ehlo);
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
    if (step_ == Step::Handshake) {
        end(Outcome::ProtocolError, "data arrived before the TLS handshake had ended");
        return;
    }
    std::string_view rest = sReply;
    // Several replies may come in one read while a group of commands waits for them.
    while (running()) {
        if (!takeReply(rest)) {
            return;
        }
        if (rest.empty()) {
            return;
        }
    }
}

bool Form1::takeReply(std::string_view &rest) {
    switch (reader_.read(rest)) {
    case ReplyReader::Status::NeedMore:
        return false;
    case ReplyReader::Status::Failed:
        // The reason alone would not say what answered: an HTTP server, a mistyped port.
        if (!reader_.rejectedText().empty()) {
            tLog(">" + reader_.rejectedText());
        }
        end(Outcome::ProtocolError, reader_.error());
        return false;
    case ReplyReader::Status::Complete:
        break;
    }
    const Reply reply = reader_.takeReply();
    sCode = codeText(reply.code);
    if (unaskedReply_ && reply.code != 421) {
        end(Outcome::ProtocolError, "a reply arrived before its command was sent");
        return false;
    }
    tLog(">" + reply.text);
    if (unaskedReply_ || (message_ != nullptr && inFlight_.empty() && !awaitingChunkReply_)) {
        // Part of the message text is still to be sent, or no command waits for this reply.
        // A refusal while the text goes out is the server's word on the message (RFC 5321
        // §4.5.3.1.10: 552 for a message too large), and a 421 may come at any time (§3.8);
        // what is left of the text stays unsent: without the end-of-data line the server keeps
        // nothing.
        const Verdict verdict = judge(reply.code, Expected::PositiveCompletion);
        if (verdict == Verdict::ServiceClosing) {
            end(Outcome::TemporaryFailure, closingReason(sCode));
            return false;
        }
        if (verdict == Verdict::PermanentRefusal || verdict == Verdict::TransientRefusal) {
            end(refusalOutcome(verdict), refusedReason(Step::MessageText, sCode));
            return false;
        }
        end(Outcome::ProtocolError, "a reply arrived before its command was sent");
        return false;
    }
    // The server cannot have seen the next command yet: whatever follows the reply was sent
    // without waiting for it. Once the server has taken the message, though, nothing it
    // sends can undo that.
    const bool taken =
        step_ == Step::Quit || (step_ == Step::MessageText &&
                                judge(reply.code, ruleOf(step_).expects) == Verdict::Accepted);
    if (!rest.empty() && step_ == Step::StartTls) {
        // RFC 3207 §5: what came with the reply to STARTTLS was sent in the clear, where
        // anyone on the way could have put it; read after the handshake it would pass for
        // the server's word.
        end(Outcome::ProtocolError, "the server sent more after its reply to STARTTLS, before "
                                    "TLS began");
        return false;
    }
    // Within a group, what follows answers the commands still in flight.
    if (!rest.empty() && !taken && inFlight_.size() < 2) {
        // RFC 5321 §3.8: a server that must shut down may send 421 unasked, which is no breach
        // but the closing it says. What may be one is read whole before the exchange ends.
        if (!std::string_view("421").starts_with(rest.substr(0, 3))) {
            end(Outcome::ProtocolError, "a reply arrived before its command was sent");
            return false;
        }
        // A refusal says what became of its command whatever follows (a server at its error
        // limit refuses, then closes): it is handled first. Only a reply that the exchange would
        // go on from waits for the 421 to be read whole.
        const Step answered = inFlight_.empty() ? step_ : inFlight_.front();
        if (reply.code == 334 || judge(reply.code, ruleOf(answered).expects) == Verdict::Accepted) {
            unaskedReply_ = true;
            return true;
        }
        handleReply(reply);
        // Where the exchange goes on past the refusal (another recipient, HELO after EHLO), what
        // follows still came before the command it would answer: a 421, or a breach.
        unaskedReply_ = running() && step_ != Step::Quit;
        return true;
    }
    handleReply(reply);
    return true;
}

void Form1::wsk1_Error(SocketErrorKind kind, const std::string &description) {
    const std::string reason = description.empty() ? describeError(kind) : description;
    switch (step_) {
    case Step::Idle:
        return;
    case Step::Connecting:
        end(kind == SocketErrorKind::HostNotFound        ? Outcome::HostNotFound
            : kind == SocketErrorKind::ProxyLoginRefused ? Outcome::LoginFailed
                                                         : Outcome::TemporaryFailure,
            reason);
        return;
    case Step::Handshake:
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::StartTls:
    case Step::Auth:
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::MessageText:
    case Step::Bdat:
    case Step::Quit:
        // A TLS failure is one wherever it comes: under TLS 1.3 the client's side of the
        // handshake ends before the server has judged the client's certificate, and a server
        // that refuses it says so with an alert the client reads after (RFC 8446 §4.4.2.4).
        endWithoutReply(kind == SocketErrorKind::Untrusted || kind == SocketErrorKind::Handshake
                            ? Outcome::Untrusted
                            : Outcome::TemporaryFailure,
                        reason);
        return;
    }
}

void Form1::wsk1_SendProgress() {
    if (message_ == nullptr && !textUnanswered()) {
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
    case Step::Handshake:
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::StartTls:
    case Step::Auth:
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::MessageText:
    case Step::Bdat:
    case Step::Quit:
        endWithoutReply(Outcome::TemporaryFailure, closedByServer);
        return;
    }
}

void Form1::setStep(Step next) {
    // In BDAT chunks the text goes out while the group's replies come in, so it lives until
    // it is done or the exchange ends.
    if (next == Step::Idle || next == Step::Connecting ||
        (next != Step::MessageText && !chunkedText_)) {
        message_.reset();
    }
    if (next == Step::Connecting) {
        reader_ = ReplyReader{};
        offers_ = {};
        declared8BitMime_ = false;
        domain_.clear();
        encrypted_ = false;
        tlsDeclined_ = false;
        declaredSmtpUtf8_ = false;
        mechanism_.clear();
        deferredResponse_.reset();
        recipients_.clear();
        rcptIndex_ = 0;
        rcptSent_ = 0;
        refusedCodes_.clear();
        inFlight_.clear();
        groupFailure_.reset();
        unaskedReply_ = false;
        chunkedText_ = false;
        awaitingChunkReply_ = false;
        acceptedRecipients_ = 0;
        refusedRecipients_.clear();
        anyTransientRefusal_ = false;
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
    case Command::StartTls:
        return sendCommand(startTlsCommand());
    case Command::Auth: {
        std::optional<std::string> initial = login_->initialResponse();
        if (initial && !initialResponseFits(mechanism_, *initial)) {
            deferredResponse_ = std::move(initial);
            return sendCommand(authCommand(mechanism_, {}));
        }
        if (initial) {
            return sendSecret(authCommand(mechanism_, *initial),
                              authCommand(mechanism_, maskedSecret));
        }
        return sendCommand(authCommand(mechanism_, {}));
    }
    case Command::Mail: {
        const std::string from = controls_.fieldText(Field::From);
        if (std::string problem = fieldProblem(Field::From, from); !problem.empty()) {
            cancel(Outcome::FieldRefused, problem);
            return false;
        }
        // The MAIL command declares an 8-bit body before the body itself is composed, so
        // the body is looked at here as it stands now.
        declared8BitMime_ = false;
        const bool prepared = controls_.bodyIsMessage();
        if (offers_.eightBitMime || offers_.sizeLimit != 0 || prepared) {
            const MessageOutline outline = outlineMessage(controls_);
            if (!outline.problem.empty()) {
                cancel(Outcome::FieldRefused, outline.problem);
                return false;
            }
            if (prepared && outline.eightBit && !offers_.eightBitMime) {
                // RFC 6152 §3: 8-bit text goes only to a server that takes it; a message made
                // elsewhere cannot be encoded to suit.
                cancel(Outcome::PermanentFailure, "the message holds 8-bit text, and the server "
                                                  "does not take 8BITMIME");
                return false;
            }
            if (offers_.sizeLimit != 0 && outline.size > offers_.sizeLimit) {
                // RFC 1870 §6: a client does not send a message the server has said it
                // will not take.
                cancel(Outcome::PermanentFailure,
                       std::string(outline.hasAttachments
                                       ? "the body and its attachments are larger"
                                       : "the body is larger") +
                           " than the server takes (" + std::to_string(outline.size) +
                           " octets, SIZE " + std::to_string(offers_.sizeLimit) + ")");
                return false;
            }
            declared8BitMime_ = offers_.eightBitMime && outline.eightBit;
        }
        // RFC 6531 §3.4: an envelope with UTF-8 addresses goes only to a server that takes
        // them, and says so on MAIL. The recipients are looked at as they stand now.
        declaredSmtpUtf8_ = false;
        const EnvelopeAddress sender = envelopeAddress(Field::From, from);
        std::string international = sender.international ? sender.address : std::string();
        for (const Field field : {Field::To, Field::Cc, Field::Bcc}) {
            for (const std::string &one : splitAddressList(controls_.fieldText(field))) {
                const EnvelopeAddress recipient = envelopeAddress(field, one);
                if (international.empty() && recipient.international) {
                    international = recipient.address;
                }
            }
        }
        if (!international.empty()) {
            if (!offers_.smtpUtf8) {
                cancel(Outcome::PermanentFailure, smtpUtf8Refusal(international));
                return false;
            }
            declaredSmtpUtf8_ = true;
        }
        // The envelope takes the address alone; the header keeps the field as typed.
        return sendCommand(mailCommand(sender.address, declared8BitMime_, declaredSmtpUtf8_));
    }
    case Command::Rcpt:
        if (recipients_.empty()) {
            // The lists are read when the first RCPT is composed: To, then Cc, then Bcc.
            for (const Field field : {Field::To, Field::Cc, Field::Bcc}) {
                const std::string list = controls_.fieldText(field);
                if (std::string problem = fieldProblem(field, list); !problem.empty()) {
                    cancel(Outcome::FieldRefused, problem);
                    return false;
                }
                for (const std::string &address : splitAddressList(list)) {
                    const EnvelopeAddress recipient = envelopeAddress(field, address);
                    if (recipient.international && !declaredSmtpUtf8_) {
                        // Typed since MAIL went out without SMTPUTF8.
                        cancel(offers_.smtpUtf8 ? Outcome::FieldRefused : Outcome::PermanentFailure,
                               smtpUtf8Refusal(recipient.address));
                        return false;
                    }
                    recipients_.push_back(recipient.address);
                }
            }
        }
        return sendCommand(rcptCommand(recipients_[rcptSent_++]));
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
    messageOctets_ = 0;
    try {
        message_ = std::make_unique<OutgoingMessage>(
            controls_, localDate(environment_.now()), environment_.uniqueId(), domain_,
            declared8BitMime_, MessageWriter::defaultPieceSize, chunkedText_);
    } catch (const FieldError &error) {
        // The server reads everything after 354 as the message, QUIT included: closing
        // without the end-of-data line is what discards it.
        end(Outcome::FieldRefused, error.what());
        return false;
    } catch (const BodyError &error) {
        end(Outcome::BodyUnreadable, error.what());
        return false;
    }
    return sendPieces();
}

bool Form1::sendPieces() {
    // sCommand holds each piece in turn: one buffer for the whole message.
    while (!message_->done()) {
        if (awaitingChunkReply_ || (sendAhead_ != 0 && socket_.QueuedLength() > sendAhead_)) {
            return true;
        }
        try {
            message_->next(sCommand);
        } catch (const BodyError &error) {
            // As with a refused field: closing without the end-of-data line is what makes
            // the server discard what it has of the message.
            end(Outcome::BodyUnreadable, error.what());
            return false;
        }
        if (chunkedText_) {
            // The chunk's size is known before it goes, and the last one says so (RFC 3030
            // §2); what is still to come is read only as it goes.
            const bool last = message_->done();
            const std::string chunk = bdatCommand(sCommand.size(), last);
            if (!write(chunk)) {
                return false;
            }
            tLog(chunk);
            ++lStep;
            if (pipelining_ && offers_.pipelining) {
                inFlight_.push_back(last ? Step::MessageText : Step::Bdat);
            } else {
                // RFC 3030 §2: without PIPELINING each chunk waits for its reply.
                setStep(last ? Step::MessageText : Step::Bdat);
                awaitingChunkReply_ = true;
                controls_.startReplyTimer(limits_.messageText);
            }
        }
        if (messageTextShown_ ? !sendCommand() : !write(sCommand)) {
            return false;
        }
        messageOctets_ += sCommand.size();
    }
    message_.reset();
    if (!messageTextShown_) {
        tLog("<message text: " + std::to_string(messageOctets_) + " octets>" +
             std::string(lineEnd));
    }
    if (pipelining_ && offers_.pipelining) {
        // RFC 2920 §3.1: QUIT may follow the end of the text without waiting for its reply.
        if (!sendCommand(quitCommand())) {
            return false;
        }
        ++lStep;
        if (chunkedText_) {
            inFlight_.push_back(Step::Quit);
        } else {
            inFlight_ = {Step::MessageText, Step::Quit};
        }
    }
    return true;
}

bool Form1::write(const std::string &text) {
    try {
        socket_.SendData(text);
    } catch (const SocketError &error) {
        end(Outcome::TemporaryFailure, error.what());
        return false;
    }
    return true;
}

bool Form1::sendSecret(const std::string &text, const std::string &shown) {
    if (!write(text)) {
        return false;
    }
    sCommand = shown;
    tLog(shown);
    return true;
}

bool Form1::sendCommand(std::string text) {
    sCommand = std::move(text);
    return sendCommand();
}

bool Form1::sendCommand() {
    if (!write(sCommand)) {
        return false;
    }
    tLog(sCommand);
    return true;
}

void Form1::handleReply(const Reply &reply) {
    if (!inFlight_.empty()) {
        handleGroupReply(reply);
        return;
    }
    const StepRule &rule = ruleOf(step_);
    if (step_ == Step::Quit) {
        // Whatever the answer, the exchange is over (see end).
        end(Outcome::Complete, {});
        return;
    }
    if (step_ == Step::Auth && reply.code == 334) {
        answerChallenge(reply);
        return;
    }
    const std::string code = codeText(reply.code);
    const Verdict verdict = judge(reply.code, rule.expects);
    if (step_ == Step::Auth && verdict != Verdict::Accepted) {
        // A refused password is not offered again; the user gives it anew.
        forgetPassword();
    }
    if (step_ == Step::StartTls && tls_ == TlsMode::Optional &&
        (verdict == Verdict::PermanentRefusal || verdict == Verdict::TransientRefusal)) {
        // TLS was wanted only where the server gives it.
        tlsDeclined_ = true;
        afterHello();
        return;
    }
    if (step_ == Step::Rcpt &&
        (verdict == Verdict::Accepted || verdict == Verdict::PermanentRefusal ||
         verdict == Verdict::TransientRefusal)) {
        nextRecipient(reply.code, verdict);
        return;
    }
    switch (verdict) {
    case Verdict::Accepted:
        switch (step_) {
        case Step::Ehlo:
            offers_ = offersOf(reply);
            afterHello();
            return;
        case Step::Helo:
            afterHello();
            return;
        case Step::StartTls:
            setStep(Step::Handshake);
            try {
                socket_.StartTls();
            } catch (const SocketError &error) {
                end(Outcome::ProtocolError, error.what());
                return;
            }
            controls_.startReplyTimer(limits_.*ruleOf(Step::Handshake).limit);
            return;
        case Step::Bdat:
            awaitingChunkReply_ = false;
            sendPieces();
            return;
        case Step::Auth:
            if (!login_->finished()) {
                end(Outcome::ProtocolError,
                    "the server accepted the login before proving that it knows the password");
                return;
            }
            startMail();
            return;
        case Step::Idle:
        case Step::Connecting:
        case Step::Handshake:
        case Step::Greeting:
        case Step::Mail:
        case Step::Rcpt:
        case Step::Data:
        case Step::MessageText:
        case Step::Quit:
            break;
        }
        enter(rule.onAccepted);
        return;
    case Verdict::PermanentRefusal:
        if (rule.onPermanentRefusal != Step::Idle) {
            enter(rule.onPermanentRefusal);
            return;
        }
        cancel(rule.permanentOutcome, refusedReason(step_, code));
        return;
    case Verdict::TransientRefusal:
        cancel(Outcome::TemporaryFailure, refusedReason(step_, code));
        return;
    case Verdict::ServiceClosing:
        end(Outcome::TemporaryFailure, closingReason(code));
        return;
    case Verdict::SessionEnded:
        end(Outcome::ProtocolError, sessionEndedReason(code));
        return;
    case Verdict::WrongClass:
        end(Outcome::ProtocolError, unexpectedReason(step_, code));
        return;
    }
}

void Form1::recordRecipient(int code, Verdict verdict) {
    // RFC 5321 §3.3: a refused recipient leaves the others standing; the message goes to those
    // the server took.
    if (verdict == Verdict::Accepted) {
        ++acceptedRecipients_;
    } else {
        refusedRecipients_.push_back(recipients_[rcptIndex_] + " (" + codeText(code) + ")");
        refusedCodes_.push_back(codeText(code));
        anyTransientRefusal_ = anyTransientRefusal_ || verdict == Verdict::TransientRefusal;
    }
    ++rcptIndex_;
}

std::string Form1::recipientsRefusal() const {
    if (recipients_.size() == 1 && !refusedCodes_.empty()) {
        return refusedReason(Step::Rcpt, refusedCodes_.front());
    }
    std::string refused;
    for (const std::string &one : refusedRecipients_) {
        refused += (refused.empty() ? "" : ", ") + one;
    }
    return "the server refused every recipient: " + refused;
}

void Form1::nextRecipient(int code, Verdict verdict) {
    recordRecipient(code, verdict);
    if (rcptIndex_ < recipients_.size()) {
        enter(Step::Rcpt);
        return;
    }
    if (acceptedRecipients_ > 0 && offers_.chunking && chunking_) {
        // RFC 3030: BDAT in place of DATA, each chunk waiting for its reply.
        chunkedText_ = true;
        sendMessageText();
        return;
    }
    if (acceptedRecipients_ > 0) {
        enter(Step::Data);
        return;
    }
    cancel(anyTransientRefusal_ ? Outcome::TemporaryFailure : Outcome::PermanentFailure,
           recipientsRefusal());
}

void Form1::afterHello() {
    if (!encrypted_ && !tlsDeclined_ && (tls_ == TlsMode::Required || tls_ == TlsMode::Optional)) {
        if (offers_.startTls) {
            enter(Step::StartTls);
            return;
        }
        if (tls_ == TlsMode::Required) {
            // Nothing of the message goes in the clear where TLS was asked for.
            cancel(Outcome::PermanentFailure, "the server does not offer STARTTLS");
            return;
        }
    }
    if (!user_.empty()) {
        startLogin();
        return;
    }
    startMail();
}

void Form1::startMail() {
    if (!pipelining_ || !offers_.pipelining) {
        enter(Step::Mail);
        return;
    }
    // RFC 2920 §3.1: MAIL, every RCPT and DATA go in one write; each reply then answers the
    // oldest command still waiting for one.
    groupFailure_.reset();
    inFlight_.clear();
    setStep(Step::Mail);
    const auto sendInGroup = [this](Step step) {
        if (!send(ruleOf(step).sends)) {
            return false;
        }
        ++lStep;
        inFlight_.push_back(step);
        return true;
    };
    if (!sendInGroup(Step::Mail)) {
        return;
    }
    do {
        if (!sendInGroup(Step::Rcpt)) {
            return;
        }
    } while (rcptSent_ < recipients_.size());
    if (offers_.chunking && chunking_) {
        // RFC 3030 §4.2: the text follows in BDAT chunks without waiting, and QUIT after the
        // last: one group from MAIL to QUIT.
        chunkedText_ = true;
        if (!sendMessageText()) {
            return;
        }
    } else if (!sendInGroup(Step::Data)) {
        return;
    }
    controls_.startReplyTimer(replyLimit());
}

void Form1::handleGroupReply(const Reply &reply) {
    const Step answered = inFlight_.front();
    inFlight_.pop_front();
    const std::string code = codeText(reply.code);
    const Verdict verdict = judge(reply.code, ruleOf(answered).expects);
    switch (verdict) {
    case Verdict::ServiceClosing:
        end(Outcome::TemporaryFailure, closingReason(code));
        return;
    case Verdict::SessionEnded:
        if (answered != Step::Quit) {
            end(Outcome::ProtocolError, sessionEndedReason(code));
            return;
        }
        break;
    case Verdict::Accepted:
    case Verdict::TransientRefusal:
    case Verdict::PermanentRefusal:
    case Verdict::WrongClass:
        break;
    }
    switch (answered) {
    case Step::Mail:
        // The replies to the rest of the group still come (503 most likely) and are logged;
        // the exchange fails on MAIL's refusal once they have.
        if (verdict != Verdict::Accepted) {
            groupFailure_ =
                GroupFailure{refusalOutcome(verdict), verdict == Verdict::WrongClass
                                                          ? unexpectedReason(Step::Mail, code)
                                                          : refusedReason(Step::Mail, code)};
        }
        break;
    case Step::Rcpt:
        if (verdict == Verdict::WrongClass) {
            if (!groupFailure_) {
                groupFailure_ =
                    GroupFailure{Outcome::ProtocolError, unexpectedReason(Step::Rcpt, code)};
            }
        } else {
            recordRecipient(reply.code, verdict);
        }
        break;
    case Step::Data:
        finishGroup(verdict, code);
        return;
    case Step::MessageText:
    case Step::Bdat:
        // RFC 3030 §2, RFC 2920 §3.1: after a refused MAIL, or with no recipient taken, there
        // is no transaction, whatever a chunk's reply says, and what the group found says more
        // than the refusal of the text it led to. QUIT went with the end of the text, if it
        // went; there is nothing left to say, and without LAST the server keeps nothing.
        if (std::optional<GroupFailure> failure = transactionFailure()) {
            end(failure->outcome, failure->reason);
            return;
        }
        if (verdict != Verdict::Accepted) {
            end(refusalOutcome(verdict), refusedReason(answered, code));
            return;
        }
        break;
    case Step::Quit:
        end(Outcome::Complete, {});
        return;
    case Step::Idle:
    case Step::Connecting:
    case Step::Handshake:
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::StartTls:
    case Step::Auth:
        break;
    }
    if (inFlight_.empty()) {
        // Every command sent so far is answered while the rest of the text waits for the
        // socket: wsk1_SendProgress sends it, and the wait for its reply starts then; unless
        // there is no transaction to send it in. No chunk went, so QUIT is read as a command.
        if (std::optional<GroupFailure> failure = transactionFailure()) {
            cancel(failure->outcome, failure->reason);
        }
        return;
    }
    setStep(inFlight_.front());
    controls_.startReplyTimer(replyLimit());
}

std::optional<Form1::GroupFailure> Form1::transactionFailure() const {
    if (groupFailure_) {
        return groupFailure_;
    }
    if (acceptedRecipients_ == 0) {
        return GroupFailure{anyTransientRefusal_ ? Outcome::TemporaryFailure
                                                 : Outcome::PermanentFailure,
                            recipientsRefusal()};
    }
    return std::nullopt;
}

void Form1::finishGroup(Verdict dataVerdict, const std::string &code) {
    if (std::optional<GroupFailure> failure = transactionFailure()) {
        setStep(Step::Data);
        if (dataVerdict == Verdict::Accepted) {
            // The server waits for the message text and would read QUIT as part of it: closing
            // without the end-of-data line is what makes it keep nothing.
            end(failure->outcome, failure->reason);
        } else {
            cancel(failure->outcome, failure->reason);
        }
        return;
    }
    switch (dataVerdict) {
    case Verdict::Accepted:
        enter(Step::MessageText);
        return;
    case Verdict::TransientRefusal:
    case Verdict::PermanentRefusal:
        cancel(refusalOutcome(dataVerdict), refusedReason(Step::Data, code));
        return;
    case Verdict::WrongClass:
    case Verdict::ServiceClosing:
    case Verdict::SessionEnded:
        end(Outcome::ProtocolError, unexpectedReason(Step::Data, code));
        return;
    }
}

void Form1::startLogin() {
    if (!encrypted_ && !security_.allowPlaintextLogin) {
        cancel(Outcome::LoginFailed, "the password would go in the clear: the connection has no "
                                     "TLS");
        return;
    }
    mechanism_ = chooseMechanism(login_->mechanisms(), offers_.authMechanisms, security_.mechanism);
    if (mechanism_.empty()) {
        std::string reason;
        const std::string named = upperCase(security_.mechanism);
        if (!named.empty() &&
            std::find(offers_.authMechanisms.begin(), offers_.authMechanisms.end(), named) !=
                offers_.authMechanisms.end()) {
            reason = "this program cannot log in with " + named;
        } else if (!named.empty()) {
            reason = "the server does not offer AUTH " + named +
                     (offers_.authMechanisms.empty()
                          ? ""
                          : " (it offers " + joined(offers_.authMechanisms) + ")");
        } else if (offers_.authMechanisms.empty()) {
            reason = "the server does not offer AUTH";
        } else {
            reason = "the server offers no login mechanism that this program speaks (" +
                     joined(offers_.authMechanisms) + ")";
        }
        cancel(Outcome::LoginFailed, reason);
        return;
    }
    try {
        login_->start(mechanism_, user_, password_, aServer[0],
                      static_cast<std::uint16_t>(std::stoul(aServer[1])));
    } catch (const LoginError &error) {
        cancel(Outcome::LoginFailed, error.what());
        return;
    }
    enter(Step::Auth);
}

void Form1::answerChallenge(const Reply &reply) {
    std::string response;
    if (deferredResponse_) {
        response = std::exchange(*deferredResponse_, {});
        deferredResponse_.reset();
    } else {
        const std::string challenge = reply.lines.empty() ? std::string() : reply.lines.front();
        try {
            response = login_->respond(challenge);
        } catch (const LoginError &error) {
            // RFC 4954 §4: "*" cancels the login; the connection then closes, since a server
            // that sent what cannot be answered is not one to go on with.
            sendCommand(saslResponseLine("*"));
            end(Outcome::LoginFailed, error.what());
            return;
        }
    }
    if (!sendSecret(saslResponseLine(response), saslResponseLine(maskedSecret))) {
        return;
    }
    controls_.startReplyTimer(limits_.*ruleOf(Step::Auth).limit);
}

bool Form1::havePassword(const std::string &host) {
    if (!password_.empty() && passwordUser_ == user_ && passwordHost_ == host) {
        return true;
    }
    forgetPassword();
    std::optional<std::string> given = controls_.password(user_, host);
    if (!given || given->empty()) {
        return false;
    }
    password_ = std::move(*given);
    passwordUser_ = user_;
    passwordHost_ = host;
    return true;
}

void Form1::forgetPassword() {
    // Overwritten before it is let go, so the freed memory does not keep it.
    std::fill(password_.begin(), password_.end(), '\0');
    password_.clear();
    passwordUser_.clear();
    passwordHost_.clear();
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
        outcome = refusedRecipients_.empty() ? Outcome::Complete : Outcome::PartlyComplete;
    }
    controls_.stopReplyTimer();
    controls_.setWatchdogEnabled(false);
    if (outcome == Outcome::Complete) {
        tLog("Sending Complete!");
    } else if (outcome == Outcome::PartlyComplete) {
        std::string refused;
        for (const std::string &one : refusedRecipients_) {
            refused += (refused.empty() ? "" : ", ") + one;
        }
        tLog("Sending Complete! (refused: " + refused + ")");
    } else if (step_ == Step::Idle || step_ == Step::Connecting) {
        tLog("Failed! (" + sanitiseLineForLog(reason) + ")");
    } else {
        // A reason may quote the server (a certificate's names, a proxy's words); it stays
        // the last line, which the sender repeats on standard error.
        tLog("Sending Failed! (" + sanitiseLineForLog(reason) + ")");
    }
    socket_.Close();
    controls_.setSendEnabled(true);
    setStep(Step::Idle);
    controls_.exchangeEnded(outcome);
}

} // namespace exchange
