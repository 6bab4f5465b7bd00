#pragma once

// The logic behind the main window: the exchange fields, the log and the event handlers that
// carry one SMTP exchange from the Send click to its end. Everything runs on one thread, one
// handler at a time; no handler waits for the network.

#include "exchange/dialogue.h"
#include "exchange/ports.h"
#include "exchange/proxy_text.h"
#include "exchange/reply_reader.h"
#include "exchange/server_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

class OutgoingMessage;

/// tmr1's fixed interval: how long the connect may take before the exchange gives up.
inline constexpr std::chrono::milliseconds watchdogInterval{3000};

/// What a front end asks of the connection's security beyond what the server text says.
struct Security {
    /// Replaces the TLS mode that the server text gives.
    std::optional<TlsMode> tls;
    /// Who logs in; empty: the server text's user part, if any.
    std::string user;
    /// The SASL mechanism to log in with; empty: the strongest that both sides speak.
    std::string mechanism;
    /// Lets a password go over a connection without TLS.
    bool allowPlaintextLogin = false;
};

class Form1 {
public:
    /// `login` speaks SASL for exchanges that log in; without one, an exchange that has to log
    /// in fails before it connects.
    Form1(Controls &controls, Socket &socket, Environment &environment, ReplyLimits limits = {},
          Login *login = nullptr);
    ~Form1();

    void setSecurity(Security security);

    /// Where the proxy comes from: each exchange chooses it for its server (chooseProxy) and
    /// sets the socket up for it. The log names the proxy ("via host:port", never its login),
    /// and a proxy that cannot be used ends the exchange before it connects. By default the
    /// socket goes straight to the server.
    void setProxy(ProxySetting setting);

    /// Composes the message text only as the socket sends it: while more than `octets` wait
    /// in the socket (Socket::QueuedLength), the next piece waits for wsk1_SendProgress. An
    /// owner that sets this calls wsk1_SendProgress whenever the socket has sent some of what
    /// waited. 0, the default, composes the whole text at once.
    void setSendAhead(std::size_t octets);

    /// Whether the log shows the message text as it goes out (the default), or only one line
    /// with its length once it has gone: "<message text: N octets>".
    void setMessageTextShown(bool shown);

    /// Whether commands go in groups where the server offers PIPELINING (RFC 2920), the
    /// default.
    void setPipelining(bool allowed);
    /// Whether the message text goes in BDAT chunks where the server offers CHUNKING (RFC
    /// 3030) as well as PIPELINING, the default.
    void setChunking(bool allowed);

    /// Appends text to the log as it stands, no prefix, no line end; what could drive a
    /// terminal shows as "?" (sanitiseForLog).
    void tLog(const std::string &sText);

    void cmdSend_Click();
    void tmr1_Timer();
    void tmrReply_Timer();
    void wsk1_Connect();
    void wsk1_DataArrival(long bytesTotal = 0);
    void wsk1_Error(SocketErrorKind kind, const std::string &description);
    /// The server closed the connection.
    void wsk1_Close();
    /// The TLS handshake has ended well.
    void wsk1_Encrypted(const TlsSession &session);
    /// The socket has sent some of what waited in it: the message text goes on (see
    /// setSendAhead), and the wait for its reply starts anew.
    void wsk1_SendProgress();

    /// Element 0: host text; element 1: port text.
    std::vector<std::string> aServer;
    /// The data taken from the socket by the last DataArrival.
    std::string sReply;
    /// The code of the last complete reply.
    std::string sCode;
    /// The last command composed; of the message text, which goes out in pieces, the last
    /// piece sent.
    std::string sCommand;
    /// Index of the next command: 0 MAIL, 1 RCPT, 2 DATA, 3 message text, 4 QUIT.
    std::int32_t lStep = 0;

