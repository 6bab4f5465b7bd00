#pragma once

// What the exchange needs from the world around it: the window's controls, the socket and a
// few facts about the local system. The window, the command-line sender and the tests each
// supply their own implementations; the exchange itself stays free of Qt and of I/O.

#include "exchange/body_scan.h"
#include "exchange/proxy_text.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

/// The text fields whose contents the exchange reads when it needs them.
enum class Field {
    From,
    To,
    Subject,
    Data,
    Server,
    Cc,      ///< Recipients who are named in the message's CC header; the window has none.
    Bcc,     ///< Recipients who are named nowhere in the message; the window has none.
    ReplyTo, ///< Where replies go (RFC 5322 §3.6.2); the window has none.
};

/// How an exchange ended, so a caller can tell a retry from a give-up.
enum class Outcome {
    Complete,         ///< The server took the message ("Sending Complete!").
    PartlyComplete,   ///< The server took the message for some recipients, not for others.
    BadServerText,    ///< The server text was refused before connecting.
    FieldRefused,     ///< A field cannot be sent: a CR, LF or NUL, or a bad address.
    HostNotFound,     ///< The host name could not be resolved.
    PermanentFailure, ///< The server refused for good (a 5xx reply).
    TemporaryFailure, ///< A 4xx reply, 421, a timeout, the watchdog, a refused or lost connection.
    ProtocolError,    ///< The server broke the protocol.
    BodyUnreadable,   ///< The body could not be read, or changed while it was being sent.
    MaybeTaken,       ///< The whole message went out and no reply came: the server may have
                      ///< taken it, so a retry could deliver it twice.
    Untrusted,        ///< TLS could not be set up: the certificate failed its check, or the
                      ///< handshake failed.
    LoginFailed,      ///< No login could be made: no password, no safe way, or the server
                      ///< refused it (a 5xx reply to AUTH).
};

/// The body of the message as the exchange reads it: first its facts, which decide how it
/// travels, then its text from the start, part by part, as the message text goes out.
class BodySource {
public:
    virtual ~BodySource() = default;

    /// The facts of the body as it will be sent. A source looks at its body before the exchange
    /// asks, or at once when asked and only as long as a text in memory takes; it never raises.
    virtual BodyFacts facts() = 0;
    /// Goes back to the body's first octet.
    virtual void rewind() = 0;
    /// The next part of the body, empty at its end; valid until the next call. Raises
    /// BodyError when the body cannot be read.
    virtual std::string_view next() = 0;
    /// The charset the body's text is in, as Content-Type names it (RFC 2046 §4.1.2).
    virtual std::string charset() const { return "UTF-8"; }
};

/// A file that goes with the message as a part of its own (RFC 2046 §5.1.3), in base64.
struct Attachment {
    /// The name the recipient's program saves it under: UTF-8, no directory.
    std::string name;
    /// Its type as the owner found it, "type/subtype" (RFC 2045 §5.1).
    std::string contentType;
    /// Its octets; of its facts only the length counts. The exchange keeps the source for as
    /// long as it reads from it.
    std::shared_ptr<BodySource> content;
};

/// A header field of the user's own, "Name: value" (RFC 5322 §2.2).
struct HeaderField {
    std::string name;
    std::string value;
};

/// The window's controls as the exchange uses them. Texts are UTF-8.
class Controls {
public:
    virtual ~Controls() = default;

    /// The field's text as it stands now.
    virtual std::string fieldText(Field field) const = 0;
    virtual void clearLog() = 0;
    /// Appends at the end of the log and leaves the caret after the last character. A window
    /// may show the text a moment later, in the next turn of its event loop, and always does
    /// before it enables Send again.
    virtual void appendLog(std::string_view text) = 0;
    virtual void setSendEnabled(bool enabled) = 0;
    /// tmr1: enabling starts a fresh countdown of its fixed interval (watchdogInterval); each
    /// time it runs out while enabled, the owner calls Form1::tmr1_Timer.
    virtual void setWatchdogEnabled(bool enabled) = 0;
    /// A one-shot limit on the wait for a reply; when it runs out the owner calls
    /// Form1::tmrReply_Timer. Starting it again restarts the countdown.
    virtual void startReplyTimer(std::chrono::milliseconds limit) = 0;
    virtual void stopReplyTimer() = 0;
    /// Called once when an exchange ends, after its last log text.
    virtual void exchangeEnded(Outcome outcome) = 0;
    /// The message body; it stays where it is until the exchange ends. The window's is the
    /// Data field's text (FieldBody).
    virtual BodySource &body() = 0;
    /// The files that go with the message, in order; by default none.
    virtual std::vector<Attachment> attachments() { return {}; }
    /// Header fields of the user's own, in order; by default none.
    virtual std::vector<HeaderField> headers() const { return {}; }
    /// Whether body() is a whole message made elsewhere (RFC 5322), which goes as it is; by
    /// default it is the text of a message that the exchange composes.
    virtual bool bodyIsMessage() const { return false; }
    /// The password (or bearer token) of `user` at `host`, asked for when an exchange that logs
    /// in starts; nothing when the user gives none. By default there is none to give.
    virtual std::optional<std::string> password(const std::string & /*user*/,
                                                const std::string & /*host*/) {
        return std::nullopt;
    }
};

