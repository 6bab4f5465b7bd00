// PIPELINING (RFC 2920): MAIL, every RCPT and DATA in one write, the replies matched to them in
// order however they arrive, QUIT with the end of the message text.

#include "exchange/form1.h"
#include "exchange/testing/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace exchange {
namespace {

using testing::FakeControls;
using testing::FakeSocket;
using testing::FixedEnvironment;

const std::string ehlo = "250-mx.example.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";

// A form that has been sent off and has connected, for a message with these fields, before the
// greeting; `setUp` sets the exchange's options before Send.
struct Dialogue {
    explicit Dialogue(std::map<Field, std::string> fields,
                      const std::function<void(Form1 &)> &setUp = nullptr) {
        controls.fields = std::move(fields);
        if (setUp) {
            setUp(form);
        }
        form.cmdSend_Click();
        form.wsk1_Connect();
    }
    void feed(const std::string &data) {
        socket.queue(data);
        form.wsk1_DataArrival(static_cast<long>(data.size()));
    }
    // What was written since `from`, one text per write.
    std::vector<std::string> writtenSince(std::size_t from) const {
        return {socket.sent.begin() + static_cast<std::ptrdiff_t>(from), socket.sent.end()};
    }

    FakeControls controls;
    FakeSocket socket;
    FixedEnvironment environment;
    Form1 form{controls, socket, environment};
};

// The fields of a short message from a@x.test to `to` through "mx".
std::map<Field, std::string> message(const std::string &to, const std::string &body) {
    return {{Field::Server, "mx"},
            {Field::From, "a@x.test"},
            {Field::To, to},
            {Field::Subject, "Hi"},
            {Field::Data, body}};
}

// A dialogue past a greeting and an EHLO reply that offers PIPELINING.
struct Rig : Dialogue {
    explicit Rig(const std::string &to)
        : Dialogue({{Field::Server, "mx.example.test"},
                    {Field::From, "alice@example.test"},
                    {Field::To, to},
                    {Field::Subject, "Hello"},
                    {Field::Data, "Hi"}}) {
        feed("220 mx.example.test ESMTP\r\n");
        feed(ehlo);
    }
};

// The replies to a group, fed whole, byte by byte and split at every offset, give the same
// ending: the group's commands went out before any reply, and the replies are read in order.
TEST(Pipelining, RepliesMatchedInOrderHoweverTheyArrive) {
    struct Case {
        const char *name;
        std::string to;
        std::string groupReplies;
        std::string textReplies; // after the message text and QUIT; empty when none go out
        std::vector<Outcome> outcome;
        std::string logEnd;
    };
    const Case cases[] = {
        {"every one taken",
         "b@x.test, c@x.test",
         "250 sender ok\r\n250 ok\r\n250 ok\r\n354 go\r\n",
         "250 queued\r\n221 bye\r\n",
         {Outcome::Complete},
         ">250 queued\r\n>221 bye\r\nSending Complete!"},
        {"a recipient refused",
         "b@x.test, c@x.test",
         "250 sender ok\r\n550 no such user\r\n250 ok\r\n354 go\r\n",
         "250 queued\r\n221 bye\r\n",
         {Outcome::PartlyComplete},
         "Sending Complete! (refused: b@x.test (550))"},
        {"every recipient refused",
         "b@x.test, c@x.test",
         "250 sender ok\r\n550 no\r\n451 later\r\n554 no valid recipients\r\n",
         "",
         {Outcome::TemporaryFailure},
         ">554 no valid recipients\r\nQUIT\r\nSending Failed! (the server refused every "
         "recipient: b@x.test (550), c@x.test (451))"},
        {"one recipient refused",
         "b@x.test",
         "250 sender ok\r\n550 no\r\n554 no valid recipients\r\n",
         "",
         {Outcome::PermanentFailure},
         ">554 no valid recipients\r\nQUIT\r\nSending Failed! (the server refused RCPT (550))"},
        {"MAIL refused",
         "b@x.test",
         "550 sender refused\r\n503 no sender\r\n503 no recipients\r\n",
         "",
         {Outcome::PermanentFailure},
         ">503 no sender\r\n>503 no recipients\r\nQUIT\r\nSending Failed! (the server refused "
         "MAIL (550))"},
        {"MAIL refused, DATA taken all the same",
         "b@x.test",
         "550 sender refused\r\n503 no sender\r\n354 go\r\n",
         "",
         {Outcome::PermanentFailure},
         ">354 go\r\nSending Failed! (the server refused MAIL (550))"},
        {"DATA refused",
         "b@x.test",
         "250 sender ok\r\n250 ok\r\n451 try later\r\n",
         "",
         {Outcome::TemporaryFailure},
         "QUIT\r\nSending Failed! (the server refused DATA (451))"},
        {"the message refused",
         "b@x.test",
         "250 sender ok\r\n250 ok\r\n354 go\r\n",
         "552 too big\r\n221 bye\r\n",
         {Outcome::PermanentFailure},
         "Sending Failed! (the server refused the message (552))"},
        {"closing in the middle",
         "b@x.test",
         "250 sender ok\r\n421 closing\r\n",
         "",
         {Outcome::TemporaryFailure},
         "Sending Failed! (the server is closing the connection (421))"},
    };
    for (const Case &row : cases) {
        const std::string stream = row.groupReplies;
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            for (const bool byteByByte : {false, true}) {
                if (byteByByte && cut != 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(row.name) + (byteByByte ? ", byte by byte" : "") +
                             ", cut at " + std::to_string(cut));
                Rig rig(row.to);
                const std::size_t afterEhlo = 1;
                const std::vector<std::string> group = rig.writtenSince(afterEhlo);
                const std::size_t recipients = row.to.find(',') == std::string::npos ? 1 : 2;
                ASSERT_EQ(group.size(), 2 + recipients) << "MAIL, the RCPTs and DATA at once";
                EXPECT_EQ(group.back(), "DATA\r\n");
                if (byteByByte) {
                    for (const char c : stream) {
                        rig.feed(std::string(1, c));
                    }
                } else {
                    if (cut > 0) {
                        rig.feed(stream.substr(0, cut));
                    }
                    if (cut < stream.size()) {
                        rig.feed(stream.substr(cut));
                    }
                }
                if (!row.textReplies.empty()) {
                    ASSERT_TRUE(rig.form.running());
                    // The end of the text and QUIT went before any reply to the text.
                    ASSERT_GE(rig.socket.sent.size(), 2u);
                    EXPECT_TRUE(rig.socket.sent[rig.socket.sent.size() - 2].ends_with("\r\n.\r\n"));
                    EXPECT_EQ(rig.socket.sent.back(), "QUIT\r\n");
                    rig.feed(row.textReplies);
                }
                EXPECT_FALSE(rig.form.running());
                EXPECT_EQ(rig.controls.outcomes, row.outcome);
                EXPECT_TRUE(rig.controls.log.ends_with(row.logEnd)) << rig.controls.log.substr(
                    rig.controls.log.size() > 300 ? rig.controls.log.size() - 300 : 0);
            }
        }
    }
}

