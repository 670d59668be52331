// relayserver.h - the relay: every audio package goes to its destinations.
#pragma once

#include "settings.h"

// Listens, prints "listening on ADDR port N", relays until SIGINT or
// SIGTERM, then asks every client to close and releases everything once
// they have. A second signal quits at once. Returns the exit status.
int relayserver_run(const Settings& s);
