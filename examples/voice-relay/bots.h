/* SPDX-License-Identifier: MIT */
// bots.h - a crowd of voice clients that checks everything it hears.
#pragma once

#include "settings.h"

// Connects s.clients bots; each sends 160 bytes of audio every 20 ms to
// s.fanout others for s.seconds, printing one progress line a second.
// Every package received is checked for source, run order and bytes.
// Prints a summary; returns 0 when nothing was lost or corrupted.
int bots_run(const Settings& s);
