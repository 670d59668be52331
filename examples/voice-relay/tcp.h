/* SPDX-License-Identifier: MIT */
// tcp.h - socket options the host sets itself, on a socket's descriptor.
//
// The library leaves every socket as the system made it; a relay wants
// frames out at once, a port it can take again right after a crash, and
// sockets that never make a thread wait.
#pragma once

#include <netinet/in.h>
#include <serverlib/socket.h>

// The record's descriptor, -1 when it has none.
int tcp_descriptor(const Socket& s);
// The port the system bound after a listen (also after asking for port 0).
UINT16 tcp_localPort(const Socket& s);
// Turns small-segment coalescing off (or leaves it on) for a TCP socket.
bool tcp_setNoDelay(const Socket& s, bool noDelay);
// Lets a listening socket bind a port still held by closed connections.
bool tcp_setReuseAddress(const Socket& s);
// Datagrams leave unfragmented: a voice frame is far below any path's
// size, and one fragment lost would lose the frame.
bool tcp_setDontFragment(const Socket& s);
// Sends and receives return at once instead of waiting.
bool tcp_setNonBlocking(const Socket& s);
// The system doubles the size asked for, and stops tuning it.
bool tcp_setReceiveBuffer(const Socket& s, int bytes);
bool tcp_setSendBuffer(const Socket& s, int bytes);
// Binds the socket's local end to an IPv4 address (any port) before it
// connects; false with errno set when it cannot.
bool tcp_bindSource(const Socket& s, in_addr_t address);
// Sends take no more once this many bytes wait in the system that the peer
// has no window for yet, so that what waits for a slow reader waits where
// the sender orders it.
bool tcp_setUnsentLimit(const Socket& s, int bytes);
// Ends both directions: a thread waiting in accept, receive or poll on the
// socket wakes up. The descriptor stays open until the record closes it.
void tcp_shutdown(const Socket& s);
// Raises this process's soft descriptor limit to the hard one and returns
// the limit now in force.
unsigned long tcp_raiseDescriptorLimit();
