// SPDX-License-Identifier: MIT
// bots.cpp - voice clients that talk through the relay and check it.
//
// Bot i sends to bots i+1 .. i+fanout (wrapping). The audio bytes carry
// the run number, the source id, the send time and a pattern derived from
// source and run, so a receiver can tell a wrong, damaged or misrouted
// package from a good one and measure its latency. A few crews, each a
// thread with an epoll set, run the bots: a crew reads whatever its bots
// receive and, every 20 ms, sends for those of them that talk; so every
// socket has one reader and one writer. Each bot proves the key as soon as
// it is greeted, returning the greeting's challenge encrypted, and talks
// once every bot's proof is taken. Bots past --clients are stallers: they
// read their greeting and the server's word on the proof, then nothing; past those come
// flooders, which send bot 0 large packages at their full budget while
// bot 0 reads slowly. With --udp the ordinary bots ask for the datagram
// side once proven, and once offered it send their voice by datagram and
// take it from both: lost and reordered frames are then the network's to
// report, not a failure. A crew's bots share one datagram socket, as
// clients behind one address do, so that 10,000 bots need no more
// descriptors than their connections; each datagram goes to the bot it
// names.
#include "bots.h"

#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/socket.h>
#include <serverlib/thread.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "datagram.h"
#include "latency.h"
#include "locked.h"
#include "tcp.h"
#include "wire.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr UINT32 AUDIO_BYTES = 160;
constexpr auto FRAME_PERIOD = milliseconds(20);
// Talkers are spread over this many steps of each frame period, as real
// clients are not in step with each other: bot i talks at step i modulo
// STEPS, so the sources of one listener (the bots just before it) talk a
// step apart, as clients of random phases nearly always do. (By place in
// the crew, a listener's sources, which sit in different crews at the same
// place, would talk in one step, and their frames meet at its outbox at once.)
constexpr UINT32 STEPS = 20;
constexpr auto STEP = FRAME_PERIOD / STEPS;
constexpr UINT32 CODEC = 1;
constexpr UINT32 QUALITY = 5;
constexpr UINT8 DEST_USER = 0;
constexpr int EVENTS_PER_WAIT = 256;
constexpr UINT32 FLOOD_EVERY = 5;  // steps: 200 packages a second, the server's budget
constexpr UINT32 FLOOD_BYTES = 800;
constexpr UINT32 VICTIM_READ_BYTES = 1024;  // a step: 1 MB a second, less than ten flooders send
constexpr int VICTIM_WINDOW_BYTES = 8192;
// The frames of the greeting and of the word on the proof.
constexpr UINT32 STALLER_READS = PACKAGE_HEADER_SIZE + sizeof(RelayHello) + PACKAGE_HEADER_SIZE;

struct Swarm;
struct Crew;

struct Bot {
    Swarm* swarm;
    Crew* crew;
    UINT32 index;
    PTR64 sock = 0;
    uint64_t token = 0;
    UINT32 sequence = 0;  // of its last datagram
    bool wantsVoice = false;          // asks for the datagram side
    std::atomic<bool> voiceReady{false};
    PTR64 proc = 0;
    std::vector<Dest> destIds;  // the bots it talks to, by server id, once known
    UINT32 run = 0;
    std::vector<INT32> lastRun;  // per source, by how far behind this bot it is
    bool staller = false;        // never reads after its greeting
    bool flooder = false;
    bool victim = false;  // bot 0 when there are flooders: read once a step at most
    bool talker = false;
    UINT32 listeners = 0;       // destinations that read
    bool toVictim = false;      // one of them is the flooded bot 0
    std::atomic<UINT32> id{0};  // from the server's hello
    std::atomic<bool> proven{false};  // the server took its proof of the key
    UINT32 heard = 0;                 // bytes a staller has read
    std::atomic<bool> done{false};
    bool byeSeen = false;
};

// A thread that runs every bot whose index modulo the crew count is its number.
struct Crew {
    Swarm* swarm;
    int epoll = -1;
    PTR64 thread = 0;
    std::vector<Bot*> bots;             // complete once the swarm is ready
    std::vector<Bot*> talkers[STEPS];   // its talkers by the step they talk at, likewise
    UINT32 step = 0;                    // of the frame period, 0 to STEPS-1
    std::atomic<Bot*> victim{nullptr};  // if it is this crew's: its wait is re-armed each step
    PTR64 udp = 0;                      // connected to the server's datagram port, once offered
    PTR64 udpProc = 0;                  // lends the packages its datagrams are taken into
    bool byeSent = false;
};

