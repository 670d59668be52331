// bots.cpp - voice clients that talk through the relay and check it.
//
// Bot i sends to bots i+1 .. i+fanout (wrapping). The audio bytes carry
// the run number, the source id, the send time and a pattern derived from
// source and run, so a receiver can tell a wrong, damaged or misrouted
// package from a good one and measure its latency. A pacing thread sends
// for every 250 bots; each bot has its own receiving thread. Bots past
// --clients are stallers: they read their greeting and then nothing.
#include "bots.h"

#include <serverlib/mutex.h>
#include <serverlib/packageprocessor.h>
#include <serverlib/socket.h>
#include <serverlib/thread.h>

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

#include "latency.h"
#include "tcp.h"
#include "wire.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr UINT32 AUDIO_BYTES = 160;
constexpr auto FRAME_PERIOD = milliseconds(20);
constexpr UINT32 CODEC = 1;
constexpr UINT32 QUALITY = 5;
constexpr UINT8 DEST_USER = 0;

struct Swarm;

struct Bot {
    Swarm* swarm;
    UINT32 index;
    PTR64 sock;
    PTR64 proc;
    PTR64 receiver;
    std::vector<UINT32> dests;   // bot indexes
    std::vector<Dest> destIds;   // the same bots by server id, once known
    UINT32 run = 0;              // its pacing thread's alone
    std::vector<INT32> lastRun;  // per source bot; the receiving thread's alone
    bool staller = false;        // never reads after its greeting
    UINT32 listeners = 0;        // destinations that read
    std::atomic<UINT32> id{0};   // from the server's hello
    std::atomic<bool> done{false};
    std::atomic<bool> byeSeen{false};
};

struct Swarm {
    Settings settings;
    Ciphers ciphers{};
    UINT32 fanout = 0;
    std::vector<std::unique_ptr<Bot>> bots;
    std::unordered_map<UINT32, UINT32> indexOf;  // server id to bot index
    std::atomic<bool> ready{false};              // indexOf and destIds are complete
    std::atomic<bool> wantStats{false};
    std::atomic<bool> finished{false};    // stallers may close
    std::atomic<bool> serverGone{false};  // a connection ended without the server's goodbye
    std::atomic<uint64_t> sent{0}, expected{0}, received{0}, corrupted{0}, reordered{0};
    Latency latency;
    std::atomic<UINT32> statsSeen{0};
    PTR64 statsLock = 0;  // guards lastStats
    ServerStats lastStats{};
};

// Paces the bots first .. end-1; a few hundred sends per frame period each.
struct Pacer {
    Swarm* swarm;
    size_t first;
    size_t end;
    PTR64 thread;
};
constexpr size_t BOTS_PER_PACER = 250;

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

void sendPlain(Bot& bot, UINT32 type) {
    BYTE frame[MAX_FRAME];
    if (!wire_sendAll(bot.sock, frame, wire_composePlain(bot.proc, type, nullptr, 0, frame)))
        bot.swarm->serverGone.store(true);
}

ServerStats lastStats(Swarm& sw) {
    mutex_wait(sw.statsLock);
    ServerStats copy = sw.lastStats;
    mutex_release(sw.statsLock);
    return copy;
}

void speak(Swarm& sw, Bot& bot) {
    UINT32 run = ++bot.run;
    UINT32 id = bot.id.load();
    BYTE audio[AUDIO_BYTES];
    fillAudio(audio, id, run, nowNanos());
    BYTE frame[MAX_FRAME];
    UINT32 length = wire_composeAudio(bot.proc, sw.ciphers.encrypt, AudioFields{run, id, CODEC, QUALITY},
                                      bot.destIds.data(), sw.fanout, audio, AUDIO_BYTES, frame);
    sw.sent.fetch_add(1);
    sw.expected.fetch_add(bot.listeners);
    if (!wire_sendAll(bot.sock, frame, length)) sw.serverGone.store(true);
}

