// settings.h - the command line of voice-relay.
#pragma once

#include <serverlib/serverlib.h>

#include <string>

struct Settings {
    std::string mode;  // "server" or "bots"
    bool help = false;
    std::string host = "127.0.0.1";
    UINT16 port = 0;             // server: 0 picks a free port from the dynamic range
    bool coalesce = false;       // leave small-segment coalescing on (slower, for comparison)
    UINT32 stallMillis = 1000;   // server: a client this long unable to take more is dropped
    UINT32 clients = 50;         // bots
    UINT32 fanout = 3;           // bots: destinations of each bot
    UINT32 stallers = 0;         // bots: extra clients that never read
    double seconds = 10;         // bots: how long they talk
    double maxP99Millis = 1000;  // bots: a run whose p99 latency is above this fails
    std::string key;             // hex; --key, else VOICE_RELAY_KEY
};

// Fills `s` from the command line and the environment. On a bad or missing
// setting returns false with the reason in `error`. With --help it returns
// true at once with `help` set.
bool settings_parse(int argc, char** argv, Settings* s, std::string* error);
// The usage text of a mode, or of the program for any other text.
const char* settings_usage(const std::string& mode);
// The command that prints that text, for a refusal to point to.
std::string settings_help(const std::string& mode);
