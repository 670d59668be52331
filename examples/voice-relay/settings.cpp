// SPDX-License-Identifier: MIT
// settings.cpp - the command line of voice-relay.
#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "keyfile.h"
#include "wire.h"

namespace {

// Turns the command line and the VOICE_RELAY_KEY variable into a filled Settings, or into a reason
// in `error`. settings_parse takes the mode from the first argument, lets parsePairs feed the rest
// to applyFlag or apply, and then settles what depends on several settings at once: the defaults,
// the talker count and the key. Values are checked by number, decimal and address, which throw
// Refused; parsePairs catches it and words the message. apply and its helpers return false only
// for a name they do not know, and known relies on that difference.
const char* const PROGRAM_USAGE =
    "usage: voice-relay server [SETTINGS]   relay voice between the clients that connect\n"
    "       voice-relay bots --port N [SETTINGS]   a crowd of clients that talk and check the relay\n"
    "       voice-relay MODE --help   the settings of a mode\n"
    "       voice-relay floor [--frames N]   the CPU of a bare send of a relayed frame on loopback\n"
    "       voice-relay --version   the program's and the library's versions\n"
    "The key (16, 24 or 32 bytes in hex) comes from --key-file PATH, VOICE_RELAY_KEY or --key HEX\n"
    "(which other local users can read); both sides need the same.\n";

// The ranges are written by hand to match the checks in apply and applyServer, and the defaults in
// parentheses to match Settings, so a change to either has to be made in this text too.
const char* const SERVER_USAGE =
    "usage: voice-relay server [--host ADDR] [--port N] [--key-file PATH] [--stall-ms N] [--coalesce]\n"
    "                          [--threads N] [--key-ms N] [--frame-ms N] [--per-address N]\n"
    "                          [--metrics-port N] [--metrics-host ADDR] [--quiet] [--udp-port N]\n"
    "                          [--udp-threads N]\n"
    "  --host ADDR       address to listen on (127.0.0.1; 0.0.0.0 for every interface)\n"
    "  --port N          port, 1 to 65535 (0: any free one, printed at start)\n"
    "  --udp-port N      port for voice datagrams, 0 to 65535 (the same number as --port; 0: any\n"
    "                    free one, printed at start and told to each client)\n"
    "  --key-file PATH   the key, 16, 24 or 32 bytes in hex, in a file that only its owner may\n"
    "                    read (else VOICE_RELAY_KEY)\n"
    "  --key HEX         the key on the command line, where other local users can read it\n"
    "  --stall-ms N      drop a client that cannot take more for N ms, 100 to 60000 (1000)\n"
    "  --threads N       relaying threads, 1 to 256 (one per core)\n"
    "  --udp-threads N   threads taking voice datagrams, 1 to 256; past the first they join in\n"
    "                    only while datagrams back up (a quarter of --threads, 2 at least)\n"
    "  --key-ms N        close a client that has not proved the key within N ms, 100 to 600000\n"
    "                    (5000)\n"
    "  --frame-ms N      close a client that leaves a frame unfinished for N ms, 100 to 600000 (5000)\n"
    "  --per-address N   connections from one address at most, 0 for no cap, up to 1000000 (128)\n"
    "  --metrics-port N  serve metrics in the Prometheus text format on this port, 0 for any free one\n"
    "  --metrics-host ADDR  the metrics port's address (127.0.0.1, whatever --host is)\n"
    "  --quiet           no log line per connect, disconnect, stall, refusal or closure\n"
    "  --coalesce        leave small-segment coalescing on: each package then waits about one\n"
    "                    frame period for the previous one's acknowledgement\n"
    "A few threads wait on every connection at once and relay each client's packages in order. Each\n"
    "client's packages may make the server send 1000 frames/s and 1 MB/s, fan-out included (bursts\n"
    "of 1000 and 256 kB); beyond that it is read more slowly. An audio package reaches at most 32\n"
    "distinct destinations. Up to 32 kB waits for a client that reads slowly, shared fairly by every\n"
    "source that has frames waiting; past that the latest frames of the sources that have had most\n"
    "are dropped, and after --stall-ms the client is. When descriptors run short, clients that have\n"
    "not yet proved the key are closed first. A client proves it by returning the greeting's random\n"
    "challenge encrypted; until then it gets nothing else, and anything else it sends first closes it.\n"
    "A proven client is then sent, encrypted, a random token and the datagram port: its datagrams\n"
    "carry the token, a sequence and one audio frame each, and once one is valid its address is\n"
    "fixed and frames to it go by datagram too. Datagrams with an unknown token, from another\n"
    "address, or not newer than one relayed are dropped; they spend the same budgets.\n"
    "Logs each event on standard error. Stops on SIGINT or SIGTERM, closing every client; exit 0 when\n"
    "everything was released in time.\n";

// The 32 given for --fanout is plain text, while applyBots checks against RELAY_MAX_DESTS; the two
// have to be changed together.
const char* const BOTS_USAGE =
    "usage: voice-relay bots --port N [--host ADDR] [--key-file PATH] [--clients N] [--talkers N]\n"
    "                        [--fanout N] [--threads N] [--seconds S] [--max-p99-ms MS] [--stallers N]\n"
    "                        [--flooders N] [--poll-us N] [--coalesce] [--udp]\n"
    "  --port N          the server's port (required)\n"
    "  --host ADDR       the server's address (127.0.0.1)\n"
    "  --key-file PATH   the server's key, in a file only its owner may read (else VOICE_RELAY_KEY)\n"
    "  --key HEX         the server's key on the command line, where other local users can read it\n"
    "  --clients N       bots, 2 to 19000 (50)\n"
    "  --udp             send and take voice by datagram; lost and reordered frames are then\n"
    "                    reported, not failed\n"
    "  --talkers N       how many of them talk, 0 to --clients (all); the others only listen\n"
    "  --fanout N        destinations of each talking bot, 1 to 32, the most the server relays to (3)\n"
    "  --threads N       threads that run the bots, 1 to 64 (4)\n"
    "  --seconds S       how long they talk, above 0 and up to 3600 (10)\n"
    "  --max-p99-ms MS   fail when the 99th percentile latency is above MS, above 0 (1000)\n"
    "  --flooders N      extra clients that send bot 0 800 bytes of audio 200 times a second\n"
    "                    each, 0 to 1000 (0); bot 0 then reads at most 1 MB/s, and what\n"
    "                    the others send it must still all arrive\n"
    "  --stallers N      extra clients that never read after their greeting, 0 to 100 (0);\n"
    "                    the bots send to them too and expect nothing back\n"
    "  --poll-us N       keep polling for N microseconds after the last package before a\n"
    "                    thread sleeps, 0 to 1000000 (0); a server on this machine then no\n"
    "                    longer pays for waking the bots, which remote clients never cost it\n"
    "  --coalesce        leave small-segment coalescing on\n"
    "Each bot sends 160 bytes of audio every 20 ms and checks every package it receives.\n"
    "Exit 0 when nothing was lost, reordered or corrupted and the latency stayed under the limit;\n"
    "otherwise 1 with the reason on the last line.\n";

const char* const FLOOR_USAGE =
    "usage: voice-relay floor [--frames N]\n"
    "  --frames N        frames to send, 1 to 100000000 (200000)\n"
    "Measures the CPU of a bare send of one relayed frame on loopback, its reader on any core and\n"
    "pinned to another, back to back and asleep between frames, then each frame to the next of\n"
    "1000 connections in turn, and the same frame as a datagram: the floor under the relay's cost\n"
    "per frame. Needs no key.\n";

// Its what() holds just the description of an acceptable value; parsePairs puts the name and the
// text around it, as in "bad value for --port: 70000 (a whole number from 0 to 65535)". Being a
// type of its own keeps it apart from other exceptions, which parsePairs and known let through.
struct Refused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Reads a whole number from lo to hi, both included, or throws Refused. `used` is how many
// characters stoul consumed, so "12x" gives 2 against a size of 3 and is refused.
unsigned long number(const std::string& text, unsigned long lo, unsigned long hi) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(text, &used);
    } catch (const std::exception&) {
        // Text without a number, or a number too large for unsigned long, ends here; a count of 0
        // then fails the size test for any text that is not empty.
        used = 0;
    }
    // An empty text needs its own test, since its size equals the 0 in `used`. So does a leading
    // minus: stoul accepts "-1" and wraps it round to a huge positive value instead of failing.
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
    // The range is written as a negation so that "nan", which stod parses, is refused: both
    // comparisons with it are false. An empty text passes the size test, 0 against 0, but leaves v
    // at 0, which the range refuses.
    if (used != text.size() || !(v > 0 && v <= hi))
        throw Refused("a number above 0 and up to " + std::to_string(static_cast<long>(hi)));
    return v;
}