void pace(void* arg) {
    Pacer& pacer = *static_cast<Pacer*>(arg);
    Swarm& sw = *pacer.swarm;
    auto next = steady_clock::now();
    while (!thread_isJoinRequest(pacer.thread)) {
        for (size_t i = pacer.first; i < pacer.end; ++i) {
            Bot& bot = *sw.bots[i];
            if (!bot.done.load() && !bot.staller) speak(sw, bot);
        }
        // Bot 0 is the first pacer's, so its socket has one writer.
        if (pacer.first == 0 && sw.wantStats.exchange(false)) sendPlain(*sw.bots[0], RELAY_STATS);
        // An absolute deadline keeps the rate from drifting with the work done.
        next += FRAME_PERIOD;
        std::this_thread::sleep_until(next);
    }
}

// Checks one audio package addressed to `bot`; records latency and order.
bool checkAudio(Swarm& sw, Bot& bot, PTR64 p) {
    if (!sw.ready.load() || !wire_decrypt(p, sw.ciphers.decrypt)) return false;
    if (package_getAudioDestCount(p) != 1 || package_getAudioDest(p, 0) != bot.id.load() ||
        package_getAudioDestType(p, 0) != DEST_USER)
        return false;
    UINT32 source = package_getAudioSource(p);
    auto from = sw.indexOf.find(source);
    if (from == sw.indexOf.end()) return false;
    const Bot& sender = *sw.bots[from->second];
    if (std::find(sender.dests.begin(), sender.dests.end(), bot.index) == sender.dests.end()) return false;
    if (package_getAudioCodec(p) != CODEC || package_getAudioQuality(p) != QUALITY) return false;
    BYTE audio[MAX_PAYLOAD];
    if (package_getAudioData(p, audio) != AUDIO_BYTES) return false;
    UINT32 run = package_getAudioRunNumber(p);
    if (!audioIntact(audio, source, run)) return false;
    uint64_t sentAt;
    std::memcpy(&sentAt, audio + 8, 8);
    latency_add(&sw.latency, (nowNanos() - sentAt) / 1000);
    INT32& last = bot.lastRun[sender.index];
    if (static_cast<INT32>(run) <= last) {
        sw.reordered.fetch_add(1);
    } else {
        last = static_cast<INT32>(run);
    }
    return true;
}

void takeStats(Swarm& sw, PTR64 p) {
    ServerStats stats;
    if (!wire_readPlain(p, &stats, sizeof stats)) return;
    mutex_wait(sw.statsLock);
    sw.lastStats = stats;
    mutex_release(sw.statsLock);
    sw.statsSeen.fetch_add(1);
}

// Returns false once the server has said goodbye.
bool hear(Swarm& sw, Bot& bot, PTR64 p) {
    switch (package_getType(p)) {
        case RELAY_HELLO: {
            UINT32 id = 0;
            if (wire_readPlain(p, &id, sizeof id)) bot.id.store(id);
            return true;
        }
        case RELAY_AUDIO:
            sw.received.fetch_add(1);
            if (!checkAudio(sw, bot, p)) sw.corrupted.fetch_add(1);
            return true;
        case RELAY_STATS:
            takeStats(sw, p);
            return true;
        case RELAY_BYE:
            bot.byeSeen.store(true);
            return false;
        default:
            sw.corrupted.fetch_add(1);
            return true;
    }
}

// A staller reads its greeting, then nothing until the run is over.
bool keepReading(const Bot& bot) { return !bot.staller || bot.id.load() == 0; }