// Commands count in lStep as before; a reply beyond the group is a protocol error.
TEST(Pipelining, CountsAndStrayReplies) {
    Rig rig("b@x.test");
    EXPECT_EQ(rig.form.lStep, 3) << "MAIL, RCPT and DATA";
    rig.feed("250 ok\r\n250 ok\r\n354 go\r\n");
    EXPECT_EQ(rig.form.lStep, 5) << "the message text and QUIT";
    rig.feed("250 queued\r\n221 bye\r\n250 stray\r\n");
    EXPECT_EQ(rig.controls.outcomes, std::vector<Outcome>{Outcome::Complete});

    Rig stray("b@x.test");
    stray.feed("250 ok\r\n250 ok\r\n354 go\r\n250 early\r\n");
    EXPECT_EQ(stray.controls.outcomes, std::vector<Outcome>{Outcome::ProtocolError});
}

// Without PIPELINING offered, or with it turned off, the dialogue is one command at a time.
TEST(Pipelining, OffWhereNotOfferedOrNotWanted) {
    for (const bool offered : {false, true}) {
        Dialogue dialogue(message("b@x.test", "Hi"),
                          [&](Form1 &form) { form.setPipelining(!offered); });
        for (const std::string &reply :
             {std::string("220 mx\r\n"),
              offered ? ehlo : std::string("250-mx\r\n250 8BITMIME\r\n")}) {
            dialogue.feed(reply);
        }
        EXPECT_EQ(dialogue.socket.sent.back(), "MAIL FROM: <a@x.test>\r\n");
        EXPECT_EQ(dialogue.socket.sent.size(), 2u);
    }
}