struct Swarm {
    Settings settings;
    Ciphers ciphers{};
    UINT32 fanout = 0;
    UINT32 total = 0;
    std::vector<std::unique_ptr<Bot>> bots;
    std::vector<std::unique_ptr<Crew>> crews;
    std::unordered_map<UINT32, UINT32> indexOf;  // server id to bot index
    std::atomic<bool> ready{false};              // bots, indexOf and destIds are complete
    std::atomic<bool> talking{false};
    std::atomic<bool> wantStats{false};
    std::atomic<bool> leaving{false};     // say goodbye
    std::atomic<bool> finished{false};    // stallers may close
    bool spread = false;                  // bots come from several loopback addresses
    std::atomic<bool> serverGone{false};  // a connection ended without the server's goodbye
    std::atomic<bool> keyRefused{false};  // a connection ended before its proof of the key was taken
    std::atomic<uint64_t> sent{0}, expected{0}, received{0}, corrupted{0}, reordered{0}, flood{0};
    std::atomic<uint64_t> victimExpected{0}, victimReceived{0};
    std::atomic<uint64_t> datagramsSent{0}, datagramsReceived{0};
    Latency latency;
    Latency victimLatency;  // of what reached the flooded bot 0
    std::atomic<UINT32> statsSeen{0};
    PTR64 statsLock = 0;  // guards lastStats
    ServerStats lastStats{};
};

uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

UINT32 patternSeed(UINT32 source, UINT32 run) {
    UINT32 x = (source * 2654435761u) ^ (run * 40503u) ^ 0x9e3779b9u;
    return x == 0 ? 1 : x;
}

void fillAudio(BYTE* audio, UINT32 source, UINT32 run, uint64_t sentAt) {
    std::memcpy(audio, &run, 4);
    std::memcpy(audio + 4, &source, 4);
    std::memcpy(audio + 8, &sentAt, 8);
    UINT32 x = patternSeed(source, run);
    for (UINT32 i = 16; i < AUDIO_BYTES; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        audio[i] = static_cast<BYTE>(x);
    }
}

bool audioIntact(const BYTE* audio, UINT32 source, UINT32 run) {
    BYTE expected[AUDIO_BYTES];
    uint64_t sentAt;
    std::memcpy(&sentAt, audio + 8, 8);
    fillAudio(expected, source, run, sentAt);
    return std::memcmp(expected, audio, AUDIO_BYTES) == 0;
}

void sendFrame(Bot& bot, const BYTE* frame, UINT32 length) {
    if (!wire_sendAll(bot.sock, frame, length)) bot.swarm->serverGone.store(true);
}

// An audio frame by datagram; one the system refuses is lost like one the network drops.
void sendDatagram(Bot& bot, const BYTE* frame, UINT32 length) {
    BYTE datagram[MAX_VOICE_DATAGRAM];
    UINT32 size = wire_composeVoice(RelayVoiceHeader{bot.token, ++bot.sequence}, frame, length, datagram);
    if (sock_send(bot.crew->udp, datagram, size) == static_cast<INT32>(size))
        bot.swarm->datagramsSent.fetch_add(1, std::memory_order_relaxed);
}

// Tags a crew's datagram socket apart from its bots' connections in its wait.
constexpr uint64_t DATAGRAM_TAG = 1;

void sendPlain(Bot& bot, UINT32 type) {
    BYTE frame[MAX_FRAME];
    sendFrame(bot, frame, wire_composePlain(bot.proc, type, nullptr, 0, frame));
}

ServerStats lastStats(Swarm& sw) {
    Locked hold(sw.statsLock);
    return sw.lastStats;
}

// The greeting's challenge, encrypted: the server learns that this bot has the key.
void proveKey(Swarm& sw, Bot& bot, const BYTE* challenge) {
    BYTE frame[MAX_FRAME];
    sendFrame(bot, frame, wire_composeProof(bot.proc, sw.ciphers.encrypt, challenge, frame));
}

void speak(Swarm& sw, Bot& bot) {
    UINT32 run = ++bot.run;
    UINT32 id = bot.id.load();
    BYTE audio[AUDIO_BYTES];
    fillAudio(audio, id, run, nowNanos());
    BYTE frame[MAX_FRAME];
    UINT32 length = wire_composeAudio(bot.proc, sw.ciphers.encrypt, AudioFields{run, id, CODEC, QUALITY},
                                      bot.destIds.data(), sw.fanout, audio, AUDIO_BYTES, frame);
    sw.sent.fetch_add(1, std::memory_order_relaxed);
    sw.expected.fetch_add(bot.listeners, std::memory_order_relaxed);
    if (bot.toVictim) sw.victimExpected.fetch_add(1, std::memory_order_relaxed);
    if (bot.voiceReady.load(std::memory_order_relaxed)) return sendDatagram(bot, frame, length);
    sendFrame(bot, frame, length);
}

// At the server's frame budget, and together more than the victim reads.
void flood(Swarm& sw, Bot& bot) {
    static const BYTE noise[FLOOD_BYTES] = {};
    BYTE frame[MAX_FRAME];
    sendFrame(
        bot, frame,
        wire_composeAudio(bot.proc, sw.ciphers.encrypt, AudioFields{++bot.run, bot.id.load(), CODEC, QUALITY},
                          bot.destIds.data(), 1, noise, FLOOD_BYTES, frame));
}

enum class Heard { GOOD, BAD, FLOOD };

