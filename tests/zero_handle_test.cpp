// SPDX-License-Identifier: MIT
// A handle of 0 means "no object" at the flat interface: a host may end
// what it never made, as free() allows, without knowing which family it is.
#include <gtest/gtest.h>

#include "crypt.h"
#include "mutex.h"
#include "packageprocessor.h"
#include "server.h"
#include "support/descriptors.h"
#include "thread.h"
#include "threadpool.h"

// Ending 0 must neither fault nor reach a live record: a server holding a
// client that holds a socket stays as it was, and no descriptor closes.
TEST(ZeroHandle, EveryDeleteAndDestroyIgnoresIt) {
    struct Case {
        const char* name;
        void (*end)(PTR64);
    };
    const Case cases[] = {
        {"pproc_delete", pproc_delete},         {"mutex_delete", mutex_delete},
        {"thread_delete", thread_delete},       {"threadpool_delete", threadpool_delete},
        {"sock_delete", sock_delete},           {"server_delete", server_delete},
        {"client_delete", client_delete},       {"crypt_aes_destroy", crypt_aes_destroy},
    };
    PTR64 server = server_create();
    PTR64 client = client_create();
    PTR64 sock = sock_create(PROTOCOL_TCP);
    Client* clientRecord = reinterpret_cast<Client*>(client);
    List<Client*>& clients = reinterpret_cast<Server*>(server)->clients;
    clients.append(clientRecord);
    clientRecord->socketTcp = reinterpret_cast<Socket*>(sock);
    const int descriptors = openDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.end(0);
        ASSERT_EQ(clients.size(), 1u);
        EXPECT_EQ(clients[0], clientRecord);
        EXPECT_EQ(clientRecord->socketTcp, reinterpret_cast<Socket*>(sock));
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    EXPECT_EQ(sock_listen(sock, "127.0.0.1", 0), 0) << "the socket was closed";
    sock_delete(sock);
    client_delete(client);
    server_delete(server);
}
