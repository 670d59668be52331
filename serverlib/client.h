// client.h - one connected client: its sinks and its TCP socket.
//
// The record owns only its list's storage, never the sinks or the socket.
#pragma once

#include "list.h"
#include "sink.h"
#include "socket.h"

struct Client {
    List<Sink*> sinks;
    Socket* socketTcp;
};

extern "C" {
SERVERLIB_API PTR64 client_create();
// A handle of 0 is ignored.
SERVERLIB_API void client_delete(PTR64 c);
}
