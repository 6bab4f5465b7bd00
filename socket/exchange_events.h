#pragma once

// The wiring that the window, the command-line sender and the load benchmark share: each event
// of the socket and of the two timers reaches the exchange handler of the same name.

#include "exchange/form1.h"
#include "tcp_socket.h"

class QTimer;

namespace net {

/// Connects the socket's events, the watchdog's timeout (tmr1) and the reply timer's to `form`'s
/// wsk1_*, tmr1_Timer and tmrReply_Timer, and makes both timers precise, so that neither fires
/// before its limit. The connections end with the socket or the timer; an owner that destroys
/// `form` first disconnects them.
void connectExchange(exchange::Form1 &form, TcpSocket &socket, QTimer &watchdog,
                     QTimer &replyTimer);

} // namespace net
