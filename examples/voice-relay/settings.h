/* SPDX-License-Identifier: MIT */
// settings.h - the command line of voice-relay.
#pragma once

#include <serverlib/serverlib.h>

#include <string>

struct Settings {
    std::string mode;  // "server", "bots" or "floor"
    bool help = false;
    bool version = false;
    std::string host = "127.0.0.1";
    UINT16 port = 0;              // server: 0 picks a free port from the dynamic range
    UINT16 udpPort = 0;           // server: the datagram port, when udpPortGiven (0: any free one)
    bool udpPortGiven = false;    // else it is the same number as --port
    bool udp = false;             // bots: send and take voice by datagram
    bool coalesce = false;        // leave small-segment coalescing on (slower, for comparison)
    UINT32 stallMillis = 1000;    // server: a client this long unable to take more is dropped
    UINT32 threads = 0;           // server: relaying threads (0: one per core); bots: their threads (4)
    UINT32 udpThreads = 0;        // server: datagram threads (0: a quarter of --threads, 2 at least)
    UINT32 keyMillis = 5000;      // server: a client has this long to send a package that decrypts
    UINT32 frameMillis = 5000;    // server: a frame once begun must end within this
    UINT32 perAddress = 128;      // server: connections from one address at most (0: no cap)
    // Server: what each client's packages may make it send, fan-out included
    // (a package costing one frame at least). Voice needs 50 frames a second
    // to each listener and about 10 kB each, so these let a talker be heard by
    // 20 and leave room for catch-up bursts, while what one client can cost
    // the server stays a small multiple of an ordinary talker's.
    double framesPerSecond = 1000;
    double frameBurst = 1000;
    double bytesPerSecond = 1e6;
    double byteBurst = 256e3;
    double statsPerSecond = 4;  // answers to a client's stats requests
    double statsBurst = 8;
    bool quiet = false;  // server: no log line per event
    bool metrics = false;         // server: serve metrics (--metrics-port given)
    UINT16 metricsPort = 0;       // server: on this port (0: any free one)
    std::string metricsHost = "127.0.0.1";  // server: the metrics port's address, whatever --host is
    UINT32 clients = 50;          // bots
    UINT32 talkers = UINT32(-1);  // bots: how many of the clients talk (all)
    UINT32 fanout = 3;            // bots: destinations of each bot
    UINT32 stallers = 0;          // bots: extra clients that never read
    UINT32 flooders = 0;          // bots: extra clients that flood bot 0, which then reads slowly
    UINT32 pollMicros = 0;        // bots: how long a thread polls after its last package
    UINT32 frames = 200000;       // floor: frames to send
    double seconds = 10;          // bots: how long they talk
    double maxP99Millis = 1000;   // bots: a run whose p99 latency is above this fails
    std::string key;              // hex; --key, else --key-file, else VOICE_RELAY_KEY
    std::string keyFile;          // --key-file: where the key was read from
    bool keyInArguments = false;  // --key: every local user can read it in the process list
};

// Fills `s` from the command line and the environment. On a bad or missing
// setting returns false with the reason in `error`. With --help or
// --version it returns true at once with `help` or `version` set.
bool settings_parse(int argc, char** argv, Settings* s, std::string* error);
// The usage text of a mode, or of the program for any other text.
const char* settings_usage(const std::string& mode);
// The command that prints that text, for a refusal to point to.
std::string settings_help(const std::string& mode);
