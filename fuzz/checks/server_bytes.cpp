/*
 * Plays a mail server, a window and a socket against exchange::Form1, driven by the input's
 * octets, and reports the first broken rule. checkServerBytes() turns octets into events; Harness
 * drops those that could not happen in the current state, updates the models, calls the form's
 * handler and checks the state after it. What the form sends is recorded with the count of server
 * octets that had arrived by then. When an exchange is over, checkExchange() replays that record
 * against an independent reading of the replies. Failures travel as Fault exceptions and come back
 * as the returned text.
 */
#include "server_bytes.h"

#include "message_text.h"
#include "reply_model.h"
#include "utf8.h"

#include "exchange/field_body.h"
#include "exchange/form1.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace fuzzing {
namespace {

using exchange::Field;
using exchange::Outcome;

// Values from 0xF5 up do not occur in UTF-8, so events can share the input with server text in any
// language; the octets below are sent as they are.
constexpr unsigned char kFlood = 0xF5;
constexpr unsigned char kFailNextSend = 0xF6;
constexpr unsigned char kDeliver = 0xF7;
constexpr unsigned char kConnect = 0xF8;
constexpr unsigned char kWatchdog = 0xF9;
constexpr unsigned char kReplyTimeout = 0xFA;
constexpr unsigned char kSocketError = 0xFB;
constexpr unsigned char kPeerClose = 0xFC;
constexpr unsigned char kHostNotFound = 0xFD;
constexpr unsigned char kClick = 0xFE;
constexpr unsigned char kDeliverToo = 0xFF;

// Enough to pass every limit of the reader, small enough to keep one run quick.
constexpr std::size_t kMaxServerBytes = 512 * 1024;

constexpr std::string_view kFrom = "alice@example.com";
constexpr std::string_view kTo = "bob@example.org";
constexpr std::string_view kSubject = "Fuzzing";

struct ServerSetting {
    std::string_view text;
    std::string_view localAddress;
};

// Picked by three bits of the setting octet, so there must be eight. localAddress is what the
// socket reports once connected, and it shows up in EHLO when the host name has no dot.
constexpr std::array<ServerSetting, 8> kServers{{
    {"mail.example.com", "192.0.2.7"},
    {"127.0.0.1:2525", "127.0.0.1"},
    {"[::1]:2525", "::1"},
    {"mail.example.com:", "192.0.2.7"},
    {"", "192.0.2.7"},
    {"mail.example.com:99999", "192.0.2.7"},
    {"mail.example.com:25:26", "192.0.2.7"},
    {"[::1]", "::1"},
}};

// The texts exercise a lone dot line with mixed line ends, non-ASCII letters, an empty body, and
// one line of 1500 octets, which is over the 998 a line may have on the wire.
const std::array<std::string, 4> &bodies() {
    static const std::array<std::string, 4> texts{
        "Hello,\r\n.\r\nthat line was a dot.\n..\rBye",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80!",
        "",
        std::string(1500, 'x'),
    };
    return texts;
}

// A type of its own lets run() tell a rule found broken from an exception that the form let out.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fault(const std::string &what) {
    throw Fault(what);
}

// Cuts the text to 120 octets and escapes ASCII controls, so that an ESC shows as \x1B. Octets
// from 0x80 up pass unchanged, and the cut may fall inside a UTF-8 character.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text.substr(0, 120)) {
        const auto code = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (code < 0x20 || code == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[code >> 4];
            out += hex[code & 15];
        } else {
            out += c;
        }
    }
    if (text.size() > 120)
        out += "...";
    return out + "\"";
}

class ModelControls : public exchange::Controls {
public:
    std::map<Field, std::string> fields;
    std::string log;
    bool sendEnabled = true;
    bool watchdogEnabled = false;
    bool replyTimerRunning = false;
    // A count and not a flag, so that a second ending of the same exchange is noticed; click()
    // sets it back to 0.
    int endings = 0;
    Outcome outcome = Outcome::Complete;