// CHUNKING with PIPELINING (RFC 3030 §4.2): MAIL, every RCPT, the text in BDAT chunks, the last
// with LAST, and QUIT, all before any reply; the chunks hold the text exactly, counted, not
// dot-stuffed.
TEST(Chunking, OneGroupFromMailToQuit) {
    const std::string ehloChunking =
        "250-mx.example.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 8BITMIME\r\n";
    struct Case {
        const char *name;
        std::string to;
        std::string body;
        std::vector<std::string> replies; // for MAIL, each RCPT, each chunk, then QUIT
        std::vector<Outcome> outcome;
        std::string logEnd;
    };
    const std::string ok = "250 ok\r\n";
    const std::string large = [] {
        std::string text;
        for (int line = 0; text.size() < 300000; ++line) {
            text += (line % 7 == 0 ? "." : "") + std::string(60, 'a' + line % 26) + "\n";
        }
        return text;
    }();
    const Case cases[] = {
        {"taken", "b@x.test", "Hi\n.\nthere", {}, {Outcome::Complete}, "Sending Complete!"},
        {"large, in several chunks",
         "b@x.test",
         large,
         {},
         {Outcome::Complete},
         "Sending Complete!"},
        {"a recipient refused",
         "b@x.test, c@x.test",
         "Hi",
         {ok, "550 no\r\n"},
         {Outcome::PartlyComplete},
         "Sending Complete! (refused: b@x.test (550))"},
        {"every recipient refused",
         "b@x.test",
         "Hi",
         {ok, "550 no\r\n", "554 no recipients\r\n"},
         {Outcome::PermanentFailure},
         "Sending Failed! (the server refused RCPT (550))"},
        {"MAIL refused",
         "b@x.test",
         "Hi",
         {"550 sender refused\r\n", "503 no sender\r\n", "503 no sender\r\n"},
         {Outcome::PermanentFailure},
         "Sending Failed! (the server refused MAIL (550))"},
        {"the message refused",
         "b@x.test",
         "Hi",
         {ok, ok, "552 too big\r\n"},
         {Outcome::PermanentFailure},
         "Sending Failed! (the server refused the message (552))"},
        // RFC 3030 §2: without a transaction the replies to the chunks say nothing.
        {"MAIL refused, the chunk taken all the same",
         "b@x.test",
         "Hi",
         {"550 sender refused\r\n", "503 no sender\r\n"},
         {Outcome::PermanentFailure},
         ">250 ok\r\nSending Failed! (the server refused MAIL (550))"},
        {"MAIL refused, the chunks taken all the same",
         "b@x.test",
         large,
         {"550 sender refused\r\n", "503 no sender\r\n"},
         {Outcome::PermanentFailure},
         ">250 ok\r\nSending Failed! (the server refused MAIL (550))"},
        {"every recipient refused, the chunk taken all the same",
         "b@x.test, c@x.test",
         "Hi",
         {ok, "550 no\r\n", "550 no\r\n"},
         {Outcome::PermanentFailure},
         ">250 ok\r\nSending Failed! (the server refused every recipient: b@x.test (550), "
         "c@x.test (550))"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        Dialogue dialogue(message(row.to, row.body));
        for (const std::string &reply : {std::string("220 mx\r\n"), ehloChunking}) {
            dialogue.feed(reply);
        }
        // Everything after EHLO went before any reply.
        std::vector<std::string> group(dialogue.socket.sent.begin() + 1,
                                       dialogue.socket.sent.end());
        ASSERT_GE(group.size(), 4u);
        EXPECT_EQ(group.back(), "QUIT\r\n");
        std::string chunks;
        std::size_t bdats = 0;
        bool lastSeen = false;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i].rfind("BDAT ", 0) != 0) {
                continue;
            }
            ++bdats;
            EXPECT_FALSE(lastSeen) << "a chunk after LAST";
            lastSeen = group[i].ends_with(" LAST\r\n");
            ASSERT_LT(i + 1, group.size());
            EXPECT_EQ(std::to_string(group[i + 1].size()),
                      group[i].substr(5, group[i].find_first_of(" \r", 5) - 5));
            chunks += group[i + 1];
        }
        EXPECT_TRUE(lastSeen);
        if (row.body == large) {
            EXPECT_GT(bdats, 1u);
        }
        EXPECT_EQ(chunks.find("\r\n..", 0), std::string::npos) << "dot-stuffed";
        EXPECT_TRUE(chunks.ends_with("\r\n\r\n") && !chunks.ends_with("\r\n.\r\n"));
        // The replies, all in one read.
        const std::size_t recipients = row.to.find(',') == std::string::npos ? 1 : 2;
        std::string replies;
        for (std::size_t i = 0; i < 1 + recipients + bdats + 1; ++i) {
            replies += i < row.replies.size()        ? row.replies[i]
                       : i == recipients + bdats + 1 ? "221 bye\r\n"
                                                     : ok;
        }
        dialogue.feed(replies);
        EXPECT_FALSE(dialogue.form.running());
        EXPECT_EQ(dialogue.controls.outcomes, row.outcome);
        EXPECT_TRUE(dialogue.controls.log.ends_with(row.logEnd)) << dialogue.controls.log.substr(
            dialogue.controls.log.size() > 300 ? dialogue.controls.log.size() - 300 : 0);
        EXPECT_EQ(dialogue.form.lStep, static_cast<std::int32_t>(1 + recipients + bdats + 1));
    }
}

