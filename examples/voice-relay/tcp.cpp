// SPDX-License-Identifier: MIT
// tcp.cpp - descriptor-level settings of the relay's sockets.
#include "tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "wire.h"

namespace {

// Applies system socket options to the descriptor inside a library record, and raises the
// process's descriptor limit. Most setters are one call to setInt, which gets the descriptor from
// tcp_descriptor and returns whether the system accepted the value. With no descriptor it passes
// -1, which the system refuses, so the caller sees false.
bool setInt(const Socket& s, int level, int name, int value) {
    return setsockopt(tcp_descriptor(s), level, name, &value, sizeof value) == 0;
}

}  // namespace

int tcp_descriptor(const Socket& s) { return sock_getDescriptor(handle(&s)); }

UINT16 tcp_localPort(const Socket& s) { return sock_getLocalPort(handle(&s)); }

bool tcp_setNoDelay(const Socket& s, bool noDelay) {
    return setInt(s, IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0);
}

bool tcp_bindSource(const Socket& s, in_addr_t address) {
    // The port is left to connect, which may reuse one toward another peer.
    setInt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
    // Zeroed, so the port stays 0 and the system is free to choose one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    return bind(tcp_descriptor(s), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool tcp_setReuseAddress(const Socket& s) { return setInt(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool tcp_setDontFragment(const Socket& s) { return setInt(s, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO); }

bool tcp_setNonBlocking(const Socket& s) {
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    int flags = fcntl(tcp_descriptor(s), F_GETFL);
    return flags >= 0 && fcntl(tcp_descriptor(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool tcp_setReceiveBuffer(const Socket& s, int bytes) { return setInt(s, SOL_SOCKET, SO_RCVBUF, bytes); }

bool tcp_setSendBuffer(const Socket& s, int bytes) { return setInt(s, SOL_SOCKET, SO_SNDBUF, bytes); }

bool tcp_setUnsentLimit(const Socket& s, int bytes) { return setInt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes); }

void tcp_shutdown(const Socket& s) { shutdown(tcp_descriptor(s), SHUT_RDWR); }

// With a soft limit of 1024 and a hard one of 4096 this returns 4096, or 1024 if raising fails.
// When the limit cannot even be read, it answers 1024.
unsigned long tcp_raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}