    std::string fieldText(Field field) const override {
        const auto found = fields.find(field);
        return found == fields.end() ? std::string() : found->second;
    }
    void clearLog() override { log.clear(); }
    // The ending text must therefore be logged before exchangeEnded() is called.
    void appendLog(std::string_view text) override {
        if (endings > 0)
            fault("log text " + quoted(text) + " after the exchange ended");
        log.append(text);
    }
    void setSendEnabled(bool enabled) override { sendEnabled = enabled; }
    void setWatchdogEnabled(bool enabled) override { watchdogEnabled = enabled; }
    void startReplyTimer(std::chrono::milliseconds limit) override {
        if (limit.count() <= 0)
            fault("a reply limit of " + std::to_string(limit.count()) + " ms");
        replyTimerRunning = true;
    }
    void stopReplyTimer() override { replyTimerRunning = false; }
    void exchangeEnded(Outcome ended) override {
        ++endings;
        outcome = ended;
    }
    exchange::BodySource &body() override { return body_; }

private:
    exchange::FieldBody body_{*this};
};

// Broken means that the connection is lost but the form has not closed the socket yet. It still
// owes a Close(): Connect() refuses this state, and an ended exchange may leave only Idle or
// Closed behind.
enum class Link { Idle, Connecting, Connected, Broken, Closed };

struct SentPiece {
    std::string text;
    std::size_t receivedBefore; // server octets that had arrived when it was sent
};

class ModelSocket : public exchange::Socket {
public:
    Link link = Link::Idle;
    std::string localAddress;
    std::string inbox;
    ReplyModel received; // everything that arrived on this connection
    // What arrived since the last command went out: what the exchange must read as its reply.
    ReplyModel sinceLastSend;
    std::vector<SentPiece> sent;
    bool failNextSend = false;

    // A socket still in use is a fault of the caller, while a bad host or port is an ordinary
    // SocketError for the form to handle. A successful call clears the records of the last
    // connection, which is why click() checks them beforehand.
    void Connect(const std::string &host, const std::string &port) override {
        if (link == Link::Connecting || link == Link::Connected || link == Link::Broken)
            fault("Connect while the socket is still open");
        if (host.empty())
            throw exchange::SocketError("no host name");
        if (!validPort(port))
            throw exchange::SocketError("invalid port " + port);
        link = Link::Connecting;
        inbox.clear();
        received = ReplyModel{};
        sinceLastSend = ReplyModel{};
        sent.clear();
        failNextSend = false;
    }
    // Hands over everything that has arrived and leaves the inbox empty, so octets are read once.
    std::string GetData() override {
        std::string taken;
        taken.swap(inbox);
        return taken;
    }
    void SendData(const std::string &text) override {
        if (link != Link::Connected)
            throw exchange::SocketError("the socket is not connected");
        // The armed failure is used up by one send. Nothing is recorded for it, because the text
        // did not reach the server.
        if (failNextSend) {
            failNextSend = false;
            link = Link::Broken;
            throw exchange::SocketError("Broken pipe");
        }
        // The octet count ties the command to the replies that could have caused it. sinceLastSend
        // starts afresh, so the length limits in checkState() apply to the awaited reply alone.
        sent.push_back({text, received.streamLength()});
        sinceLastSend = ReplyModel{};
    }
    void Close() override {
        if (link != Link::Idle)
            link = Link::Closed;
    }
    // The address stays readable after the connection broke, until Close().
    std::string LocalAddress() const override {
        return link == Link::Connected || link == Link::Broken ? localAddress : std::string();
    }

    // Broken does not count as open here: no further event can come from such a socket.
    bool open() const { return link == Link::Connecting || link == Link::Connected; }

private:
    static bool validPort(const std::string &port) {
        if (port.empty() || port.size() > 5)
            return false;
        // Five digits at most keep value within 99999, so it cannot overflow; "99999" passes the
        // loop and fails the range.
        long value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        return value >= 1 && value <= 65535;
    }
};

// A fixed time and a running counter in place of a clock and random ids make the same input give
// the same run.
class ModelEnvironment : public exchange::Environment {
public:
    std::string name;
    std::uint64_t counter = 0;

    std::string hostName() const override { return name; }
    std::time_t now() const override { return 1700000000; }
    std::string uniqueId() override { return "fuzz." + std::to_string(++counter); }
};

enum class Kind { Ehlo, Helo, Mail, Rcpt, Data, Message, Quit };

