// The socket through a proxy, against a scripted SOCKS5 or HTTP proxy on loopback: who
// resolves the server's name, how a login reaches an HTTP proxy, and what each failure of the
// proxy is reported as. The server behind it listens all the while and must never see a
// connection: a proxy that fails is not left out. Real proxies carry whole exchanges in
// send/tests/proxy_test.py.

#include "socket/tcp_socket.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

using exchange::SocketErrorKind;

namespace {

// An upper bound, not a delay: the waits below return as soon as their condition holds, so only a
// failing test takes this long.
constexpr int waitLimitMs = 10000;

/// How the scripted proxy answers. SOCKS5: the method it picks (RFC 1928 §3; 0xFF: none),
/// the status of a login (RFC 1929 §2) and the reply to the request (RFC 1928 §6). HTTP: the
/// status line's code and text.
struct Script {
    // With the defaults the proxy agrees to everything, so a test passes {} to get a tunnel that
    // opens. loginStatus is used only when method is 0x02, since with other methods the proxy goes
    // straight on to the request.
    unsigned char method = 0x00;
    unsigned char loginStatus = 0x00;
    unsigned char reply = 0x00;
    // The first three characters also steer the fake proxy: 200 opens the tunnel, 407 adds a login
    // challenge, and whatever is not 200 ends the connection after the answer.
    QByteArray status = "200 Connection established";
    /// Sent instead of the first answer, when not empty.
    QByteArray garbage;
    /// The proxy closes each connection as soon as it has it.
    bool closeAtOnce = false;
};

/// A proxy on loopback that takes its connections one after the other and answers from the
/// script; it records the request of the last one.
class FakeProxy : public QObject {
public:
    // Port 0 lets the system pick a free port, which port() then reports. A failed listen is only
    // recorded in listening, so a test checks that before it uses the port.
    FakeProxy(bool http, Script script)
        : http_(http)
        , script_(std::move(script)) {
        listening = server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, &FakeProxy::take);
    }
    std::string port() const { return std::to_string(server_.serverPort()); }
    /// Sends `bytes` to the client as the server behind the proxy would.
    void sendFromTheServer(const QByteArray &bytes) { connection_->write(bytes); }

    bool listening = false;
    // Counts accepted connections, including those that closeAtOnce ends without an answer.
    int connections = 0;
    /// SOCKS5: the request's address type and address; HTTP: the request head.
    unsigned char addressType = 0;
    QByteArray request;

private:
    // The SOCKS5 steps in order; Login is skipped unless the script picks method 0x02. HTTP goes
    // from Greeting straight to Tunnel. In Tunnel, what the client sends is still gathered but no
    // longer answered.
    enum class Stage { Greeting, Login, Request, Tunnel };

    // Makes the new connection the current one. Replacing connection_ deletes the socket before
    // it, and the buffer and stage start afresh so that half a message from the old connection
    // cannot be taken for the start of the new one.
    void take() {
        QTcpSocket *next = server_.nextPendingConnection();
        ++connections;
        connection_.reset(next);
        buffer_.clear();
        stage_ = Stage::Greeting;
        if (script_.closeAtOnce) {
            connection_->close();
            return;
        }
        // readMore reads from connection_, not from the socket that signalled, so a signal from a
        // socket that has been replaced must not set it off.
        connect(next, &QIODevice::readyRead, this, [this, next] {
            if (next == connection_.get())
                readMore();
        });
    }

    // Sends one scripted answer. Garbage replaces the first answer only, as it is cleared once
    // sent. Closing goes through disconnectFromHost, which lets data still waiting go out first,
    // so the client gets the refusal before it sees the end of the connection.
    void answer(const QByteArray &bytes, bool thenClose) {
        connection_->write(script_.garbage.isEmpty() ? bytes : script_.garbage);
        script_.garbage.clear();
        connection_->flush();
        if (thenClose)
            connection_->disconnectFromHost();
    }

