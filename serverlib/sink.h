// sink.h - a sink of a client; the host gives it meaning.
#pragma once

struct Sink {};