const char *kindName(Kind kind) {
    switch (kind) {
    case Kind::Ehlo:
        return "EHLO";
    case Kind::Helo:
        return "HELO";
    case Kind::Mail:
        return "MAIL";
    case Kind::Rcpt:
        return "RCPT";
    case Kind::Data:
        return "DATA";
    case Kind::Message:
        return "the message text";
    case Kind::Quit:
        return "QUIT";
    }
    return "?";
}

// Past the log's end next() gives 0, so a CR as the last octet counts as a control: a CR and its
// LF must be appended together.
bool isControlForLog(std::string_view log, std::size_t i) {
    const auto c = static_cast<unsigned char>(log[i]);
    const auto next = [&](std::size_t k) {
        return i + k < log.size() ? static_cast<unsigned char>(log[i + k]) : 0;
    };
    // A CR stays only where it ends a line with its LF: alone it takes a terminal back to the
    // start of the line.
    if (c == '\r')
        return next(1) != '\n';
    if (c == '\t' || c == '\n')
        return false;
    if (c < 0x20 || c == 0x7f)
        return true;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2)
        return next(1) >= 0x80 && next(1) <= 0x9F;
    // U+2028 to U+202E (separators, embeddings, overrides) are E2 80 A8 to E2 80 AE; the
    // isolates U+2066 to U+2069 are E2 81 A6 to E2 81 A9.
    if (c == 0xE2)
        return (next(1) == 0x80 && next(2) >= 0xA8 && next(2) <= 0xAE) ||
               (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9);
    return false;
}

// "Sending Complete!", or "Failed!" / "Sending Failed!" with an optional " (reason)".
bool endsWithEndingText(std::string_view log) {
    if (log.ends_with("Sending Complete!"))
        return true;
    const std::size_t failed = log.rfind("Failed!");
    if (failed == std::string_view::npos)
        return false;
    const std::string_view rest = log.substr(failed + 7);
    if (!rest.empty()) {
        // The shortest reason is one character, as in " (x)", which makes four.
        if (!rest.starts_with(" (") || !rest.ends_with(")") || rest.size() < 4)
            return false;
        if (rest.find_first_of("\r\n") != std::string_view::npos)
            return false;
    }
    const std::string_view before = log.substr(0, failed);
    return before.empty() || before.ends_with("Sending ") || before.ends_with("... ") ||
           before.ends_with("\n");
}

// QUILLMAST_FUZZ_TRACE=1 shows what one input made the exchange do.
bool tracing() {
    // Read once for the whole process; only whether the variable is set matters, not its value.
    static const bool on = std::getenv("QUILLMAST_FUZZ_TRACE") != nullptr;
    return on;
}

class Harness {
public:
    explicit Harness(unsigned char setting)
        : server_(kServers[setting & 7])
        , form_(controls_, socket_, environment_) {
        // The model follows the dialogue one command at a time; groups of commands are
        // checked by the exchange's own tests.
        form_.setPipelining(false);
        // The name without a dot makes the form introduce itself with an address literal; see
        // expectedDomain().
        environment_.name = (setting & 8) != 0 ? "mail.example.com" : "mail";
        body_ = bodies()[(setting >> 4) & 3];
        controls_.fields = {{Field::From, std::string(kFrom)},
                            {Field::To, std::string(kTo)},
                            {Field::Subject, std::string(kSubject)},
                            {Field::Data, body_},
                            {Field::Server, std::string(server_.text)}};
        socket_.localAddress = std::string(server_.localAddress);
    }

    // A disabled button cannot be clicked. When Send is enabled again the last exchange has ended,
    // and it must be checked now, since the new Connect() wipes its records.
    void click() {
        if (!controls_.sendEnabled)
            return;
        if (clicked_)
            checkExchange();
        clicked_ = true;
        controls_.endings = 0;
        timeoutsAt_.clear();
        logChecked_ = 0;
        run("cmdSend_Click", [&] { form_.cmdSend_Click(); });
    }

    void deliver(std::string_view bytes) {
        if (bytes.empty())
            return;
        // A server can speak only after the connection stands, so it is made first. That handler
        // may already end the exchange, hence the second look at the link.
        if (socket_.link == Link::Connecting)
            connect();
        if (socket_.link != Link::Connected)
            return;
        // The socket hands on the octets as they came.
        const std::string text(bytes);
        // Inbox and models are filled before the handler runs, because it reads the inbox and may
        // send at once, and SendData() notes how much had been received.
        socket_.inbox += text;
        socket_.received.feed(text);
        socket_.sinceLastSend.feed(text);
        if (tracing())
            std::fprintf(stderr, "server sends %zu octets: %s\n", text.size(),
                         quoted(text).c_str());
        run("wsk1_DataArrival", [&] { form_.wsk1_DataArrival(static_cast<long>(text.size())); });
    }