// Checks the length alone; nothing here resolves the name.
std::string address(const std::string& text) {
    if (text.empty() || text.size() > 255) throw Refused("an address of 1 to 255 characters");
    return text;
}

// A setting without a value, and the modes that take it.
bool isFlag(const std::string& mode, const std::string& name) {
    // These are flags whatever the mode, which lets settings_parse pass an empty mode to ask
    // whether the first argument is one of them.
    if (name == "--help" || name == "-h" || name == "--version") return true;
    if (name == "--coalesce") return mode == "server" || mode == "bots";
    if (name == "--udp") return mode == "bots";
    // A flag of another mode is no flag here: `bots --quiet` goes on to known in parsePairs and is
    // reported as an unknown setting.
    return name == "--quiet" && mode == "server";
}

// Expects a name that isFlag has accepted: whatever matches no branch sets `help`, which covers
// both --help and -h.
void applyFlag(Settings* s, const std::string& name) {
    if (name == "--coalesce") {
        s->coalesce = true;
    } else if (name == "--quiet") {
        s->quiet = true;
    } else if (name == "--udp") {
        s->udp = true;
    } else if (name == "--version") {
        s->version = true;
    } else {
        s->help = true;
    }
}

// Returns false for a name it does not know, with nothing changed. A bad value throws before the
// assignment, so the field keeps what it had. The upper bounds fit the fields' types, so the casts
// lose nothing; keep that true when raising one.
bool applyServer(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--stall-ms") {
        s->stallMillis = static_cast<UINT32>(number(value, 100, 60000));
    } else if (name == "--threads") {
        s->threads = static_cast<UINT32>(number(value, 1, 256));
    } else if (name == "--udp-threads") {
        s->udpThreads = static_cast<UINT32>(number(value, 1, 256));
    } else if (name == "--key-ms") {
        s->keyMillis = static_cast<UINT32>(number(value, 100, 600000));
    } else if (name == "--frame-ms") {
        s->frameMillis = static_cast<UINT32>(number(value, 100, 600000));
    } else if (name == "--per-address") {
        s->perAddress = static_cast<UINT32>(number(value, 0, 1000000));
    } else if (name == "--udp-port") {
        s->udpPort = static_cast<UINT16>(number(value, 0, 65535));
        // 0 is a valid request for any free port, so the number alone cannot tell `--udp-port 0`
        // from the setting being left out.
        s->udpPortGiven = true;
    } else if (name == "--metrics-port") {
        s->metricsPort = static_cast<UINT16>(number(value, 0, 65535));
        // Giving the port is what turns metrics on, 0 included; --metrics-host alone does not.
        s->metrics = true;
    } else if (name == "--metrics-host") {
        s->metricsHost = address(value);
    } else {
        return false;
    }
    return true;
}

