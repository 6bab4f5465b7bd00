#pragma once

// The socket the exchange talks through, on Qt Network's QTcpSocket. Everything happens on
// the thread of the Qt event loop that owns the object; no call waits for the network.

#include "exchange/ports.h"
#include "exchange/proxy_text.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class QSslSocket;
class QTcpSocket;

namespace net {

class TcpSocket : public QObject, public exchange::Socket {
    Q_OBJECT

public:
    explicit TcpSocket(QObject *parent = nullptr);
    ~TcpSocket() override;

    /// Starts connecting. Raises exchange::SocketError at once for an empty host or a port
    /// text that is empty, not a decimal number, 0 or over 65535; a host that cannot be
    /// resolved is reported later as an errorOccurred of kind HostNotFound. A connection still
    /// open from an earlier call is closed first, as Close does.
    void Connect(const std::string &host, const std::string &port) override;
    std::string GetData() override;
    void SendData(const std::string &text) override;
    /// After Close no event of this connection reaches the owner, even a connect that
    /// completes later.
    void Close() override;
    /// Empty through a proxy: the server sees the proxy's address, which this end does not
    /// know.
    std::string LocalAddress() const override;
    /// What Qt still holds of the text given to SendData, under TLS its records too; the kernel
    /// has taken the rest.
    std::size_t QueuedLength() const override;
    /// As Connect, on a connection that StartTls can secure.
    void ConnectReadyForTls(const std::string &host, const std::string &port) override;
    /// As Connect, with TLS from the first octet: connected, then encrypted once the
    /// handshake has ended, or errorOccurred with kind Untrusted or Handshake.
    void ConnectEncrypted(const std::string &host, const std::string &port) override;
    /// Starts the handshake on the open connection; raises exchange::SocketError when data
    /// the server sent in the clear is still unread.
    void StartTls() override;

    /// The TLS configuration of the connections to come; without one, tlsConfiguration({})
    /// when TLS is first needed.
    void setTlsConfiguration(const QSslConfiguration &configuration);

    /// The proxy that the connections to come go through, on Qt's QNetworkProxy; none, the
    /// default, goes straight to the server, whatever Qt's application proxy says. A failure
    /// of the proxy is reported as such, and never followed by a connection without it.
    void SetProxy(const std::optional<exchange::ProxyAddress> &proxy) override;

    /// True while a connection that was closed is still sending what was queued before.
    bool isDraining() const { return draining_ > 0; }

    /// The port number of a port text as Connect accepts it; raises exchange::SocketError
    /// with the reason otherwise.
    static std::uint16_t parsePort(const std::string &text);

signals:
    void connected();
    /// The TLS handshake has ended and the server's certificate passed its check.
    void encrypted(const exchange::TlsSession &session);
    /// Data has arrived; GetData takes it. `bytes` is the number of octets that arrived.
    void dataArrival(qint64 bytes);
    void errorOccurred(exchange::SocketErrorKind kind, const std::string &description);
    /// The peer closed the connection.
    void closedByPeer();
    /// Some of what SendData queued has gone on to the kernel: QueuedLength is less.
    void sendProgress();
    /// Every closed connection has sent what was queued for it and is gone.
    void drained();

private:
    enum class EventKind { Connected, Encrypted, DataArrival, Error, ClosedByPeer, SendProgress };
    struct Event {
        EventKind kind = EventKind::Connected;
        qint64 bytes = 0;
        exchange::SocketErrorKind errorKind = exchange::SocketErrorKind::Network;
        std::string description;
        exchange::TlsSession session;
    };
    /// Marks a call from the owner; events that Qt raises inside it wait until it returns, so
    /// no handler of the owner ever runs inside another.
    class OwnerCall;

    enum class Security { Plain, ReadyForTls, Encrypted };
    void openConnection(const std::string &host, const std::string &port, Security security);
    QSslSocket *sslSocket() const;
    QSslConfiguration configuration();
    void onConnected();
    void onEncrypted();
    void onReadyRead();
    void onErrorOccurred(QAbstractSocket::SocketError error);
    /// Posts why a connection through the proxy did not come about; false when the error is
    /// not the proxy's to explain.
    bool postProxyFailure(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onBytesWritten();
    void post(Event event);
    void scheduleDelivery();
    void deliverPending();
    void emitEvent(const Event &event);
    void retire(QTcpSocket *socket);
    void finishDraining(QTcpSocket *socket);

    QTcpSocket *socket_ = nullptr;
    std::string host_;
    QNetworkProxy proxy_{QNetworkProxy::NoProxy};
    /// Whether the proxy is given a login.
    bool proxyLogin_ = false;
    std::optional<QSslConfiguration> tlsConfiguration_;
    // The certificate's faults that the handshake reported, to say why it failed.
    QList<QSslError> sslErrors_;
    std::string received_;
    std::deque<Event> pending_;
    bool ended_ = false; ///< An error or the peer's close has been posted for this connection.
    bool closedByPeer_ = false;
    /// The connection to the server was made, past the proxy when there is one; a state other
    /// than connected since is the peer's close or an error.
    bool connected_ = false;
    int ownerCalls_ = 0;
    bool delivering_ = false;
    bool deliveryScheduled_ = false;
    int draining_ = 0;
};

} // namespace net