    void connect() {
        if (socket_.link != Link::Connecting)
            return;
        // The state changes before the handler is called, or a send from inside it would be
        // refused as not connected.
        socket_.link = Link::Connected;
        run("wsk1_Connect", [&] { form_.wsk1_Connect(); });
    }

    void watchdog() {
        if (!controls_.watchdogEnabled)
            return;
        run("tmr1_Timer", [&] { form_.tmr1_Timer(); });
    }

    // The timer fires once per start. The flag is cleared first so that the handler can start it
    // anew, for instance to wait for the reply to QUIT.
    void replyTimeout() {
        if (!controls_.replyTimerRunning)
            return;
        controls_.replyTimerRunning = false;
        // Marks the point in the sent text where a QUIT may follow without a reply.
        timeoutsAt_.push_back(sentLength());
        run("tmrReply_Timer", [&] { form_.tmrReply_Timer(); });
    }

    void socketError(exchange::SocketErrorKind kind, const std::string &description) {
        if (!socket_.open())
            return;
        const bool connecting = socket_.link == Link::Connecting;
        // A host name is looked up only while connecting, so this error makes no sense later. A
        // network error in that phase is turned into a refused connection.
        if (kind == exchange::SocketErrorKind::HostNotFound && !connecting)
            return;
        if (kind == exchange::SocketErrorKind::Network && connecting)
            kind = exchange::SocketErrorKind::ConnectionRefused;
        socket_.link = Link::Broken;
        run("wsk1_Error", [&] { form_.wsk1_Error(kind, description); });
    }

    // Octets still in the inbox stay there, so the form can read them after the close.
    void peerClose() {
        if (socket_.link != Link::Connected)
            return;
        socket_.link = Link::Broken;
        run("wsk1_Close", [&] { form_.wsk1_Close(); });
    }

    // Stays armed until the next send on a connected socket, or until a new Connect() clears it.
    void failNextSend() { socket_.failNextSend = true; }

    // The server goes away at the input's end: whatever the exchange waits for then must end
    // it.
    void finish() {
        // One event may only move the exchange on to its next wait, so the three are tried in
        // several rounds. Those that do not fit the state do nothing.
        for (int round = 0; round < 4 && controls_.endings == 0; ++round) {
            peerClose();
            watchdog();
            replyTimeout();
        }
        if (controls_.endings == 0)
            fault("the exchange never ended; the log reads " + quoted(controls_.log));
        checkExchange();
    }

private:
    template <typename Handler>
    void run(const char *name, Handler handler) {
        // The name is traced before the call, so a crash inside the handler still shows which
        // event led to it.
        if (tracing())
            std::fprintf(stderr, "> %s\n", name);
        try {
            handler();
        } catch (const Fault &) {
            throw;
        } catch (const std::exception &error) {
            fault(std::string(name) + " let an exception out: " + error.what());
        } catch (...) {
            fault(std::string(name) + " let an unknown exception out");
        }
        checkState(name);
    }

    // Gives an offset into all sent texts joined together, the same measure as position in
    // checkExchange().
    std::size_t sentLength() const {
        std::size_t length = 0;
        for (const SentPiece &piece : socket_.sent)
            length += piece.text.size();
        return length;
    }

