// Clicking Send in the window against servers on loopback: a real one (Debian's aiosmtpd,
// strict, saving what it receives) for what arrives, and a scripted one of the test's own that
// holds its replies, for edits made while an exchange runs and for each wired event.

#include "form1.h"
#include "window_testing.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

// One set of texts for the window's sender, recipient, subject and message fields. It stands
// outside the unnamed namespace because Q_DECLARE_METATYPE has to be used at global scope.
struct Fields {
    QString from;
    QString to;
    QString subject;
    QString body;
};
// Lets Fields be a column type for QTest::addColumn and QFETCH, which carry their values through
// Qt's meta-type system.
Q_DECLARE_METATYPE(Fields)

namespace {

using window::testing::control;
using window::testing::logText;
using window::testing::python;
using window::testing::sourceDir;
using window::testing::startPeer;
using window::testing::stopPeer;

// Longer than any one limit in testLimits(), so when a single reply fails to come, the window's
// own timer ends the exchange and logs a reason before the test gives up waiting.
constexpr int exchangeTimeoutMs = 30000;

// Short enough that a test that goes wrong ends soon, long enough for a loaded machine.
exchange::ReplyLimits testLimits() {
    exchange::ReplyLimits limits;
    limits.greeting = limits.command = limits.data = limits.messageText = 20s;
    limits.quit = 5s;
    return limits;
}

// Replaces all four texts and leaves the server field alone, so a test can call it again in the
// middle of an exchange without touching where the window is connected.
void fillIn(QWidget *form, const Fields &fields) {
    control<QLineEdit>(form, "txtFrom")->setText(fields.from);
    control<QLineEdit>(form, "txtTo")->setText(fields.to);
    control<QLineEdit>(form, "txtSubj")->setText(fields.subject);
    control<QPlainTextEdit>(form, "txtData")->setPlainText(fields.body);
}

// Clicks Send and waits until the exchange has ended, checking on the way that Send stays
// disabled for as long as the exchange writes to the log.
bool clickSendAndWait(QWidget *form) {
    auto *cmdSend = control<QPushButton>(form, "cmdSend");
    auto *txtLog = control<QPlainTextEdit>(form, "txtLog");
    QTest::mouseClick(cmdSend, Qt::LeftButton);
    // If Send is enabled right after the click, the exchange was over before the click returned,
    // as it can be for a server text that is refused at once. There is nothing left to watch then,
    // and the result is true.
    if (!cmdSend->isEnabled()) {
        bool enabledDuringExchange = false;
        // The flag only ever goes from false to true, so one write to the log with Send enabled is
        // enough to fail. This also holds the window to an order at the end: the last log line
        // first, then Send enabled.
        auto watch = QObject::connect(txtLog, &QPlainTextEdit::textChanged, form, [&] {
            enabledDuringExchange = enabledDuringExchange || cmdSend->isEnabled();
        });
        const bool ended = QTest::qWaitFor([&] { return cmdSend->isEnabled(); }, exchangeTimeoutMs);
        // The lambda refers to local variables of this block, while the form lives on. Left
        // connected, the next change of the log would write through dead references.
        QObject::disconnect(watch);
        if (!ended) {
            qWarning("the exchange did not end; the log reads:\n%s", qPrintable(logText(form)));
            return false;
        }
        if (enabledDuringExchange) {
            qWarning("Send was enabled while the exchange still wrote to the log");
            return false;
        }
    }
    return true;
}

// A port on loopback that refuses connections: it was free a moment ago.
quint16 refusedPort() {
    // listen() without a port number lets the system choose a free one. The number has to be read
    // before close(), since serverPort() gives 0 once the server no longer listens.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The lines of a command stream and the message text between DATA's 354 and its ".".
class ScriptedServer : public QObject {
public:
    // With Withhold the connection is accepted but the 220 line never comes, which leaves the
    // window waiting for its greeting.
    enum class Greeting { Send, Withhold };

    // Listening starts here, so port() is valid as soon as the object exists. Replies are sent
    // from the test's own event loop: nothing is answered unless the test waits with something
    // that processes events.
    explicit ScriptedServer(Greeting greeting = Greeting::Send)
        : greeting_(greeting) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, &ScriptedServer::accept);
    }

