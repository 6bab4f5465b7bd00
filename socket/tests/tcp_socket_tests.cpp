/*
 * Drives net::TcpSocket against a real server on the loopback interface and checks the signals it
 * emits, the octets it hands over and the exceptions it throws. A test that needs a connection
 * builds a Peer, a socket and a Recorder on that socket, joins them with connectTo, then acts on
 * either end. The server end lives in the test's own thread, so waits go through qWaitFor or
 * qWait, which keep the event loop running; a plain sleep would stall it. Comparing the Recorder's
 * whole event list also shows that nothing unexpected was reported.
 */
#include "socket/tcp_socket.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

using exchange::SocketErrorKind;

// The chunks of handsOnOctetsAsReceived travel through a test-data column, which Qt reads and
// writes through its metatype system. Plain std::string keeps octets such as FF that QString could
// not hold unchanged.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// An upper bound, not a delay: qWaitFor returns as soon as its condition holds. Tests that expect
// silence use a short fixed qWait instead, since an absent event gives no condition to wait for.
constexpr int waitLimitMs = 10000;

/// Everything the socket reported, in order, and all the text it handed over.
struct Recorder {
    // The lambdas keep this and the socket by reference, and no context object ends the
    // connections. A Recorder must therefore stay where it was built, and no signal may reach it
    // after it is gone.
    explicit Recorder(net::TcpSocket &socket) {
        QObject::connect(&socket, &net::TcpSocket::connected,
                         [this] { events.push_back("connected"); });
        // The octets are taken inside the signal. Qt calls slots in the order they were connected,
        // so a test that adds its own dataArrival slot after building the Recorder runs with the
        // text already read.
        QObject::connect(&socket, &net::TcpSocket::dataArrival, [this, &socket](qint64) {
            events.push_back("data");
            text += socket.GetData();
        });
        QObject::connect(&socket, &net::TcpSocket::errorOccurred,
                         [this](SocketErrorKind kind, const std::string &) {
                             errors.push_back(kind);
                             events.push_back("error");
                         });
        QObject::connect(&socket, &net::TcpSocket::closedByPeer,
                         [this] { events.push_back("closed"); });
    }
    // Tells that an event came at least once, not when or how often; tests that care about order
    // or repeats compare events as a whole.
    bool saw(const char *event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::vector<std::string> events;
    std::vector<SocketErrorKind> errors;
    std::string text;
};

/// A loopback server that takes one connection.
struct Peer {
    // Port 0 lets the system choose a free port. The result is kept rather than checked here,
    // because a missing IPv6 loopback means a skipped test while any other failure to listen is an
    // error.
    explicit Peer(const QHostAddress &address = QHostAddress::LocalHost) {
        listening = server.listen(address, 0);
    }
    std::string port() const { return std::to_string(server.serverPort()); }
    bool accept() {
        if (!QTest::qWaitFor([this] { return server.hasPendingConnections(); }, waitLimitMs))
            return false;
        connection.reset(server.nextPendingConnection());
        return true;
    }
    // Needs a successful accept(), since connection is null before it. Reading inside the
    // condition empties the buffer on every pass, which lets the sender go on; the last readAll
    // takes what is left. After a timeout it returns what has come so far, and the caller's
    // comparison fails.
    QByteArray readUntilClosed() {
        QByteArray all;
        (void)QTest::qWaitFor(
            [&] {
                all += connection->readAll();
                return connection->state() == QAbstractSocket::UnconnectedState;
            },
            waitLimitMs);
        return all + connection->readAll();
    }

    // Accepted sockets are children of the server. Because connection is declared later it is
    // destroyed first and leaves its parent's list; in the other order both the server and the
    // unique_ptr would delete it.
    QTcpServer server;
    bool listening = false;
    std::unique_ptr<QTcpSocket> connection;
};

// Waits for both ends, as either may learn of the connection first. After true, peer.connection is
// set and "connected" is the recorder's first event unless something else was reported before it.
bool connectTo(net::TcpSocket &socket, Recorder &recorder, Peer &peer, const std::string &host) {
    socket.Connect(host, peer.port());
    return peer.accept() && QTest::qWaitFor([&] { return recorder.saw("connected"); }, waitLimitMs);
}

} // namespace