    // What must hold after every event.
    void checkState(const char *after) {
        const std::string where = std::string(" after ") + after;
        // Only the text added since the last look; the log only grows until the next click.
        if (logChecked_ > controls_.log.size())
            logChecked_ = 0;
        // Goes back one octet, because an octet that was last before may start a control sequence:
        // C2 at the old end and 80 now added form U+0080.
        for (std::size_t i = logChecked_ > 0 ? logChecked_ - 1 : 0; i < controls_.log.size(); ++i)
            if (isControlForLog(controls_.log, i))
                fault("control character in the log" + where + ": " + quoted(controls_.log));
        logChecked_ = controls_.log.size();
        if (controls_.endings > 1)
            fault("the exchange ended " + std::to_string(controls_.endings) + " times" + where);
        // An ended exchange must have released everything: Send is enabled, both timers are off,
        // the socket is closed, and the log's last text agrees with the reported outcome.
        if (controls_.endings == 1) {
            if (!controls_.sendEnabled)
                fault("Send disabled once the exchange ended" + where);
            if (controls_.watchdogEnabled)
                fault("the watchdog left running" + where);
            if (controls_.replyTimerRunning)
                fault("the reply timer left running" + where);
            if (socket_.link != Link::Idle && socket_.link != Link::Closed)
                fault("the socket left open" + where);
            if (!endsWithEndingText(controls_.log))
                fault("the log does not end with an ending text" + where + ": " + tailOfLog());
            const bool complete = controls_.log.ends_with("Sending Complete!");
            if (complete != (controls_.outcome == Outcome::Complete))
                fault("the outcome does not match the log's last text" + where);
            return;
        }
        // A running exchange must be waiting for something that can still happen, with a timer
        // behind it; otherwise it could hang forever.
        if (controls_.sendEnabled)
            fault("Send enabled while the exchange runs" + where);
        if (!socket_.open())
            fault("the exchange still runs with the socket no longer open" + where);
        if (socket_.link == Link::Connecting && !controls_.watchdogEnabled)
            fault("connecting without the watchdog" + where);
        if (socket_.link == Link::Connected && !controls_.replyTimerRunning)
            fault("waiting for the server with no limit on the wait" + where);
        // Octets that came before the last command are either the reply that called for it
        // or early, which ends the exchange; once the message is taken they may be dropped.
        const ReplyModel &awaited = socket_.sinceLastSend;
        // longestLine() includes the unfinished line, so the form has to give up on an endless
        // line without waiting for its LF. Exactly 2048 octets are still allowed.
        if (awaited.longestLine() > ReplyModel::lineLimit)
            fault("still running after a reply line of " + std::to_string(awaited.longestLine()) +
                  " octets" + where);
        // Line ends are not counted here, unlike in the reply's wellFormed test, so this bound is
        // the looser of the two.
        if (awaited.largestReply() > ReplyModel::replyLimit)
            fault("still running after a reply of " + std::to_string(awaited.largestReply()) +
                  " octets" + where);
    }

    // If "EHLO mail.example.com" CR LF, 23 octets, was all that had been sent when the timer
    // fired, 23 is noted and a QUIT at offset 23 is excused.
    bool timedOutAt(std::size_t sentOffset) const {
        for (std::size_t at : timeoutsAt_)
            if (at == sentOffset)
                return true;
        return false;
    }

    std::string expectedDomain() const {
        if (environment_.name.find('.') != std::string::npos)
            return environment_.name;
        if (socket_.localAddress.find(':') != std::string::npos)
            return "[IPv6:" + socket_.localAddress + "]";
        return "[" + socket_.localAddress + "]";
    }

