// SPDX-License-Identifier: MIT
#include "socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"

namespace {

// The value -1 of a failed system call as it looks in the record's unsigned field. It differs from
// 0, which marks a disconnected record.
constexpr UINT32 kFailedDescriptor = 0xFFFFFFFFu;

Socket* rec(PTR64 h) { return reinterpret_cast<Socket*>(h); }
// The cast turns the failure value back into -1, which system calls reject with EBADF.
int fd(PTR64 h) { return static_cast<int>(rec(h)->socketHandle); }

// A loopback port that is free right now, found by letting the OS pick one.
UINT16 freePort(int type = SOCK_STREAM) {
    // The type matters because TCP and UDP have separate port numbers. The socket is closed before
    // returning, so the port is not reserved for the caller.
    int s = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Binding to port 0 makes the system choose, and the choice can be read only after the bind.
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// Asks the system for the port in host byte order, since the record keeps the number that was
// given, which is 0 when the system picks.
UINT16 boundPort(PTR64 h) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd(h), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

int socketType(PTR64 h) {
    int type = -1;
    socklen_t len = sizeof(type);
    if (getsockopt(fd(h), SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
    return type;
}

// The lowest descriptor number that is not open; 1 past the last if none.
int lowestFreeDescriptor() {
    int n = 0;
    while (fcntl(n, F_GETFD) != -1) n++;
    return n;
}

// A label over 63 characters cannot be encoded in a DNS query, so this name
// fails on this machine without any lookup leaving it.
std::string unresolvableName(size_t length) {
    // The length counts the whole name: 80 gives 72 letters and the 8 characters of the ending. It
    // has to exceed 71 for the first label to pass 63.
    const std::string tld = ".invalid";
    return std::string(length - tld.size(), 'n') + tld;
}

// A listener on a free loopback port, with one connected client and the
// record accepted for it.
struct Connection {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    UINT16 port = 0;
    PTR64 client = 0;
    PTR64 server = 0;

    // Each step that fails returns early and leaves `server` at 0, which ok() reports. Tests have
    // to check that first, because assertions can't end a test from inside a constructor.
    Connection() {
        // Port 0 lets the OS pick, so parallel tests never collide.
        if (sock_listen(listener, "127.0.0.1", 0) != 0) return;
        port = boundPort(listener);
        client = sock_create(PROTOCOL_TCP);
        if (sock_connect(client, "127.0.0.1", port) != 0) return;
        // The finished connect has already put the connection in the listener's queue, so this
        // doesn't block.
        server = sock_accept(listener);
    }
    // A test that deletes one of these handles itself sets the member to 0, or the record would be
    // deleted twice here.
    ~Connection() {
        sock_delete(server);
        sock_delete(client);
        sock_delete(listener);
    }
    bool ok() const { return server != 0; }
};

// Expects a single send to take the whole text, which suits only short strings. The stream test at
// the end shows the loop that longer data needs.
void sendAll(PTR64 h, const std::string& text) {
    ASSERT_EQ(sock_send(h, reinterpret_cast<const BYTE*>(text.data()), text.size()),
              static_cast<INT32>(text.size()));
}

// Makes one receive call, which waits for data and may return less than was sent. End of stream
// and failure both give an empty string, so tests that must tell them apart call sock_receive
// directly.
std::string receive(PTR64 h, UINT32 max = 256) {
    std::vector<BYTE> buf(max);
    INT32 n = sock_receive(h, buf.data(), max);
    return n > 0 ? std::string(buf.begin(), buf.begin() + n) : std::string();
}

// The start value 7 is neither of the two answers 0 and 1, so a flag that was left untouched can
// be recognised.
struct Flags {
    UINT32 read = 7, write = 7, error = 7;
};

INT32 select(PTR64 h, Flags* f) { return sock_select(h, &f->read, &f->write, &f->error); }

// Loopback delivery is quick but not instant: polls a bounded number of
// times, so a fault fails the test instead of blocking it.
template <typename Check>
bool eventually(Check check) {
    // Gives up after 2000 tries with a sleep of 1 ms each, so after about two seconds or slightly
    // more.
    for (int i = 0; i < 2000; i++) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until the socket can be read, which includes data, an end of stream and, on a listener, a
// connection to accept.
bool readable(PTR64 h) {
    return eventually([h] {
        Flags f;
        return select(h, &f) > 0 && f.read == 1;
    });
}

}  // namespace

// The socket layer keeps no process-wide state: starting and ending it
// opens and closes nothing, and sockets made before go on working after.
TEST(Socket, InitAndExitTouchNoSocket) {
    // The connection is opened before sock_init and used after sock_exit, so a layer that closed
    // or reset existing sockets would be noticed.
    Connection c;
    ASSERT_TRUE(c.ok());
    const int descriptors = openDescriptors();
    EXPECT_EQ(sock_init(), 0);
    sock_exit();
    EXPECT_EQ(openDescriptors(), descriptors);
    sendAll(c.client, "after exit");
    EXPECT_EQ(receive(c.server), "after exit");
}

// Only PROTOCOL_TCP gives a stream socket; the other values tried all give a datagram socket. The
// record keeps the value it was asked for, even 7.
TEST(Socket, CreateOpensSocketOfProtocolAndStartsClean) {
    struct Case {
        SocketProtocol protocol;
        int type;
    };
    const Case cases[] = {
        {PROTOCOL_TCP, SOCK_STREAM},
        {PROTOCOL_UDP, SOCK_DGRAM},
        {PROTOCOL_NONE, SOCK_DGRAM},
        {static_cast<SocketProtocol>(7), SOCK_DGRAM},
    };
    for (const Case& c : cases) {
        PTR64 h = sock_create(c.protocol);
        ASSERT_NE(h, 0);
        Socket* s = rec(h);
        EXPECT_NE(s->socketHandle, 0u);
        EXPECT_EQ(socketType(h), c.type) << c.protocol;
        EXPECT_EQ(s->protocol, c.protocol);
        EXPECT_EQ(s->state, SOCKSTATE_CLOSED);
        EXPECT_EQ(s->remotePort, 0);
        EXPECT_EQ(s->localPort, 0);
        EXPECT_STREQ(s->remoteAddress, "");
        EXPECT_STREQ(s->localAddress, "");
        sock_delete(h);
    }
}

// The name and port are stored before the lookup, so they remain after it fails, while the state
// stays closed. The result -2 stands for an address that can't be used.
TEST(Socket, ConnectToUnresolvableNameKeepsNameAndState) {
    PTR64 h = sock_create(PROTOCOL_TCP);
    const std::string name = unresolvableName(80);
    EXPECT_EQ(sock_connect(h, name.c_str(), 5000), -2);
    EXPECT_STREQ(rec(h)->remoteAddress, name.c_str());
    EXPECT_EQ(rec(h)->remotePort, 5000);
    EXPECT_EQ(rec(h)->state, SOCKSTATE_CLOSED);
    sock_delete(h);
}

// Listening stores its name in the local fields and connecting in the remote ones. A failed lookup
// gives -2 for both.
TEST(Socket, ListenOnUnresolvableNameIsRefused) {
    PTR64 h = sock_create(PROTOCOL_TCP);
    const std::string name = unresolvableName(80);
    EXPECT_EQ(sock_listen(h, name.c_str(), 5000), -2);
    EXPECT_STREQ(rec(h)->localAddress, name.c_str());
    EXPECT_EQ(rec(h)->localPort, 5000);
    EXPECT_EQ(rec(h)->state, SOCKSTATE_CLOSED);
    sock_delete(h);
}

// A name of 255 characters is stored whole, and one of 256 is refused before the name or the port
// is written. The long one is tried first, while the fields are still blank, so that a partial
// write would show.
TEST(Socket, HostTextFitsUpTo255Characters) {
    const std::string longest = unresolvableName(255);
    const std::string tooLong = unresolvableName(256);
    PTR64 h = sock_create(PROTOCOL_TCP);

    EXPECT_EQ(sock_connect(h, tooLong.c_str(), 1), -2);
    EXPECT_EQ(sock_listen(h, tooLong.c_str(), 2), -2);
    EXPECT_STREQ(rec(h)->remoteAddress, "");
    EXPECT_STREQ(rec(h)->localAddress, "");
    EXPECT_EQ(rec(h)->remotePort, 0);
    EXPECT_EQ(rec(h)->localPort, 0);

    EXPECT_EQ(sock_connect(h, longest.c_str(), 1), -2);
    EXPECT_EQ(sock_listen(h, longest.c_str(), 2), -2);
    EXPECT_EQ(rec(h)->remoteAddress, longest);
    EXPECT_EQ(rec(h)->localAddress, longest);
    sock_delete(h);
}

// The port was free a moment ago, so the connect reaches the machine and is turned away. That
// gives -3, and the target stays in the record.
TEST(Socket, ConnectWithoutListenerIsRefused) {
    PTR64 h = sock_create(PROTOCOL_TCP);
    const UINT16 port = freePort();
    EXPECT_EQ(sock_connect(h, "127.0.0.1", port), -3);
    EXPECT_EQ(rec(h)->state, SOCKSTATE_CLOSED);
    EXPECT_EQ(rec(h)->remotePort, port);
    sock_delete(h);
}

// The second bind fails because the port is taken, and -2 is the same result as for a name that
// can't be resolved. The failed attempt must leave the second record closed.
TEST(Socket, SecondListenerOnPortIsRefusedAtBind) {
    PTR64 first = sock_create(PROTOCOL_TCP);
    const UINT16 port = freePort();
    ASSERT_EQ(sock_listen(first, "127.0.0.1", port), 0);
    EXPECT_EQ(rec(first)->state, SOCKSTATE_LISTEN);
    EXPECT_EQ(rec(first)->localPort, port);
    EXPECT_STREQ(rec(first)->localAddress, "127.0.0.1");
    EXPECT_EQ(boundPort(first), port);

    PTR64 second = sock_create(PROTOCOL_TCP);
    EXPECT_EQ(sock_listen(second, "127.0.0.1", port), -2);
    EXPECT_EQ(rec(second)->state, SOCKSTATE_CLOSED);
    sock_delete(second);
    sock_delete(first);
}

// The listen call binds the socket before the system refuses to let a datagram socket listen. The
// binding stays, so -3 is the expected way to open a UDP receiver, with the state still closed.
TEST(Socket, ListenOnDatagramSocketBindsButIsRefused) {
    PTR64 receiver = sock_create(PROTOCOL_UDP);
    const UINT16 port = freePort(SOCK_DGRAM);
    EXPECT_EQ(sock_listen(receiver, "127.0.0.1", port), -3);
    EXPECT_EQ(rec(receiver)->state, SOCKSTATE_CLOSED);
    EXPECT_EQ(boundPort(receiver), port);

    PTR64 sender = sock_create(PROTOCOL_UDP);
    // Connecting a datagram socket only fixes its destination; nothing is exchanged with the
    // receiver.
    ASSERT_EQ(sock_connect(sender, "127.0.0.1", port), 0);
    EXPECT_EQ(rec(sender)->state, SOCKSTATE_CONNECTED);
    sendAll(sender, "datagram");
    EXPECT_EQ(receive(receiver), "datagram");
    sock_delete(sender);
    sock_delete(receiver);
}

TEST(Socket, AcceptedRecordDescribesPeer) {
    Connection c;
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(rec(c.client)->state, SOCKSTATE_CONNECTED);
    EXPECT_EQ(rec(c.client)->remotePort, c.port);
    EXPECT_STREQ(rec(c.client)->remoteAddress, "127.0.0.1");

    const Socket* accepted = rec(c.server);
    EXPECT_NE(accepted->socketHandle, 0u);
    EXPECT_EQ(accepted->state, SOCKSTATE_CONNECTED);
    EXPECT_STREQ(accepted->remoteAddress, "127.0.0.1");
    // The accepted record holds the peer's port in network byte order, while a connected record
    // holds its port as given. On a little-endian machine port 5000 (0x1388) reads here as 34835
    // (0x8813).
    EXPECT_EQ(accepted->remotePort, htons(boundPort(c.client)));
    EXPECT_EQ(accepted->localPort, 0);
    EXPECT_STREQ(accepted->localAddress, "");
    // An accepted record is not given a protocol or local fields, even though its socket is a TCP
    // one.
    EXPECT_EQ(accepted->protocol, PROTOCOL_NONE);

    EXPECT_EQ(rec(c.listener)->state, SOCKSTATE_LISTEN);
    // Accepting must write the peer's address only to the new record and not to the listener's.
    EXPECT_EQ(rec(c.listener)->remotePort, 0);
    EXPECT_STREQ(rec(c.listener)->remoteAddress, "");
}

// A failed accept is not reported: hosts take every accepted record as
// connected, so the record says so, and its descriptor holds the failure
// value, so that the first send or receive on it fails instead.
TEST(Socket, FailedAcceptGivesAConnectedRecordThatCarriesNothing) {
    // The socket was never told to listen, so the system refuses the accept at once instead of
    // waiting.
    PTR64 idle = sock_create(PROTOCOL_TCP);
    PTR64 h = sock_accept(idle);
    ASSERT_NE(h, 0);
    EXPECT_EQ(rec(h)->state, SOCKSTATE_CONNECTED);
    EXPECT_EQ(rec(h)->socketHandle, kFailedDescriptor);
    BYTE b = 0;
    EXPECT_EQ(sock_send(h, &b, 1), -1);
    EXPECT_EQ(sock_receive(h, &b, 1), -1);
    sock_delete(h);
    sock_delete(idle);
}

// Descriptor 0 belongs to the host: here a listener with a connection
// waiting, which an accept on it would take.
TEST(Socket, AcceptWithoutDescriptorFailsAndLeavesDescriptorZeroAlone) {
    // Stdin is copied to a number of at least 3 so that it can be put back. The result is -1 if
    // stdin wasn't open.
    const int savedStdin = fcntl(0, F_DUPFD, 3);
    Connection c;
    ASSERT_TRUE(c.ok());
    // A disconnected record stores 0 as its descriptor. With the listener copied to descriptor 0,
    // an accept that used this value would succeed and take the waiting connection.
    ASSERT_EQ(dup2(fd(c.listener), 0), 0);
    PTR64 waiting = sock_create(PROTOCOL_TCP);
    ASSERT_EQ(sock_connect(waiting, "127.0.0.1", c.port), 0);
    PTR64 closed = sock_create(PROTOCOL_TCP);
    sock_disconnect(closed);

    PTR64 h = sock_accept(closed);
    // Closes only the copy; the listener goes on under its own number. Descriptor 0 is restored
    // before the assertions, as a failed one would leave the test early.
    close(0);
    if (savedStdin >= 0) {
        dup2(savedStdin, 0);
        close(savedStdin);
    }
    ASSERT_NE(h, 0);
    EXPECT_EQ(rec(h)->socketHandle, kFailedDescriptor);
    EXPECT_EQ(rec(h)->state, SOCKSTATE_CONNECTED);
    EXPECT_TRUE(readable(c.listener)) << "the waiting connection was taken";
    sock_delete(h);
    sock_delete(closed);
    sock_delete(waiting);
}

TEST(Socket, SendAndReceiveBothWays) {
    Connection c;
    ASSERT_TRUE(c.ok());
    sendAll(c.client, "hello");
    EXPECT_EQ(receive(c.server), "hello");
    sendAll(c.server, "world!");
    EXPECT_EQ(receive(c.client), "world!");

    // TCP is a byte stream: six bytes sent at once are read as four and two, and the rest waits
    // for the next call.
    sendAll(c.client, "abcdef");
    EXPECT_EQ(receive(c.server, 4), "abcd");
    EXPECT_EQ(receive(c.server, 4), "ef");
}

// Closing a record and deleting it must look the same to the peer: data sent before comes first,
// and then 0 marks the end of the stream.
TEST(Socket, ReceiveGivesZeroAfterPeerCloses) {
    for (bool deletePeer : {false, true}) {
        Connection c;
        ASSERT_TRUE(c.ok());
        sendAll(c.client, "last");
        if (deletePeer) {
            sock_delete(c.client);
            c.client = 0;
        } else {
            sock_disconnect(c.client);
        }
        EXPECT_EQ(receive(c.server), "last") << deletePeer;
        // Waiting for readiness first keeps a peer that was never closed from blocking the receive
        // below.
        ASSERT_TRUE(readable(c.server)) << "no end of stream; peer not closed";
        BYTE b = 0;
        EXPECT_EQ(sock_receive(c.server, &b, 1), 0) << deletePeer;
    }
}

TEST(Socket, DisconnectedRecordRefusesEverything) {
    Connection c;
    ASSERT_TRUE(c.ok());
    sock_disconnect(c.client);
    const Socket* s = rec(c.client);
    // The value 0 means that the record has no descriptor. The remote address, port and protocol
    // stay readable, so a host can still tell who was connected.
    EXPECT_EQ(s->socketHandle, 0u);
    EXPECT_EQ(s->state, SOCKSTATE_CLOSED);
    EXPECT_EQ(s->remotePort, c.port);
    EXPECT_STREQ(s->remoteAddress, "127.0.0.1");
    EXPECT_EQ(s->protocol, PROTOCOL_TCP);

    BYTE b = 0;
    EXPECT_EQ(sock_send(c.client, &b, 1), -1);
    EXPECT_EQ(sock_receive(c.client, &b, 1), -1);
    // Without a descriptor the calls return -1 before storing anything, which is why the remote
    // fields are compared again below.
    EXPECT_EQ(sock_connect(c.client, "127.0.0.1", c.port), -1);
    EXPECT_EQ(sock_listen(c.client, "127.0.0.1", freePort()), -1);
    Flags f;
    EXPECT_EQ(select(c.client, &f), -1);
    // A failed select leaves the caller's flags as they were, so the result has to be checked
    // before the flags are used.
    EXPECT_EQ(f.read, 7u);
    EXPECT_EQ(f.write, 7u);
    EXPECT_EQ(f.error, 7u);
    EXPECT_EQ(s->remotePort, c.port);
    EXPECT_STREQ(s->remoteAddress, "127.0.0.1");

    // A second disconnect must do nothing, in particular not close descriptor 0.
    sock_disconnect(c.client);
    EXPECT_EQ(s->socketHandle, 0u);
}

TEST(Socket, SelectReportsReadiness) {
    Connection c;
    ASSERT_TRUE(c.ok());
    Flags f;
    // The result is the number of flags set: 1 for writable only and 2 once data is waiting as
    // well. An idle listener gives 0 at once, so the call doesn't wait for something to happen.
    EXPECT_EQ(select(c.client, &f), 1);
    EXPECT_EQ(f.read, 0u);
    EXPECT_EQ(f.write, 1u);
    EXPECT_EQ(f.error, 0u);

    sendAll(c.server, "x");
    ASSERT_TRUE(readable(c.client));
    EXPECT_EQ(select(c.client, &f), 2);
    EXPECT_EQ(f.read, 1u);
    EXPECT_EQ(f.write, 1u);

    Flags idle;
    EXPECT_EQ(select(c.listener, &idle), 0);
    EXPECT_EQ(idle.read, 0u);
    EXPECT_EQ(idle.write, 0u);
    EXPECT_EQ(idle.error, 0u);
}

// The fixture's own client has already been accepted, so the listener becomes readable only
// through the second connection.
TEST(Socket, SelectSeesPendingConnectionOnListener) {
    Connection c;
    ASSERT_TRUE(c.ok());
    PTR64 another = sock_create(PROTOCOL_TCP);
    ASSERT_EQ(sock_connect(another, "127.0.0.1", c.port), 0);
    EXPECT_TRUE(readable(c.listener));
    sock_delete(another);
}

TEST(Socket, SendToResetPeerFailsWithoutSignal) {
    // If SIGPIPE were ignored in this process, the sends below would pass even without any
    // protection. With the default action the signal would end the test.
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "a SIGPIPE must be able to end this test";

    Connection c;
    ASSERT_TRUE(c.ok());
    // Lingering with a time of 0 makes the close send a reset instead of an orderly end of stream.
    linger abort{1, 0};
    ASSERT_EQ(setsockopt(fd(c.server), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    sock_delete(c.server);
    c.server = 0;

    // Waits for the reset to arrive. A send before that would still be accepted by the system and
    // return a count instead of -1.
    EXPECT_TRUE(eventually([&] {
        Flags f;
        return select(c.client, &f) > 0 && f.error == 1;
    }));
    const BYTE data[] = "after reset";
    // The first send reports the reset; later ones hit the broken pipe.
    for (int i = 0; i < 3; i++) {
        errno = 0;
        EXPECT_EQ(sock_send(c.client, data, sizeof(data)), -1) << i;
        EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << i << ": " << strerror(errno);
    }
}

TEST(Socket, DescriptorZeroIsNeverStored) {
    // Keep whatever stdin is to put it back; it may not be open at all.
    const int savedStdin = fcntl(0, F_DUPFD, 3);
    Connection c;
    ASSERT_TRUE(c.ok());

    // The system hands out the lowest free number, so with 0 closed the next socket would get it.
    // The record can't store 0, as that would read as having no descriptor.
    close(0);
    PTR64 created = sock_create(PROTOCOL_TCP);
    EXPECT_NE(rec(created)->socketHandle, 0u);
    EXPECT_EQ(socketType(created), SOCK_STREAM);
    // Moving the socket to a higher number is not enough; the original has to be closed too, or
    // descriptor 0 leaks.
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 left open";

    PTR64 client = sock_create(PROTOCOL_TCP);
    ASSERT_EQ(sock_connect(client, "127.0.0.1", c.port), 0);
    // Makes certain that 0 is free again, so the accept meets the same situation as the create
    // did.
    close(0);
    PTR64 accepted = sock_accept(c.listener);
    EXPECT_NE(rec(accepted)->socketHandle, 0u);
    EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
    sendAll(client, "moved");
    EXPECT_EQ(receive(accepted), "moved");

    // Puts stdin back before the records are deleted. If it wasn't open at the start, it stays
    // closed.
    if (savedStdin >= 0) {
        dup2(savedStdin, 0);
        close(savedStdin);
    }
    sock_delete(accepted);
    sock_delete(client);
    sock_delete(created);
}

TEST(Socket, FailedCreateKeepsFailureValue) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit exhausted = saved;
    // The limit is one more than the highest number allowed, so setting it to the lowest free
    // number leaves none to give out. Only the soft limit changes, which can be raised again up to
    // the hard one.
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    PTR64 h = sock_create(PROTOCOL_TCP);
    // The limit is lifted right after the create, since freePort below needs a descriptor of its
    // own.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_NE(h, 0);
    EXPECT_EQ(rec(h)->socketHandle, kFailedDescriptor);
    EXPECT_EQ(rec(h)->protocol, PROTOCOL_TCP);
    EXPECT_EQ(sock_getDescriptor(h), -1);
    EXPECT_EQ(sock_getLocalPort(h), 0);
    BYTE b = 0;
    EXPECT_EQ(sock_send(h, &b, 1), -1);
    EXPECT_EQ(sock_receive(h, &b, 1), -1);
    // The failure value is passed on to the system, so the connect fails there with -3 and the
    // listen at its bind with -2. A disconnected record is refused earlier with -1.
    EXPECT_EQ(sock_connect(h, "127.0.0.1", freePort()), -3);
    EXPECT_EQ(sock_listen(h, "127.0.0.1", freePort()), -2);
    sock_delete(h);
}

// What a host reaches through the two getters, on records in every state:
// the getters read the system, not the record's own port fields.
TEST(Socket, DescriptorAndLocalPortAreTheSystemsOwn) {
    Connection c;
    ASSERT_TRUE(c.ok());
    PTR64 fresh = sock_create(PROTOCOL_TCP);
    PTR64 datagram = sock_create(PROTOCOL_UDP);
    const UINT16 datagramPort = freePort(SOCK_DGRAM);
    // The refused listen is used here for its side effect of binding the datagram socket to a
    // known port.
    ASSERT_EQ(sock_listen(datagram, "127.0.0.1", datagramPort), -3);
    PTR64 notListening = sock_create(PROTOCOL_TCP);
    PTR64 failedAccept = sock_accept(notListening);
    PTR64 disconnected = sock_create(PROTOCOL_TCP);
    sock_disconnect(disconnected);

    struct Case {
        const char* what;
        PTR64 sock;
        bool hasDescriptor;
        UINT16 port;
    };
    // An accepted socket has the listener's port as its local one. An unbound socket and a missing
    // descriptor both give port 0, so only the descriptor tells these two apart.
    const Case cases[] = {
        {"listener on port 0", c.listener, true, c.port},
        {"connected client", c.client, true, boundPort(c.client)},
        {"accepted record", c.server, true, c.port},
        {"unbound socket", fresh, true, 0},
        {"datagram socket bound by a refused listen", datagram, true, datagramPort},
        {"failed accept", failedAccept, false, 0},
        {"disconnected record", disconnected, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(sock_getDescriptor(k.sock), k.hasDescriptor ? fd(k.sock) : -1);
        EXPECT_EQ(sock_getLocalPort(k.sock), k.port);
    }
    EXPECT_NE(c.port, 0);
    EXPECT_EQ(rec(c.listener)->localPort, 0) << "the record keeps the port as given";
    EXPECT_EQ(rec(c.server)->localPort, 0);

    // The descriptor is the record's live one: an option set through it holds.
    int on = 1;
    // The option is set through the getter's number and read back through the record's own field.
    // A duplicate would share the option, so the equality check above is what proves that both are
    // the same number.
    ASSERT_EQ(setsockopt(sock_getDescriptor(c.client), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)), 0);
    int read = 0;
    socklen_t len = sizeof(read);
    ASSERT_EQ(getsockopt(fd(c.client), SOL_SOCKET, SO_KEEPALIVE, &read, &len), 0);
    EXPECT_EQ(read, 1);

    // The fixture deletes its own three records, so only those made in this test are listed.
    for (PTR64 h : {fresh, datagram, notListening, failedAccept, disconnected}) sock_delete(h);
}

// Each failing call leaves its reason in errno, whatever the library does
// after the system call. errno is seeded first so a stale value cannot pass.
TEST(Socket, FailuresLeaveTheSystemsReasonInErrno) {
    Connection c;
    ASSERT_TRUE(c.ok());
    PTR64 disconnected = sock_create(PROTOCOL_TCP);
    sock_disconnect(disconnected);
    PTR64 unconnected = sock_create(PROTOCOL_TCP);
    PTR64 datagram = sock_create(PROTOCOL_UDP);
    PTR64 second = sock_create(PROTOCOL_TCP);
    PTR64 refused = sock_create(PROTOCOL_TCP);
    PTR64 notListening = sock_create(PROTOCOL_TCP);
    std::vector<PTR64> accepted;
    BYTE b = 0;
    // sock_accept returns a record even when it fails, so the failure is read from its descriptor.
    // That getter runs before errno is looked at and must leave it alone. The records are
    // collected for deletion at the end.
    auto acceptOn = [&](PTR64 listener) {
        accepted.push_back(sock_accept(listener));
        return sock_getDescriptor(accepted.back());
    };

    // The calls are stored as functions and made later in the loop, after errno has been seeded
    // for each one.
    struct Case {
        const char* what;
        std::function<INT32()> call;
        INT32 result;
        int error;
    };
    const Case cases[] = {
        {"connect where nobody listens", [&] { return sock_connect(refused, "127.0.0.1", freePort()); },
         SOCKRESULT_REFUSED, ECONNREFUSED},
        {"listen on a taken port", [&] { return sock_listen(second, "127.0.0.1", c.port); },
         SOCKRESULT_ADDRESS, EADDRINUSE},
        {"listen on a datagram socket", [&] { return sock_listen(datagram, "127.0.0.1", 0); },
         SOCKRESULT_REFUSED, EOPNOTSUPP},
        {"accept on a socket that does not listen", [&] { return acceptOn(notListening); }, -1, EINVAL},
        {"accept without descriptor", [&] { return acceptOn(disconnected); }, -1, EBADF},
        {"receive on an unconnected socket", [&] { return sock_receive(unconnected, &b, 1); }, -1, ENOTCONN},
        {"send without descriptor", [&] { return sock_send(disconnected, &b, 1); }, -1, EBADF},
        {"receive without descriptor", [&] { return sock_receive(disconnected, &b, 1); }, -1, EBADF},
        {"connect without descriptor", [&] { return sock_connect(disconnected, "127.0.0.1", c.port); },
         SOCKRESULT_NO_DESCRIPTOR, EBADF},
        {"listen without descriptor", [&] { return sock_listen(disconnected, "127.0.0.1", 0); },
         SOCKRESULT_NO_DESCRIPTOR, EBADF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // None of the cases expects EDOM, so a call that doesn't set errno fails the comparison.
        errno = EDOM;
        const INT32 result = k.call();
        // Copied at once, because the checks below and their messages may change errno.
        const int error = errno;
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(error, k.error) << strerror(error);
    }
    for (PTR64 h : accepted) sock_delete(h);
    for (PTR64 h : {disconnected, unconnected, datagram, second, refused, notListening}) sock_delete(h);
}

namespace {

constexpr UINT32 kLoopback = 0x7F000001u;  // 127.0.0.1, host byte order

// A datagram socket bound to a loopback port the system picks: a listen on
// a datagram socket binds it and is then refused.
PTR64 boundDatagram(SocketProtocol p = PROTOCOL_UDP) {
    PTR64 h = sock_create(p);
    EXPECT_EQ(sock_listen(h, "127.0.0.1", 0), SOCKRESULT_REFUSED);
    return h;
}

INT32 sendTo(PTR64 h, const std::string& text, UINT16 port, UINT32 address = kLoopback) {
    return sock_sendTo(h, reinterpret_cast<const BYTE*>(text.data()), static_cast<UINT32>(text.size()),
                       address, port);
}

// One datagram with its sender, once the socket has one waiting.
struct Datagram {
    INT32 result = 0;
    std::string bytes;
    UINT32 address = 7;
    UINT16 port = 7;
};

Datagram receiveFrom(PTR64 h, UINT32 max = 256) {
    Datagram d;
    if (!readable(h)) return d;
    std::vector<BYTE> buf(max + 1, '#');
    d.result = sock_receiveFrom(h, buf.data(), max, &d.address, &d.port);
    EXPECT_EQ(buf[max], '#') << "written past maxlen";
    d.bytes.assign(buf.begin(), buf.begin() + std::min<UINT32>(max, d.result < 0 ? max : d.result));
    return d;
}

}  // namespace

// Each datagram arrives whole and apart from the next, with its sender in
// host byte order, and the answer sent to that sender arrives; both kinds
// of datagram socket carry them, and an empty datagram is one too.
TEST(SocketDatagram, ReceiveFromGivesTheSenderAndSendToAnswersIt) {
    for (SocketProtocol p : {PROTOCOL_UDP, PROTOCOL_NONE}) {
        SCOPED_TRACE(p);
        PTR64 server = boundDatagram(p);
        PTR64 client = sock_create(p);
        const UINT16 port = sock_getLocalPort(server);
        ASSERT_NE(port, 0);
        ASSERT_EQ(sendTo(client, "first", port), 5);
        ASSERT_EQ(sendTo(client, "", port), 0);
        ASSERT_EQ(sendTo(client, "third!", port), 6);

        const UINT16 clientPort = sock_getLocalPort(client);
        ASSERT_NE(clientPort, 0) << "sendTo binds the sender";
        const std::string sent[] = {"first", "", "third!"};
        for (const std::string& expected : sent) {
            Datagram d = receiveFrom(server);
            EXPECT_EQ(d.result, static_cast<INT32>(expected.size()));
            EXPECT_EQ(d.bytes, expected);
            EXPECT_EQ(d.address, kLoopback);
            EXPECT_EQ(d.port, clientPort);
        }

        Flags f;
        select(server, &f);
        EXPECT_EQ(f.read, 0u) << "a datagram was left over";

        ASSERT_EQ(sendTo(server, "answer", clientPort), 6);
        const Datagram d = receiveFrom(client);
        EXPECT_EQ(d.bytes, "answer");
        EXPECT_EQ(d.port, port);
        sock_delete(client);
        sock_delete(server);
    }
}

// A datagram longer than the buffer fails as a whole: the bytes that fit are
// there and the sender is known, but the result is -1, and the cut-off rest
// never reads as the next datagram. One that fits exactly is whole.
TEST(SocketDatagram, ADatagramCutShortIsAFailureNotAShorterDatagram) {
    PTR64 server = boundDatagram();
    PTR64 client = sock_create(PROTOCOL_UDP);
    const UINT16 port = sock_getLocalPort(server);
    ASSERT_EQ(sendTo(client, "0123456789", port), 10);
    ASSERT_EQ(sendTo(client, "abcd", port), 4);

    errno = 0;
    Datagram cut = receiveFrom(server, 4);
    EXPECT_EQ(cut.result, -1);
    EXPECT_EQ(errno, EMSGSIZE) << strerror(errno);
    EXPECT_EQ(cut.bytes, "0123");
    EXPECT_EQ(cut.address, kLoopback);
    EXPECT_EQ(cut.port, sock_getLocalPort(client));

    Datagram exact = receiveFrom(server, 4);
    EXPECT_EQ(exact.result, 4);
    EXPECT_EQ(exact.bytes, "abcd");
    sock_delete(client);
    sock_delete(server);
}

// Every refusal leaves -1, the reason in errno and, for receiveFrom, 0 in
// both address outputs; a stream socket is refused before any byte moves.
TEST(SocketDatagram, RefusalsLeaveTheReasonAndNoSender) {
    Connection c;
    ASSERT_TRUE(c.ok());
    PTR64 disconnected = sock_create(PROTOCOL_UDP);
    sock_disconnect(disconnected);
    PTR64 notListening = sock_create(PROTOCOL_TCP);
    PTR64 failedAccept = sock_accept(notListening);
    PTR64 idle = boundDatagram();
    ASSERT_EQ(fcntl(sock_getDescriptor(idle), F_SETFL, O_NONBLOCK), 0);
    PTR64 sender = sock_create(PROTOCOL_UDP);
    sendAll(c.client, "stream");
    ASSERT_TRUE(readable(c.server));
    const std::vector<BYTE> oversized(70000, 'x');

    BYTE buf[64];
    UINT32 address = 0;
    UINT16 port = 0;
    const UINT16 to = sock_getLocalPort(idle);
    struct Case {
        const char* what;
        std::function<INT32()> call;
        int error;
    };
    const Case cases[] = {
        {"sendTo without descriptor", [&] { return sendTo(disconnected, "x", to); }, EBADF},
        {"receiveFrom without descriptor",
         [&] { return sock_receiveFrom(disconnected, buf, sizeof(buf), &address, &port); }, EBADF},
        {"sendTo on a failed accept", [&] { return sendTo(failedAccept, "x", to); }, EBADF},
        {"receiveFrom on a failed accept",
         [&] { return sock_receiveFrom(failedAccept, buf, sizeof(buf), &address, &port); }, EBADF},
        {"sendTo on a connected stream", [&] { return sendTo(c.client, "x", to); }, EOPNOTSUPP},
        {"sendTo on an accepted stream", [&] { return sendTo(c.server, "x", to); }, EOPNOTSUPP},
        {"receiveFrom on a stream with bytes waiting",
         [&] { return sock_receiveFrom(c.server, buf, sizeof(buf), &address, &port); }, EOPNOTSUPP},
        {"receiveFrom on a listener", [&] { return sock_receiveFrom(c.listener, buf, 1, &address, &port); },
         EOPNOTSUPP},
        {"receiveFrom on a connected stream",
         [&] { return sock_receiveFrom(c.client, buf, sizeof(buf), &address, &port); }, EOPNOTSUPP},
        {"receiveFrom with nothing waiting, non-blocking",
         [&] { return sock_receiveFrom(idle, buf, sizeof(buf), &address, &port); }, EAGAIN},
        {"sendTo of more than a datagram holds",
         [&] { return sock_sendTo(sender, oversized.data(), oversized.size(), kLoopback, to); }, EMSGSIZE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        errno = EDOM;
        address = 0xFFFFFFFFu;
        port = 0xFFFF;
        const INT32 result = k.call();
        const int error = errno;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, k.error) << strerror(error);
        if (std::string(k.what).rfind("receiveFrom", 0) == 0) {
            EXPECT_EQ(address, 0u);
            EXPECT_EQ(port, 0);
        }
    }
    EXPECT_EQ(receive(c.server), "stream") << "the refused calls moved stream bytes";
    Flags f;
    select(c.client, &f);  // loopback has delivered anything sent by now
    EXPECT_EQ(f.read, 0u) << "sendTo on the accepted stream reached its peer";
    select(c.server, &f);
    EXPECT_EQ(f.read, 0u) << "sendTo on the connected stream reached its peer";
    BYTE b = 0;
    EXPECT_EQ(sock_receive(idle, &b, 1), -1) << "a refused sendTo sent a datagram";
    for (PTR64 h : {disconnected, notListening, failedAccept, idle, sender}) sock_delete(h);
}

TEST(SocketConcurrent, AcceptWaitsForPeerAndStreamArrivesWhole) {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    ASSERT_EQ(sock_listen(listener, "127.0.0.1", 0), 0);
    const UINT16 port = boundPort(listener);

    std::vector<BYTE> sent(1 << 20);
    // The i / 251 part breaks the 256-byte period that i * 7 alone would have, so a block that is
    // lost or moved by a multiple of 256 still shows.
    for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<BYTE>(i * 7 + i / 251);

    PTR64 accepted = 0;
    // The accept may start before any client exists and must then wait for one. The join below
    // comes before `accepted` is read, which makes the value visible to this thread.
    std::thread acceptor([&] { accepted = sock_accept(listener); });
    PTR64 client = sock_create(PROTOCOL_TCP);
    ASSERT_EQ(sock_connect(client, "127.0.0.1", port), 0);
    acceptor.join();
    ASSERT_EQ(rec(accepted)->state, SOCKSTATE_CONNECTED);

    // A send may take part of the buffer; the rest is the caller's to send.
    std::thread sender([&] {
        // Sending has its own thread because a megabyte can be more than the system buffers.
        // Without a reader at the same time, the send would block forever.
        size_t done = 0;
        while (done < sent.size()) {
            INT32 n = sock_send(client, sent.data() + done, static_cast<UINT32>(sent.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Closing from the sender ends the stream even after a failed send, so the receiving loop
        // sees 0 and stops instead of waiting.
        sock_disconnect(client);
    });
    std::vector<BYTE> received;
    BYTE buf[65536];
    while (received.size() < sent.size()) {
        INT32 n = sock_receive(accepted, buf, sizeof(buf));
        if (n <= 0) break;
        received.insert(received.end(), buf, buf + n);
    }
    sender.join();
    // Compared as a plain truth value so that a failure prints two sizes and not a megabyte of
    // bytes.
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";

    sock_delete(client);
    sock_delete(accepted);
    sock_delete(listener);
}