    // Handles whatever has arrived so far. TCP keeps no message boundaries, so octets gather in
    // buffer_ until a message is complete. The SOCKS5 steps are successive ifs without else, so a
    // message that arrived together with the one before it is handled in the same call; waiting
    // for another readyRead could stall the exchange.
    void readMore() {
        buffer_ += connection_->readAll();
        if (http_) {
            // An empty line ends the request head. The stage check keeps the proxy from answering
            // again when tunnel data arrives, since the head stays in buffer_.
            if (stage_ == Stage::Greeting && buffer_.contains("\r\n\r\n")) {
                request = buffer_;
                stage_ = Stage::Tunnel;
                const bool ok = script_.status.startsWith("200");
                // A 407 has to name a login scheme, here Basic. A refusal declares an empty body,
                // so the client need not wait for one, and is followed by the close it announces.
                answer("HTTP/1.1 " + script_.status + "\r\n" +
                           (script_.status.startsWith("407")
                                ? "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                : "") +
                           (ok ? "" : "Content-Length: 0\r\nConnection: close\r\n") + "\r\n",
                       !ok);
            }
            return;
        }
        // The cast matters where char is signed: a length of 200 would otherwise read as -56.
        // There is no bounds check here, so callers test the buffer's size first.
        const auto octet = [this](int at) { return static_cast<unsigned char>(buffer_[at]); };
        // A greeting is a version, a count and that many methods: 05 01 00 has count 1 and is
        // complete at 2 + 1 = 3 octets. The size test must come before octet(1) is read.
        if (stage_ == Stage::Greeting && buffer_.size() >= 2 && buffer_.size() >= 2 + octet(1)) {
            buffer_.remove(0, 2 + octet(1));
            stage_ = script_.method == 0x02 ? Stage::Login : Stage::Request;
            // The method is appended as a char because a 0x00 inside the string literal would end
            // it. 0xFF accepts none of the client's methods, so the connection ends here.
            answer(QByteArray("\x05") + char(script_.method), script_.method == 0xFF);
        }
        // A login is a version, the name's length, the name, the password's length and the
        // password. For alice:s3cret the name's length is 5, the password's length 6 stands at
        // index 2 + 5 = 7, and the whole is 3 + 5 + 6 = 14 octets. The middle size test makes sure
        // that index exists before it is read. The login itself is not compared; the script alone
        // decides.
        if (stage_ == Stage::Login && buffer_.size() >= 2 && buffer_.size() >= 3 + octet(1) &&
            buffer_.size() >= 3 + octet(1) + octet(2 + octet(1))) {
            buffer_.remove(0, 3 + octet(1) + octet(2 + octet(1)));
            stage_ = Stage::Request;
            answer(QByteArray("\x01") + char(script_.loginStatus), script_.loginStatus != 0);
        }
        // The header takes four octets; the fifth is needed as well, because for a host name it
        // holds the name's length.
        if (stage_ == Stage::Request && buffer_.size() >= 5) {
            addressType = octet(3);
            // The octets of the address: 4 for IPv4, 16 for IPv6, otherwise a length octet and the
            // name. For localhost that is 1 + 9 = 10, so the request is complete at 4 + 10 + 2 =
            // 16 octets, the last two being the port.
            const int length = addressType == 0x01 ? 4 : addressType == 0x04 ? 16 : 1 + octet(4);
            if (buffer_.size() < 4 + length + 2)
                return;
            // A name is recorded without its length octet, so a test can compare it with the plain
            // text; an IP address is recorded as its raw octets.
            request =
                buffer_.mid(addressType == 0x03 ? 5 : 4, addressType == 0x03 ? octet(4) : length);
            stage_ = Stage::Tunnel;
            // The reply is ten octets: version, reply code, a reserved zero, address type IPv4,
            // then four zero octets of address and two of port. The literals that hold zeros need
            // an explicit size, or they would be cut short.
            answer(QByteArray("\x05", 1) + char(script_.reply) + QByteArray("\x00\x01", 2) +
                       QByteArray(6, '\0'),
                   script_.reply != 0);
        }
    }

    bool http_;
    Script script_;
    QTcpServer server_;
    // Declared after server_ so that it is destroyed first. The server is the parent of the
    // sockets it hands out and would otherwise delete this one before the unique_ptr does.
    std::unique_ptr<QTcpSocket> connection_;
    QByteArray buffer_;
    Stage stage_ = Stage::Greeting;
};

/// The first event of the connection: connected, or an error and its description.
struct Outcome {
    // The handlers keep this object's address, so it must stay where it was built for as long as
    // the socket may emit. Build it before Connect is called.
    explicit Outcome(net::TcpSocket &socket) {
        QObject::connect(&socket, &net::TcpSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &net::TcpSocket::errorOccurred,
                         [this](SocketErrorKind kind, const std::string &description) {
                             error = kind;
                             text = description;
                         });
    }
    // Runs the event loop until an event has come; false means the time ran out. The fake proxy
    // lives on the same thread, so a wait that blocked the loop would keep it from answering.
    // Check the result before dereferencing error, which is empty until an error arrives.
    bool arrived() {
        return QTest::qWaitFor([this] { return connected || error.has_value(); }, waitLimitMs);
    }

