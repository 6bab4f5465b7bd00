#include "exchange_events.h"

#include <QTimer>

namespace net {

void connectExchange(exchange::Form1 &form, TcpSocket &socket, QTimer &watchdog,
                     QTimer &replyTimer) {
    // RFC 5321 §4.5.3.2: the limits are the least a client waits, and a coarse timer may fire
    // before its time.
    watchdog.setTimerType(Qt::PreciseTimer);
    replyTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&socket, &TcpSocket::connected, &socket, [&form] { form.wsk1_Connect(); });
    QObject::connect(
        &socket, &TcpSocket::encrypted, &socket,
        [&form](const exchange::TlsSession &session) { form.wsk1_Encrypted(session); });
    QObject::connect(&socket, &TcpSocket::dataArrival, &socket,
                     [&form](qint64 bytes) { form.wsk1_DataArrival(static_cast<long>(bytes)); });
    QObject::connect(&socket, &TcpSocket::errorOccurred, &socket,
                     [&form](exchange::SocketErrorKind kind, const std::string &description) {
                         form.wsk1_Error(kind, description);
                     });
    QObject::connect(&socket, &TcpSocket::closedByPeer, &socket, [&form] { form.wsk1_Close(); });
    QObject::connect(&socket, &TcpSocket::sendProgress, &socket,
                     [&form] { form.wsk1_SendProgress(); });
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&form] { form.tmr1_Timer(); });
    QObject::connect(&replyTimer, &QTimer::timeout, &replyTimer,
                     [&form] { form.tmrReply_Timer(); });
}

} // namespace net
