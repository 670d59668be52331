/* SPDX-License-Identifier: MIT */
// sink.h - a sink of a client; the host gives it meaning.
#pragma once

// An empty record a host may use as it likes.
struct Sink {};