// Checks one audio package addressed to `bot`; records latency and order.
// A flooder's package to the victim is expected by nobody.
Heard checkAudio(Swarm& sw, Bot& bot, PTR64 p, bool decrypted = false) {
    if (!sw.ready.load() || (!decrypted && !wire_decrypt(p, sw.ciphers.decrypt))) return Heard::BAD;
    if (package_getAudioDestCount(p) != 1 || package_getAudioDest(p, 0) != bot.id.load() ||
        package_getAudioDestType(p, 0) != DEST_USER)
        return Heard::BAD;
    UINT32 source = package_getAudioSource(p);
    auto from = sw.indexOf.find(source);
    if (from == sw.indexOf.end()) return Heard::BAD;
    const Bot& sender = *sw.bots[from->second];
    if (sender.flooder) return bot.victim ? Heard::FLOOD : Heard::BAD;
    UINT32 behind = (bot.index + sw.total - sender.index) % sw.total;
    if (!sender.talker || behind == 0 || behind > sw.fanout) return Heard::BAD;
    if (package_getAudioCodec(p) != CODEC || package_getAudioQuality(p) != QUALITY) return Heard::BAD;
    BYTE audio[MAX_PAYLOAD];
    if (package_getAudioData(p, audio) != AUDIO_BYTES) return Heard::BAD;
    UINT32 run = package_getAudioRunNumber(p);
    if (!audioIntact(audio, source, run)) return Heard::BAD;
    uint64_t sentAt;
    std::memcpy(&sentAt, audio + 8, 8);
    latency_add(&sw.latency, (nowNanos() - sentAt) / 1000);
    if (bot.victim) {
        latency_add(&sw.victimLatency, (nowNanos() - sentAt) / 1000);
        sw.victimReceived.fetch_add(1, std::memory_order_relaxed);
    }
    INT32& last = bot.lastRun[behind];
    if (static_cast<INT32>(run) <= last) {
        sw.reordered.fetch_add(1, std::memory_order_relaxed);
    } else {
        last = static_cast<INT32>(run);
    }
    return Heard::GOOD;
}

void takeStats(Swarm& sw, PTR64 p) {
    ServerStats stats;
    if (!wire_readPlain(p, &stats, sizeof stats)) return;
    {
        Locked hold(sw.statsLock);
        sw.lastStats = stats;
    }
    sw.statsSeen.fetch_add(1);
}

void count(Swarm& sw, Heard heard) {
    (heard == Heard::FLOOD ? sw.flood : sw.received).fetch_add(1, std::memory_order_relaxed);
    if (heard == Heard::BAD) sw.corrupted.fetch_add(1);
}

// The crew's datagram socket, opened at its first bot's offer.
bool openDatagrams(Swarm& sw, Crew& crew, UINT16 port) {
    if (crew.udp != 0) return true;
    if (crew.udpProc == 0 && (crew.udpProc = pproc_create()) == 0) return false;
    PTR64 udp = sock_create(PROTOCOL_UDP);
    if (udp == 0) return false;
    const Socket& sock = *record<Socket>(udp);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = reinterpret_cast<uint64_t>(&crew) | DATAGRAM_TAG;
    if (sock_connect(udp, sw.settings.host.c_str(), port) != SOCKRESULT_OK || !tcp_setNonBlocking(sock) ||
        !tcp_setReceiveBuffer(sock, 4 << 20) ||
        epoll_ctl(crew.epoll, EPOLL_CTL_ADD, tcp_descriptor(sock), &ev) != 0) {
        wire_closeSocket(udp);
        return false;
    }
    crew.udp = udp;
    return true;
}

// Takes the datagram side the server offered; the bot's first datagram, an
// audio frame for nobody, lets the server learn where to send.
bool takeVoice(Swarm& sw, Bot& bot, PTR64 p) {
    RelayVoiceOffer offer{};
    if (!bot.wantsVoice || bot.voiceReady.load() || !wire_readSealed(p, sw.ciphers.decrypt, &offer, sizeof offer) ||
        !openDatagrams(sw, *bot.crew, offer.port))
        return false;
    bot.token = offer.token;
    BYTE frame[MAX_FRAME];
    static const BYTE silence = 0;
    UINT32 length = wire_composeAudio(bot.proc, sw.ciphers.encrypt, AudioFields{0, bot.id.load(), CODEC, QUALITY},
                                      nullptr, 0, &silence, 0, frame);
    sendDatagram(bot, frame, length);
    bot.voiceReady.store(true);
    return true;
}

// Returns false once the server has said goodbye.
bool hear(Swarm& sw, Bot& bot, PTR64 p) {
    switch (package_getType(p)) {
        case RELAY_HELLO: {
            RelayHello hello{};
            if (!wire_readPlain(p, &hello, sizeof hello)) {
                sw.corrupted.fetch_add(1);
                return true;
            }
            bot.id.store(hello.id);
            proveKey(sw, bot, hello.challenge);
            return true;
        }
        case RELAY_PROOF:
            if (bot.wantsVoice) sendPlain(bot, RELAY_VOICE);
            bot.proven.store(true);
            return true;
        case RELAY_VOICE:
            if (!takeVoice(sw, bot, p)) sw.corrupted.fetch_add(1);
            return true;
        case RELAY_AUDIO:
            count(sw, checkAudio(sw, bot, p));
            return true;
        case RELAY_STATS:
            takeStats(sw, p);
            return true;
        case RELAY_BYE:
            bot.byeSeen = true;
            return false;
        default:
            sw.corrupted.fetch_add(1);
            return true;
    }
}

