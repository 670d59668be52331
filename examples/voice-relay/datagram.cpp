// SPDX-License-Identifier: MIT
// datagram.cpp - checks a datagram whole before any of it becomes a package.
#include "datagram.h"

#include <cerrno>

namespace {

DatagramOutcome dropped(uint64_t* count) {
    ++*count;
    return DatagramOutcome::Dropped;
}

}  // namespace

bool datagram_isOneFrame(const BYTE* data, UINT32 length) {
    // Must come first: the subtraction below is unsigned and would wrap for a length under the
    // header size.
    if (length < PACKAGE_HEADER_SIZE) return false;
    // Size bytes A0 00 give 160, so only a datagram of exactly 163 bytes passes.
    const UINT32 size = data[1] | static_cast<UINT32>(data[2]) << 8;
    return size == length - PACKAGE_HEADER_SIZE;
}

DatagramOutcome datagram_receive(PTR64 sock, PTR64 proc, DatagramKnown known, void* context, PTR64* package,
                                 DatagramSender* from, DatagramCounts* counts) {
    *package = 0;
    BYTE buf[PPOOL_MAXSIZE];
    DatagramSender sender{0, 0};
    const INT32 n = sock_receiveFrom(sock, buf, sizeof buf, &sender.address, &sender.port);
    // errno is read here, before the host's callback can change it.
    const bool cut = n < 0 && errno == EMSGSIZE;
    if (n < 0 && !cut) return DatagramOutcome::None;
    // Asked ahead of the cut, so an oversized datagram from a stranger counts as unknown, not
    // truncated.
    if (!known(context, sender)) return dropped(&counts->unknown);
    if (cut) return dropped(&counts->truncated);
    const UINT32 length = static_cast<UINT32>(n);
    // An empty datagram (n == 0) ends here as misframed, distinct from None.
    if (!datagram_isOneFrame(buf, length)) return dropped(&counts->misframed);
    *package = pproc_allocPackage(proc, length);
    // The datagram has already left the socket, so it is lost.
    if (*package == 0) return dropped(&counts->unpackaged);
    package_setFrame(*package, buf, length);
    *from = sender;
    ++counts->taken;
    return DatagramOutcome::Taken;
}
