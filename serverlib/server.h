/* SPDX-License-Identifier: MIT */
// server.h - the server: its clients and its TCP and UDP sockets.
//
// The record owns only its list's storage, never the clients or sockets.
// server_create and server_delete are declared in serverlib.h.
#pragma once

#include "client.h"
#include "list.h"
#include "socket.h"

// A server_ handle's record.
struct Server {
    List<Client*> clients;  // the connected clients, for the host to fill
    Socket* socketTcp;      // listening socket, or null
    Socket* socketUdp;      // datagram socket, or null
};