// The victim's wait ends with each event, until it is armed again.
bool waitFor(Bot& bot, int op) {
    epoll_event ev{};
    ev.events = bot.victim ? EPOLLIN | EPOLLONESHOT : EPOLLIN;
    ev.data.ptr = &bot;
    return epoll_ctl(bot.crew->epoll, op, tcp_descriptor(*record<Socket>(bot.sock)), &ev) == 0;
}

void finish(Bot& bot) {
    epoll_ctl(bot.crew->epoll, EPOLL_CTL_DEL, tcp_descriptor(*record<Socket>(bot.sock)), nullptr);
    // Closed between its greeting and the proof: the key; before its greeting: refused.
    if (bot.id.load() != 0 && !bot.proven.load()) bot.swarm->keyRefused.store(true);
    if (!bot.staller && !bot.byeSeen) bot.swarm->serverGone.store(true);
    if (!bot.staller) bot.done.store(true);
}

// One read of a bot whose socket is readable, and everything it completed.
void receiveOnce(Swarm& sw, Bot& bot, BYTE* chunk) {
    // A staller reads its greeting and the word on its proof, then nothing.
    UINT32 room = bot.staller ? STALLER_READS - bot.heard : bot.victim ? VICTIM_READ_BYTES : PPROC_ALLOCSIZE;
    INT32 n = sock_receive(bot.sock, chunk, room);
    if (n <= 0) return finish(bot);
    bot.heard += static_cast<UINT32>(n);
    pproc_incoming(bot.proc, chunk, static_cast<UINT32>(n));
    bool open = true;
    while (PTR64 p = pproc_nextPackage(bot.proc)) {
        open = hear(sw, bot, p) && open;
        pproc_freePackage(bot.proc, p);
    }
    if (!open || (bot.staller && bot.proven.load())) finish(bot);
}

// The crew's bot that a decrypted audio frame names as its one destination, or null.
Bot* addressee(Swarm& sw, Crew& crew, PTR64 p) {
    if (!sw.ready.load() || package_getAudioDestCount(p) != 1) return nullptr;
    auto to = sw.indexOf.find(package_getAudioDest(p, 0));
    if (to == sw.indexOf.end()) return nullptr;
    Bot* bot = sw.bots[to->second].get();
    return bot->crew == &crew ? bot : nullptr;
}

// Every datagram waiting for the crew; each must be one audio frame for one of its bots.
void receiveDatagrams(Swarm& sw, Crew& crew) {
    BYTE datagram[MAX_VOICE_DATAGRAM];
    PTR64 proc = crew.udpProc;
    for (;;) {
        INT32 n = sock_receive(crew.udp, datagram, sizeof datagram);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // none left (or refused by an ICMP error: the next send finds out)
        UINT32 length = static_cast<UINT32>(n);
        PTR64 p = datagram_isOneFrame(datagram, length) ? pproc_allocPackage(proc, length) : 0;
        if (p == 0) {
            sw.corrupted.fetch_add(1);
            continue;
        }
        package_setFrame(p, datagram, length);
        sw.datagramsReceived.fetch_add(1, std::memory_order_relaxed);
        Bot* bot = package_getType(p) == RELAY_AUDIO && wire_decrypt(p, sw.ciphers.decrypt)
                       ? addressee(sw, crew, p)
                       : nullptr;
        count(sw, bot == nullptr ? Heard::BAD : checkAudio(sw, *bot, p, true));
        pproc_freePackage(proc, p);
    }
}

// What the crew does every step and whenever the swarm asks: the talkers
// of the step talk, each once a frame period.
void tend(Swarm& sw, Crew& crew, bool tick) {
    Bot* victim = crew.victim.load();
    if (tick && victim != nullptr && !victim->done.load()) waitFor(*victim, EPOLL_CTL_MOD);
    if (!sw.ready.load()) return;
    if (tick && sw.talking.load() && crew.step % FLOOD_EVERY == 0)
        for (Bot* bot : crew.bots)
            if (bot->flooder && !bot->done.load()) flood(sw, *bot);
    if (tick && sw.talking.load())
        for (Bot* bot : crew.talkers[crew.step])
            if (!bot->done.load()) speak(sw, *bot);
    if (tick) crew.step = (crew.step + 1) % STEPS;
    // Bot 0 is the first crew's, so its socket has one writer.
    if (crew.bots.front()->index == 0 && sw.wantStats.exchange(false))
        sendPlain(*crew.bots.front(), RELAY_STATS);
    if (sw.leaving.load() && !crew.byeSent) {
        crew.byeSent = true;
        for (Bot* bot : crew.bots)
            if (!bot->done.load() && !bot->staller) sendPlain(*bot, RELAY_BYE);
    }
    if (sw.finished.load())
        for (Bot* bot : crew.bots)
            if (bot->staller) bot->done.store(true);
}

