// SPDX-License-Identifier: MIT
// client.cpp - creation and deletion of client records.
#include "client.h"

#include <new>

#include "internal.h"

PTR64 client_create() {
    Client* c = new (std::nothrow) Client;
    if (c == nullptr) return 0;
    c->socketTcp = nullptr;
    return handleOf(c);
}

void client_delete(PTR64 c) {
    // Frees the sink list's storage only; sinks and the socket live on.
    delete record<Client>(c);
}