/// Raised by a login that cannot go on; what() is the reason.
class LoginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The client's side of a SASL login (RFC 4954): the exchange picks the mechanism and carries
/// the lines; the login computes what the client says. Challenges and responses are the base64
/// texts as they travel after "334 " and on the client's lines.
class Login {
public:
    virtual ~Login() = default;

    /// The mechanisms this login can speak, upper-case, strongest first.
    virtual std::vector<std::string> mechanisms() const = 0;
    /// Starts a conversation in `mechanism` as `user` with `secret` (a password, or the bearer
    /// token of OAUTHBEARER and XOAUTH2), with the server `host`:`port`. Raises LoginError.
    virtual void start(const std::string &mechanism, const std::string &user,
                       const std::string &secret, const std::string &host, std::uint16_t port) = 0;
    /// The initial response (RFC 4954 §4), "=" when it is empty; nothing when the mechanism
    /// lets the server speak first.
    virtual std::optional<std::string> initialResponse() = 0;
    /// The response to a challenge. Raises LoginError when the challenge is malformed or does
    /// not prove the server's side (SCRAM's server signature).
    virtual std::string respond(std::string_view challenge) = 0;
    /// Whether the client's side has ended as the mechanism requires; a server that reports
    /// success before that has not proved itself.
    virtual bool finished() const = 0;
};

/// Raised by a socket operation that cannot be carried out; what() is the reason.
class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Why the socket reported an error in its background work.
enum class SocketErrorKind {
    HostNotFound,
    ConnectionRefused,
    Timeout,
    Network,
    Untrusted,         ///< The server's certificate failed its check; the description says why.
    Handshake,         ///< The TLS handshake failed for another reason.
    ProxyLoginRefused, ///< The proxy refused the login, or wants one and none was given.
};

/// What the socket tells of a TLS session once its handshake has ended.
struct TlsSession {
    std::string protocol; ///< "TLSv1.3"
    std::string cipher;
    std::string subject; ///< The server certificate's subject, as one line.
    bool verified = false;
};

/// The socket: a TCP client whose operations return at once. Its events (connected, data
/// arrived, error, closed by the peer) reach Form1's wsk1_* handlers through the owner.
class Socket {
public:
    virtual ~Socket() = default;

    /// Starts connecting; raises SocketError when the request is refused at once (for
    /// instance a port text that is empty, not a number, 0 or over 65535).
    virtual void Connect(const std::string &host, const std::string &port) = 0;
    /// All data received and not yet taken, octets as they came; empties the receive buffer.
    virtual std::string GetData() = 0;
    /// Queues the text for sending; raises SocketError when the connection is not usable.
    virtual void SendData(const std::string &text) = 0;
    /// Sends what is still queued, then closes; abandons a pending connect. Never raises.
    virtual void Close() = 0;
    /// The address of the local end of the connection ("127.0.0.1", "::1"); empty when
    /// not connected.
    virtual std::string LocalAddress() const = 0;
    /// How many octets that SendData took still wait in the socket for the network to take
    /// them. By default none: a socket that does not say takes everything at once.
    virtual std::size_t QueuedLength() const { return 0; }
    /// Starts connecting as Connect does, on a connection that StartTls may secure later.
    virtual void ConnectReadyForTls(const std::string &host, const std::string &port) {
        Connect(host, port);
    }
    /// Starts connecting as Connect does, with TLS from the first octet (RFC 8314 §3); the
    /// owner reports the connection, then the end of the handshake (Form1::wsk1_Encrypted).
    virtual void ConnectEncrypted(const std::string & /*host*/, const std::string & /*port*/) {
        throw SocketError("TLS is not available");
    }
    /// The proxy that the connections to come go through; none: straight to the server. A
    /// socket that cannot go through a proxy raises SocketError when given one: a proxy that
    /// was asked for is never left out.
    virtual void SetProxy(const std::optional<ProxyAddress> &proxy) {
        if (proxy) {
            throw SocketError("this connection cannot go through a proxy");
        }
    }
    /// Starts the TLS handshake on the open connection (RFC 3207 §4), checking the server's
    /// certificate against the host given to Connect. Raises SocketError when octets the server
    /// sent before the handshake are still unread: they cannot be told from an attack.
    virtual void StartTls() { throw SocketError("TLS is not available"); }
};

/// Facts about the local system that go into the message.
class Environment {
public:
    virtual ~Environment() = default;

    /// The local host's name, fully qualified or not.
    virtual std::string hostName() const = 0;
    virtual std::time_t now() const = 0;
    /// A text that no other message from this host will carry, for the Message-ID.
    virtual std::string uniqueId() = 0;
};

/// How long each wait for a reply may last (RFC 5321 §4.5.3.2).
struct ReplyLimits {
    std::chrono::milliseconds greeting = std::chrono::minutes(5);
    std::chrono::milliseconds command = std::chrono::minutes(5); ///< EHLO, HELO, MAIL, RCPT
    std::chrono::milliseconds data = std::chrono::minutes(2);
    std::chrono::milliseconds messageText = std::chrono::minutes(10);
    std::chrono::milliseconds quit = std::chrono::seconds(10);
};

} // namespace exchange