bool crewDone(const Swarm& sw, const Crew& crew) {
    return sw.ready.load() && sw.finished.load() &&
           std::all_of(crew.bots.begin(), crew.bots.end(), [](const Bot* b) { return b->done.load(); });
}

void runCrew(void* arg) {
    Crew& crew = *static_cast<Crew*>(arg);
    Swarm& sw = *crew.swarm;
    std::vector<BYTE> chunk(PPROC_ALLOCSIZE);
    epoll_event events[EVENTS_PER_WAIT];
    const auto poll = std::chrono::microseconds(sw.settings.pollMicros);
    auto next = steady_clock::now() + STEP, lastPackage = steady_clock::now() - poll;
    while (!crewDone(sw, crew) && !thread_isJoinRequest(crew.thread)) {
        auto now = steady_clock::now();
        bool tick = now >= next;
        // An absolute deadline keeps the rate from drifting with the work done.
        if (tick) next += STEP;
        tend(sw, crew, tick);
        now = steady_clock::now();
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
        int wait = now - lastPackage < poll ? 0 : static_cast<int>(std::clamp<long>((micros + 999) / 1000, 0, 20));
        int n = epoll_wait(crew.epoll, events, EVENTS_PER_WAIT, wait);
        if (n > 0) lastPackage = steady_clock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t tagged = events[i].data.u64;
            if ((tagged & DATAGRAM_TAG) != 0) {
                receiveDatagrams(sw, *reinterpret_cast<Crew*>(tagged & ~DATAGRAM_TAG));
            } else {
                receiveOnce(sw, *reinterpret_cast<Bot*>(tagged), chunk.data());
            }
        }
    }
}

bool allDone(const Swarm& sw) {
    return std::all_of(sw.bots.begin(), sw.bots.end(), [](const auto& b) { return b->done.load(); });
}

bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    while (!condition()) {
        if (steady_clock::now() >= deadline) return false;
        thread_sleep(2);
    }
    return true;
}

// Asks the server for its figures through bot 0's crew, and waits for them.
bool fetchStats(Swarm& sw) {
    UINT32 before = sw.statsSeen.load();
    sw.wantStats.store(true);
    return waitUntil([&] { return sw.statsSeen.load() != before; }, milliseconds(2000));
}

// A server caps the connections from one address (--per-address, 128
// unless set); on loopback every 127.x.y.z is this machine, so the bots
// come from 127.0.0.1, 127.0.0.2, ... in groups below that cap.
constexpr UINT32 BOTS_PER_ADDRESS = 100;