// The replies may catch up with a text that waits for the socket: with every command sent so far
// answered, the exchange waits for the socket and sends the rest as it drains; where those
// replies leave no transaction, it says QUIT with no chunk sent.
TEST(Chunking, RepliesThatCatchUpWithTheTextLeaveTheRestToGo) {
    struct Case {
        const char *name;
        std::string groupReplies;
        std::string logEnd;
    };
    const Case refusals[] = {
        {"MAIL refused", "550 sender refused\r\n503 no sender\r\n",
         ">503 no sender\r\nQUIT\r\nSending Failed! (the server refused MAIL (550))"},
        {"the recipient refused", "250 ok\r\n550 no\r\n",
         ">550 no\r\nQUIT\r\nSending Failed! (the server refused RCPT (550))"},
    };
    for (const Case &row : refusals) {
        SCOPED_TRACE(row.name);
        Dialogue dialogue(message("b@x.test", std::string(300000, 'a')),
                          [&](Form1 &form) { form.setSendAhead(1000); });
        dialogue.socket.queuedLength = 1 << 20;
        for (const std::string &reply :
             {std::string("220 mx\r\n"),
              std::string("250-mx\r\n250-PIPELINING\r\n250 CHUNKING\r\n"), row.groupReplies}) {
            dialogue.feed(reply);
        }
        EXPECT_EQ(dialogue.controls.outcomes, std::vector<Outcome>{Outcome::PermanentFailure});
        EXPECT_TRUE(dialogue.controls.log.ends_with(row.logEnd)) << dialogue.controls.log;
        dialogue.socket.queuedLength = 0;
        dialogue.form.wsk1_SendProgress();
        EXPECT_TRUE(std::none_of(dialogue.socket.sent.begin(), dialogue.socket.sent.end(),
                                 [](const std::string &text) { return text.starts_with("BDAT"); }));
    }

    Dialogue dialogue(message("b@x.test", std::string(300000, 'a')),
                      [&](Form1 &form) { form.setSendAhead(1000); });
    // The socket holds more than the send-ahead allows from the start: no chunk goes yet.
    dialogue.socket.queuedLength = 1 << 20;
    for (const std::string &reply :
         {std::string("220 mx\r\n"), std::string("250-mx\r\n250-PIPELINING\r\n250 CHUNKING\r\n"),
          std::string("250 ok\r\n250 ok\r\n")}) {
        dialogue.feed(reply);
    }
    EXPECT_TRUE(dialogue.form.running());
    EXPECT_TRUE(dialogue.controls.outcomes.empty());
    dialogue.socket.queuedLength = 0;
    dialogue.form.wsk1_SendProgress();
    std::size_t bdats = 0;
    for (const std::string &written : dialogue.socket.sent) {
        bdats += written.rfind("BDAT ", 0) == 0 ? 1 : 0;
    }
    ASSERT_GE(bdats, 1u);
    EXPECT_EQ(dialogue.socket.sent.back(), "QUIT\r\n");
    std::string replies;
    for (std::size_t i = 0; i < bdats; ++i) {
        replies += "250 ok\r\n";
    }
    dialogue.feed(replies + "221 bye\r\n");
    EXPECT_EQ(dialogue.controls.outcomes, std::vector<Outcome>{Outcome::Complete});
}