    quint16 port() const { return server_.serverPort(); }

    /// After receiving the command that starts with `prefix` ("message" for the message
    /// text), reply only when release() is called.
    void holdAfter(const QString &prefix) { holdAfter_ = prefix; }
    // The held reply doubles as the flag. This works because no reply that answer() builds is
    // empty.
    bool holding() const { return !heldReply_.isEmpty(); }
    /// After receiving the command that starts with `prefix`, close instead of replying.
    void closeAfter(const QString &prefix) { closeAfter_ = prefix; }
    // Call it only while holding() is true: before a client has connected, client_ is null.
    // Clearing the reply ends the hold, and later commands are answered at once again.
    void release() {
        client_->write(heldReply_);
        heldReply_.clear();
    }

    /// Everything received, each command and the message text as one item.
    QList<QByteArray> received;

private:
    // Made for one connection per object: client_ is overwritten by a second one, and buffer_ and
    // inMessage_ are not reset for it. The socket is a child of server_, which deletes it, so
    // nothing here does.
    void accept() {
        client_ = server_.nextPendingConnection();
        connect(client_, &QTcpSocket::readyRead, this, &ScriptedServer::read);
        switch (greeting_) {
        case Greeting::Send:
            client_->write("220 scripted ESMTP\r\n");
            break;
        case Greeting::Withhold:
            break;
        }
    }

    // TCP keeps no line boundaries, so a read may bring half a command or several. The loop
    // answers each complete item and leaves the rest in buffer_: after "QUIT\r\nab", QUIT is
    // answered and "ab" waits for its line end.
    void read() {
        buffer_ += client_->readAll();
        for (;;) {
            // The end mark is chosen anew on each pass because answer() changes inMessage_. After
            // DATA the next item runs to the line with the single dot, so the line ends within the
            // text do not split it.
            const QByteArray end = inMessage_ ? QByteArray("\r\n.\r\n") : QByteArray("\r\n");
            const qsizetype at = buffer_.indexOf(end);
            if (at < 0) {
                return;
            }
            // The end mark stays part of the item. For "QUIT\r\n" the mark is found at 4 and is 2
            // long, so 6 bytes are taken; the tests therefore compare items with their "\r\n".
            const QByteArray item = buffer_.left(at + end.size());
            buffer_.remove(0, item.size());
            // Recorded before it is answered, so a command whose reply is held or replaced by a
            // close is still in the list.
            received << item;
            answer(item);
        }
    }

    // Names the item and picks its reply. The name is the first four characters in upper case, or
    // "message" for the text, and it is compared whole: holdAfter("MAIL") matches, holdAfter("MAIL
    // FROM") would not. The lower-case "message" cannot collide with a command.
    void answer(const QByteArray &item) {
        QByteArray reply = "250 OK\r\n";
        QString name = QString::fromLatin1(item.left(4)).toUpper();
        // Tested before the command names, so a message text that happens to begin with "DATA" or
        // "QUIT" is not taken for a command. Clearing the flag makes the next item a command line
        // again.
        if (inMessage_) {
            inMessage_ = false;
            name = QStringLiteral("message");
        } else if (name == QLatin1String("DATA")) {
            // Set even if the 354 is then held. The client sends the text only after that reply,
            // so the next item is the message in either case.
            inMessage_ = true;
            reply = "354 go ahead\r\n";
        } else if (name == QLatin1String("QUIT")) {
            reply = "221 bye\r\n";
        }
        // When closeAfter_ was not set it is empty and matches nothing, since an item holds at
        // least its line end and so has a name.
        if (name == closeAfter_) {
            client_->disconnectFromHost();
            return;
        }
        if (!holdAfter_.isEmpty() && name == holdAfter_) {
            // One call of holdAfter() holds one reply; a later item of the same name is answered
            // at once.
            holdAfter_.clear();
            heldReply_ = reply;
            return;
        }
        client_->write(reply);
    }

    Greeting greeting_;
    QTcpServer server_;
    QTcpSocket *client_ = nullptr;
    // Bytes received whose end mark has not come yet.
    QByteArray buffer_;
    bool inMessage_ = false;
    QString holdAfter_;
    QByteArray heldReply_;
    QString closeAfter_;
};

