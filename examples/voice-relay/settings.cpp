// settings.cpp - the command line of voice-relay.
#include "settings.h"

#include <cstdlib>
#include <stdexcept>

namespace {

const char* const PROGRAM_USAGE =
    "usage: voice-relay server [SETTINGS]   relay voice between the clients that connect\n"
    "       voice-relay bots --port N [SETTINGS]   a crowd of clients that talk and check the relay\n"
    "       voice-relay MODE --help   the settings of a mode\n"
    "The key (16, 24 or 32 bytes in hex) comes from --key HEX or VOICE_RELAY_KEY; both sides need the "
    "same.\n";

const char* const SERVER_USAGE =
    "usage: voice-relay server [--host ADDR] [--port N] [--key HEX] [--stall-ms N] [--coalesce]\n"
    "  --host ADDR     address to listen on (127.0.0.1; 0.0.0.0 for every interface)\n"
    "  --port N        port, 1 to 65535 (0: a free one from 49152-65535, printed at start)\n"
    "  --key HEX       16, 24 or 32 bytes in hex (else VOICE_RELAY_KEY)\n"
    "  --stall-ms N    drop a client that cannot take more for N ms, 100 to 60000 (1000)\n"
    "  --coalesce      leave small-segment coalescing on: each package then waits about one\n"
    "                  frame period for the previous one's acknowledgement\n"
    "One receiving thread per client relays its packages in order. Each client may send 200 frames/s\n"
    "(bursts of 200) and have 1 MB/s relayed (bursts of 256 kB); beyond that it is read more slowly.\n"
    "An audio package reaches at most 32 distinct destinations. Up to 32 kB waits for a client that\n"
    "reads slowly; past that its packages are dropped, and after --stall-ms the client is. Stops on\n"
    "SIGINT or SIGTERM, closing every client; exit 0 when everything was released in time.\n";

const char* const BOTS_USAGE =
    "usage: voice-relay bots --port N [--host ADDR] [--key HEX] [--clients N] [--fanout N]\n"
    "                        [--seconds S] [--max-p99-ms MS] [--stallers N] [--coalesce]\n"
    "  --port N          the server's port (required)\n"
    "  --host ADDR       the server's address (127.0.0.1)\n"
    "  --key HEX         the server's key (else VOICE_RELAY_KEY)\n"
    "  --clients N       talking bots, 2 to 4000 (50)\n"
    "  --fanout N        destinations of each bot, 1 to 255 (3)\n"
    "  --seconds S       how long they talk, above 0 and up to 3600 (10)\n"
    "  --max-p99-ms MS   fail when the 99th percentile latency is above MS, above 0 (1000)\n"
    "  --stallers N      extra clients that never read after their greeting, 0 to 100 (0);\n"
    "                    the bots send to them too and expect nothing back\n"
    "  --coalesce        leave small-segment coalescing on\n"
    "Each bot sends 160 bytes of audio every 20 ms and checks every package it receives.\n"
    "Exit 0 when nothing was lost, reordered or corrupted and the latency stayed under the limit;\n"
    "otherwise 1 with the reason on the last line.\n";

struct Refused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

unsigned long number(const std::string& text, unsigned long lo, unsigned long hi) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || v < lo || v > hi)
        throw Refused("a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

double decimal(const std::string& text, double hi) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || !(v > 0 && v <= hi))
        throw Refused("a number above 0 and up to " + std::to_string(static_cast<long>(hi)));
    return v;
}

bool isFlag(const std::string& name) { return name == "--coalesce" || name == "--help" || name == "-h"; }

bool applyFlag(Settings* s, const std::string& name) {
    if (name == "--coalesce") {
        s->coalesce = true;
    } else {
        s->help = true;
    }
    return true;
}

bool applyServer(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--stall-ms") {
        s->stallMillis = static_cast<UINT32>(number(value, 100, 60000));
        return true;
    }
    return false;
}

bool applyBots(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--clients") {
        s->clients = static_cast<UINT32>(number(value, 2, 4000));
    } else if (name == "--fanout") {
        s->fanout = static_cast<UINT32>(number(value, 1, 255));
    } else if (name == "--stallers") {
        s->stallers = static_cast<UINT32>(number(value, 0, 100));
    } else if (name == "--seconds") {
        s->seconds = decimal(value, 3600);
    } else if (name == "--max-p99-ms") {
        s->maxP99Millis = decimal(value, 3600000);
    } else {
        return false;
    }
    return true;
}

bool apply(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--host") {
        if (value.empty() || value.size() > 255) throw Refused("an address of 1 to 255 characters");
        s->host = value;
    } else if (name == "--port") {
        s->port = static_cast<UINT16>(number(value, s->mode == "bots" ? 1 : 0, 65535));
    } else if (name == "--key") {
        s->key = value;
    } else {
        return s->mode == "server" ? applyServer(s, name, value) : applyBots(s, name, value);
    }
    return true;
}

bool parsePairs(int argc, char** argv, Settings* s, std::string* error) {
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (isFlag(name)) {
            applyFlag(s, name);
            if (s->help) return true;
            continue;
        }
        if (i + 1 >= argc) {
            *error = "no value for " + name;
            return false;
        }
        std::string value = argv[++i];
        try {
            if (!apply(s, name, value)) {
                *error = "unknown setting " + name + " for " + s->mode;
                return false;
            }
        } catch (const Refused& why) {
            *error = "bad value for " + name + ": " + value + " (" + why.what() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

const char* settings_usage(const std::string& mode) {
    if (mode == "server") return SERVER_USAGE;
    if (mode == "bots") return BOTS_USAGE;
    return PROGRAM_USAGE;
}

std::string settings_help(const std::string& mode) {
    if (mode == "server" || mode == "bots") return "voice-relay " + mode + " --help";
    return "voice-relay --help";
}

bool settings_parse(int argc, char** argv, Settings* s, std::string* error) {
    if (argc < 2) {
        *error = "no mode given";
        return false;
    }
    s->mode = argv[1];
    if (isFlag(s->mode) && s->mode != "--coalesce") {
        s->help = true;
        return true;
    }
    if (s->mode != "server" && s->mode != "bots") {
        *error = "unknown mode " + s->mode;
        return false;
    }
    if (!parsePairs(argc, argv, s, error)) return false;
    if (s->help) return true;
    if (s->key.empty()) {
        const char* env = std::getenv("VOICE_RELAY_KEY");
        if (env != nullptr) s->key = env;
    }
    if (s->key.empty()) {
        *error = "no key: pass --key HEX or set VOICE_RELAY_KEY";
        return false;
    }
    if (s->mode == "bots" && s->port == 0) {
        *error = "bots need the server's --port";
        return false;
    }
    return true;
}