void receiveAll(void* arg) {
    Bot& bot = *static_cast<Bot*>(arg);
    Swarm& sw = *bot.swarm;
    std::vector<BYTE> chunk(PPROC_ALLOCSIZE);
    bool open = true;
    while (open && keepReading(bot)) {
        INT32 n = sock_receive(bot.sock, chunk.data(), static_cast<UINT32>(bot.staller ? 7 : chunk.size()));
        if (n <= 0) break;
        pproc_incoming(bot.proc, chunk.data(), static_cast<UINT32>(n));
        while (PTR64 p = pproc_nextPackage(bot.proc)) {
            open = hear(sw, bot, p) && open;
            pproc_freePackage(bot.proc, p);
        }
    }
    if (!bot.staller && !bot.byeSeen.load()) sw.serverGone.store(true);
    while (bot.staller && !sw.finished.load()) thread_sleep(10);
    bot.done.store(true);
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

// Asks the server for its figures from this thread; only while nobody else sends.
bool fetchStats(Swarm& sw) {
    UINT32 before = sw.statsSeen.load();
    sendPlain(*sw.bots[0], RELAY_STATS);
    return waitUntil([&] { return sw.statsSeen.load() != before; }, milliseconds(2000));
}

bool connectOne(Swarm& sw, Bot& bot) {
    const Settings& s = sw.settings;
    Socket& sock = *record<Socket>(bot.sock);
    // A staller's small window fills after a few packages.
    if (bot.staller) tcp_setReceiveBuffer(sock, 4096);
    errno = 0;
    INT32 rc = sock_connect(bot.sock, s.host.c_str(), s.port);
    if (rc == 0 && tcp_setNoDelay(sock, !s.coalesce)) return true;
    const char* why = rc == -2 ? "the name does not resolve" : std::strerror(errno);
    std::fprintf(stderr, "voice-relay bots: cannot connect to %s port %u: %s\n", s.host.c_str(), s.port, why);
    return false;
}

bool connectAll(Swarm& sw) {
    const Settings& s = sw.settings;
    UINT32 total = s.clients + s.stallers;
    for (UINT32 i = 0; i < total; ++i) {
        auto bot = std::make_unique<Bot>();
        bot->swarm = &sw;
        bot->index = i;
        bot->staller = i >= s.clients;
        bot->sock = sock_create(PROTOCOL_TCP);
        bot->proc = pproc_create();
        bot->lastRun.assign(total, 0);
        for (UINT32 j = 1; j <= sw.fanout && !bot->staller; ++j) {
            UINT32 to = (i + j) % total;
            bot->dests.push_back(to);
            if (to < s.clients) ++bot->listeners;
        }
        bot->receiver = thread_create(receiveAll, bot.get());
        bool connected = connectOne(sw, *bot);
        sw.bots.push_back(std::move(bot));
        if (!connected) {
            sw.bots.back()->done.store(true);  // its receiver never starts
            return false;
        }
        thread_start(sw.bots.back()->receiver);
    }
    return true;
}

bool learnIds(Swarm& sw) {
    auto allKnown = [&] {
        return std::all_of(sw.bots.begin(), sw.bots.end(), [](const auto& b) { return b->id.load() != 0; });
    };
    if (!waitUntil(allKnown, milliseconds(10000))) return false;
    for (auto& bot : sw.bots) sw.indexOf[bot->id.load()] = bot->index;
    for (auto& bot : sw.bots)
        for (UINT32 d : bot->dests) bot->destIds.push_back(Dest{sw.bots[d]->id.load(), DEST_USER});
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

std::vector<Pacer> startPacers(Swarm& sw) {
    std::vector<Pacer> pacers;
    for (size_t first = 0; first < sw.bots.size(); first += BOTS_PER_PACER)
        pacers.push_back(Pacer{&sw, first, std::min(sw.bots.size(), first + BOTS_PER_PACER), 0});
    for (Pacer& p : pacers) {
        p.thread = thread_create(pace, &p);
        thread_start(p.thread);
    }
    return pacers;
}

void talk(Swarm& sw) {
    auto start = steady_clock::now();
    auto last = start;
    uint64_t lastRelayed = lastStats(sw).relayed;
    std::vector<Pacer> pacers = startPacers(sw);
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
    for (Pacer& p : pacers) thread_requestJoin(p.thread);
    for (Pacer& p : pacers) {
        thread_join(p.thread);
        thread_delete(p.thread);
    }
}

// Every bot says goodbye; the server answers each and the receivers end.
bool leaveAll(Swarm& sw) {
    sw.finished.store(true);
    for (auto& bot : sw.bots) {
        if (!bot->done.load() && !bot->staller) sendPlain(*bot, RELAY_BYE);
    }
    return waitUntil([&] { return allDone(sw); }, milliseconds(10000));
}

void releaseAll(Swarm& sw) {
    for (auto& bot : sw.bots) {
        thread_join(bot->receiver);
        thread_delete(bot->receiver);
        while (PTR64 p = pproc_nextPackage(bot->proc)) pproc_freePackage(bot->proc, p);
        pproc_delete(bot->proc);
        wire_closeSocket(bot->sock);
    }
    sw.bots.clear();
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
    if (t.received == 0 && server != nullptr && server->undecrypted > 0)
        add("no package decrypted: check the key");
    if (t.lost > 0) add("lost " + std::to_string(t.lost));
    if (t.reordered > 0) add("reordered " + std::to_string(t.reordered));
    if (t.corrupted > 0) add("corrupted " + std::to_string(t.corrupted));
    if (t.received == 0 && why.empty()) add("nothing received");
    if (t.p99Millis > sw.settings.maxP99Millis) {
        char text[96];
        std::snprintf(text, sizeof text, "p99 latency %.2f ms over the %g ms limit", t.p99Millis,
                      sw.settings.maxP99Millis);
        add(text);
    }
    return why;
}

void printServer(const ServerStats& d, UINT32 stallers) {
    double cpu = static_cast<double>(d.cpuMicros) / 1e6;
    double per = d.relayed == 0 ? 0 : cpu * 10000 / static_cast<double>(d.relayed);
    std::printf("  server CPU  %.2f s, %.3f s per 10,000 relayed\n", cpu, per);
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
    std::printf(", each sending to %u others every 20 ms for %g s\n", sw.fanout, s.seconds);
    std::printf("  sent        %llu packages\n", static_cast<unsigned long long>(sw.sent.load()));
    std::printf("  relayed     %llu packages (server%s)\n", static_cast<unsigned long long>(d.relayed),
                fresh ? "" : ", last report");
    std::printf("  received    %llu packages\n", static_cast<unsigned long long>(t.received));
    std::printf("  lost        %llu\n", static_cast<unsigned long long>(t.lost));
    std::printf("  reordered   %llu\n", static_cast<unsigned long long>(t.reordered));
    std::printf("  corrupted   %llu\n", static_cast<unsigned long long>(t.corrupted));
    std::printf("  latency     p50 %.2f ms  p99 %.2f ms  max %.2f ms  (limit p99 %g ms)\n",
                millis(latency_quantile(sw.latency, 0.5)), t.p99Millis, millis(sw.latency.max.load()),
                s.maxP99Millis);
    printServer(d, s.stallers);
    std::printf("  bots CPU    %.2f s\n", static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
    std::string why = verdict(sw, t, fresh || sw.statsSeen.load() > 1 ? &d : nullptr);
    if (why.empty()) {
        std::printf("result: passed: nothing lost, reordered or corrupted, p99 within the limit\n");
        return 0;
    }
    std::printf("result: FAILED: %s\n", why.c_str());
    return 1;
}

}  // namespace

int bots_run(const Settings& s) {
    std::signal(SIGPIPE, SIG_IGN);  // a vanished server shows as a failed send
    Swarm sw;
    sw.settings = s;
    sw.fanout = std::min(s.fanout, s.clients + s.stallers - 1);
    if (!ciphers_create(s.key, &sw.ciphers)) {
        std::fprintf(stderr, "voice-relay bots: the key must be 16, 24 or 32 bytes in hex\n");
        return 2;
    }
    sw.statsLock = mutex_create();
    bool connected = connectAll(sw);
    bool named = connected && learnIds(sw);
    if (!named && connected) std::fprintf(stderr, "voice-relay bots: the server did not greet every bot\n");
    int status = 2;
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