// A listener whose accept queue is full: a loopback connect to it stays pending.
class FullListener {
public:
    // Sets the listener up and fills its queue before returning, so the caller can connect right
    // away and be the one left waiting.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd_, 0);
        // The address was bound with port 0, which lets the system choose, and getsockname()
        // reports the choice. It takes the buffer's size in length, so that has to be set before
        // the call.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Nobody accepts, so the first connections fill the queue and later ones wait.
        for (auto &filler : fillers_) {
            filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, port_);
        }
        // connectToHost() only starts a connect. The event loop has to run for the fillers to
        // reach the queue before the window's own connect does.
        QTest::qWait(200);
    }
    ~FullListener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    // Members, not locals, because the queue has to stay full for as long as the listener is in
    // use. They are destroyed after the destructor has closed the listening socket.
    std::unique_ptr<QTcpSocket> fillers_[4];
};

} // namespace

// The slots share one SMTP server process and the numbering of the messages it saves. Tests that
// need control over single replies make a ScriptedServer of their own and do not touch that
// numbering.
class Form1SendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sendsWhatTheFieldsHold_data();
    void sendsWhatTheFieldsHold();
    void failsBeforeConnecting_data();
    void failsBeforeConnecting();
    void editsReachOnlyLaterCommands_data();
    void editsReachOnlyLaterCommands();
    void refusesAnAddressWithItsReason_data();
    void refusesAnAddressWithItsReason();
    void takesTheAddressOfADisplayName();
    void watchdogEndsAPendingConnect();
    void replyTimerEndsASilentServer();
    void serverCloseEndsTheExchange();
    void sendsTheFilesDroppedAndNotRemoved();

private:
    QJsonObject savedMessage(int number);

    QTemporaryDir serverDir;
    QProcess smtpServer;
    quint16 smtpPort = 0;
    // The number of the last message sent to smtpServer. A test that delivers one there must raise
    // it exactly once, or the tests after it read the wrong message.
    int messagesSaved = 0;
};

void Form1SendTest::initTestCase() {
    QVERIFY(serverDir.isValid());
    smtpPort =
        startPeer(smtpServer,
                  {sourceDir + QStringLiteral("/testing/smtp_server.py"),
                   QStringLiteral("--save-dir"), serverDir.filePath(QStringLiteral("messages"))},
                  serverDir.filePath(QStringLiteral("port")));
    QVERIFY(smtpPort != 0);
}

void Form1SendTest::cleanupTestCase() {
    stopPeer(smtpServer);
}

