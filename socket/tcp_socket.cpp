#include "tcp_socket.h"

#include "tls_configuration.h"

#include "exchange/url_text.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslCipher>
#include <QSslSocket>

#include <algorithm>
#include <utility>

namespace net {

namespace {

exchange::SocketErrorKind errorKindOf(QAbstractSocket::SocketError error) {
    // Not a switch: Qt's list of socket errors is long and grows, and all but three of them
    // mean the same to the exchange.
    if (error == QAbstractSocket::HostNotFoundError)
        return exchange::SocketErrorKind::HostNotFound;
    if (error == QAbstractSocket::ConnectionRefusedError)
        return exchange::SocketErrorKind::ConnectionRefused;
    if (error == QAbstractSocket::SocketTimeoutError)
        return exchange::SocketErrorKind::Timeout;
    return exchange::SocketErrorKind::Network;
}

std::string protocolName(QSsl::SslProtocol protocol) {
    if (protocol == QSsl::TlsV1_3)
        return "TLSv1.3";
    if (protocol == QSsl::TlsV1_2)
        return "TLSv1.2";
    return "TLS";
}

// The subject as one line: "CN=mx.example.org, O=Example".
std::string subjectLine(const QSslCertificate &certificate) {
    QStringList parts;
    for (const QByteArray &attribute : certificate.subjectInfoAttributes())
        parts << QString::fromLatin1(attribute) + "=" +
                     certificate.subjectInfo(attribute).join(QStringLiteral("+"));
    return parts.isEmpty() ? std::string("(no subject)") : parts.join(", ").toStdString();
}

// Why the check failed, telling a name that does not match from a chain that is not trusted.
std::string untrustedReason(const QList<QSslError> &errors, const QSslCertificate &certificate) {
    for (const QSslError &error : errors) {
        if (error.error() != QSslError::HostNameMismatch)
            return "the chain is not trusted (" + error.errorString().toStdString() + ")";
    }
    QStringList names = certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
    names += certificate.subjectAlternativeNames().values(QSsl::IpAddressEntry);
    if (names.isEmpty())
        names = certificate.subjectInfo(QSslCertificate::CommonName);
    return "its name does not match (it is for " + names.join(", ").toStdString() + ")";
}

// What a proxy's failure means to the exchange, by Qt's error: its own, and what it reports of
// the server (SOCKS5's reply codes, RFC 1928 §6; an HTTP proxy's status).
struct ProxyFailure {
    QAbstractSocket::SocketError error;
    exchange::SocketErrorKind kind;
    const char *reason;
};
constexpr ProxyFailure proxyFailures[] = {
    {QAbstractSocket::ProxyConnectionRefusedError, exchange::SocketErrorKind::ConnectionRefused,
     "the proxy refused the connection"},
    {QAbstractSocket::ProxyConnectionClosedError, exchange::SocketErrorKind::Network,
     "the proxy closed the connection"},
    {QAbstractSocket::ProxyNotFoundError, exchange::SocketErrorKind::HostNotFound,
     "the proxy's host was not found"},
    {QAbstractSocket::ProxyConnectionTimeoutError, exchange::SocketErrorKind::Timeout,
     "the proxy did not answer in time"},
    {QAbstractSocket::ProxyProtocolError, exchange::SocketErrorKind::Network,
     "the proxy did not open the connection to the server, or broke its protocol"},
    {QAbstractSocket::ConnectionRefusedError, exchange::SocketErrorKind::ConnectionRefused,
     "the proxy could not reach the server: connection refused"},
    {QAbstractSocket::SocketAccessError, exchange::SocketErrorKind::Network,
     "the proxy does not allow a connection to the server"},
};

QNetworkProxy networkProxy(const exchange::ProxyAddress &address) {
    const auto text = [](const std::string &part) { return QString::fromStdString(part); };
    if (address.kind == exchange::ProxyKind::HttpConnect) {
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, text(address.host), address.port);
        if (!address.user.empty()) {
            // Basic credentials go with the first CONNECT (RFC 9110 §11.7.2, RFC 7617 §2), as
            // curl sends them, and no other scheme is tried. Given the user and the password,
            // Qt would send them only after a 407, on the same connection unless the 407 says
            // that it closes; a proxy may close it without a word (RFC 9112 §9.5), and the
            // tunnel would then never open.
            const QByteArray login =
                QByteArray::fromStdString(address.user + ":" + address.password);
            proxy.setRawHeader("Proxy-Authorization", "Basic " + login.toBase64());
        }
        return proxy;
    }
    QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, text(address.host), address.port,
                        text(address.user), text(address.password));
    if (address.kind == exchange::ProxyKind::Socks5) {
        // Qt hands the proxy the name unless told otherwise; socks5:// resolves it here.
        proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    }
    return proxy;
}

