// tcp.h - socket options the host sets itself, through a record's descriptor.
//
// The library leaves every socket as the system made it; a relay wants
// frames out at once and a port it can take again right after a crash.
#pragma once

#include <serverlib/socket.h>

// Turns small-segment coalescing off (or leaves it on) for a TCP socket.
bool tcp_setNoDelay(const Socket& s, bool noDelay);
// Lets a listening socket bind a port still held by closed connections.
bool tcp_setReuseAddress(const Socket& s);
// Sends and receives return at once instead of waiting.
bool tcp_setNonBlocking(const Socket& s);
// The system doubles the size asked for, and stops tuning it.
bool tcp_setReceiveBuffer(const Socket& s, int bytes);
bool tcp_setSendBuffer(const Socket& s, int bytes);
// Ends both directions: a thread waiting in accept, receive or poll on the
// socket wakes up. The descriptor stays open until the record closes it.
void tcp_shutdown(const Socket& s);
// Waits up to `millis` (-1: no limit) for the socket to become readable
// (data, end of stream or error) or, when asked, writable.
struct Readiness {
    bool readable;
    bool writable;
};
Readiness tcp_wait(const Socket& s, bool wantWrite, int millis);
