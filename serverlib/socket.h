// socket.h - blocking IPv4 TCP and UDP sockets behind PTR64 handles.
//
// Result codes of connect and listen: 0 success, -1 no descriptor,
// -2 name not resolved, host text over 255 characters (record unchanged)
// or bind refused, -3 connect or listen refused. A socketHandle of 0 means
// the record has no descriptor; a failed create or accept leaves the
// platform's failure value there instead.
#pragma once

#include "serverlib.h"

enum SocketProtocol : int32_t {
    PROTOCOL_NONE = 0,  // opens a datagram socket, as UDP does
    PROTOCOL_TCP = 1,
    PROTOCOL_UDP = 2,
};

enum SocketState : int32_t {
    SOCKSTATE_CLOSED = 0,
    SOCKSTATE_CONNECTED = 1,
    SOCKSTATE_LISTEN = 2,
    SOCKSTATE_ERROR = 3,
};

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

extern "C" {
SERVERLIB_API int sock_init();
SERVERLIB_API void sock_exit();
SERVERLIB_API PTR64 sock_create(SocketProtocol p);
SERVERLIB_API INT32 sock_connect(PTR64 sock, STRING host, UINT16 port);
SERVERLIB_API INT32 sock_listen(PTR64 sock, STRING host, UINT16 port);
SERVERLIB_API PTR64 sock_accept(PTR64 sock);
// One platform call each: a send may take fewer bytes than offered. A send
// to a peer that has gone returns -1 and raises no signal.
SERVERLIB_API INT32 sock_send(PTR64 sock, const BYTE* buffer, UINT32 len);
SERVERLIB_API INT32 sock_receive(PTR64 sock, BYTE* buffer, UINT32 maxlen);
// Polls without waiting and sets each flag to 1 or 0: readable (data or end
// of stream), writable, in error. Returns how many flags are 1; -1 with the
// flags untouched when the record has no descriptor or the poll fails.
SERVERLIB_API INT32 sock_select(PTR64 sock, UINT32* read, UINT32* write, UINT32* error);
// Closes the descriptor; the record keeps its addresses and ports.
SERVERLIB_API void sock_disconnect(PTR64 sock);
// Closes a descriptor still held. A handle of 0 is ignored.
SERVERLIB_API void sock_delete(PTR64 sock);
}