// Has a Python script parse a saved message and print it as JSON. The numbers start at 1. On
// failure it warns with the script's error output and returns an empty object, so the caller's
// comparisons fail.
QJsonObject Form1SendTest::savedMessage(int number) {
    QProcess reader;
    reader.start(python, {sourceDir + QStringLiteral("/window/tests/read_message.py"),
                          serverDir.filePath(QStringLiteral("messages/%1").arg(number))});
    // waitForFinished() is also false when the script could not be started; the exit code is
    // looked at only after it has ended in time.
    if (!reader.waitForFinished(20000) || reader.exitCode() != 0) {
        qWarning("read_message.py: %s", reader.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

void Form1SendTest::sendsWhatTheFieldsHold_data() {
    // With asDesigned true the row's Fields are ignored and the texts the window starts with are
    // used instead.
    QTest::addColumn<bool>("asDesigned");
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QString>("encoding");

    // The body's Cyrillic letters are not ASCII, hence 8bit where the ASCII bodies below give
    // 7bit.
    QTest::newRow("the initial fields, Russian body") << true << Fields{} << "8bit";
    QTest::newRow("plain ASCII") << false
                                 << Fields{"a@example.com", "b@example.org", "Hi!",
                                           "Hello,\nthis is a test.\n"}
                                 << "7bit";
    // In SMTP a line holding a single dot ends the message, so a leading dot is doubled on the way
    // and taken off by the receiver. Four of these lines start with a dot, and one of them is the
    // last.
    QTest::newRow("lines of dots")
        << false << Fields{"a@example.com", "b@example.org", "dots", ".\n..\n.x\n\n.\n"} << "7bit";
    // The encoding is that of the body alone: a subject outside ASCII leaves an ASCII body at
    // 7bit.
    QTest::newRow("Russian subject")
        << false << Fields{"a@example.com", "b@example.org", QStringLiteral("Привет, мир"), "body"}
        << "7bit";
    QTest::newRow("empty body") << false << Fields{"a@example.com", "b@example.org", "", ""}
                                << "7bit";
    // Mail lines may hold at most 998 characters before their line end. Quoted-printable can break
    // the 3000 letters into short lines that join again when decoded.
    QTest::newRow("a line over 998 octets") << false
                                            << Fields{"a@example.com", "b@example.org", "long",
                                                      QString(3000, QLatin1Char('w')) + "\nend"}
                                            << "quoted-printable";
}

void Form1SendTest::sendsWhatTheFieldsHold() {
    QFETCH(bool, asDesigned);
    QFETCH(Fields, fields);
    QFETCH(QString, encoding);

    window::Form1 form(testLimits());
    form.show();
    if (asDesigned) {
        fields = {control<QLineEdit>(&form, "txtFrom")->text(),
                  control<QLineEdit>(&form, "txtTo")->text(),
                  control<QLineEdit>(&form, "txtSubj")->text(),
                  control<QPlainTextEdit>(&form, "txtData")->toPlainText()};
        // The expected values were just read from the window itself, so empty fields would agree
        // with an empty message. This pins the start of the initial text.
        QVERIFY(fields.body.startsWith(QStringLiteral("Пока не тянет аттачи\n")));
    } else {
        fillIn(&form, fields);
    }
    const QString server = QStringLiteral("127.0.0.1:%1").arg(smtpPort);
    control<QLineEdit>(&form, "txtServer")->setText(server);

    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(log.startsWith("Connecting to " + server + "... OK!\n>220 "), qPrintable(log));
    // The pattern stops at ">" because parameters may follow the sender's address. The one for
    // RCPT includes the line end and so allows none.
    QVERIFY2(log.contains("\nMAIL FROM: <" + fields.from + ">"), qPrintable(log));
    QVERIFY2(log.contains("\nRCPT TO: <" + fields.to + ">\n"), qPrintable(log));
    QVERIFY2(log.endsWith(QStringLiteral("\nQUIT\n>221 Bye\nSending Complete!")), qPrintable(log));
    // SMTP lines end in "\r\n"; the log is to hold only the "\n".
    QVERIFY(!log.contains(QLatin1Char('\r')));

    // Raised before use, as the first message is number 1.
    const QJsonObject message = savedMessage(++messagesSaved);
    QCOMPARE(message["mail_from"].toString(), fields.from);
    QCOMPARE(message["rcpt_tos"].toArray(), QJsonArray{fields.to});
    QCOMPARE(message["from"].toString(), fields.from);
    QCOMPARE(message["to"].toString(), fields.to);
    QCOMPARE(message["subject"].toString(), fields.subject);
    QCOMPARE(message["encoding"].toString(), encoding);
    // The message text ends the body with a line end and then a blank line.
    QCOMPARE(message["body"].toString(), fields.body + "\n\n");
}

void Form1SendTest::failsBeforeConnecting_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("log");

    // The refusal comes from the socket's error event, long before the watchdog would fire.
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(refusedPort());
    QTest::newRow("refused port") << refused
                                  << "Connecting to " + refused +
                                         "... Failed! (Connection refused)";
    // One past the largest port. Cut to 16 bits it would become 0, so the number has to be checked
    // before it is narrowed.
    QTest::newRow("port out of range")
        << "127.0.0.1:65536" << QStringLiteral("Failed! (port 65536 is out of range (1 to 65535))");
    QTest::newRow("empty server text")
        << QString() << QStringLiteral("Failed! (the server text is empty)");
}

void Form1SendTest::failsBeforeConnecting() {
    QFETCH(QString, server);
    QFETCH(QString, log);

    window::Form1 form(testLimits());
    form.show();
    control<QLineEdit>(&form, "txtServer")->setText(server);
    QVERIFY(clickSendAndWait(&form));
    // Compared whole: the refused port shows its "Connecting to" line, while the other two rows
    // fail without one.
    QCOMPARE(logText(&form), log);
    QVERIFY(control<QPushButton>(&form, "cmdSend")->isEnabled());
}

// Each row names the item whose reply is held while the fields are edited, and which later parts
// must carry the new texts. With MAIL held, the sender has already gone out, but RCPT and the
// message have not.
void Form1SendTest::editsReachOnlyLaterCommands_data() {
    QTest::addColumn<QString>("holdAfter");
    QTest::addColumn<bool>("mailSeesEdit");
    QTest::addColumn<bool>("rcptSeesEdit");
    QTest::addColumn<bool>("messageSeesEdit");

    QTest::newRow("before MAIL") << "EHLO" << true << true << true;
    QTest::newRow("after MAIL, before RCPT") << "MAIL" << false << true << true;
    QTest::newRow("after RCPT, before DATA") << "RCPT" << false << false << true;
    // The same as the row before: the message fields are read when the text goes out after the
    // 354, not when DATA is sent.
    QTest::newRow("after DATA, before the message") << "DATA" << false << false << true;
    QTest::newRow("after the message") << "message" << false << false << false;
}

void Form1SendTest::editsReachOnlyLaterCommands() {
    QFETCH(QString, holdAfter);
    QFETCH(bool, mailSeesEdit);
    QFETCH(bool, rcptSeesEdit);
    QFETCH(bool, messageSeesEdit);

    // The two sets differ in each field, so any text that reaches the server tells which set it
    // was read from.
    const Fields before{"old@example.com", "old@example.org", "old subject", "old body\n"};
    const Fields after{"new@example.com", "new@example.org", "new subject", "new body\n"};

    ScriptedServer server;
    server.holdAfter(holdAfter);
    window::Form1 form(testLimits());
    form.show();
    fillIn(&form, before);
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));

    // clickSendAndWait() would not do here, because the exchange cannot end until release() is
    // called below.
    QTest::mouseClick(control<QPushButton>(&form, "cmdSend"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(server.holding(), exchangeTimeoutMs);
    // The edit has to come after the hold has begun and before the release. Outside that span it
    // would not be certain which commands had already been sent.
    fillIn(&form, after);
    server.release();
    QTRY_VERIFY_WITH_TIMEOUT(control<QPushButton>(&form, "cmdSend")->isEnabled(),
                             exchangeTimeoutMs);
    QVERIFY2(logText(&form).endsWith(QStringLiteral("Sending Complete!")),
             qPrintable(logText(&form)));

    // Gives the first item with that start, or an empty array if there is none, so a command that
    // was never sent shows up as a failed comparison.
    auto find = [&](const char *start) {
        for (const QByteArray &item : server.received) {
            if (item.startsWith(start)) {
                return item;
            }
        }
        return QByteArray();
    };
    const Fields &mailFields = mailSeesEdit ? after : before;
    const Fields &rcptFields = rcptSeesEdit ? after : before;
    const Fields &messageFields = messageSeesEdit ? after : before;
    // The whole line is compared, with nothing after the address: the scripted server's plain "250
    // OK" to EHLO offers no extension whose parameters could follow.
    QCOMPARE(find("MAIL "), "MAIL FROM: <" + mailFields.from.toUtf8() + ">\r\n");
    QCOMPARE(find("RCPT "), "RCPT TO: <" + rcptFields.to.toUtf8() + ">\r\n");
    // X-Mailer is the first header of the message, so it picks the message text out of the
    // commands.
    const QByteArray text = find("X-Mailer: ");
    QVERIFY2(text.contains("\r\nFROM: " + messageFields.from.toUtf8() + "\r\n"), text.constData());
    QVERIFY2(text.contains("\r\nTO: " + messageFields.to.toUtf8() + "\r\n"), text.constData());
    QVERIFY2(text.contains("\r\nSUBJECT: " + messageFields.subject.toUtf8() + "\r\n"),
             text.constData());
    // The body's own line end is trimmed because it travels as "\r\n". The three line ends before
    // the dot are that one, the line end added after the body, and the blank line.
    QVERIFY2(
        text.endsWith("\r\n\r\n" + messageFields.body.trimmed().toUtf8() + "\r\n\r\n\r\n.\r\n"),
        text.constData());
}

void Form1SendTest::refusesAnAddressWithItsReason_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("refusedAt");
    QTest::addColumn<QString>("reason");

    // Put between the angle brackets unchanged, this text would close them early, and RET and
    // ENVID would reach the server as parameters of MAIL.
    QTest::newRow("parameters after the sender")
        << "a@example.com> RET=HDRS ENVID=x"
        << "b@example.org"
        << "MAIL"
        << "the sender address's domain is neither a domain name nor an address literal (RFC "
           "5321 §4.1.2)";
    // "\x1b" is the escape control character. The hexadecimal escape ends there, since "[" is not
    // a hexadecimal digit.
    QTest::newRow("escape in the recipient") << "a@example.com"
                                             << "b@example.org\x1b[2J"
                                             << "RCPT"
                                             << "the recipient field holds a control character";
    QTest::newRow("empty recipient") << "a@example.com"
                                     << ""
                                     << "RCPT"
                                     << "the recipient field is empty";
}

// As designed, the addresses are read when MAIL and RCPT go out; one that is not an address
// ends the exchange there, with QUIT, and the log says why.
void Form1SendTest::refusesAnAddressWithItsReason() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, refusedAt);
    QFETCH(QString, reason);

    ScriptedServer server;
    window::Form1 form(testLimits());
    form.show();
    fillIn(&form, {from, to, "subject", "body"});
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(log.endsWith("\nQUIT\nSending Failed! (" + reason + ")"), qPrintable(log));
    // The log ends without a reply to QUIT, so Send can be enabled before the server has read that
    // line; hence the wait. isEmpty() is tested first because last() needs an element.
    QTRY_VERIFY_WITH_TIMEOUT(
        !server.received.isEmpty() && server.received.last().startsWith("QUIT"), exchangeTimeoutMs);
    // The refused address must not have been sent in any form, so the command that would carry it
    // must be missing altogether.
    for (const QByteArray &item : server.received) {
        QVERIFY2(!item.startsWith(refusedAt.toLatin1()), item.constData());
    }
}