    /// Whether an exchange is under way, from the click to its end.
    bool running() const { return step_ != Step::Idle; }

private:
    // The only way to change the step.
    void setStep(Step next);
    // Enters a step that waits for a reply: composes and sends its command, then starts the
    // wait.
    void enter(Step next);
    // Composes and sends the command; false when the exchange ended instead.
    bool send(Command command);
    // Sends the message text piece by piece as it is composed, so that the server reads the
    // start of a long message while the rest is composed; false when the exchange ended.
    bool sendMessageText();
    // Composes and sends pieces until the text is done or as much waits as setSendAhead
    // allows; false when the exchange ended.
    bool sendPieces();
    // Sends and logs the text as sCommand; false when the exchange ended instead.
    bool sendCommand(std::string text);
    // Sends and logs sCommand as it stands.
    bool sendCommand();
    // Hands the text to the socket, unlogged; false when the exchange ended instead.
    bool write(const std::string &text);
    // Sends a line that carries a secret; the log shows `shown` in its place.
    bool sendSecret(const std::string &text, const std::string &shown);
    void handleReply(const Reply &reply);
    // Reads one reply from the front of `rest` and handles it; false when none is complete
    // or the exchange ended.
    bool takeReply(std::string_view &rest);
    // After a reply to RCPT: the next recipient, DATA, or the end when the server took none.
    void nextRecipient(int code, Verdict verdict);
    // Counts the reply to an RCPT: a recipient taken or refused.
    void recordRecipient(int code, Verdict verdict);
    // The reason when the server took no recipient.
    std::string recipientsRefusal() const;
    // MAIL alone, or MAIL, every RCPT and DATA in one group where the server pipelines.
    void startMail();
    // A reply to the oldest command of a group.
    void handleGroupReply(const Reply &reply);
    // The reply to DATA ends a group: the message text, or the failure the group found.
    void finishGroup(Verdict dataVerdict, const std::string &code);
    // After EHLO or HELO: STARTTLS, the login or MAIL, as the server and the user have it.
    void afterHello();
    // Picks the mechanism and sends AUTH, or ends the exchange when no safe login is possible.
    void startLogin();
    // A 334 challenge of the login.
    void answerChallenge(const Reply &reply);
    // Whether a password is at hand for the user at the host, asking the controls when not.
    bool havePassword(const std::string &host);
    void forgetPassword();
    // Ends a session that cannot go on, after a refusal by the server or of a field, with QUIT
    // first (RFC 5321 §4.1.1.10).
    void cancel(Outcome outcome, const std::string &reason);
    // Whether the whole message text, its end-of-data line or last chunk too, went to the
    // server and no reply to it has come.
    bool textUnanswered() const;
    // How long the reply awaited now may take.
    std::chrono::milliseconds replyLimit() const;
    // Ends an exchange whose reply will not come (a timeout, a close, a socket error) as
    // `outcome`, unless the whole text went unanswered: the server may have taken it then.
    void endWithoutReply(Outcome outcome, const std::string &reason);
    // Ends the exchange: timers off, the last log text, socket closed, Send enabled. Once QUIT
    // is under way the server has taken the message, so every ending then is complete.
    void end(Outcome outcome, const std::string &reason);

    Controls &controls_;
    Socket &socket_;
    Environment &environment_;
    ReplyLimits limits_;
    Login *login_ = nullptr;
    Security security_;
    ProxySetting proxySetting_;

    Step step_ = Step::Idle;
    ReplyReader reader_;
    std::string domain_;
    TlsMode tls_ = TlsMode::None;
    bool encrypted_ = false;
    // The server refused STARTTLS where TLS was only wanted when offered.
    bool tlsDeclined_ = false;
    ServerOffers offers_;
    bool declaredSmtpUtf8_ = false;
    // Who logs in this exchange; empty when nobody does.
    std::string user_;
    std::string mechanism_;
    // An initial response too long for the AUTH line, sent after the empty challenge.
    std::optional<std::string> deferredResponse_;
    // The password given last, kept for as long as the same user logs in at the same host.
    std::string passwordUser_;
    std::string passwordHost_;
    std::string password_;
    // The envelope's recipients, To then Cc then Bcc, read when the first RCPT is composed.
    std::vector<std::string> recipients_;
    std::size_t rcptIndex_ = 0;
    // How many RCPT commands went out; ahead of rcptIndex_ while a group waits for replies.
    std::size_t rcptSent_ = 0;
    std::vector<std::string> refusedCodes_;
    bool pipelining_ = true;
    bool chunking_ = true;
    // This exchange's text goes in BDAT chunks.
    bool chunkedText_ = false;
    // Without PIPELINING a chunk waits for its reply before the next goes.
    bool awaitingChunkReply_ = false;
    // The steps whose commands went out in a group and wait for their replies, oldest first.
    std::deque<Step> inFlight_;
    struct GroupFailure {
        Outcome outcome;
        std::string reason;
    };
    // Bytes came before the command they would answer went out, and may be a 421: the reply
    // they start ends the exchange.
    bool unaskedReply_ = false;
    // What ends the group once its replies are in: MAIL refused, or a reply out of place.
    std::optional<GroupFailure> groupFailure_;
    // Why the group's MAIL and RCPT replies, all in, leave no transaction: what the group
    // found, or no recipient taken; nothing when the message can go.
    std::optional<GroupFailure> transactionFailure() const;
    std::size_t acceptedRecipients_ = 0;
    // Each refused recipient as the final line names it: "c@x.example (550)".
    std::vector<std::string> refusedRecipients_;
    bool anyTransientRefusal_ = false;
    bool declared8BitMime_ = false;
    std::size_t sendAhead_ = 0;
    bool messageTextShown_ = true;
    // The octets of the message text sent so far, dot-stuffing and end-of-data line included.
    std::uint64_t messageOctets_ = 0;
    // The message text while it is being composed and sent.
    std::unique_ptr<OutgoingMessage> message_;
    // The last text tLog had to change before the log could show it.
    std::string shownInLog_;
};

} // namespace exchange