// The most that one turn of the event loop reads from the socket.
constexpr qint64 readLimit = 64 * 1024;

// What the socket holds that the kernel has not taken yet. Under TLS, bytesToWrite counts only
// the text still to be encrypted; the records made of the rest wait in the socket beneath.
qint64 queuedOctets(const QTcpSocket *socket) {
    const auto *const ssl = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (ssl != nullptr ? ssl->encryptedBytesToWrite() : 0);
}

} // namespace

class TcpSocket::OwnerCall {
public:
    explicit OwnerCall(TcpSocket &socket)
        : socket_(socket) {
        ++socket_.ownerCalls_;
    }
    ~OwnerCall() {
        if (--socket_.ownerCalls_ == 0 && !socket_.pending_.empty())
            socket_.scheduleDelivery();
    }
    OwnerCall(const OwnerCall &) = delete;
    OwnerCall &operator=(const OwnerCall &) = delete;

private:
    TcpSocket &socket_;
};

TcpSocket::TcpSocket(QObject *parent)
    : QObject(parent) {}

TcpSocket::~TcpSocket() {
    // A socket destroyed while open aborts and signals; none of that may reach a half-destroyed
    // object.
    const auto sockets = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

std::uint16_t TcpSocket::parsePort(const std::string &text) {
    const exchange::PortNumber port = exchange::readPort(text);
    if (!port.problem.empty())
        throw exchange::SocketError(port.problem);
    return port.number;
}

void TcpSocket::Connect(const std::string &host, const std::string &port) {
    openConnection(host, port, Security::Plain);
}

void TcpSocket::ConnectReadyForTls(const std::string &host, const std::string &port) {
    openConnection(host, port, Security::ReadyForTls);
}

void TcpSocket::ConnectEncrypted(const std::string &host, const std::string &port) {
    openConnection(host, port, Security::Encrypted);
}

void TcpSocket::SetProxy(const std::optional<exchange::ProxyAddress> &proxy) {
    proxy_ = proxy ? networkProxy(*proxy) : QNetworkProxy(QNetworkProxy::NoProxy);
    proxyLogin_ = proxy && !proxy->user.empty();
}

void TcpSocket::setTlsConfiguration(const QSslConfiguration &configuration) {
    tlsConfiguration_ = configuration;
}

QSslConfiguration TcpSocket::configuration() {
    if (!tlsConfiguration_) {
        try {
            tlsConfiguration_ = tlsConfiguration({});
        } catch (const TlsSetupError &error) {
            throw exchange::SocketError(error.what());
        }
    }
    return *tlsConfiguration_;
}

QSslSocket *TcpSocket::sslSocket() const {
    return qobject_cast<QSslSocket *>(socket_);
}

void TcpSocket::StartTls() {
    OwnerCall call(*this);
    QSslSocket *const socket = sslSocket();
    if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState)
        throw exchange::SocketError("not connected for TLS");
    // RFC 3207 §5: octets that came before the handshake were sent in the clear; read after
    // it they would pass for the server's.
    if (!received_.empty() || socket->bytesAvailable() > 0)
        throw exchange::SocketError("the server sent more after its reply to STARTTLS, before "
                                    "TLS began");
    socket->setSslConfiguration(configuration());
    socket->startClientEncryption();
}

