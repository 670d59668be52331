/* SPDX-License-Identifier: MIT */
// socket.h - the socket record behind a sock_ handle.
//
// The sock_ operations, their result codes and the SocketProtocol and
// SocketState enums are declared in serverlib.h. A socketHandle of 0 means
// the record has no descriptor; a failed create or accept leaves the
// platform's failure value there instead. A host may set socket options on
// the descriptor; the library sets none.
#pragma once

#include "serverlib.h"

// A sock_ handle's record.
struct Socket {
    UINT16 remotePort;        // as given to connect; network order when accepted
    UINT16 localPort;         // as given to listen
    char remoteAddress[256];  // the peer's address text, as given to connect or accepted
    char localAddress[256];   // as given to listen
    SocketProtocol protocol;  // as given to sock_create
    SocketState state;        // where the record stands
    UINT32 socketHandle;      // the descriptor (0 and failure values as above)

    // Closed, no protocol, empty addresses and ports; sock_create sets the rest.
    Socket();
};
