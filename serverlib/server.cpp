// SPDX-License-Identifier: MIT
// server.cpp - creation and deletion of server records.
#include "server.h"

#include <new>

PTR64 server_create() {
    Server* s = new (std::nothrow) Server;
    if (s == nullptr) return 0;
    s->socketTcp = nullptr;
    s->socketUdp = nullptr;
    return reinterpret_cast<PTR64>(s);
}

void server_delete(PTR64 s) {
    // Frees the client list's storage only; clients and sockets live on.
    delete reinterpret_cast<Server*>(s);
}
