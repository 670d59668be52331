// SPDX-License-Identifier: MIT
// socket.cpp - the socket record and its blocking IPv4 operations.
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "internal.h"

namespace {

constexpr size_t kMaxHostText = sizeof(Socket::remoteAddress) - 1;
constexpr int kBacklog = 128;

Socket* toSocket(PTR64 sock) { return record<Socket>(sock); }

bool hostFits(STRING host) { return strnlen(host, kMaxHostText + 1) <= kMaxHostText; }

// Hosts read errno after a failed call, so cleanup that follows the
// failing system call must not overwrite it.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

// 0 stands for "no descriptor" in the record, so a descriptor the platform
// numbered 0 is moved higher. Failure values (-1) pass through.
UINT32 storable(int fd) {
    if (fd != 0) return static_cast<UINT32>(fd);
    int moved = fcntl(fd, F_DUPFD, 1);
    KeepErrno keep;
    close(fd);
    return static_cast<UINT32>(moved);
}

int descriptor(const Socket* s) { return static_cast<int>(s->socketHandle); }

// A record without a descriptor fails as the system fails a closed one.
bool hasDescriptor(const Socket* s) {
    if (s->socketHandle != 0) return true;
    errno = EBADF;
    return false;
}

void closeDescriptor(Socket* s) {
    if (s->socketHandle != 0) close(descriptor(s));
    s->socketHandle = 0;
}

// Fills `addr` with the first IPv4 address of `host` and `port`.
bool resolve(STRING host, UINT16 port, sockaddr_in* addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

const sockaddr* asGeneric(const sockaddr_in* addr) { return reinterpret_cast<const sockaddr*>(addr); }

// On a stream socket the system would ignore a send's address and take a
// receive's stream bytes for a datagram: both are refused before the call.
// The protocol sock_create was given tells the kind without a system call
// (a third of a receive's cost), except PROTOCOL_NONE, which accepted
// stream records carry too.
bool isDatagram(const Socket* s) {
    int type = s->protocol == PROTOCOL_TCP ? SOCK_STREAM : SOCK_DGRAM;
    socklen_t len = sizeof(type);
    if (s->protocol == PROTOCOL_NONE && getsockopt(descriptor(s), SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return false;
    if (type == SOCK_DGRAM) return true;
    errno = EOPNOTSUPP;
    return false;
}

}  // namespace

Socket::Socket() : remotePort(0), localPort(0), protocol(PROTOCOL_NONE), state(SOCKSTATE_CLOSED) {
    remoteAddress[0] = '\0';
    localAddress[0] = '\0';
}

int sock_init() { return 0; }

void sock_exit() {}

PTR64 sock_create(SocketProtocol p) {
    Socket* s = new (std::nothrow) Socket;
    if (s == nullptr) return 0;
    s->protocol = p;
    int fd = p == PROTOCOL_TCP ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                               : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    s->socketHandle = storable(fd);
    return reinterpret_cast<PTR64>(s);
}

INT32 sock_connect(PTR64 sock, STRING host, UINT16 port) {
    Socket* s = toSocket(sock);
    if (!hasDescriptor(s)) return SOCKRESULT_NO_DESCRIPTOR;
    if (!hostFits(host)) return SOCKRESULT_ADDRESS;
    strcpy(s->remoteAddress, host);
    s->remotePort = port;
    sockaddr_in addr;
    if (!resolve(s->remoteAddress, s->remotePort, &addr)) return SOCKRESULT_ADDRESS;
    if (connect(descriptor(s), asGeneric(&addr), sizeof(addr)) != 0) return SOCKRESULT_REFUSED;
    s->state = SOCKSTATE_CONNECTED;
    return SOCKRESULT_OK;
}

INT32 sock_listen(PTR64 sock, STRING host, UINT16 port) {
    Socket* s = toSocket(sock);
    if (!hasDescriptor(s)) return SOCKRESULT_NO_DESCRIPTOR;
    if (!hostFits(host)) return SOCKRESULT_ADDRESS;
    strcpy(s->localAddress, host);
    s->localPort = port;
    sockaddr_in addr;
    if (!resolve(s->localAddress, s->localPort, &addr)) return SOCKRESULT_ADDRESS;
    if (bind(descriptor(s), asGeneric(&addr), sizeof(addr)) != 0) return SOCKRESULT_ADDRESS;
    if (listen(descriptor(s), kBacklog) != 0) return SOCKRESULT_REFUSED;
    s->state = SOCKSTATE_LISTEN;
    return SOCKRESULT_OK;
}

PTR64 sock_accept(PTR64 sock) {
    const Socket* listener = toSocket(sock);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    // Without a descriptor there is nothing to accept on: descriptor 0 may
    // be anything of the host's. The result is the record of a failed accept.
    int fd = hasDescriptor(listener)
                 ? accept(descriptor(listener), reinterpret_cast<sockaddr*>(&peer), &len)
                 : -1;
    KeepErrno keep;
    Socket* s = new (std::nothrow) Socket;
    if (s == nullptr) {
        if (fd >= 0) close(fd);
        return 0;
    }
    if (fd >= 0) {
        inet_ntop(AF_INET, &peer.sin_addr, s->remoteAddress, sizeof(s->remoteAddress));
        s->remotePort = peer.sin_port;
    }
    s->socketHandle = storable(fd);
    s->state = SOCKSTATE_CONNECTED;
    return reinterpret_cast<PTR64>(s);
}

INT32 sock_send(PTR64 sock, const BYTE* buffer, UINT32 len) {
    const Socket* s = toSocket(sock);
    if (!hasDescriptor(s)) return -1;
    // A peer that went away must cost the caller a -1, not the process.
    return static_cast<INT32>(send(descriptor(s), buffer, len, MSG_NOSIGNAL));
}

INT32 sock_receive(PTR64 sock, BYTE* buffer, UINT32 maxlen) {
    const Socket* s = toSocket(sock);
    if (!hasDescriptor(s)) return -1;
    return static_cast<INT32>(recv(descriptor(s), buffer, maxlen, 0));
}

INT32 sock_sendTo(PTR64 sock, const BYTE* data, UINT32 length, UINT32 address, UINT16 port) {
    const Socket* s = toSocket(sock);
    if (!hasDescriptor(s) || !isDatagram(s)) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return static_cast<INT32>(sendto(descriptor(s), data, length, MSG_NOSIGNAL, asGeneric(&to), sizeof(to)));
}

INT32 sock_receiveFrom(PTR64 sock, BYTE* buffer, UINT32 maxlen, UINT32* address, UINT16* port) {
    *address = 0;
    *port = 0;
    const Socket* s = toSocket(sock);
    if (!hasDescriptor(s) || !isDatagram(s)) return -1;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_TRUNC reports the datagram's whole length, so a cut one is seen.
    const ssize_t n =
        recvfrom(descriptor(s), buffer, maxlen, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    if (len == sizeof(from) && from.sin_family == AF_INET) {
        *address = ntohl(from.sin_addr.s_addr);
        *port = ntohs(from.sin_port);
    }
    if (static_cast<size_t>(n) > maxlen) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<INT32>(n);
}

INT32 sock_select(PTR64 sock, UINT32* read, UINT32* write, UINT32* error) {
    const Socket* s = toSocket(sock);
    if (s->socketHandle == 0) return -1;
    pollfd p{descriptor(s), POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) < 0) return -1;
    // End of stream counts as readable: a receive returns at once with 0.
    *read = (p.revents & (POLLIN | POLLHUP)) != 0;
    *write = (p.revents & POLLOUT) != 0;
    *error = (p.revents & (POLLERR | POLLNVAL)) != 0;
    return static_cast<INT32>(*read + *write + *error);
}

INT32 sock_getDescriptor(PTR64 sock) {
    const Socket* s = toSocket(sock);
    // The failure value of a refused create or accept reads -1 here too.
    return s->socketHandle == 0 ? -1 : descriptor(s);
}

UINT16 sock_getLocalPort(PTR64 sock) {
    int fd = sock_getDescriptor(sock);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

void sock_disconnect(PTR64 sock) {
    Socket* s = toSocket(sock);
    closeDescriptor(s);
    s->state = SOCKSTATE_CLOSED;
}

void sock_delete(PTR64 sock) {
    if (sock == 0) return;
    closeDescriptor(toSocket(sock));
    delete toSocket(sock);
}