    // The commands sent must follow the dialogue: each one only after the complete, well-formed
    // reply that calls for it, arrived after the command before it was sent.
    void checkExchange() {
        if (tracing()) {
            std::fprintf(stderr, "--- exchange ended %d time(s), log:\n%s\n--- sent:\n",
                         controls_.endings, controls_.log.c_str());
            for (const SentPiece &piece : socket_.sent)
                std::fprintf(stderr, "[after %zu octets] %s\n", piece.receivedBefore,
                             quoted(piece.text).c_str());
        }
        // The server's octets reach the exchange as they came; the log, which the window shows,
        // is text all the same.
        if (!isWellFormedUtf8(controls_.log))
            fault("the log is not well-formed UTF-8: " + quoted(controls_.log));
        // Joining the pieces makes the check independent of how the form splits its text over
        // SendData() calls.
        std::string stream;
        std::vector<std::size_t> pieceStart;
        for (const SentPiece &piece : socket_.sent) {
            pieceStart.push_back(stream.size());
            stream += piece.text;
        }
        // Finds the piece that holds the offset: with pieces starting at 0 and 23, offset 22
        // belongs to the first and 23 to the second. It needs at least one piece, which the loop
        // below guarantees, as it runs only on a non-empty stream.
        auto receivedBefore = [&](std::size_t offset) {
            std::size_t piece = 0;
            while (piece + 1 < pieceStart.size() && pieceStart[piece + 1] <= offset)
                ++piece;
            return socket_.sent[piece].receivedBefore;
        };
        const std::vector<ReplyInfo> &replies = socket_.received.replies();

        std::optional<Kind> previous;
        bool viaEhlo = false;
        bool mailAsked8Bit = false;
        std::size_t previousSentAt = 0;
        std::size_t position = 0;
        std::size_t index = 0;
        std::optional<std::size_t> messageIndex;
        std::size_t messageSentAt = 0;
        // Command number index answers reply number index, and reply 0 is the greeting. Each round
        // settles one command's kind and length and moves position past it.
        for (; position < stream.size(); ++index) {
            const std::size_t sentAt = receivedBefore(position);
            const std::string_view rest = std::string_view(stream).substr(position);
            const bool isQuit = rest.starts_with("QUIT\r\n");
            // The reply must have ended by the time the command went out. Its start must also not
            // lie before the previous command: if EHLO went out after 30 octets, a reply starting
            // at 20 was already there and cannot answer it.
            const bool complete = index < replies.size() && replies[index].end <= sentAt;
            const bool onTime = complete && (index == 0 || replies[index].start >= previousSentAt);
            const ReplyInfo *reply = complete ? &replies[index] : nullptr;
            const std::string what = "command " + std::to_string(index + 1) + " " + quoted(rest);

            std::optional<Kind> calledFor;
            // 421 and 221 say the server is closing (RFC 5321 §3.8, §4.2.2): they accept
            // nothing and call for no QUIT.
            const bool closing = reply != nullptr && (reply->code == "421" || reply->code == "221");
            // calledFor stays empty when the reply is missing, early, malformed or closing, or
            // when its class fits nothing at this point.
            if (reply != nullptr && onTime && reply->wellFormed && !closing) {
                const char replyClass = reply->replyClass();
                if (!previous && replyClass == '2')
                    calledFor = Kind::Ehlo;
                else if (previous == Kind::Ehlo && replyClass == '2')
                    // RFC 1870 §6: no MAIL for a body larger than the server takes.
                    calledFor = reply->sizeLimit != 0 && body_.size() > reply->sizeLimit
                                    ? Kind::Quit
                                    : Kind::Mail;
                else if (previous == Kind::Ehlo && replyClass == '5')
                    calledFor = Kind::Helo;
                else if (previous == Kind::Helo && replyClass == '2')
                    calledFor = Kind::Mail;
                else if (previous == Kind::Mail && replyClass == '2')
                    calledFor = Kind::Rcpt;
                else if (previous == Kind::Rcpt && replyClass == '2')
                    calledFor = Kind::Data;
                else if (previous == Kind::Data && replyClass == '3')
                    calledFor = Kind::Message;
                else if (previous == Kind::Message && replyClass == '2')
                    calledFor = Kind::Quit;
                else if (replyClass == '4' || replyClass == '5')
                    calledFor = Kind::Quit; // RFC 5321 §3.8: say QUIT after a refusal
            }

            Kind kind;
            std::size_t length;
            if (previous == Kind::Quit)
                fault(what + " sent after QUIT");
            // QUIT is judged more leniently than the rest, since it is also the way out after a
            // malformed or early reply. It is wrong where the reply calls for another command or
            // the server is closing, and after a timeout none of this applies.
            if (isQuit) {
                kind = Kind::Quit;
                length = 6;
                const bool afterTimeout = timedOutAt(position);
                if (!afterTimeout && !complete)
                    fault(what + " sent before the reply it answers was complete");
                if (!afterTimeout && calledFor && calledFor != Kind::Quit)
                    fault(what + " sent where the reply calls for " + kindName(*calledFor));
                if (!afterTimeout && closing)
                    fault(what + " sent after " + reply->code + ", where the server is closing");
            } else {
                // This test comes first because reply is null unless complete; fault() does not
                // return, so the later tests may use it.
                if (!complete)
                    fault(what + " sent before the reply it answers was complete");
                if (!onTime)
                    fault(what + " sent on a reply that came before its command");
                if (!reply->wellFormed)
                    fault(what + " sent on a malformed reply");
                if (!calledFor)
                    fault(what + " sent on reply " + reply->code + ", which calls for none");
                kind = *calledFor;
                if (kind == Kind::Quit)
                    fault(what + " is not QUIT, which the reply calls for");
                if (kind == Kind::Message) {
                    // Dot-stuffing keeps a lone dot line out of the body, so the first match is
                    // the real end; the five octets of the mark belong to the message.
                    const std::size_t end = rest.find("\r\n.\r\n");
                    if (end == std::string_view::npos)
                        fault("the message text never ends with CR LF . CR LF");
                    length = end + 5;
                } else {
                    const std::size_t end = rest.find("\r\n");
                    if (end == std::string_view::npos)
                        fault(what + " without its CR LF");
                    length = end + 2;
                }
                // For MAIL the reply at hand is the one to EHLO or HELO, the place where 8BITMIME
                // is announced. mailAsked8Bit comes from the earlier MAIL and matters for the
                // message text.
                checkCommandText(kind, rest.substr(0, length), viaEhlo,
                                 kind == Kind::Mail && reply->announces8BitMime, mailAsked8Bit);
                if (kind == Kind::Ehlo)
                    viaEhlo = true;
                // After a refused EHLO the session is a HELO one, where the BODY parameter is not
                // allowed.
                if (kind == Kind::Helo)
                    viaEhlo = false;
                if (kind == Kind::Mail)
                    mailAsked8Bit =
                        rest.substr(0, length).find(" BODY=8BITMIME") != std::string_view::npos;
                if (kind == Kind::Message) {
                    messageIndex = index;
                    messageSentAt = sentAt;
                }
            }
            previous = kind;
            previousSentAt = sentAt;
            position += length;
        }

        // Complete only once the server took the message text with a 2xx (RFC 5321 §4.1.1.4),
        // and then always, whatever befalls QUIT.
        const bool taken = messageIndex && *messageIndex + 1 < replies.size() &&
                           replies[*messageIndex + 1].wellFormed &&
                           replies[*messageIndex + 1].replyClass() == '2' &&
                           replies[*messageIndex + 1].code != "221" &&
                           replies[*messageIndex + 1].start >= messageSentAt;
        const bool complete = controls_.outcome == Outcome::Complete;
        if (complete && !taken)
            fault("Sending Complete! without a 2xx reply to the message text");
        // A failure after acceptance is reported only if nothing but a goodbye followed, as other
        // octets may give the form a reason to fail.
        if (!complete && taken && nothingButGoodbyeAfter(replies[*messageIndex + 1], replies))
            fault("the server took the message, yet the exchange failed: " + tailOfLog());
    }

