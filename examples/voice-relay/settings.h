// settings.h - the command line of voice-relay.
#pragma once

#include <string>

#include "serverlib.h"

struct Settings {
    std::string mode;  // "server" or "bots"
    std::string host = "127.0.0.1";
    UINT16 port = 0;      // server: 0 picks a free port from the dynamic range
    UINT32 workers = 2;   // server: thread pool size
    UINT32 clients = 50;  // bots
    UINT32 fanout = 3;    // bots: destinations of each bot
    double seconds = 10;  // bots: how long they talk
    std::string key;      // hex; --key, else VOICE_RELAY_KEY
};

// Fills `s` from the command line and the environment. On a bad or missing
// setting returns false with the reason in `error`.
bool settings_parse(int argc, char** argv, Settings* s, std::string* error);
extern const char* const SETTINGS_USAGE;