    bool connected = false;
    std::optional<SocketErrorKind> error;
    std::string text;
};

exchange::ProxyAddress proxyAt(const std::string &scheme, const std::string &login,
                               const std::string &port) {
    exchange::ProxyAddress proxy = exchange::parseProxyText(
        scheme + "://" + login + (login.empty() ? "" : "@") + "127.0.0.1:" + port, "P");
    if (!proxy.problem.empty())
        qFatal("%s", proxy.problem.c_str());
    return proxy;
}

} // namespace

// Lets QTest carry these types in the columns of a data table and hand them back through QFETCH.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(SocketErrorKind)

class ProxyTest : public QObject {
    Q_OBJECT

private slots:
    void namesTheServer_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("byName");
        QTest::newRow("socks5: resolved here") << "socks5" << false;
        QTest::newRow("socks5h: resolved by the proxy") << "socks5h" << true;
        QTest::newRow("http") << "http" << true;
    }
    // Nothing needs to listen on port 2525: the fake proxy reports success without connecting
    // anywhere, and the test looks only at how the request named the server.
    void namesTheServer() {
        QFETCH(QString, scheme);
        QFETCH(bool, byName);
        const bool http = scheme == "http";
        FakeProxy proxy(http, {});
        QVERIFY(proxy.listening);
        net::TcpSocket socket;
        Outcome outcome(socket);
        socket.SetProxy(proxyAt(scheme.toStdString(), "", proxy.port()));
        socket.Connect("localhost", "2525");
        QVERIFY(outcome.arrived());
        QVERIFY2(outcome.connected, outcome.text.c_str());
        QCOMPARE(proxy.connections, 1);
        if (http) {
            QVERIFY2(proxy.request.startsWith("CONNECT localhost:2525 HTTP/1.1\r\n"),
                     proxy.request.constData());
        } else if (byName) {
            QCOMPARE(int(proxy.addressType), 0x03);
            QCOMPARE(proxy.request, QByteArray("localhost"));
        } else {
            // IPv4 or IPv6: an address, whichever the name resolved to first.
            QVERIFY2(proxy.addressType == 0x01 || proxy.addressType == 0x04,
                     QByteArray::number(proxy.addressType).constData());
        }
        // The server sees the proxy's address, which this end does not know.
        QCOMPARE(socket.LocalAddress(), std::string());
    }

    // The script never answers 407, so a login found in the request was sent unasked. The single
    // connection confirms that no earlier attempt went without it.
    void sendsTheHttpLoginWithTheFirstConnect() {
        FakeProxy proxy(true, {});
        QVERIFY(proxy.listening);
        net::TcpSocket socket;
        Outcome outcome(socket);
        socket.SetProxy(proxyAt("http", "alice:s3cret", proxy.port()));
        socket.Connect("localhost", "2525");
        QVERIFY(outcome.arrived());
        QVERIFY2(outcome.connected, outcome.text.c_str());
        QCOMPARE(proxy.connections, 1);
        // RFC 7617 §2: base64 of "alice:s3cret".
        QVERIFY2(proxy.request.contains("\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"),
                 proxy.request.constData());
    }

    // Qt's proxy layers keep what arrives in buffers of their own: what one bounded read of the
    // socket leaves there still reaches the owner.
    void carriesABurstWhole_data() {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("socks5") << "socks5";
        QTest::newRow("http") << "http";
    }
    void carriesABurstWhole() {
        QFETCH(QString, scheme);
        FakeProxy proxy(scheme == "http", {});
        QVERIFY(proxy.listening);
        net::TcpSocket socket;
        Outcome outcome(socket);
        std::string received;
        QObject::connect(&socket, &net::TcpSocket::dataArrival,
                         [&](qint64) { received += socket.GetData(); });
        socket.SetProxy(proxyAt(scheme.toStdString(), "", proxy.port()));
        socket.Connect("localhost", "2525");
        QVERIFY(outcome.arrived());
        QVERIFY2(outcome.connected, outcome.text.c_str());
        QByteArray burst;
        // Numbered lines make a lost, repeated or reordered piece show up in the comparison. The
        // loop ends with the first line that reaches 1 MiB, so the burst can be slightly larger.
        for (int line = 0; burst.size() < 1024 * 1024; ++line)
            burst += "250-line " + QByteArray::number(line) + "\r\n";
        proxy.sendFromTheServer(burst);
        // At least, not exactly, the expected size: surplus octets then fail the comparison below
        // at once and do not run into the time limit.
        QVERIFY(QTest::qWaitFor([&] { return received.size() >= std::size_t(burst.size()); },
                                waitLimitMs));
        QVERIFY(received == burst.toStdString());
    }

    void reportsTheProxysFailure_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("login");
        QTest::addColumn<Script>("script");
        QTest::addColumn<SocketErrorKind>("kind");
        QTest::addColumn<QString>("text");
        // Takes the codes in the order the proxy would send them. A code after the step that fails
        // is not used, as in the row with method 0xFF.
        const auto socks = [](unsigned char method, unsigned char loginStatus,
                              unsigned char reply) {
            Script script;
            script.method = method;
            script.loginStatus = loginStatus;
            script.reply = reply;
            return script;
        };
        const auto http = [](const char *status) {
            Script script;
            script.status = status;
            return script;
        };
        Script closes;
        closes.closeAtOnce = true;
        Script garbage;
        // Sent in answer to the SOCKS5 greeting, where the first octet should be the version 0x05
        // and is the letter H.
        garbage.garbage = "HTTP/1.0 400 Bad Request\r\n\r\n";
        const QString noLogin;
        const QString login = "alice:s3cret";
        QTest::newRow("SOCKS5 closes") << "socks5" << noLogin << closes << SocketErrorKind::Network
                                       << "the proxy closed the connection";
        QTest::newRow("SOCKS5 speaks another protocol")
            << "socks5" << noLogin << garbage << SocketErrorKind::Network
            << "the proxy did not open the connection to the server, or broke its protocol";
        QTest::newRow("SOCKS5 wants a login")
            << "socks5" << noLogin << socks(0xFF, 0, 0) << SocketErrorKind::ProxyLoginRefused
            << "the proxy wants a login";
        QTest::newRow("SOCKS5 refuses the login")
            << "socks5" << login << socks(0x02, 0x01, 0) << SocketErrorKind::ProxyLoginRefused
            << "the proxy refused the login";
        QTest::newRow("SOCKS5 general failure")
            << "socks5" << noLogin << socks(0, 0, 0x01) << SocketErrorKind::Network
            << "no connection through the proxy (General SOCKSv5 server failure)";
        // The login is accepted with status 0 before the request is turned down, so this refusal
        // must not be reported as one of the login.
        QTest::newRow("SOCKS5 not allowed")
            << "socks5" << login << socks(0x02, 0, 0x02) << SocketErrorKind::Network
            << "the proxy does not allow a connection to the server";
        // Qt reads these two as a name the proxy could not resolve, as Dante and microsocks
        // mean them.
        QTest::newRow("SOCKS5 general failure, by name")
            << "socks5h" << noLogin << socks(0, 0, 0x01) << SocketErrorKind::HostNotFound
            << "the proxy could not find the server's host";
        QTest::newRow("SOCKS5 not allowed, by name")
            << "socks5h" << noLogin << socks(0, 0, 0x02) << SocketErrorKind::HostNotFound
            << "the proxy could not find the server's host";
        QTest::newRow("SOCKS5 host unreachable")
            << "socks5h" << noLogin << socks(0, 0, 0x04) << SocketErrorKind::HostNotFound
            << "the proxy could not find the server's host";
        QTest::newRow("SOCKS5 connection refused")
            << "socks5" << noLogin << socks(0, 0, 0x05) << SocketErrorKind::ConnectionRefused
            << "the proxy could not reach the server: connection refused";
        QTest::newRow("HTTP wants a login")
            << "http" << noLogin << http("407 Proxy Authentication Required")
            << SocketErrorKind::ProxyLoginRefused << "the proxy wants a login";
        // The proxy answers exactly as in the row above; only the login given to the socket
        // differs, and that alone decides between "wants a login" and "refused the login".
        QTest::newRow("HTTP refuses the login")
            << "http" << login << http("407 Proxy Authentication Required")
            << SocketErrorKind::ProxyLoginRefused << "the proxy refused the login";
        QTest::newRow("HTTP forbidden")
            << "http" << noLogin << http("403 Forbidden") << SocketErrorKind::Network
            << "the proxy does not allow a connection to the server";
        QTest::newRow("HTTP not found")
            << "http" << noLogin << http("404 Not Found") << SocketErrorKind::HostNotFound
            << "the proxy could not find the server's host";
        QTest::newRow("HTTP unavailable")
            << "http" << noLogin << http("503 Service Unavailable")
            << SocketErrorKind::ConnectionRefused
            << "the proxy could not reach the server: connection refused";
        // A status with no meaning of its own here gets the same general text as a proxy that
        // breaks its protocol.
        QTest::newRow("HTTP bad gateway")
            << "http" << noLogin << http("502 Bad Gateway") << SocketErrorKind::Network
            << "the proxy did not open the connection to the server, or broke its protocol";
    }
    // The target is a real listening server, so a fallback around the proxy would succeed and show
    // up as a pending connection. With a dead target the test could not tell the difference.
    void reportsTheProxysFailure() {
        QFETCH(QString, scheme);
        QFETCH(QString, login);
        QFETCH(Script, script);
        QFETCH(SocketErrorKind, kind);
        QFETCH(QString, text);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        FakeProxy proxy(scheme == "http", script);
        QVERIFY(proxy.listening);
        net::TcpSocket socket;
        Outcome outcome(socket);
        socket.SetProxy(proxyAt(scheme.toStdString(), login.toStdString(), proxy.port()));
        socket.Connect("localhost", std::to_string(server.serverPort()));
        QVERIFY(outcome.arrived());
        QVERIFY(!outcome.connected);
        QCOMPARE(QString::fromStdString(outcome.text), text);
        // Safe to dereference: an event has arrived and it was not connected, so it was an error.
        QCOMPARE(*outcome.error, kind);
        // Keeps the event loop running a little longer, so that a direct connection started after
        // the error would have time to reach the server.
        QTest::qWait(100);
        QVERIFY(!server.hasPendingConnections());
        // The exact number does not matter; one connection is enough to show that the failure came
        // from the scripted proxy.
        QVERIFY(proxy.connections >= 1);
    }

    void refusedProxyIsNotLeftOut_data() {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("socks5") << "socks5";
        QTest::newRow("http") << "http";
    }
    // Differs from the scripted failures in that the proxy cannot be reached at all. The second
    // half uses the same socket again, to show that neither the failure nor the old proxy setting
    // lingers.
    void refusedProxyIsNotLeftOut() {
        QFETCH(QString, scheme);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // A port that was just free: nothing listens there.
        QTcpServer gone;
        // Listening briefly obtains a port number from the system; after close() a connection to
        // it is refused.
        QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
        const std::string deadPort = std::to_string(gone.serverPort());
        gone.close();
        net::TcpSocket socket;
        Outcome outcome(socket);
        socket.SetProxy(proxyAt(scheme.toStdString(), "", deadPort));
        socket.Connect("127.0.0.1", std::to_string(server.serverPort()));
        QVERIFY(outcome.arrived());
        QCOMPARE(outcome.text, std::string("the proxy refused the connection"));
        QCOMPARE(*outcome.error, SocketErrorKind::ConnectionRefused);
        QTest::qWait(100);
        QVERIFY(!server.hasPendingConnections());
        // And straight to the server again once the proxy is gone.
        Outcome direct(socket);
        // The setting applies to connections still to come, so it has to be changed before
        // Connect.
        socket.SetProxy(std::nullopt);
        socket.Connect("127.0.0.1", std::to_string(server.serverPort()));
        QVERIFY(direct.arrived());
        QVERIFY(direct.connected);
        // Also shows that the check above can detect a direct connection when there is one.
        QVERIFY(server.hasPendingConnections());
        // Without a proxy the socket's own address is the one the server sees, so it is reported
        // and not left empty.
        QCOMPARE(socket.LocalAddress(), std::string("127.0.0.1"));
    }
};

// Provides a QCoreApplication, whose event loop the sockets need, without requiring a display. The
// moc include below is needed because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(ProxyTest)
#include "proxy_tests.moc"