bool loopback(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

in_addr_t sourceOf(UINT32 index) {
    UINT32 group = index / BOTS_PER_ADDRESS;  // 0 to 190 within --clients' range
    return htonl((127u << 24) | ((group / 250) << 8) | (1 + group % 250));
}

bool connectOne(Swarm& sw, Bot& bot) {
    const Settings& s = sw.settings;
    bot.sock = sock_create(PROTOCOL_TCP);
    bot.proc = pproc_create();
    if (bot.sock == 0 || bot.proc == 0 || tcp_descriptor(*record<Socket>(bot.sock)) < 0) {
        std::fprintf(stderr, "voice-relay bots: cannot make bot %u: %s\n", bot.index,
                     bot.sock == 0 || bot.proc == 0 ? "out of memory" : std::strerror(errno));
        return false;
    }
    Socket& sock = *record<Socket>(bot.sock);
    // A staller's small window fills after a few packages.
    if (bot.staller) tcp_setReceiveBuffer(sock, 4096);
    // The flooded reader's window is what a 1 MB/s link with a short round
    // trip would offer, so that frames wait in the server, not in its buffers.
    if (bot.victim) tcp_setReceiveBuffer(sock, VICTIM_WINDOW_BYTES);
    errno = 0;
    if (sw.spread && !tcp_bindSource(sock, sourceOf(bot.index))) {
        std::fprintf(stderr, "voice-relay bots: cannot bind bot %u to a loopback address: %s\n", bot.index,
                     std::strerror(errno));
        return false;
    }
    INT32 rc = sock_connect(bot.sock, s.host.c_str(), s.port);
    if (rc == SOCKRESULT_OK && tcp_setNoDelay(sock, !s.coalesce)) return true;
    const char* why = rc == SOCKRESULT_ADDRESS ? "the name does not resolve" : std::strerror(errno);
    std::fprintf(stderr, "voice-relay bots: cannot connect to %s port %u: %s\n", s.host.c_str(), s.port, why);
    return false;
}

bool startCrews(Swarm& sw) {
    UINT32 count = std::min(sw.settings.threads, sw.total);
    for (UINT32 i = 0; i < count; ++i) {
        auto crew = std::make_unique<Crew>();
        crew->swarm = &sw;
        crew->epoll = epoll_create1(EPOLL_CLOEXEC);
        crew->thread = crew->epoll < 0 ? 0 : thread_create(runCrew, crew.get());
        if (crew->thread == 0) {
            std::fprintf(stderr, "voice-relay bots: cannot start a thread: %s\n", std::strerror(errno));
            if (crew->epoll >= 0) close(crew->epoll);
            return false;
        }
        thread_start(crew->thread);
        sw.crews.push_back(std::move(crew));
    }
    return true;
}

bool connectAll(Swarm& sw) {
    const Settings& s = sw.settings;
    for (UINT32 i = 0; i < sw.total + s.flooders; ++i) {
        auto bot = std::make_unique<Bot>();
        bot->swarm = &sw;
        bot->index = i;
        bot->crew = sw.crews[i % sw.crews.size()].get();
        bot->staller = i >= s.clients && i < sw.total;
        bot->flooder = i >= sw.total;
        bot->victim = i == 0 && s.flooders > 0;
        bot->talker = i < s.talkers;
        bot->wantsVoice = s.udp && i < s.clients && !bot->victim;
        bot->lastRun.assign(sw.fanout + 1, 0);
        for (UINT32 j = 1; j <= sw.fanout && bot->talker; ++j)
            if ((i + j) % sw.total < s.clients) {
                ++bot->listeners;
                bot->toVictim = bot->toVictim || ((i + j) % sw.total == 0 && s.flooders > 0);
            }
        bool connected = connectOne(sw, *bot);
        Bot& b = *bot;
        sw.bots.push_back(std::move(bot));
        if (!connected) {
            b.done.store(true);
            return false;
        }
        b.crew->bots.push_back(&b);
        if (b.talker) b.crew->talkers[i % STEPS].push_back(&b);
        if (b.victim) b.crew->victim.store(&b);
        if (!waitFor(b, EPOLL_CTL_ADD)) {
            std::fprintf(stderr, "voice-relay bots: cannot wait on bot %u: %s\n", i, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Closed before its greeting: the server refused it.
bool refused(const std::unique_ptr<Bot>& bot) { return bot->done.load() && bot->id.load() == 0; }

// Waits until every bot is greeted and its proof taken, so that none talks
// to a bot the server does not relay to yet.
bool learnIds(Swarm& sw) {
    // With --udp a bot is ready once its datagram side is open too.
    auto allProven = [&] {
        return std::all_of(sw.bots.begin(), sw.bots.end(), [](const auto& b) {
            return b->proven.load() && (!b->wantsVoice || b->voiceReady.load());
        });
    };
    // Once one bot is refused, or its proof is, waiting on helps nothing.
    auto anyRefused = [&] { return std::any_of(sw.bots.begin(), sw.bots.end(), refused); };
    waitUntil([&] { return allProven() || sw.keyRefused.load() || anyRefused(); }, milliseconds(10000));
    if (!allProven()) return false;
    for (auto& bot : sw.bots) sw.indexOf[bot->id.load()] = bot->index;
    for (auto& bot : sw.bots)
        for (UINT32 j = 1; j <= sw.fanout && bot->talker; ++j)
            bot->destIds.push_back(Dest{sw.bots[(bot->index + j) % sw.total]->id.load(), DEST_USER});
    for (auto& bot : sw.bots)
        if (bot->flooder) bot->destIds.push_back(Dest{sw.bots[0]->id.load(), DEST_USER});
    sw.ready.store(true);
    return true;
}

double millis(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

void printProgress(Swarm& sw, int second, double rate) {
    std::printf("%4d s  %u clients connected  %6.0f packages relayed/s  latency p50 %.2f ms  p99 %.2f ms\n",
                second, lastStats(sw).clients, rate, millis(latency_quantile(sw.latency, 0.5)),
                millis(latency_quantile(sw.latency, 0.99)));
    std::fflush(stdout);
}

void talk(Swarm& sw) {
    auto start = steady_clock::now();
    auto last = start;
    uint64_t lastRelayed = lastStats(sw).relayed;
    sw.talking.store(true);
    int seconds = static_cast<int>(std::ceil(sw.settings.seconds));
    // Ends early when the server has gone.
    for (int i = 1; i <= seconds && !sw.serverGone.load(); ++i) {
        auto tick = start + std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::duration<double>(std::min<double>(i, sw.settings.seconds)));
        std::this_thread::sleep_until(tick);
        UINT32 before = sw.statsSeen.load();
        sw.wantStats.store(true);
        waitUntil([&] { return sw.statsSeen.load() != before || sw.serverGone.load(); }, milliseconds(500));
        auto now = steady_clock::now();
        uint64_t relayed = lastStats(sw).relayed;
        double span = std::chrono::duration<double>(now - last).count();
        printProgress(sw, i, static_cast<double>(relayed - lastRelayed) / span);
        last = now;
        lastRelayed = relayed;
    }
    sw.talking.store(false);
}

// Every bot says goodbye; the server answers each and the crews end.
bool leaveAll(Swarm& sw) {
    sw.leaving.store(true);
    sw.finished.store(true);
    return waitUntil([&] { return allDone(sw); }, milliseconds(10000));
}

void releaseAll(Swarm& sw) {
    for (auto& crew : sw.crews) {
        thread_requestJoin(crew->thread);
        thread_join(crew->thread);
        thread_delete(crew->thread);
        close(crew->epoll);
        if (crew->udp != 0) wire_closeSocket(crew->udp);
        if (crew->udpProc != 0) pproc_delete(crew->udpProc);
    }
    for (auto& bot : sw.bots) {
        if (bot->proc != 0) {
            while (PTR64 p = pproc_nextPackage(bot->proc)) pproc_freePackage(bot->proc, p);
            pproc_delete(bot->proc);
        }
        if (bot->sock != 0) wire_closeSocket(bot->sock);
    }
    sw.bots.clear();
    sw.crews.clear();
}

// The server's totals of this run: the difference of two reports.
ServerStats runStats(const ServerStats& first, const ServerStats& last) {
    ServerStats d = last;
    d.relayed -= first.relayed;
    d.cpuMicros -= first.cpuMicros;
    d.undecrypted -= first.undecrypted;
    d.dropped -= first.dropped;
    d.stalled -= first.stalled;
    d.refused -= first.refused;
    d.closed -= first.closed;
    return d;
}

struct Tally {
    uint64_t lost;
    uint64_t reordered;
    uint64_t corrupted;
    uint64_t received;
    double p99Millis;
};

// Why the run failed, in one line; empty when it passed.
std::string verdict(const Swarm& sw, const Tally& t, const ServerStats* server) {
    std::string why;
    auto add = [&](const std::string& reason) { why += (why.empty() ? "" : "; ") + reason; };
    if (sw.serverGone.load()) add("the server closed the connection");
    if (server == nullptr && !sw.serverGone.load()) add("the server did not report its figures");
    // Datagrams may be lost or reordered on the way; that is measured, not failed.
    if (t.lost > 0 && !sw.settings.udp) add("lost " + std::to_string(t.lost));
    if (t.reordered > 0 && !sw.settings.udp) add("reordered " + std::to_string(t.reordered));
    if (t.corrupted > 0) add("corrupted " + std::to_string(t.corrupted));
    if (t.received == 0 && sw.expected.load() > 0 && why.empty()) add("nothing received");
    if (t.p99Millis > sw.settings.maxP99Millis) {
        char text[96];
        std::snprintf(text, sizeof text, "p99 latency %.2f ms over the %g ms limit", t.p99Millis,
                      sw.settings.maxP99Millis);
        add(text);
    }
    return why;
}

void printServer(const ServerStats& d, const ServerStats& first, UINT32 stallers) {
    double cpu = static_cast<double>(d.cpuMicros) / 1e6;
    double per = d.relayed == 0 ? 0 : cpu * 10000 / static_cast<double>(d.relayed);
    std::printf("  server CPU  %.2f s, %.3f s per 10,000 relayed\n", cpu, per);
    std::printf("  server RSS  %llu kB with every bot connected, %llu kB at the end; %u clients\n",
                static_cast<unsigned long long>(first.rssKb), static_cast<unsigned long long>(d.rssKb),
                d.clients);
    if (d.closed > 0 || d.refused > 0)
        std::printf("  closed      %llu clients by the server, refused %llu\n",
                    static_cast<unsigned long long>(d.closed), static_cast<unsigned long long>(d.refused));
    if (stallers > 0 || d.stalled > 0 || d.dropped > 0)
        std::printf(
            "  slow        clients dropped for not reading: %llu, packages not delivered to them: %llu\n",
            static_cast<unsigned long long>(d.stalled), static_cast<unsigned long long>(d.dropped));
}

int summarise(Swarm& sw, const ServerStats& first, bool fresh) {
    const Settings& s = sw.settings;
    ServerStats d = runStats(first, lastStats(sw));
    Tally t{};
    t.received = sw.received.load();
    uint64_t expected = sw.expected.load();
    t.lost = expected > t.received ? expected - t.received : 0;
    t.corrupted = sw.corrupted.load();
    t.reordered = sw.reordered.load();
    t.p99Millis = millis(latency_quantile(sw.latency, 0.99));
    std::printf("voice-relay bots: %u clients", s.clients);
    if (s.stallers > 0) std::printf(" and %u that never read", s.stallers);
    if (s.flooders > 0) std::printf(" and %u flooding bot 0", s.flooders);
    std::printf(", each sending to %u others every 20 ms for %g s\n", sw.fanout, s.seconds);
    std::printf("  sent        %llu packages\n", static_cast<unsigned long long>(sw.sent.load()));
    std::printf("  relayed     %llu packages (server%s)\n", static_cast<unsigned long long>(d.relayed),
                fresh ? "" : ", last report");
    std::printf("  received    %llu packages\n", static_cast<unsigned long long>(t.received));
    std::printf("  lost        %llu (%.3f %%)\n", static_cast<unsigned long long>(t.lost),
                expected == 0 ? 0.0 : 100.0 * static_cast<double>(t.lost) / static_cast<double>(expected));
    std::printf("  reordered   %llu\n", static_cast<unsigned long long>(t.reordered));
    std::printf("  corrupted   %llu\n", static_cast<unsigned long long>(t.corrupted));
    std::printf("  latency     p50 %.2f ms  p99 %.2f ms  max %.2f ms  (limit p99 %g ms)\n",
                millis(latency_quantile(sw.latency, 0.5)), t.p99Millis, millis(sw.latency.max.load()),
                s.maxP99Millis);
    if (s.udp)
        std::printf("  datagrams   %llu sent, %llu received\n",
                    static_cast<unsigned long long>(sw.datagramsSent.load()),
                    static_cast<unsigned long long>(sw.datagramsReceived.load()));
    printServer(d, first, s.stallers);
    if (s.flooders > 0) {
        std::printf("  flood       %llu of the flooders' packages reached bot 0\n",
                    static_cast<unsigned long long>(sw.flood.load()));
        uint64_t want = sw.victimExpected.load(), got = sw.victimReceived.load();
        std::printf("  bot 0       received %llu of %llu from the bots (lost %.2f %%), latency p50 %.2f ms  p99 %.2f ms\n",
                    static_cast<unsigned long long>(got), static_cast<unsigned long long>(want),
                    want == 0 ? 0.0 : 100.0 * static_cast<double>(want > got ? want - got : 0) / static_cast<double>(want),
                    millis(latency_quantile(sw.victimLatency, 0.5)), millis(latency_quantile(sw.victimLatency, 0.99)));
    }
    std::printf("  bots CPU    %.2f s\n", static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
    std::string why = verdict(sw, t, fresh || sw.statsSeen.load() > 1 ? &d : nullptr);
    if (why.empty()) {
        std::printf(s.udp ? "result: passed: nothing corrupted, p99 within the limit\n"
                          : "result: passed: nothing lost, reordered or corrupted, p99 within the limit\n");
        return 0;
    }
    std::printf("result: FAILED: %s\n", why.c_str());
    return 1;
}

// Says which connections the server closed before greeting them, and the
// server's reasons for doing so.
void reportUngreeted(const Swarm& sw) {
    size_t count = std::count_if(sw.bots.begin(), sw.bots.end(), refused);
    if (count == 0) {
        std::fprintf(stderr, "voice-relay bots: the server did not greet every bot within 10 s\n");
        return;
    }
    std::fprintf(stderr,
                 "voice-relay bots: the server refused connections before greeting them (%zu of %zu so far): it "
                 "refuses connections past its cap per address (--per-address, 128 unless set; %s) and when it is "
                 "short of descriptors; its log names the reason for each\n",
                 count, sw.bots.size(),
                 sw.spread ? "these bots come from 127.0.0.1, 127.0.0.2, ..., 100 to an address"
                           : "these bots all come from one address");
}

}  // namespace

int bots_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a vanished server shows as a failed send
    Swarm sw;
    sw.settings = s;
    sw.total = s.clients + s.stallers;
    sw.fanout = std::min(s.fanout, sw.total - 1);
    if (!ciphers_create(s.key, &sw.ciphers)) {
        std::fprintf(stderr, "voice-relay bots: the key must be 16, 24 or 32 bytes in hex\n");
        return 2;
    }
    sw.statsLock = mutex_create();
    if (sw.statsLock == 0) {
        std::fprintf(stderr, "voice-relay bots: out of memory\n");
        return 2;
    }
    tcp_raiseDescriptorLimit();
    sw.spread = loopback(s.host);
    bool connected = startCrews(sw) && connectAll(sw);
    bool named = connected && learnIds(sw);
    sw.ready.store(true);  // so that the crews say goodbye even after a failed start
    int status = 2;
    if (!named && connected && sw.keyRefused.load()) {
        std::printf("result: FAILED: the server refused the proof of the key: check the key\n");
        status = 1;
    } else if (!named && connected) {
        reportUngreeted(sw);
    }
    if (named && fetchStats(sw)) {
        ServerStats first = lastStats(sw);
        talk(sw);
        // Let what is still on its way arrive before the figures are taken.
        waitUntil([&] { return sw.received.load() >= sw.expected.load() || sw.serverGone.load(); },
                  milliseconds(3000));
        bool fresh = !sw.serverGone.load() && fetchStats(sw);
        status = summarise(sw, first, fresh);
    } else if (named) {
        std::fprintf(stderr, "voice-relay bots: the server did not answer\n");
    }
    if (!leaveAll(sw)) {
        std::fprintf(stderr, "voice-relay bots: the server did not let every bot go\n");
        std::fflush(stdout);
        std::_Exit(status == 0 ? 1 : status);
    }
    releaseAll(sw);
    mutex_delete(sw.statsLock);
    ciphers_delete(sw.ciphers);
    return status;
}
