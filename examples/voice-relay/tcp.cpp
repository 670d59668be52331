// tcp.cpp - descriptor-level settings of the relay's sockets.
#include "tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

int descriptor(const Socket& s) { return static_cast<int>(s.socketHandle); }

bool setInt(const Socket& s, int level, int name, int value) {
    return setsockopt(descriptor(s), level, name, &value, sizeof value) == 0;
}

}  // namespace

bool tcp_setNoDelay(const Socket& s, bool noDelay) {
    return setInt(s, IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

bool tcp_setReuseAddress(const Socket& s) { return setInt(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool tcp_setNonBlocking(const Socket& s) {
    int flags = fcntl(descriptor(s), F_GETFL);
    return flags >= 0 && fcntl(descriptor(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool tcp_setReceiveBuffer(const Socket& s, int bytes) { return setInt(s, SOL_SOCKET, SO_RCVBUF, bytes); }

bool tcp_setSendBuffer(const Socket& s, int bytes) { return setInt(s, SOL_SOCKET, SO_SNDBUF, bytes); }

void tcp_shutdown(const Socket& s) { shutdown(descriptor(s), SHUT_RDWR); }

Readiness tcp_wait(const Socket& s, bool wantWrite, int millis) {
    pollfd p{descriptor(s), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    if (poll(&p, 1, millis) <= 0) return Readiness{false, false};
    bool failed = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    return Readiness{(p.revents & POLLIN) != 0 || failed, (p.revents & POLLOUT) != 0 || failed};
}
