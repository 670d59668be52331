// SPDX-License-Identifier: MIT
#include "server.h"

#include <gtest/gtest.h>

namespace {

// Handles are the addresses of the records, so the tests can reach the lists and sockets inside.
Server* server(PTR64 h) { return reinterpret_cast<Server*>(h); }
Client* client(PTR64 h) { return reinterpret_cast<Client*>(h); }

}  // namespace

TEST(Records, NewRecordsHaveEmptyListsAndNoSockets) {
    PTR64 s = server_create();
    PTR64 c = client_create();
    ASSERT_NE(s, 0);
    ASSERT_NE(c, 0);
    const List<Client*>& clients = server(s)->clients;
    const List<Sink*>& sinks = client(c)->sinks;
    EXPECT_EQ(clients.m_data, nullptr);
    EXPECT_EQ(clients.size(), 0u);
    EXPECT_EQ(clients.capacity(), 0u);
    // The lists hold pointers, so an element takes 8 bytes on a 64-bit platform. It is set before
    // the first append, while no storage exists yet.
    EXPECT_EQ(clients.m_typeSize, 8u);
    EXPECT_EQ(sinks.m_data, nullptr);
    EXPECT_EQ(sinks.size(), 0u);
    EXPECT_EQ(sinks.capacity(), 0u);
    EXPECT_EQ(sinks.m_typeSize, 8u);
    EXPECT_EQ(server(s)->socketTcp, nullptr);
    EXPECT_EQ(server(s)->socketUdp, nullptr);
    EXPECT_EQ(client(c)->socketTcp, nullptr);
    client_delete(c);
    server_delete(s);
}

// The sanitizer build turns any release of what a list points to into a
// use-after-free or double-free report here.
TEST(Records, DeletingServerLeavesItsClientsAndSockets) {
    PTR64 s = server_create();
    PTR64 listener = sock_create(PROTOCOL_TCP);
    PTR64 udp = sock_create(PROTOCOL_UDP);
    server(s)->socketTcp = reinterpret_cast<Socket*>(listener);
    server(s)->socketUdp = reinterpret_cast<Socket*>(udp);
    PTR64 clients[3];
    Sink sinks[3];
    for (int i = 0; i < 3; i++) {
        clients[i] = client_create();
        // The sinks live on this function's stack. Releasing them along with a client would free
        // memory that never came from the heap.
        client(clients[i])->sinks.append(&sinks[i]);
        server(s)->clients.append(client(clients[i]));
    }
    ASSERT_EQ(server(s)->clients.size(), 3u);
    server_delete(s);

    for (int i = 0; i < 3; i++) {
        Client* c = client(clients[i]);
        EXPECT_EQ(c->sinks.exists(&sinks[i]), 0);
        // Appending after the server is gone shows that a client's list has storage of its own.
        // The third client gets the first sink, since (2 + 1) % 3 is 0.
        c->sinks.append(&sinks[(i + 1) % 3]);
        EXPECT_EQ(c->sinks.size(), 2u);
        client_delete(clients[i]);
    }
    // The server's sockets stay usable through their own handles.
    EXPECT_EQ(sock_listen(listener, "127.0.0.1", 0), 0);
    // -3 is the normal answer for a datagram socket, which can be bound but can't listen. It still
    // proves that the descriptor is open.
    EXPECT_EQ(sock_listen(udp, "127.0.0.1", 0), -3);
    sock_delete(udp);
    sock_delete(listener);
}

TEST(Records, DeletedClientStaysInServerListUntilRemoved) {
    PTR64 s = server_create();
    PTR64 kept = client_create();
    PTR64 gone = client_create();
    List<Client*>& clients = server(s)->clients;
    clients.append(client(kept));
    clients.append(client(gone));
    // The address is saved as the key for the later search, because the list offers no other way
    // to name the entry.
    Client* goneAddress = client(gone);
    client_delete(gone);
    EXPECT_EQ(clients.size(), 2u);

    // The stale pointer is compared by value, never followed.
    INT32 at = clients.exists(goneAddress);
    // exists gives the position, so the second client is found at 1. The host has to remove it
    // itself, since client_delete doesn't know the server.
    ASSERT_EQ(at, 1);
    clients.removeAt(static_cast<UINT32>(at));
    EXPECT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0], client(kept));
    client_delete(kept);
    server_delete(s);
}
