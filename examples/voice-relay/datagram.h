/* SPDX-License-Identifier: MIT */
// datagram.h - one received datagram into one package, or into nothing.
//
// A stream goes through a package processor, whose reassembly buffer keeps
// the unfinished end of one read and joins the next read to it. Datagrams
// from many senders must not go that way: one sender's cut frame would be
// completed with another's bytes. So a datagram is taken whole or not at
// all: it must come from a sender the host knows, arrive uncut, and be
// exactly one frame (a header whose size is the rest of the datagram).
// Anything else is dropped and counted by reason, and nothing of it is
// kept. Only the package handed out holds the datagram's bytes.
#pragma once

#include <serverlib/serverlib.h>

#include <cstdint>

// Where a datagram came from: IPv4 address and port, host byte order.
struct DatagramSender {
    UINT32 address;
    UINT16 port;
};

// Datagrams taken and dropped, by reason.
struct DatagramCounts {
    uint64_t taken = 0;
    uint64_t truncated = 0;   // longer than a package holds: cut by the receive
    uint64_t unknown = 0;     // from a sender the host does not know
    uint64_t misframed = 0;   // shorter than a header, or its size disagrees with its length
    uint64_t unpackaged = 0;  // no package to be had (memory)
};

enum class DatagramOutcome {
    Taken,    // *package holds the frame; give it back with pproc_freePackage
    Dropped,  // one datagram gone, counted; try the next
    None,     // nothing received: none waiting (EAGAIN) or the socket failed (errno)
};

// Whether the host knows `from`; asked once per datagram, before its bytes
// are looked at, so a stranger costs this lookup and nothing more.
using DatagramKnown = bool (*)(void* context, const DatagramSender& from);

// True when `data` is exactly one frame: a 3-byte header whose size field
// (two bytes, low first) is the number of bytes after it.
bool datagram_isOneFrame(const BYTE* data, UINT32 length);

// Receives one datagram on `sock` (a datagram socket) and, when it passes,
// copies it into a package of `proc`: *package and *from are set for Taken
// and *package is 0 otherwise. Buffers up to PPOOL_MAXSIZE bytes on the
// stack.
DatagramOutcome datagram_receive(PTR64 sock, PTR64 proc, DatagramKnown known, void* context, PTR64* package,
                                 DatagramSender* from, DatagramCounts* counts);
