// SPDX-License-Identifier: MIT
// server.cpp - creation and deletion of server records.
#include "server.h"

#include <new>

#include "internal.h"

PTR64 server_create() {
    Server* s = new (std::nothrow) Server;
    if (s == nullptr) return 0;
    s->socketTcp = nullptr;
    s->socketUdp = nullptr;
    return handleOf(s);
}

void server_delete(PTR64 s) {
    // Frees the client list's storage only; clients and sockets live on.
    delete record<Server>(s);
}