void TcpSocket::openConnection(const std::string &host, const std::string &port,
                               Security security) {
    OwnerCall call(*this);
    if (host.empty())
        throw exchange::SocketError("no host given");
    const std::uint16_t number = parsePort(port);
    // Read before anything changes, so that a configuration that cannot be made leaves the
    // socket as it was.
    // Only a connection that may carry TLS makes a configuration: making one, even an empty
    // one, loads Qt's TLS backend and OpenSSL, which a plain connection has no use for.
    std::optional<QSslConfiguration> tls;
    if (security != Security::Plain)
        tls = configuration();

    if (socket_ != nullptr)
        retire(std::exchange(socket_, nullptr));
    pending_.clear();
    received_.clear();
    ended_ = false;
    closedByPeer_ = false;
    connected_ = false;
    sslErrors_.clear();
    host_ = host;

    // A plain connection stays a plain QTcpSocket, read and written unbuffered (below); one
    // that may carry TLS is Qt's QSslSocket, which buffers.
    QTcpSocket *socket = nullptr;
    QSslSocket *ssl = nullptr;
    if (security == Security::Plain) {
        socket = new QTcpSocket(this);
    } else {
        ssl = new QSslSocket(this);
        ssl->setSslConfiguration(*tls);
        // The certificate is the mail server's, and names it, whatever proxy is on the way.
        ssl->setPeerVerifyName(QString::fromStdString(host));
        socket = ssl;
    }
    socket_ = socket;
    // SMTP goes straight to the server named unless a proxy was set: Qt's application proxy
    // and the system's are never asked.
    socket->setProxy(proxy_);
    connect(socket, &QAbstractSocket::connected, this, [this, socket] {
        if (socket == socket_)
            onConnected();
    });
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        if (socket == socket_)
            onReadyRead();
    });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, socket](QAbstractSocket::SocketError error) {
                if (socket == socket_)
                    onErrorOccurred(error);
            });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        if (socket == socket_)
            onDisconnected();
    });
    connect(socket, &QIODevice::bytesWritten, this, [this, socket] {
        if (socket == socket_)
            onBytesWritten();
    });
    if (ssl != nullptr) {
        // Under TLS, bytesWritten says the text was encrypted; this, that records went out.
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, socket] {
            if (socket == socket_)
                onBytesWritten();
        });
        connect(ssl, &QSslSocket::encrypted, this, [this, socket] {
            if (socket == socket_)
                onEncrypted();
        });
        connect(ssl, &QSslSocket::sslErrors, this, [this, socket](const QList<QSslError> &errors) {
            // Not ignored: the handshake fails on them, and errorOccurred says why.
            if (socket == socket_)
                sslErrors_ = errors;
        });
    }
    switch (security) {
    case Security::Plain:
        // Unbuffered: SendData hands the kernel at once what it takes, and only the rest of a
        // large message text waits, copied, in Qt's buffer.
        socket->connectToHost(QString::fromStdString(host), number,
                              QIODevice::ReadWrite | QIODevice::Unbuffered);
        return;
    case Security::ReadyForTls:
        ssl->connectToHost(QString::fromStdString(host), number);
        return;
    case Security::Encrypted:
        ssl->connectToHostEncrypted(QString::fromStdString(host), number);
        return;
    }
}

std::string TcpSocket::GetData() {
    OwnerCall call(*this);
    return std::exchange(received_, std::string());
}

void TcpSocket::SendData(const std::string &text) {
    OwnerCall call(*this);
    // A server that greets and closes at once has closed before the reply to its greeting;
    // Qt may know it before it says so.
    if (closedByPeer_ ||
        (connected_ && socket_ != nullptr && socket_->state() != QAbstractSocket::ConnectedState))
        throw exchange::SocketError("the server closed the connection");
    if (socket_ == nullptr || socket_->state() != QAbstractSocket::ConnectedState)
        throw exchange::SocketError("not connected");
    const auto size = static_cast<qint64>(text.size());
    if (socket_->write(text.data(), size) != size)
        throw exchange::SocketError(socket_->errorString().toStdString());
}

