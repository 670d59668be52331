// SPDX-License-Identifier: MIT
// main.cpp - voice-relay: a relay server on the library and bots to load it.
#include <cstdio>
#include <string>

#include "bots.h"
#include "floor.h"
#include "relayserver.h"
#include "settings.h"

// Settles the arguments first, then hands over to one mode, whose result becomes the exit status;
// 2 means bad arguments or a thrown message.
int main(int argc, char** argv) {
    Settings s;
    std::string error;
    if (!settings_parse(argc, argv, &s, &error)) {
        // The mode is read even after a failed parse, to pick the help hint.
        std::fprintf(stderr, "voice-relay: %s (see %s)\n", error.c_str(), settings_help(s.mode).c_str());
        return 2;
    }
    // Tested before help, so version wins when both are set; neither reaches the key warning.
    if (s.version) {
        std::printf("voice-relay %s\nserverlib %s (built with %s)\n", VOICE_RELAY_VERSION,
                    serverlib_version(), SERVERLIB_VERSION_STRING);
        return 0;
    }
    if (s.help) {
        std::fputs(settings_usage(s.mode), stdout);
        return 0;
    }
    if (s.keyInArguments)
        std::fprintf(stderr,
                     "voice-relay: warning: --key shows the key to every local user in the process list; "
                     "use --key-file PATH or VOICE_RELAY_KEY\n");
    try {
        if (s.mode == "floor") return floor_run(s);
        // Any mode but floor and server runs the bots.
        return s.mode == "server" ? relayserver_run(s) : bots_run(s);
    } catch (const char* what) {
        std::fprintf(stderr, "voice-relay: %s\n", what);
        return 2;
    }
}