// The envelope gets the address, the header the whole text (RFC 5322 §3.4).
void Form1SendTest::takesTheAddressOfADisplayName() {
    ScriptedServer server;
    window::Form1 form(testLimits());
    form.show();
    // The comma stands inside quotes. Without them it would separate two addresses in a mail
    // header.
    fillIn(&form, {"Alice Example <a@example.com>", "\"Doe, Bob\" <b@example.org>", "names", "hi"});
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    QVERIFY(clickSendAndWait(&form));
    QVERIFY2(logText(&form).endsWith(QStringLiteral("Sending Complete!")),
             qPrintable(logText(&form)));
    QVERIFY(server.received.contains("MAIL FROM: <a@example.com>\r\n"));
    QVERIFY(server.received.contains("RCPT TO: <b@example.org>\r\n"));
    const auto text =
        std::find_if(server.received.begin(), server.received.end(),
                     [](const QByteArray &item) { return item.startsWith("X-Mailer"); });
    QVERIFY(text != server.received.end());
    QVERIFY2(text->contains("\r\nFROM: Alice Example <a@example.com>\r\n"), text->constData());
    QVERIFY2(text->contains("\r\nTO: \"Doe, Bob\" <b@example.org>\r\n"), text->constData());
}

// testLimits() sets nothing for connecting, so the time allowed is the window's own. It has to
// stay below exchangeTimeoutMs for this test to pass.
void Form1SendTest::watchdogEndsAPendingConnect() {
    FullListener listener;
    window::Form1 form(testLimits());
    form.show();
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(listener.port()));
    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(log.startsWith(
                 QStringLiteral("Connecting to 127.0.0.1:%1... Failed! (").arg(listener.port())),
             qPrintable(log));
    // "OK!" would mean that the connect went through and the queue was not full.
    QVERIFY2(!log.contains(QStringLiteral("OK!")), qPrintable(log));
}