// Qt Test runs each private slot as a test and calls it once per row of the slot that has the same
// name with _data added.
class TcpSocketTest : public QObject {
    Q_OBJECT

private slots:
    void refusesPortAtOnce_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("reason");
        QTest::newRow("empty") << ""
                               << "no port given";
        QTest::newRow("letters") << "smtp"
                                 << "is not a number";
        QTest::newRow("digits then letter") << "25a"
                                            << "is not a number";
        QTest::newRow("leading blank") << " 25"
                                       << "is not a number";
        QTest::newRow("sign") << "+25"
                              << "is not a number";
        QTest::newRow("negative") << "-1"
                                  << "is not a number";
        QTest::newRow("zero") << "0"
                              << "out of range";
        QTest::newRow("zeros") << "0000"
                               << "out of range";
        QTest::newRow("one over") << "65536"
                                  << "out of range";
        // More digits than a 64-bit integer can hold: the value must count as too large, neither
        // wrapping round to a valid port nor passing for text that is no number.
        QTest::newRow("huge") << "99999999999999999999999"
                              << "out of range";
    }
    void refusesPortAtOnce() {
        QFETCH(QString, port);
        QFETCH(QString, reason);
        net::TcpSocket socket;
        Recorder recorder(socket);
        // The message is checked as well as the type, so the exception is caught by hand. QFAIL
        // returns from the test when nothing was thrown.
        try {
            socket.Connect("127.0.0.1", port.toStdString());
            QFAIL("Connect accepted the port");
        } catch (const exchange::SocketError &error) {
            QVERIFY2(std::string(error.what()).find(reason.toStdString()) != std::string::npos,
                     error.what());
        }
        // A refused port is reported by the exception alone. Running the event loop for a moment
        // gives a queued error signal the chance to show itself.
        QTest::qWait(50);
        QVERIFY(recorder.events.empty());
    }

    void acceptsPort_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("number");
        QTest::newRow("lowest") << "1" << 1;
        QTest::newRow("smtp") << "25" << 25;
        // Six characters, one more than "65535" has, yet valid: the limit applies to the value and
        // not to the length.
        QTest::newRow("leading zeros") << "000025" << 25;
        QTest::newRow("highest") << "65535" << 65535;
    }
    void acceptsPort() {
        QFETCH(QString, port);
        QFETCH(int, number);
        QCOMPARE(int(net::TcpSocket::parsePort(port.toStdString())), number);
    }

    void refusesEmptyHost() {
        net::TcpSocket socket;
        // The port is a valid one, so the empty host is the only ground for the exception.
        QVERIFY_THROWS_EXCEPTION(exchange::SocketError, socket.Connect("", "25"));
    }

    void reportsLocalAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4") << "127.0.0.1";
        QTest::newRow("IPv6") << "::1";
    }
    void reportsLocalAddress() {
        QFETCH(QString, address);
        // Braces are needed: with parentheses this would declare a function named peer that takes
        // a QHostAddress.
        Peer peer{QHostAddress(address)};
        if (!peer.listening)
            QSKIP("this machine has no such loopback address");
        net::TcpSocket socket;
        Recorder recorder(socket);
        QCOMPARE(socket.LocalAddress(), std::string());
        QVERIFY(connectTo(socket, recorder, peer, address.toStdString()));
        // A connection to a loopback address also starts from that address, so the local end can
        // be compared with the address dialled.
        QCOMPARE(socket.LocalAddress(), address.toStdString());
    }

    // Each chunk reaches the socket in a read of its own. The octets go on as they came, read
    // boundaries and all: the exchange judges a reply by the octets the server sent, and an
    // octet replaced before it would be counted as the three of U+FFFD.
    void handsOnOctetsAsReceived_data() {
        QTest::addColumn<std::vector<std::string>>("chunks");
        const std::string russian = "220 Привет\r\n";
        QTest::newRow("ASCII") << std::vector<std::string>{"220 ready\r\n"};
        QTest::newRow("whole") << std::vector<std::string>{russian};
        // "П" is D0 9F: the first read ends inside it.
        QTest::newRow("split in a two-byte sequence")
            << std::vector<std::string>{russian.substr(0, 5), russian.substr(5)};
        QTest::newRow("one byte at a time")
            << std::vector<std::string>{"2", "\xE2", "\x82", "\xAC", "\r\n"};
        // 806 octets in all. With U+FFFD in place of each FF there would be 4 + 2400 + 2 = 2406.
        QTest::newRow("invalid octets")
            << std::vector<std::string>{"250 " + std::string(800, '\xFF') + "\r\n"};
        // Neither the sequence nor the line is complete when the stream ends; both octets must
        // still be handed over rather than held back for more.
        QTest::newRow("cut short by the close") << std::vector<std::string>{"221 \xE2\x82"};
    }
    void handsOnOctetsAsReceived() {
        QFETCH(std::vector<std::string>, chunks);
        std::string expected;
        for (const std::string &chunk : chunks)
            expected += chunk;
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        for (const std::string &chunk : chunks) {
            peer.connection->write(chunk.data(), qint64(chunk.size()));
            peer.connection->flush();
            // Waiting for its data gives the next piece a read of its own.
            const std::size_t events = recorder.events.size();
            QVERIFY(QTest::qWaitFor([&] { return recorder.events.size() > events; }, waitLimitMs));
        }
        peer.connection->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return recorder.saw("closed"); }, waitLimitMs));
        QCOMPARE(recorder.text, expected);
        // The close has to be reported after the last data, or an owner that stops at "closed"
        // would lose the end of a reply.
        QCOMPARE(recorder.events.back(), std::string("closed"));
    }

    void sendsUtf8() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        const std::string text = "SUBJECT: Привет, €\r\n";
        socket.SendData(text);
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // One write may arrive in several reads, so they are added up. The size counts
                // octets: two for each Cyrillic letter, three for the euro sign.
                received += peer.connection->readAll();
                return received.size() >= qint64(text.size());
            },
            waitLimitMs));
        QCOMPARE(received.toStdString(), text);
    }

    // Close right after a large write: the peer gets every byte, then the end of the stream,
    // and the owner hears nothing more.
    void closeSendsWhatIsQueued() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        std::string text;
        // Far more than the kernel takes at once, so most of it is still queued when Close is
        // called. The numbered lines make a lost, repeated or misplaced block change the text.
        for (int line = 0; text.size() < 8 * 1024 * 1024; ++line)
            text += "line " + std::to_string(line) + "\r\n";
        text += "QUIT\r\n";
        socket.SendData(text);
        socket.Close();
        // Checked before the peer reads anything, while part of the text must still be waiting.
        QVERIFY(socket.isDraining());
        const QByteArray received = peer.readUntilClosed();
        QCOMPARE(qint64(received.size()), qint64(text.size()));
        QVERIFY(received.toStdString() == text);
        QVERIFY(QTest::qWaitFor([&] { return !socket.isDraining(); }, waitLimitMs));
        // Neither "closed" nor "error" may follow, although the peer has closed its end by now.
        QCOMPARE(recorder.events, std::vector<std::string>{"connected"});
    }

    // A text larger than the kernel takes at once waits in part. As the peer reads, the
    // socket reports progress, never from inside SendData, until nothing waits.
    void reportsSendProgress() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        int reports = 0;
        bool sending = false;
        bool reportedWhileSending = false;
        QObject::connect(&socket, &net::TcpSocket::sendProgress, [&] {
            ++reports;
            reportedWhileSending = reportedWhileSending || sending;
        });
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        std::string text;
        for (int line = 0; text.size() < 16 * 1024 * 1024; ++line)
            text += "line " + std::to_string(line) + "\r\n";
        // The flag is up only during the call, so a report emitted from inside SendData is told
        // apart from one that comes in a later turn of the event loop.
        sending = true;
        socket.SendData(text);
        sending = false;
        // Strictly between nothing and everything: the kernel took a first part at once, and the
        // rest waits because the peer has not read yet.
        QVERIFY(socket.QueuedLength() > 0);
        QVERIFY(socket.QueuedLength() < text.size());
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += peer.connection->readAll();
                return received.size() >= qint64(text.size()) && socket.QueuedLength() == 0;
            },
            waitLimitMs));
        // The queue may empty before the report about it is delivered, so the report gets a wait
        // of its own.
        QVERIFY(QTest::qWaitFor([&] { return reports > 0; }, waitLimitMs));
        QVERIFY(!reportedWhileSending);
        QVERIFY(received.toStdString() == text);
        QCOMPARE(recorder.events, std::vector<std::string>{"connected"});
    }

    // What arrives is handed over a bounded part at a time, the rest in later turns, so a
    // server that sends without end cannot keep one read going; nothing is lost on the way.
    void hasDataInBoundedParts() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        qint64 largestPart = 0;
        QObject::connect(&socket, &net::TcpSocket::dataArrival,
                         [&](qint64 bytes) { largestPart = std::max(largestPart, bytes); });
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        QByteArray text;
        for (int line = 0; text.size() < 1024 * 1024; ++line)
            text += "250-line " + QByteArray::number(line) + "\r\n";
        peer.connection->write(text);
        QVERIFY(QTest::qWaitFor([&] { return recorder.text.size() >= std::size_t(text.size()); },
                                waitLimitMs));
        QVERIFY(recorder.text == text.toStdString());
        // At 64 KiB a part, the 1 MiB sent above takes at least 16 signals.
        QVERIFY2(largestPart <= 64 * 1024, QByteArray::number(largestPart));
    }

    void refusedConnectionIsAnError() {
        // Listening and closing again yields a port number on which nothing listens, so the
        // connect is refused. Connect itself returns normally; this failure arrives as a signal,
        // unlike a bad port, which throws.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const std::string port = std::to_string(probe.serverPort());
        probe.close();
        net::TcpSocket socket;
        Recorder recorder(socket);
        socket.Connect("127.0.0.1", port);
        QVERIFY(QTest::qWaitFor([&] { return !recorder.events.empty(); }, waitLimitMs));
        QCOMPARE(recorder.events, std::vector<std::string>{"error"});
        QCOMPARE(recorder.errors.front(), SocketErrorKind::ConnectionRefused);
    }

    // A connect abandoned by Close must not surface later as a connection.
    void closeAbandonsPendingConnect() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        socket.Connect("127.0.0.1", peer.port());
        // Called in the same turn as Connect, before the event loop has run, while the server is
        // ready to take the connection. The wait that follows leaves time for a late "connected"
        // to appear.
        socket.Close();
        QTest::qWait(200);
        QVERIFY(recorder.events.empty());
        QVERIFY_THROWS_EXCEPTION(exchange::SocketError, socket.SendData("QUIT\r\n"));
    }

    void peerCloseAfterData() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        peer.connection->write("421 bye\r\n");
        peer.connection->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return recorder.saw("closed"); }, waitLimitMs));
        // Time for a second "closed" or a trailing "error" to show up before the list is compared.
        QTest::qWait(50);
        QCOMPARE(recorder.text, std::string("421 bye\r\n"));
        // The extra parentheses keep the preprocessor from splitting the braced list into separate
        // macro arguments at its commas.
        QCOMPARE(recorder.events, (std::vector<std::string>{"connected", "data", "closed"}));
        QVERIFY_THROWS_EXCEPTION(exchange::SocketError, socket.SendData("QUIT\r\n"));
    }

    // The exchange closes the socket from inside the event of a last reply that came with the
    // end of the stream; nothing may follow, and nothing may crash.
    void ownerClosesOnDataThatEndsTheStream() {
        Peer peer;
        QVERIFY(peer.listening);
        net::TcpSocket socket;
        Recorder recorder(socket);
        // Connected after the Recorder's slot and so called after it: the reply is already in
        // recorder.text when Close runs, still inside the signal.
        QObject::connect(&socket, &net::TcpSocket::dataArrival, &socket,
                         [&socket] { socket.Close(); });
        QVERIFY(connectTo(socket, recorder, peer, "127.0.0.1"));
        peer.connection->write("221 bye\r\n");
        peer.connection->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return !recorder.text.empty(); }, waitLimitMs));
        QTest::qWait(100);
        QCOMPARE(recorder.events, (std::vector<std::string>{"connected", "data"}));
    }

    void sendWithoutConnectionRaises() {
        net::TcpSocket socket;
        QVERIFY_THROWS_EXCEPTION(exchange::SocketError, socket.SendData("QUIT\r\n"));
        // Close must be harmless on a socket that was never connected, and again when repeated.
        socket.Close();
        socket.Close();
    }
};

QTEST_GUILESS_MAIN(TcpSocketTest)
#include "tcp_socket_tests.moc"
