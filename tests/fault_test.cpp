// SPDX-License-Identifier: MIT
// Faults a host meets from hostile or broken peers: connections reset while
// it sends, endless connect/close churn, and streams of arbitrary bytes in
// arbitrary chunks. Loopback only, bounded in count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "crypt.h"
#include "package.h"
#include "packageprocessor.h"
#include "socket.h"
#include "support/descriptors.h"
#include "support/reference_framer.h"

namespace {

using reference::Frame;

int descriptorOf(PTR64 sock) { return static_cast<int>(reinterpret_cast<Socket*>(sock)->socketHandle); }

// A TCP listener on an ephemeral loopback port, so parallel runs never clash.
PTR64 listenLoopback(UINT16* port) {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    EXPECT_EQ(sock_listen(listener, "127.0.0.1", 0), 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(descriptorOf(listener), reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return listener;
}

// A peer outside the library, so it can abort its connection with a reset.
int rawConnect(UINT16 port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

void resetConnection(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

TEST(SocketFaultConcurrent, PeerResetWhileHostSendsFailsTheSendNotTheProcess) {
    UINT16 port = 0;
    PTR64 listener = listenLoopback(&port);
    int peer = rawConnect(port);
    PTR64 host = sock_accept(listener);

    // The peer reads a little of the stream, then aborts the connection.
    std::thread resetter([peer] {
        std::vector<char> sink(4096);
        size_t got = 0;
        while (got < 65536) {
            ssize_t n = recv(peer, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        resetConnection(peer);
    });
    std::vector<BYTE> chunk(16384, 0x5a);
    constexpr int kMaxSends = 20000;
    INT32 result = 0;
    for (int i = 0; i < kMaxSends && result >= 0; ++i) {
        result = sock_send(host, chunk.data(), static_cast<UINT32>(chunk.size()));
    }
    resetter.join();
    EXPECT_EQ(result, -1);
    // Sends on a connection already known to be broken are where a signal
    // would end the host.
    EXPECT_EQ(sock_send(host, chunk.data(), 1), -1);
    EXPECT_EQ(sock_send(host, chunk.data(), 1), -1);
    sock_delete(host);
    sock_delete(listener);
}

// Every cycle also makes and drops a socket that never connects.
TEST(SocketFault, ConnectionChurnGivesBackEveryDescriptor) {
    struct Case {
        const char* name;
        bool disconnectFirst;
        SocketProtocol unconnected;
    };
    const Case cases[] = {{"disconnect then delete", true, PROTOCOL_TCP},
                          {"delete while connected", false, PROTOCOL_UDP}};
    constexpr int kCycles = 2000;
    const int baseline = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UINT16 port = 0;
        PTR64 listener = listenLoopback(&port);
        for (int i = 0; i < kCycles; ++i) {
            PTR64 client = sock_create(PROTOCOL_TCP);
            ASSERT_EQ(sock_connect(client, "127.0.0.1", port), 0);
            PTR64 served = sock_accept(listener);
            ASSERT_EQ(reinterpret_cast<Socket*>(served)->state, SOCKSTATE_CONNECTED);
            if (c.disconnectFirst) {
                sock_disconnect(client);
                sock_disconnect(served);
            }
            sock_delete(client);
            sock_delete(served);
            sock_delete(sock_create(c.unconnected));
        }
        sock_delete(listener);
        EXPECT_EQ(openDescriptors(), baseline);
    }
}

// Frames of every size that matters to a framer: empty, tiny, around the
// reassembly buffer, the largest package, and two too long for any package.
std::vector<uint8_t> mixedStream() {
    const size_t payloads[] = {0, 1, 13, 8189, 8190, 20000, 32765, 32766, 65535, 5};
    std::vector<uint8_t> stream;
    uint8_t type = 0;
    for (size_t size : payloads) {
        stream.push_back(++type);
        stream.push_back(static_cast<uint8_t>(size));
        stream.push_back(static_cast<uint8_t>(size >> 8));
        for (size_t i = 0; i < size; ++i) stream.push_back(static_cast<uint8_t>(i * 7 + type));
    }
    const uint8_t incomplete[] = {9, 100, 0, 1, 2};
    stream.insert(stream.end(), std::begin(incomplete), std::end(incomplete));
    return stream;
}

TEST(ProcessorStream, OneByteAtATimeYieldsEveryFrame) {
    std::vector<uint8_t> stream = mixedStream();
    std::vector<Frame> expected = reference::cutFrames(stream.data(), stream.size());
    ASSERT_EQ(expected.size(), 8u);  // the two oversized frames are skipped

    PTR64 pp = pproc_create();
    std::vector<Frame> got;
    for (size_t i = 0; i < stream.size(); ++i) {
        pproc_incoming(pp, &stream[i], 1);
        // Taking packages out while a frame is half fed must not disturb it.
        if (i % 4099 == 0) reference::drainFrames(pp, &got);
    }
    reference::drainFrames(pp, &got);
    EXPECT_EQ(got, expected);
    pproc_delete(pp);
}

std::vector<uint8_t> garbage(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

TEST(ProcessorStream, RandomGarbageInRandomChunksMatchesTheReference) {
    constexpr size_t kStreamBytes = 1 << 20;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<uint8_t> stream = garbage(rng, kStreamBytes);
        std::vector<Frame> expected = reference::cutFrames(stream.data(), stream.size());

        PTR64 pp = pproc_create();
        std::vector<Frame> got;
        std::uniform_int_distribution<size_t> chunkSize(1, 40000);
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min(chunkSize(rng), stream.size() - at);
            pproc_incoming(pp, stream.data() + at, static_cast<UINT32>(n));
            at += n;
            if (rng() % 3 == 0) reference::drainFrames(pp, &got);
        }
        reference::drainFrames(pp, &got);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(pproc_nextPackage(pp), 0);
        pproc_delete(pp);
    }
}

// A received frame may land in a package whose previous user encrypted it;
// the frame handed out must still be the one received.
TEST(ProcessorStream, RecycledEncryptedPackageCarriesTheReceivedFrame) {
    const BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    PTR64 cipher = crypt_aes_create(128, 128);
    crypt_aes_setEncryptKey(cipher, key);
    struct Case {
        size_t payload;
        size_t chunk;
    };
    const Case cases[] = {{100, 200}, {100, 1}, {12000, 20000}, {12000, 1000}, {12000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes in chunks of " << c.chunk);
        PTR64 pp = pproc_create();
        PTR64 used = pproc_allocPackage(pp, static_cast<UINT32>(c.payload + 3));
        std::vector<BYTE> secret(64, 0xee);
        package_setData(used, secret.data(), static_cast<UINT32>(secret.size()));
        package_encrypt(used, cipher);
        pproc_freePackage(pp, used);

        std::vector<uint8_t> frame{7, static_cast<uint8_t>(c.payload), static_cast<uint8_t>(c.payload >> 8)};
        for (size_t i = 0; i < c.payload; ++i) frame.push_back(static_cast<uint8_t>(i));
        for (size_t at = 0; at < frame.size(); at += c.chunk) {
            pproc_incoming(pp, frame.data() + at, static_cast<UINT32>(std::min(c.chunk, frame.size() - at)));
        }
        PTR64 pack = pproc_nextPackage(pp);
        ASSERT_EQ(pack, used);  // the pool hands out the package given back last
        Frame got(frame.size() + 64);
        UINT32 length = 0;
        package_getFrame(pack, got.data(), &length);
        got.resize(length);
        EXPECT_EQ(got, frame);
        pproc_freePackage(pp, pack);
        pproc_delete(pp);
    }
    crypt_aes_destroy(cipher);
}

// One thread feeds garbage, one drains, and one plays the sending side of
// the host, taking packages from the same pool, dirtying and returning them.
TEST(ProcessorStreamConcurrent, GarbageFedWhileDrainedAndPoolSharedMatchesTheReference) {
    std::mt19937 rng(7);
    std::vector<uint8_t> stream = garbage(rng, 1 << 19);
    std::vector<Frame> expected = reference::cutFrames(stream.data(), stream.size());
    PTR64 pp = pproc_create();
    std::atomic<bool> fed{false};

    std::thread feeder([&] {
        std::mt19937 chunks(8);
        for (size_t at = 0; at < stream.size();) {
            size_t n = std::min<size_t>(chunks() % 20000 + 1, stream.size() - at);
            pproc_incoming(pp, stream.data() + at, static_cast<UINT32>(n));
            at += n;
        }
        fed = true;
    });
    std::thread sender([&] {
        std::mt19937 sizes(9);
        while (!fed) {
            PTR64 pack = pproc_allocPackage(pp, sizes() % 33000);
            package_setData(pack, stream.data(), sizes() % 64);
            package_setLength(pack, static_cast<UINT32>(sizes()));
            pproc_freePackage(pp, pack);
        }
    });
    std::vector<Frame> got;
    while (!fed) reference::drainFrames(pp, &got);
    feeder.join();
    sender.join();
    reference::drainFrames(pp, &got);
    EXPECT_EQ(got, expected);
    pproc_delete(pp);
}

}  // namespace
