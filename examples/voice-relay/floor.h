/* SPDX-License-Identifier: MIT */
// floor.h - what one bare send of a relayed frame costs on this machine.
#pragma once

#include "settings.h"

// Sends s.frames frames of the size the relay sends a talking bot's package
// in, over a loopback connection whose other end a second thread drains,
// and prints the processor time per send of the sending thread and of both.
// Then, with that reader waiting in epoll on another core, the sending
// thread's time per send back to back and per send to it asleep (or that
// there is no second core); the time per send to each of many connections
// in turn; and the same frame as a datagram. Returns 0, or 2 when the
// connection cannot be made.
int floor_run(const Settings& s);