void Form1SendTest::replyTimerEndsASilentServer() {
    ScriptedServer server(ScriptedServer::Greeting::Withhold);
    exchange::ReplyLimits limits = testLimits();
    // Only the greeting is shortened. The other limits stay at their longer values, so an end soon
    // after the connect points to this one.
    limits.greeting = 300ms;
    window::Form1 form(limits);
    form.show();
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(log.startsWith(QStringLiteral("Connecting to 127.0.0.1:%1... OK!\nSending Failed! (")
                                .arg(server.port())),
             qPrintable(log));
}

void Form1SendTest::serverCloseEndsTheExchange() {
    // The server closes while the window waits for a reply and has nothing to send.
    ScriptedServer server;
    server.closeAfter(QStringLiteral("EHLO"));
    window::Form1 form(testLimits());
    form.show();
    control<QLineEdit>(&form, "txtServer")
        ->setText(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    QVERIFY(clickSendAndWait(&form));
    const QString log = logText(&form);
    QVERIFY2(
        log.startsWith(
            QStringLiteral("Connecting to 127.0.0.1:%1... OK!\n>220 scripted").arg(server.port())),
        qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("\nSending Failed! (")), qPrintable(log));
    // A timeout here would mean that the close went unnoticed until the reply timer ran out.
    QVERIFY2(!log.contains(QStringLiteral("timed out")), qPrintable(log));
}