// CHUNKING without PIPELINING: BDAT in place of DATA, each chunk waiting for its reply.
TEST(Chunking, WithoutPipeliningEachChunkWaits) {
    const std::string large = std::string(300000, 'x') + "\n";
    for (const std::string &body : {std::string("Hi"), large}) {
        SCOPED_TRACE(body.size());
        Dialogue dialogue(message("b@x.test", body));
        dialogue.feed("220 mx\r\n");
        dialogue.feed("250-mx\r\n250 CHUNKING\r\n");
        EXPECT_EQ(dialogue.socket.sent.back(), "MAIL FROM: <a@x.test>\r\n");
        dialogue.feed("250 ok\r\n");
        EXPECT_EQ(dialogue.socket.sent.back(), "RCPT TO: <b@x.test>\r\n");
        dialogue.feed("250 ok\r\n");
        std::size_t chunks = 0;
        for (int i = 0;
             i < 100 && dialogue.form.running() && dialogue.socket.sent.back() != "QUIT\r\n"; ++i) {
            // One chunk, then a wait: its command and its text are the last two writes.
            ASSERT_GE(dialogue.socket.sent.size(), 2u);
            const std::string &command = dialogue.socket.sent[dialogue.socket.sent.size() - 2];
            ASSERT_EQ(command.rfind("BDAT ", 0), 0u) << command;
            EXPECT_EQ(command.substr(5, command.find_first_of(" \r", 5) - 5),
                      std::to_string(dialogue.socket.sent.back().size()));
            ++chunks;
            const bool last = command.ends_with(" LAST\r\n");
            dialogue.feed("250 ok\r\n");
            if (last) {
                break;
            }
        }
        EXPECT_EQ(dialogue.socket.sent.back(), "QUIT\r\n");
        EXPECT_EQ(chunks > 1, body == large);
        dialogue.feed("221 bye\r\n");
        EXPECT_EQ(dialogue.controls.outcomes, std::vector<Outcome>{Outcome::Complete});
        EXPECT_EQ(dialogue.form.lStep, static_cast<std::int32_t>(2 + chunks + 1));
    }
}

