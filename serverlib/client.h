/* SPDX-License-Identifier: MIT */
// client.h - one connected client: its sinks and its TCP socket.
//
// The record owns only its list's storage, never the sinks or the socket.
// client_create and client_delete are declared in serverlib.h.
#pragma once

#include "list.h"
#include "sink.h"
#include "socket.h"

// A client_ handle's record.
struct Client {
    List<Sink*> sinks;  // the client's sinks, for the host to fill
    Socket* socketTcp;  // its connection, or null
};