// Two files dropped, one on the window and one on the message box, which takes dragged text
// itself; one removed through the message box's context menu; Send: the message carries the
// other, and the text intact. A named pipe dropped after is refused, on a line of its own: its
// opening would wait for a writer. The layout stays as designed.
void Form1SendTest::sendsTheFilesDroppedAndNotRemoved() {
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // Returns the full path. The QFile is closed when the lambda ends, so the content is on disk
    // before the caller uses the path.
    const auto write = [&files](const QString &name, const QByteArray &content) {
        QFile file(files.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return file.fileName();
    };
    QByteArray binary;
    // Within a block of 256 the factor 31, being odd, runs through all byte values, zero and line
    // ends included. Each block is shifted by one against the last: i = 0 gives 0, i = 256 gives
    // 7937 & 0xFF = 1. A lost or repeated block would therefore show.
    for (int i = 0; i < 70000; ++i) {
        binary.append(static_cast<char>((i * 31 + i / 256) & 0xFF));
    }
    const QString removed = write(QStringLiteral("R&D notes.txt"), "to be removed\n");
    const QString kept = write(QStringLiteral("отчёт.bin"), binary);

    window::Form1 form(testLimits());
    form.show();
    // Taken before the first drop and before a menu exists, to be compared with the same list at
    // the end.
    const QList<QRect> layout = [&form] {
        QList<QRect> geometries;
        for (const QWidget *child : form.findChildren<QWidget *>()) {
            geometries << child->geometry();
        }
        return geometries;
    }();
    fillIn(&form, {"a@example.com", "b@example.org", "files", "see the file\n"});
    control<QLineEdit>(&form, "txtServer")->setText(QStringLiteral("127.0.0.1:%1").arg(smtpPort));
    auto *txtData = control<QPlainTextEdit>(&form, "txtData");

    // As a drag ends on the target: it enters, then drops.
    const auto drop = [](QWidget *target, const QString &path) {
        // Lives only for this call. The events merely point to it, which is enough because
        // sendEvent() returns after they have been handled.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        // True says that the target took the drag, not that the file was attached: the pipe below
        // is taken as well, and its refusal appears only in the log.
        return enter.isAccepted() && event.isAccepted();
    };
    QVERIFY(drop(&form, removed));
    // A QPlainTextEdit is a scroll area, and drag and mouse events arrive at its viewport, not at
    // the widget itself.
    QVERIFY(drop(txtData->viewport(), kept));
    QCOMPARE(txtData->toPlainText(), QStringLiteral("see the file\n"));
    QTRY_VERIFY2(logText(&form).contains(QStringLiteral("Attached: R&D notes.txt (")),
                 qPrintable(logText(&form)));
    QVERIFY2(logText(&form).contains(QStringLiteral("Attached: отчёт.bin (")),
             qPrintable(logText(&form)));

    const QPoint inside(5, 5);
    QContextMenuEvent request(QContextMenuEvent::Mouse, inside,
                              txtData->viewport()->mapToGlobal(inside));
    // The test goes on after this call only if the menu is opened without a loop of its own;
    // QMenu::exec() would not return until the menu was closed.
    QApplication::sendEvent(txtData->viewport(), &request);
    QMenu *menu = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(
        (menu = form.findChild<QMenu *>(QStringLiteral("txtDataMenu"))) != nullptr, 5000);
    QStringList entries;
    QAction *remove = nullptr;
    for (QAction *action : menu->actions()) {
        entries << action->text();
        // "&&" in a menu entry shows as "&".
        if (action->text().startsWith(QStringLiteral("Remove R&&D notes.txt ("))) {
            remove = action;
        }
    }
    // One entry for each file attached.
    QVERIFY2(entries.filter(QStringLiteral("Remove ")).size() == 2, qPrintable(entries.join('|')));
    QVERIFY2(remove != nullptr, qPrintable(entries.join('|')));
    // trigger() runs the entry's action as a click would but leaves the menu open, so it is closed
    // by hand.
    remove->trigger();
    menu->close();
    QTRY_VERIFY2(logText(&form).contains(QStringLiteral("Removed: R&D notes.txt")),
                 qPrintable(logText(&form)));

    QVERIFY(clickSendAndWait(&form));
    QVERIFY2(logText(&form).endsWith(QStringLiteral("Sending Complete!")),
             qPrintable(logText(&form)));
    const QJsonObject message = savedMessage(++messagesSaved);
    // With an attachment the text comes back exactly as typed, without the two line ends that
    // sendsWhatTheFieldsHold() expects after a body sent alone.
    QCOMPARE(message["body"].toString(), QStringLiteral("see the file\n"));
    const QJsonArray attachments = message["attachments"].toArray();
    QCOMPARE(attachments.size(), 1);
    const QJsonObject file = attachments.first().toObject();
    QCOMPARE(file["filename"].toString(), QStringLiteral("отчёт.bin"));
    // The script passes the content as base64, because JSON text cannot hold arbitrary bytes.
    QCOMPARE(QByteArray::fromBase64(file["data"].toString().toLatin1()), binary);

    const QString pipe = files.filePath(QStringLiteral("pipe"));
    QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QVERIFY(drop(&form, pipe));
    // "Sending Complete!" was logged without a line end, so the next message has to begin with one
    // to stand on its own line.
    QTRY_VERIFY2(logText(&form).endsWith(
                     QStringLiteral("Sending Complete!\nCannot attach pipe: not a regular file\n")),
                 qPrintable(logText(&form)));
    // A name's line ends cannot start a line of the log, as a "Sending Complete!" of its own.
    QVERIFY(drop(&form, write(QStringLiteral("x\nSending Complete!\ty.txt"), "forged")));
    // The line end and the tab in the name each show as "?".
    QTRY_VERIFY2(logText(&form).endsWith(QStringLiteral(
                     "\nCannot attach x?Sending Complete!?y.txt: the attachment "
                     "\"x?Sending Complete!?y.txt\" has a control character in its name\n")),
                 qPrintable(logText(&form)));

    // Each attachment holds its file open: past the descriptors the window keeps for itself,
    // a file is refused, not the window brought down.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // A limit of 264 leaves room for eight attached files, which the counts below rely on. min()
    // keeps the call from raising the limit where it is lower already.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256 + 8);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        // Whatever fails below, the rest of the tests have the limit back.
        const auto restore = qScopeGuard([&saved] { setrlimit(RLIMIT_NOFILE, &saved); });
        const QString many = write(QStringLiteral("many.txt"), "again");
        // The same file each time: a path dropped again is attached again, not merged with the
        // earlier one.
        for (int i = 0; i < 10; ++i) {
            QVERIFY(drop(&form, many));
        }
    }
    // One file was attached before: seven more go, and three are refused.
    QTRY_COMPARE(logText(&form).count(QStringLiteral("Attached: many.txt (5 bytes)\n")), 7);
    // Refused files do not count as attached, so the number stays at 8 and the three lines are
    // identical.
    QCOMPARE(logText(&form).count(QStringLiteral("Cannot attach many.txt: 8 files are attached, "
                                                 "as many as the window can keep open\n")),
             3);

    QList<QRect> after;
    for (const QWidget *child : form.findChildren<QWidget *>()) {
        // Menus are left out because the context menu opened above may still be a child of the
        // form, and the first list had none.
        if (!qobject_cast<const QMenu *>(child)) {
            after << child->geometry();
        }
    }
    QCOMPARE(after, layout);
}

QTEST_MAIN(Form1SendTest)
#include "form1_send_test.moc"