// Once the whole text, its end-of-data line or last chunk too, has gone, the server may have
// taken the message: a wait that runs out or a connection that closes before the reply to it
// leaves the message perhaps taken, however the text went and whichever reply is awaited; the
// wait meanwhile is the text's (RFC 5321 §4.5.3.2.6).
TEST(Chunking, NoReplyAfterTheWholeText) {
    const std::string plain = "250-mx\r\n250 8BITMIME\r\n";
    const std::string pipelining = "250-mx\r\n250 PIPELINING\r\n";
    const std::string chunking = "250-mx\r\n250 CHUNKING\r\n";
    const std::string both = "250-mx\r\n250-PIPELINING\r\n250 CHUNKING\r\n";
    struct Case {
        const char *name;
        std::string ehloReply;
        std::vector<std::string> replies; // each fed on its own, after the EHLO reply
        std::string awaiting;
        // Where the replies so far leave no transaction, the server has nothing to take: how
        // the exchange ends then, whatever ends the wait.
        std::string noTransaction = {};
    };
    const Case cases[] = {
        {"DATA", plain, {"250 ok\r\n", "250 ok\r\n", "354 go\r\n"}, "the message text"},
        {"DATA in a group", pipelining, {"250 ok\r\n250 ok\r\n354 go\r\n"}, "the message text"},
        {"BDAT", chunking, {"250 ok\r\n", "250 ok\r\n"}, "the message text"},
        {"BDAT in a group, nothing answered", both, {}, "MAIL"},
        {"BDAT in a group, MAIL answered", both, {"250 ok\r\n"}, "RCPT"},
        {"BDAT in a group, RCPT answered", both, {"250 ok\r\n250 ok\r\n"}, "the message text"},
        {"BDAT in a group, MAIL refused",
         both,
         {"550 no\r\n"},
         "RCPT",
         "the server refused MAIL (550)"},
        {"BDAT in a group, the recipient refused",
         both,
         {"250 ok\r\n550 no\r\n"},
         "the message text",
         "the server refused RCPT (550)"},
    };
    for (const Case &row : cases) {
        for (const bool closes : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (closes ? ", closed" : ", timed out"));
            Dialogue dialogue(message("b@x.test", "Hi"));
            dialogue.feed("220 mx\r\n");
            dialogue.feed(row.ehloReply);
            for (const std::string &reply : row.replies) {
                dialogue.feed(reply);
            }
            ASSERT_TRUE(dialogue.form.running());
            const bool endSent =
                std::any_of(dialogue.socket.sent.begin(), dialogue.socket.sent.end(),
                            [](const std::string &text) {
                                return text.ends_with("\r\n.\r\n") || text.ends_with(" LAST\r\n");
                            });
            ASSERT_TRUE(endSent);
            EXPECT_EQ(dialogue.controls.replyTimer, std::chrono::minutes(10));
            if (closes) {
                dialogue.form.wsk1_Close();
            } else {
                dialogue.form.tmrReply_Timer();
            }
            if (!row.noTransaction.empty()) {
                EXPECT_EQ(dialogue.controls.outcomes,
                          std::vector<Outcome>{Outcome::PermanentFailure});
                EXPECT_TRUE(
                    dialogue.controls.log.ends_with("Sending Failed! (" + row.noTransaction + ")"))
                    << dialogue.controls.log;
                continue;
            }
            EXPECT_EQ(dialogue.controls.outcomes, std::vector<Outcome>{Outcome::MaybeTaken});
            const std::string reason =
                closes ? "the server closed the connection"
                       : "timed out waiting for the reply to " + row.awaiting + " (10 min)";
            EXPECT_TRUE(dialogue.controls.log.ends_with("Sending Failed! (" + reason +
                                                        "; the server may have taken the message)"))
                << dialogue.controls.log;
        }
    }
}

} // namespace
} // namespace exchange
