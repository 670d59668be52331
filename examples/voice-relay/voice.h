/* SPDX-License-Identifier: MIT */
// voice.h - the relay's datagram side: threads that take voice datagrams
// on the server's datagram socket and relay their frames.
//
// A client that proved the key over TCP was given a random token there.
// Its datagram carries the token, a sequence and one encrypted audio
// frame. A datagram is taken whole or not at all (datagram.h); its token
// is looked up before anything else of it is read, so a wrong one costs
// that lookup. The client's first valid datagram fixes its address: from
// then on frames to it go by datagram, and a datagram with its token from
// any other address is dropped, since the address is what the server
// sends the client's voice to. A frame not newer than one of its source
// already relayed is dropped, and every frame counts against the same
// budgets as its client's TCP packages; an over-budget datagram is
// dropped, since late voice is worth nothing. Every drop is counted by
// reason.
#pragma once

#include "relay.h"

struct Voice;

// Opens the datagram socket on the server's host and `port` (0: any free
// one) as relay.voice and starts `threads` threads on it; null with a
// message printed when it cannot.
Voice* voice_start(Relay& relay, UINT16 port, UINT32 threads);
// Ends the threads (after `stopping`), so that none relays a frame any
// more; the socket stays open for the workers, which send by datagram too.
void voice_join(Voice* voice);
// Ends the threads if they still run, and closes the socket.
void voice_stop(Voice* voice);
