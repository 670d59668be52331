// socket.h - the socket record behind a sock_ handle.
//
// The sock_ operations, their result codes and the SocketProtocol and
// SocketState enums are declared in serverlib.h. A socketHandle of 0 means
// the record has no descriptor; a failed create or accept leaves the
// platform's failure value there instead. A host may set socket options on
// the descriptor; the library sets none.
#pragma once

#include "serverlib.h"

struct Socket {
    UINT16 remotePort;  // as given to connect; network order when accepted
    UINT16 localPort;   // as given to listen
    char remoteAddress[256];
    char localAddress[256];
    SocketProtocol protocol;
    SocketState state;
    UINT32 socketHandle;

    Socket();
};