void TcpSocket::Close() {
    OwnerCall call(*this);
    pending_.clear();
    received_.clear();
    ended_ = true;
    if (socket_ != nullptr)
        retire(std::exchange(socket_, nullptr));
}

std::size_t TcpSocket::QueuedLength() const {
    if (socket_ == nullptr)
        return 0;
    return static_cast<std::size_t>(queuedOctets(socket_));
}

std::string TcpSocket::LocalAddress() const {
    if (socket_ == nullptr || socket_->state() != QAbstractSocket::ConnectedState ||
        proxy_.type() != QNetworkProxy::NoProxy)
        return {};
    return socket_->localAddress().toString().toStdString();
}

void TcpSocket::onConnected() {
    connected_ = true;
    // Each command is written whole and then waits for its reply, so Nagle's algorithm would
    // only hold back the tail of the message text.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    post({EventKind::Connected, 0, {}, {}, {}});
}

void TcpSocket::onEncrypted() {
    const QSslSocket *const socket = sslSocket();
    Event event{EventKind::Encrypted, 0, {}, {}, {}};
    event.session.protocol = protocolName(socket->sessionProtocol());
    event.session.cipher = socket->sessionCipher().name().toStdString();
    event.session.subject = subjectLine(socket->peerCertificate());
    event.session.verified = socket->peerVerifyMode() != QSslSocket::VerifyNone;
    post(std::move(event));
}

void TcpSocket::onReadyRead() {
    if (ended_)
        return;
    QTcpSocket *const socket = socket_;
    // Unbuffered, readAll would read until the kernel had nothing more, which a server that
    // sends faster than this loop reads never lets happen; what a bounded read leaves makes the
    // socket ready again in the next turn, after the exchange has judged this part. Buffered
    // (TLS), the socket holds only what one pass took in, and says nothing more of it.
    const QByteArray bytes = socket->openMode().testFlag(QIODevice::Unbuffered)
                                 ? socket->read(readLimit)
                                 : socket->readAll();
    // Unbuffered, Qt finds the end of the stream only in a read, and says nothing of it.
    const bool streamEnded = socket->state() == QAbstractSocket::UnconnectedState;
    // The octets go on as they came: the exchange counts them against its limits, and makes
    // text of them only to show it.
    received_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!bytes.isEmpty())
        post({EventKind::DataArrival, bytes.size(), {}, {}, {}});
    // Straight to the server, what the read left makes the kernel's socket ready again;
    // through a proxy, Qt's layer may hold it in a buffer of its own and say nothing more.
    if (bytes.size() == readLimit && socket->bytesAvailable() > 0) {
        QMetaObject::invokeMethod(
            this,
            [this, socket] {
                if (socket == socket_)
                    onReadyRead();
            },
            Qt::QueuedConnection);
    }
    // The owner may have closed the connection on that data.
    if (streamEnded && socket == socket_)
        onErrorOccurred(socket->error());
}

void TcpSocket::onErrorOccurred(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    if (ended_)
        return;
    ended_ = true;
    if (postProxyFailure(error))
        return;
    if (error == QAbstractSocket::SslHandshakeFailedError && !sslErrors_.isEmpty()) {
        post({EventKind::Error,
              0,
              exchange::SocketErrorKind::Untrusted,
              "the certificate of " + host_ +
                  " is not trusted: " + untrustedReason(sslErrors_, sslSocket()->peerCertificate()),
              {}});
        return;
    }
    if (error == QAbstractSocket::SslHandshakeFailedError ||
        error == QAbstractSocket::SslInternalError ||
        error == QAbstractSocket::SslInvalidUserDataError) {
        post({EventKind::Error,
              0,
              exchange::SocketErrorKind::Handshake,
              "the TLS handshake failed: " + socket_->errorString().toStdString(),
              {}});
        return;
    }
    post({EventKind::Error, 0, errorKindOf(error), socket_->errorString().toStdString(), {}});
}

