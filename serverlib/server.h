// server.h - the server: its clients and its TCP and UDP sockets.
//
// The record owns only its list's storage, never the clients or sockets.
#pragma once

#include "client.h"
#include "list.h"
#include "socket.h"

struct Server {
    List<Client*> clients;
    Socket* socketTcp;
    Socket* socketUdp;
};

extern "C" {
SERVERLIB_API PTR64 server_create();
// A handle of 0 is ignored.
SERVERLIB_API void server_delete(PTR64 s);
}
