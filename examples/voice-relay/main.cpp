// main.cpp - voice-relay: a relay server on the library and bots to load it.
#include <cstdio>
#include <string>

#include "bots.h"
#include "relayserver.h"
#include "settings.h"

int main(int argc, char** argv) {
    Settings s;
    std::string error;
    if (!settings_parse(argc, argv, &s, &error)) {
        std::fprintf(stderr, "voice-relay: %s\n%s", error.c_str(), settings_usage(s.mode));
        return 2;
    }
    if (s.version) {
        // The library is the one this program was built with; it has no
        // call that reports its own version.
        std::printf("voice-relay %s\nserverlib %s (built with)\n", VOICE_RELAY_VERSION, VOICE_RELAY_VERSION);
        return 0;
    }
    if (s.help) {
        std::fputs(settings_usage(s.mode), stdout);
        return 0;
    }
    try {
        return s.mode == "server" ? relayserver_run(s) : bots_run(s);
    } catch (const char* what) {
        std::fprintf(stderr, "voice-relay: %s\n", what);
        return 2;
    }
}
