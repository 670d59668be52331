// settings.cpp - the command line of voice-relay.
#include "settings.h"

#include <cstdlib>
#include <stdexcept>

const char* const SETTINGS_USAGE =
    "usage: voice-relay server [--host ADDR] [--port N] [--workers N] [--key HEX]\n"
    "       voice-relay bots --port N [--host ADDR] [--clients N] [--fanout N] [--seconds S] [--key HEX]\n"
    "The key (16, 24 or 32 bytes in hex) may come from VOICE_RELAY_KEY instead of --key.\n";

namespace {

unsigned long number(const std::string& text, unsigned long lo, unsigned long hi) {
    size_t used = 0;
    unsigned long v = std::stoul(text, &used);
    if (used != text.size() || v < lo || v > hi) throw std::invalid_argument(text);
    return v;
}

bool apply(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--host") {
        s->host = value;
    } else if (name == "--port") {
        s->port = static_cast<UINT16>(number(value, 0, 65535));
    } else if (name == "--workers") {
        s->workers = static_cast<UINT32>(number(value, 1, 64));
    } else if (name == "--clients") {
        s->clients = static_cast<UINT32>(number(value, 2, 1000));
    } else if (name == "--fanout") {
        s->fanout = static_cast<UINT32>(number(value, 1, 255));
    } else if (name == "--seconds") {
        size_t used = 0;
        s->seconds = std::stod(value, &used);
        if (used != value.size() || !(s->seconds > 0 && s->seconds <= 3600))
            throw std::invalid_argument(value);
    } else if (name == "--key") {
        s->key = value;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool settings_parse(int argc, char** argv, Settings* s, std::string* error) {
    if (argc < 2) {
        *error = "no mode given";
        return false;
    }
    s->mode = argv[1];
    if (s->mode != "server" && s->mode != "bots") {
        *error = "unknown mode " + s->mode;
        return false;
    }
    for (int i = 2; i < argc; i += 2) {
        std::string name = argv[i];
        if (i + 1 >= argc) {
            *error = "no value for " + name;
            return false;
        }
        try {
            if (!apply(s, name, argv[i + 1])) {
                *error = "unknown setting " + name;
                return false;
            }
        } catch (const std::exception&) {
            *error = "bad value for " + name + ": " + argv[i + 1];
            return false;
        }
    }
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