    std::string tailOfLog() const {
        const std::string &log = controls_.log;
        // The same 120 octets that quoted() shows, so the tail is not cut again.
        return quoted(log.substr(log.size() > 120 ? log.size() - 120 : 0));
    }

    // After the message was taken, nothing more or a single 221 leaves no room for doubt.
    bool nothingButGoodbyeAfter(const ReplyInfo &taken,
                                const std::vector<ReplyInfo> &replies) const {
        const std::size_t total = socket_.received.streamLength();
        if (taken.end == total)
            return true;
        const ReplyInfo &last = replies.back();
        // The last reply starts where the accepting one ends and reaches the stream's end, so it
        // is the only one between and no partial line follows.
        return last.start == taken.end && last.end == total && last.wellFormed &&
               last.code == "221";
    }

    // Command lines are compared whole, so a stray blank or a different address is a fault. For
    // the message only the first line is compared here; checkSentMessage() examines the rest.
    void checkCommandText(Kind kind, std::string_view text, bool viaEhlo, bool announced8Bit,
                          bool mailAsked8Bit) const {
        const std::string domain = expectedDomain();
        switch (kind) {
        case Kind::Ehlo:
            if (text != "EHLO " + domain + "\r\n")
                fault("EHLO text " + quoted(text) + ", not for domain " + domain);
            return;
        case Kind::Helo:
            if (text != "HELO " + domain + "\r\n")
                fault("HELO text " + quoted(text) + ", not for domain " + domain);
            return;
        case Kind::Mail: {
            const std::string plain = "MAIL FROM: <" + std::string(kFrom) + ">";
            // Plain MAIL is accepted even if the server announced 8BITMIME, because using the
            // extension is optional.
            if (text == plain + "\r\n")
                return;
            if (text == plain + " BODY=8BITMIME\r\n") {
                // RFC 6152 §3: only to a server that announced it in its EHLO reply.
                if (!viaEhlo)
                    fault("BODY=8BITMIME after HELO");
                if (!announced8Bit)
                    fault("BODY=8BITMIME to a server that did not announce 8BITMIME");
                return;
            }
            fault("MAIL text " + quoted(text));
        }
        case Kind::Rcpt:
            if (text != "RCPT TO: <" + std::string(kTo) + ">\r\n")
                fault("RCPT text " + quoted(text));
            return;
        case Kind::Data:
            if (text != "DATA\r\n")
                fault("DATA text " + quoted(text));
            return;
        case Kind::Message: {
            if (!text.starts_with("X-Mailer: Tarnwick v0.1b ;)\r\n"))
                fault("message text starts " + quoted(text));
            const std::string problem =
                checkSentMessage(text, {kFrom, kTo, kSubject, body_}, mailAsked8Bit);
            if (!problem.empty())
                fault("the message text: " + problem);
            return;
        }
        // checkExchange() recognises QUIT by its full text and does not pass it on to here.
        case Kind::Quit:
            return;
        }
    }

