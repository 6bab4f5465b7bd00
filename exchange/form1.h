#pragma once

// The logic behind the main window: the exchange fields, the log and the event handlers that
// carry one SMTP exchange from the Send click to its end. Everything runs on one thread, one
// handler at a time; no handler waits for the network.

#include "exchange/dialogue.h"
#include "exchange/ports.h"
#include "exchange/reply_reader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace exchange {

/// tmr1's fixed interval: how long the connect may take before the exchange gives up.
inline constexpr std::chrono::milliseconds watchdogInterval{3000};

class Form1 {
public:
    Form1(Controls &controls, Socket &socket, Environment &environment, ReplyLimits limits = {});
    ~Form1();

    /// Composes the message text only as the socket sends it: while more than `octets` wait
    /// in the socket (Socket::QueuedLength), the next piece waits for wsk1_SendProgress. An
    /// owner that sets this calls wsk1_SendProgress whenever the socket has sent some of what
    /// waited. 0, the default, composes the whole text at once.
    void setSendAhead(std::size_t octets);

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
    void handleReply(const Reply &reply);
    // Ends a session that cannot go on, after a refusal by the server or of a field, with QUIT
    // first (RFC 5321 §4.1.1.10).
    void cancel(Outcome outcome, const std::string &reason);
    // Ends the exchange: timers off, the last log text, socket closed, Send enabled. Once QUIT
    // is under way the server has taken the message, so every ending then is complete.
    void end(Outcome outcome, const std::string &reason);

    Controls &controls_;
    Socket &socket_;
    Environment &environment_;
    ReplyLimits limits_;

    Step step_ = Step::Idle;
    ReplyReader reader_;
    std::string domain_;
    bool serverTakes8BitMime_ = false;
    // The largest message the server takes (RFC 1870 §4); 0 when it names no limit.
    std::uint64_t serverSizeLimit_ = 0;
    bool declared8BitMime_ = false;
    std::size_t sendAhead_ = 0;
    // The message text while it is being composed and sent.
    struct MessageInFlight;
    std::unique_ptr<MessageInFlight> message_;
    // The last text tLog had to change before the log could show it.
    std::string shownInLog_;
};

} // namespace exchange
