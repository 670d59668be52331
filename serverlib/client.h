// client.h - one connected client: its sinks and its TCP socket.
//
// The record owns only its list's storage, never the sinks or the socket.
// client_create and client_delete are declared in serverlib.h.
#pragma once

#include "list.h"
#include "sink.h"
#include "socket.h"

struct Client {
    List<Sink*> sinks;
    Socket* socketTcp;
};
