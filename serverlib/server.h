// server.h - the server: its clients and its TCP and UDP sockets.
//
// The record owns only its list's storage, never the clients or sockets.
// server_create and server_delete are declared in serverlib.h.
#pragma once

#include "client.h"
#include "list.h"
#include "socket.h"

struct Server {
    List<Client*> clients;
    Socket* socketTcp;
    Socket* socketUdp;
};
