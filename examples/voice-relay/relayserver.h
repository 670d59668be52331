/* SPDX-License-Identifier: MIT */
// relayserver.h - the relay: every audio package goes to its destinations.
#pragma once

#include "settings.h"

// Listens, prints "listening on ADDR port N", relays until SIGINT or
// SIGTERM, then closes every client and releases everything. Returns 0
// when the stop was clean, 1 when something could not be released in
// time, 2 when the server could not start.
int relayserver_run(const Settings& s);