bool applyBots(Settings* s, const std::string& name, const std::string& value) {
    if (name == "--clients") {
        s->clients = static_cast<UINT32>(number(value, 2, 19000));
    } else if (name == "--talkers") {
        // Compared here only with the largest --clients, because --clients may still follow on the
        // line; settings_parse compares the two once everything is read.
        s->talkers = static_cast<UINT32>(number(value, 0, 19000));
    } else if (name == "--fanout") {
        s->fanout = static_cast<UINT32>(number(value, 1, RELAY_MAX_DESTS));
    } else if (name == "--threads") {
        s->threads = static_cast<UINT32>(number(value, 1, 64));
    } else if (name == "--poll-us") {
        s->pollMicros = static_cast<UINT32>(number(value, 0, 1000000));
    } else if (name == "--flooders") {
        s->flooders = static_cast<UINT32>(number(value, 0, 1000));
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

// Floor knows --frames alone; the settings that server and bots share are handled here and the
// rest goes to the mode's own function. The mode must be checked beforehand, as anything but floor
// and server is treated as bots.
bool apply(Settings* s, const std::string& name, const std::string& value) {
    if (s->mode == "floor") {
        if (name != "--frames") return false;
        s->frames = static_cast<UINT32>(number(value, 1, 100000000));
        return true;
    }
    if (name == "--host") {
        s->host = address(value);
    } else if (name == "--port") {
        // The server may ask for 0, but bots need a port to connect to, so `bots --port 0` is
        // refused here. Leaving --port out is caught in settings_parse.
        s->port = static_cast<UINT16>(number(value, s->mode == "bots" ? 1 : 0, 65535));
    } else if (name == "--key") {
        s->key = value;
        s->keyInArguments = true;
    } else if (name == "--key-file") {
        // An empty keyFile later means that the setting was not given, so an empty path must not
        // get that far.
        if (value.empty()) throw Refused("a path");
        s->keyFile = value;
    } else {
        return s->mode == "server" ? applyServer(s, name, value) : applyBots(s, name, value);
    }
    return true;
}

// Whether `name` is a setting of the mode: applying it to a scratch copy
// either takes the value or refuses it, and only an unknown name does neither.
bool known(const Settings& s, const std::string& name) {
    // The copy absorbs what the probe writes: --key accepts the empty value, and on the real
    // settings that would blank a key given earlier.
    Settings scratch = s;
    try {
        return apply(&scratch, name, "");
    } catch (const Refused&) {
        return true;
    }
}

// Reads every setting, --help and --version included, so that a mistake
// anywhere on the line is named rather than hidden behind the help.
bool parsePairs(int argc, char** argv, Settings* s, std::string* error) {
    // Starts after the program's name and the mode. A setting given twice keeps its last value.
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (isFlag(s->mode, name)) {
            applyFlag(s, name);
            continue;
        }
        // With position 0, rfind can match only at the start, so this tests for a leading dash.
        if (name.rfind("-", 0) != 0) {
            *error = "unexpected argument " + name + " for " + s->mode;
            return false;
        }
        // Asked before looking for a value, so that an unknown name at the end of the line is
        // called unknown rather than short of a value.
        if (!known(*s, name)) {
            *error = "unknown setting " + name + " for " + s->mode;
            return false;
        }
        if (i + 1 >= argc) {
            *error = "no value for " + name;
            return false;
        }
        // The next argument is the value even when it starts with a dash: `--port --quiet` is
        // refused as a bad port, and --quiet is not read as a flag.
        std::string value = argv[++i];
        try {
            apply(s, name, value);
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
    if (mode == "floor") return FLOOR_USAGE;
    return PROGRAM_USAGE;
}

std::string settings_help(const std::string& mode) {
    if (mode == "server" || mode == "bots" || mode == "floor") return "voice-relay " + mode + " --help";
    return "voice-relay --help";
}

// `s` should arrive with its defaults: only what is given gets overwritten, and later steps
// recognise an absent setting by its default.
bool settings_parse(int argc, char** argv, Settings* s, std::string* error) {
    if (argc < 2) {
        *error = "no mode given";
        return false;
    }
    s->mode = argv[1];
    if (isFlag("", s->mode)) {
        applyFlag(s, s->mode);
        if (argc > 2) {
            *error = std::string(argv[2]) + " after " + s->mode + ": it takes nothing";
            s->mode.clear();
            return false;
        }
        return true;
    }
    if (s->mode != "server" && s->mode != "bots" && s->mode != "floor") {
        *error = "unknown mode " + s->mode;
        return false;
    }
    if (!parsePairs(argc, argv, s, error)) return false;
    // Help, version and floor need no key, so they leave before the checks that would demand one.
    if (s->help || s->version || s->mode == "floor") return true;
    // UINT32(-1) marks --talkers as not given; 0 cannot, since it validly means that nobody talks.
    // With `--clients 200` alone, all 200 talk.
    if (s->mode == "bots" && s->talkers == UINT32(-1)) s->talkers = s->clients;
    if (s->mode == "bots" && s->talkers > s->clients) {
        *error = "--talkers is more than --clients";
        return false;
    }
    // Both modes refuse `--threads 0`, so 0 means not given. hardware_concurrency may return 0
    // when it cannot tell, hence at least 1.
    if (s->threads == 0)
        s->threads = s->mode == "bots" ? 4 : std::max(1u, std::thread::hardware_concurrency());
    // Must come before the file is read: keyfile_read fills the same field as --key, after which
    // the two sources could not be told apart.
    if (!s->keyFile.empty() && !s->key.empty()) {
        *error = "give the key once: --key or --key-file";
        return false;
    }
    if (!s->keyFile.empty() && !keyfile_read(s->keyFile, &s->key, error)) return false;
    // Without this, an empty file would fall through to the environment and a different key might
    // be used unnoticed.
    if (!s->keyFile.empty() && s->key.empty()) {
        *error = "the key file " + s->keyFile + " is empty";
        return false;
    }
    // The environment is the last resort, read only when no key has been found. getenv returns
    // null for an unset variable, which must not be assigned to a string.
    if (s->key.empty()) {
        const char* env = std::getenv("VOICE_RELAY_KEY");
        if (env != nullptr) s->key = env;
    }
    if (s->key.empty()) {
        *error = "no key: pass --key-file PATH or set VOICE_RELAY_KEY";
        return false;
    }
    if (s->mode == "bots" && s->port == 0) {
        *error = "bots need the server's --port";
        return false;
    }
    return true;
}
