/* SPDX-License-Identifier: MIT */
// metrics.h - the relay's figures in the Prometheus text format, served
// over HTTP on a port of their own.
#pragma once

#include <cstddef>
#include <string>

// Requests open at once at most, each a descriptor.
constexpr size_t METRICS_REQUESTS = 64;

struct Relay;
struct Metrics;

// The figures now: clients, relayed, dropped, stalled, closures by reason
// and the relay-time histogram.
std::string metrics_render(Relay& relay);
// Listens on --metrics-host at --metrics-port and answers every request
// with the figures, each within a deadline. Prints why and returns nullptr
// when it cannot listen or start its thread.
Metrics* metrics_start(Relay* relay);
// The port it listens on, the one the system chose for --metrics-port 0.
unsigned metrics_port(const Metrics* m);
// Closes the port and ends its thread; nullptr does nothing.
void metrics_stop(Metrics* m);