    // The form is given references to the three models, so they must be declared before it: they
    // are then built earlier and destroyed later.
    ServerSetting server_;
    ModelControls controls_;
    ModelSocket socket_;
    ModelEnvironment environment_;
    exchange::Form1 form_;
    std::string body_;
    bool clicked_ = false;
    std::size_t logChecked_ = 0;
    std::vector<std::size_t> timeoutsAt_;
};

} // namespace

// The first octet is the setting, and Send is clicked before the rest is read, so even an input of
// one octet runs an exchange.
std::string checkServerBytes(std::string_view input) {
    if (input.empty())
        return {};
    try {
        Harness harness(static_cast<unsigned char>(input[0]));
        harness.click();
        std::string pending;
        std::size_t total = 0;
        for (std::size_t i = 1; i < input.size(); ++i) {
            const auto octet = static_cast<unsigned char>(input[i]);
            if (octet < kFlood) {
                pending += static_cast<char>(octet);
                continue;
            }
            if (octet == kFlood) {
                // The octet after the flood mark, whatever its value, sets the target to (n + 1)
                // KiB; at the input's end it is 1 KiB. Pending text of 7 octets with n = 0 is
                // repeated up to 146 times, 1022 octets.
                const std::size_t target =
                    (i + 1 < input.size() ? static_cast<unsigned char>(input[++i]) + 1u : 1u) *
                    1024;
                // A copy is needed since pending grows in the loop. An empty unit is excluded
                // because it would never reach the target.
                const std::string unit = pending;
                while (!unit.empty() && pending.size() + unit.size() <= target &&
                       total + pending.size() + unit.size() <= kMaxServerBytes)
                    pending += unit;
                continue;
            }
            // Pending text is left undelivered, so the failure can be armed ahead of the very
            // delivery that makes the form send.
            if (octet == kFailNextSend) {
                harness.failNextSend();
                continue;
            }
            // Text gathered so far arrives before the event that follows it, which keeps the
            // input's order.
            total += pending.size();
            harness.deliver(pending);
            pending.clear();
            switch (octet) {
            case kConnect:
                harness.connect();
                break;
            case kWatchdog:
                harness.watchdog();
                break;
            case kReplyTimeout:
                harness.replyTimeout();
                break;
            case kSocketError:
                harness.socketError(exchange::SocketErrorKind::Network, "Connection reset by peer");
                break;
            case kPeerClose:
                harness.peerClose();
                break;
            case kHostNotFound:
                harness.socketError(exchange::SocketErrorKind::HostNotFound, "Host not found");
                break;
            case kClick:
                harness.click();
                break;
            // The delivery above was all these two ask for; they serve to cut the server's text
            // into separate arrivals.
            case kDeliver:
            case kDeliverToo:
                break;
            }
        }
        // Text after the last event still arrives before the server goes away.
        harness.deliver(pending);
        harness.finish();
    } catch (const Fault &found) {
        return found.what();
    }
    return {};
}

} // namespace fuzzing