bool TcpSocket::postProxyFailure(QAbstractSocket::SocketError error) {
    if (proxy_.type() == QNetworkProxy::NoProxy || connected_)
        return false;
    if (error == QAbstractSocket::ProxyAuthenticationRequiredError) {
        post({EventKind::Error,
              0,
              exchange::SocketErrorKind::ProxyLoginRefused,
              proxyLogin_ ? "the proxy refused the login" : "the proxy wants a login",
              {}});
        return true;
    }
    // A name that the proxy resolves is the proxy's to find; one resolved here is not found in
    // Qt's own words, as without a proxy.
    if (error == QAbstractSocket::HostNotFoundError &&
        proxy_.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability)) {
        post({EventKind::Error,
              0,
              exchange::SocketErrorKind::HostNotFound,
              "the proxy could not find the server's host",
              {}});
        return true;
    }
    for (const ProxyFailure &failure : proxyFailures) {
        if (failure.error == error) {
            post({EventKind::Error, 0, failure.kind, failure.reason, {}});
            return true;
        }
    }
    if (error == QAbstractSocket::HostNotFoundError)
        return false;
    post({EventKind::Error,
          0,
          errorKindOf(error),
          "no connection through the proxy (" + socket_->errorString().toStdString() + ")",
          {}});
    return true;
}

void TcpSocket::onDisconnected() {
    closedByPeer_ = true;
    if (ended_)
        return;
    ended_ = true;
    post({EventKind::ClosedByPeer, 0, {}, {}, {}});
}

void TcpSocket::onBytesWritten() {
    // One report stands for any number of writes that the owner has not heard of yet.
    if (ended_ || (!pending_.empty() && pending_.back().kind == EventKind::SendProgress))
        return;
    post({EventKind::SendProgress, 0, {}, {}, {}});
}

void TcpSocket::post(Event event) {
    pending_.push_back(std::move(event));
    if (ownerCalls_ > 0)
        scheduleDelivery();
    else if (!delivering_)
        deliverPending();
}

void TcpSocket::scheduleDelivery() {
    if (deliveryScheduled_)
        return;
    deliveryScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            deliveryScheduled_ = false;
            if (ownerCalls_ == 0 && !delivering_)
                deliverPending();
        },
        Qt::QueuedConnection);
}

void TcpSocket::deliverPending() {
    delivering_ = true;
    while (!pending_.empty()) {
        const Event event = std::move(pending_.front());
        pending_.pop_front();
        // The owner may already have taken this data while handling an earlier event.
        if (event.kind == EventKind::DataArrival && received_.empty())
            continue;
        emitEvent(event);
    }
    delivering_ = false;
}

void TcpSocket::emitEvent(const Event &event) {
    switch (event.kind) {
    case EventKind::Connected:
        emit connected();
        return;
    case EventKind::Encrypted:
        emit encrypted(event.session);
        return;
    case EventKind::DataArrival:
        emit dataArrival(event.bytes);
        return;
    case EventKind::Error:
        emit errorOccurred(event.errorKind, event.description);
        return;
    case EventKind::ClosedByPeer:
        emit closedByPeer();
        return;
    case EventKind::SendProgress:
        emit sendProgress();
        return;
    }
}

void TcpSocket::retire(QTcpSocket *socket) {
    disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState && queuedOctets(socket) > 0) {
        // Stays alive until the peer has everything that was queued: a QUIT written just
        // before Close must still reach the server.
        ++draining_;
        connect(socket, &QAbstractSocket::disconnected, this,
                [this, socket] { finishDraining(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this, socket] { finishDraining(socket); });
        socket->disconnectFromHost();
        return;
    }
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->disconnectFromHost();
    else
        socket->abort();
    socket->deleteLater();
}

void TcpSocket::finishDraining(QTcpSocket *socket) {
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    if (--draining_ == 0) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (draining_ == 0)
                    emit drained();
            },
            Qt::QueuedConnection);
    }
}

} // namespace net
