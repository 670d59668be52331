/* SPDX-License-Identifier: MIT */
// metrics.h - the relay's figures in the Prometheus text format, served
// over HTTP on a port of their own.
#pragma once

#include <string>

struct Relay;
struct Metrics;

// The figures now: clients, relayed, dropped, stalled, closures by reason
// and the relay-time histogram.
std::string metrics_render(Relay& relay);
// Listens on the relay's host at --metrics-port and answers every request
// with the figures. Prints why and returns nullptr when it cannot listen.
Metrics* metrics_start(Relay* relay);
// Closes the port and ends its thread; nullptr does nothing.
void metrics_stop(Metrics* m);
