// SPDX-License-Identifier: MIT
// The relay host's own pieces: destination lists, budgets, outboxes, datagrams,
// the directory's map and the ids the roster gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "../support/wait.h"
#include "budget.h"
#include "client.h"
#include "datagram.h"
#include "framecut.h"
#include "mutex.h"
#include "outbox.h"
#include "packageprocessor.h"
#include "peermap.h"
#include "roster.h"
#include "server.h"
#include "tcp.h"
#include "thread.h"
#include "wire.h"

namespace {

// One list of destinations and what should remain of it: `source` is the id to leave out and `cap`
// is the number of ids the result may hold.
struct DestCase {
    const char* name;
    std::vector<UINT32> dests;
    UINT32 source;
    UINT32 cap;
    std::vector<UINT32> expected;
};

// Keeps test names free of the case's bytes.
void PrintTo(const DestCase& c, std::ostream* os) { *os << c.name; }

std::vector<UINT32> repeated(UINT32 id, UINT32 times) { return std::vector<UINT32>(times, id); }

// Ids start at 1, so a case with source 0 leaves none of them out.
std::vector<UINT32> upTo(UINT32 n) {
    std::vector<UINT32> ids;
    for (UINT32 i = 1; i <= n; ++i) ids.push_back(i);
    return ids;
}

class DestinationsTest : public ::testing::TestWithParam<DestCase> {};

TEST_P(DestinationsTest, DistinctOthersInOrderUpToTheCap) {
    const DestCase& c = GetParam();
    PTR64 proc = pproc_create();
    // The payload is the fixed audio part plus one Dest for each destination. The 3 bytes added
    // for the request are the frame header, which the payload length doesn't count.
    UINT32 payload = static_cast<UINT32>(sizeof(AudioPackage) + sizeof(Dest) * c.dests.size());
    PTR64 p = pproc_allocPackage(proc, 3 + payload);
    package_setType(p, RELAY_AUDIO);
    package_setAudioDestCount(p, static_cast<UINT32>(c.dests.size()));
    for (UINT32 i = 0; i < c.dests.size(); ++i) package_setAudioDest(p, i, c.dests[i]);
    package_setLength(p, payload);
    // One slot more than the cap, filled with a marker. If the function wrote a cap-plus-first id,
    // the marker would be gone.
    std::vector<UINT32> ids(c.cap + 1, 0xdeadbeef);
    UINT32 n = wire_destinations(p, c.source, ids.data(), c.cap);
    EXPECT_EQ(std::vector<UINT32>(ids.begin(), ids.begin() + n), c.expected);
    EXPECT_EQ(ids[c.cap], 0xdeadbeefu) << "wrote past the cap";
    pproc_freePackage(proc, p);
    pproc_delete(proc);
}

// Duplicates are dropped before the cap is applied: {1, 1, 1, 2, 2, 3} with a cap of 2 gives {1,
// 2}, not just {1}. Of 40 distinct ids the first 32 remain, and a list naming only the source
// comes out empty.
INSTANTIATE_TEST_SUITE_P(
    Lists, DestinationsTest,
    ::testing::Values(DestCase{"OneNamed255Times", repeated(7, 255), 1, 32, {7}},
                      DestCase{"SourceLeftOut", {2, 1, 3, 1}, 1, 32, {2, 3}},
                      DestCase{"OnlyTheSource", {1, 1}, 1, 32, {}},
                      DestCase{"DuplicatesKeepFirstPlace", {5, 4, 5, 3, 4}, 9, 32, {5, 4, 3}},
                      DestCase{"CappedAfterDistinct", upTo(40), 0, 32, upTo(32)},
                      DestCase{"DuplicatesDoNotUseTheCap", {1, 1, 1, 2, 2, 3}, 0, 2, {1, 2}},
                      DestCase{"None", {}, 1, 32, {}}),
    [](const ::testing::TestParamInfo<DestCase>& info) { return std::string(info.param.name); });

// Time is passed in as microseconds, so the tests move the clock by choosing numbers and never
// have to sleep.
TEST(BudgetTest, BurstThenRateAndNoSavingBeyondTheBurst) {
    Budget b = budget_make(100, 10, 0);  // 100 a second, bursts of 10
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(budget_wait(&b, 0), 0u) << "within the burst, step " << i;
        budget_spend(&b, 1);
    }
    EXPECT_GT(budget_wait(&b, 0), 0u) << "the burst is spent";
    EXPECT_EQ(budget_wait(&b, 10000), 0u) << "10 ms earn one at 100 a second";
    // A long pause earns no more than one burst.
    b = budget_make(100, 10, 0);
    // Called to bring the budget up to 60 seconds, as budget_spend takes no time. The pause would
    // earn 6000 at 100 a second, but only the burst of 10 is kept.
    budget_wait(&b, 60000000);
    budget_spend(&b, 11);
    uint64_t wait = budget_wait(&b, 60000000);
    // Spending 11 of 10 leaves a debt of 1, which takes 10000 microseconds to repay. Earning a
    // whole unit on top would take 20000, and the limits admit either rule.
    EXPECT_GE(wait, 10000u);
    EXPECT_LE(wait, 20001u);
}

TEST(BudgetTest, DebtIsRepaidBeforeTheNextSpend) {
    Budget b = budget_make(1e6, 256e3, 0);  // bytes: 1 MB a second
    // A spend may exceed what is there. 756000 taken from 256000 leaves a debt of 500000, which at
    // a million a second is half a second of waiting; the 2 microseconds of play allow for
    // rounding.
    budget_spend(&b, 256e3 + 500e3);        // one relay far beyond the burst
    uint64_t wait = budget_wait(&b, 0);
    EXPECT_GE(wait, 500000u);
    EXPECT_LE(wait, 500002u);
    EXPECT_GT(budget_wait(&b, 499000), 0u);
    EXPECT_EQ(budget_wait(&b, 501000), 0u);
}

// Two threads spend one budget, each with the time it read before taking
// the lock: the later reader may come first. The earlier time must earn
// nothing, and must not wrap around into a full burst.
TEST(BudgetTest, AnEarlierTimeThanTheLastEarnsNothing) {
    Budget b = budget_make(1000, 10, 0);  // 1000 a second, bursts of 10
    EXPECT_EQ(budget_wait(&b, 5000), 0u);
    budget_spend(&b, 10);
    EXPECT_GT(budget_wait(&b, 4000), 0u) << "a time before the last refilled the budget";
    EXPECT_GT(budget_wait(&b, 5000), 0u);
    EXPECT_EQ(budget_wait(&b, 6000), 0u) << "1 ms after the last time earns one";
    budget_spend(&b, 1);
    EXPECT_GT(budget_wait(&b, 5500), 0u);
}

// Random inserts and erases over 24 keys, from an empty map each time for
// many rounds, so that its tables of 16 and 32 slots are seen full to three
// quarters: runs collide, wrap past the table's end and are cut by erases.
// Every key is looked up after each step and checked against a std::map.
// The keys come as the relay's do: ids a shard apart, or random tokens.
template <typename Key>
void matchesAModel(const std::vector<Key>& keys) {
    std::mt19937 random(7);
    auto peerFor = [](size_t k) { return reinterpret_cast<Peer*>(static_cast<uintptr_t>(16 * (k + 1))); };
    for (int round = 0; round < 500; ++round) {
        PeerMap<Key> map;
        std::map<Key, Peer*> model;
        for (int step = 0; step < 60; ++step) {
            size_t k = random() % keys.size();
            Key key = keys[k];
            bool there = model.count(key) != 0;
            if (random() % 3 != 0) {  // mostly inserts, so that the table fills
                ASSERT_EQ(map.insert(key, peerFor(k)), !there) << "round " << round << ", step " << step;
                model.emplace(key, peerFor(k));
            } else {
                ASSERT_EQ(map.erase(key), there) << "round " << round << ", step " << step;
                model.erase(key);
            }
            for (const Key& other : keys) {
                Peer** filed = map.find(other);
                auto it = model.find(other);
                ASSERT_EQ(filed != nullptr, it != model.end()) << "round " << round << ", step " << step;
                if (filed != nullptr) {
                    ASSERT_EQ(*filed, it->second) << "round " << round << ", step " << step;
                }
            }
        }
        size_t visited = 0;
        map.forEach([&](Key key, Peer* p) {
            ++visited;
            EXPECT_EQ(model.at(key), p);
        });
        EXPECT_EQ(visited, model.size());
    }
}

TEST(PeerMapTest, IdsAShardApartMatchAModel) {
    std::vector<UINT32> ids;
    for (UINT32 i = 0; i < 24; ++i) ids.push_back(3 + 64 * i);
    matchesAModel(ids);
}

TEST(PeerMapTest, RandomTokensMatchAModel) {
    std::mt19937_64 random(11);
    std::vector<uint64_t> tokens(24);
    for (uint64_t& t : tokens) t = random();
    matchesAModel(tokens);
}

TEST(PeerMapTest, RoomMadeHoldsNullUntilShown) {
    PeerMap<UINT32> map;
    EXPECT_EQ(map.find(5), nullptr) << "an empty map finds nothing";
    ASSERT_TRUE(map.insert(5, nullptr));
    ASSERT_NE(map.find(5), nullptr) << "room made is there";
    EXPECT_EQ(*map.find(5), nullptr);
    Peer* shown = reinterpret_cast<Peer*>(uintptr_t{64});
    *map.find(5) = shown;
    EXPECT_FALSE(map.insert(5, nullptr)) << "a second insert changes nothing";
    EXPECT_EQ(*map.find(5), shown);
}

// A relay with only its roster and directory, whose peers join and leave
// as the server's do.
class RosterTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.quiet = true;
        relay.settings = &settings;
        relay.server = record<Server>(server_create());
        relay.roster = mutex_create();
        for (DirectoryShard& shard : relay.directory) shard.lock = mutex_create();
    }
    void TearDown() override {
        for (auto& p : joined) {
            sock_delete(handle(p->client->socketTcp));
            client_delete(handle(p->client));
        }
        for (DirectoryShard& shard : relay.directory) mutex_delete(shard.lock);
        mutex_delete(relay.roster);
        server_delete(handle(relay.server));
    }
    // A proven peer on the roster, with the id the roster gave it.
    Peer* join() {
        joined.push_back(std::make_unique<Peer>());
        Peer* p = joined.back().get();
        p->relay = &relay;
        p->client = record<Client>(client_create());
        p->client->socketTcp = record<Socket>(sock_create(PROTOCOL_TCP));
        EXPECT_TRUE(roster_makeRoom(relay, *p));
        p->proven.store(true);
        roster_show(relay, p);
        return p;
    }
    // The peer the directory files under `id`, its use given back.
    Peer* found(UINT32 id) {
        Peer* p = roster_find(relay, id);
        if (p != nullptr) p->users.fetch_sub(1);
        return p;
    }
    Settings settings;
    Relay relay;
    std::vector<std::unique_ptr<Peer>> joined;
};

TEST_F(RosterTest, IdsWrapPastZeroAndTheIdsStillHeld) {
    Peer* first = join();
    Peer* second = join();
    ASSERT_EQ(first->id, 1u);
    ASSERT_EQ(second->id, 2u);
    relay.nextId = 0xfffffffeu;
    Peer* last = join();
    Peer* wrapped = join();
    Peer* past = join();
    EXPECT_EQ(last->id, 0xfffffffeu);
    EXPECT_EQ(wrapped->id, 0xffffffffu);
    EXPECT_EQ(past->id, 3u) << "0 and the ids held by the first two are passed over";
    for (Peer* p : {first, second, last, wrapped, past}) EXPECT_EQ(found(p->id), p) << "id " << p->id;
    EXPECT_EQ(found(0), nullptr);
    // An id comes round again once its holder has left.
    roster_leave(*first, CLOSE_LEFT);
    relay.nextId = 0;
    EXPECT_EQ(join()->id, 1u);
    EXPECT_EQ(found(2), second);
}

// Times start at 1 because openSinceMicros uses 0 to say that no frame is open.
struct CutCase {
    const char* name;
    std::vector<std::vector<BYTE>> chunks;  // read at times 1, 2, ...
    std::vector<uint64_t> openSince;        // after each chunk
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FrameCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameCutTest, TellsSinceWhenAFrameIsOpen) {
    const CutCase& c = GetParam();
    FrameCut cut;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        framecut_feed(&cut, c.chunks[i].data(), static_cast<UINT32>(c.chunks[i].size()), i + 1);
        EXPECT_EQ(cut.openSinceMicros, c.openSince[i]) << "after chunk " << i;
    }
}

// In NextFrameBeginsWhereOneEnds, the second chunk's first byte ends the frame opened at time 1
// and its second byte opens another, so the answer moves to 2. More bytes of the same frame don't
// move it: HeaderInPieces stays at 1 until the payload byte 9 closes the frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, FrameCutTest,
    ::testing::Values(CutCase{"WholeFrames", {{2, 0, 0, 3, 2, 0, 7, 7}}, {0}},
                      CutCase{"HeaderInPieces", {{2}, {1}, {0, 9}}, {1, 1, 0}},
                      CutCase{"PayloadByteByByte", {{2, 3, 0}, {1}, {1}, {1}}, {1, 1, 1, 0}},
                      CutCase{"NextFrameBeginsWhereOneEnds", {{2, 2, 0, 1}, {1, 2}, {0, 0}}, {1, 2, 0}},
                      CutCase{"LongestSize", {{2, 0xff, 0xff}, std::vector<BYTE>(4000)}, {1, 1}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A connected pair on loopback; the server side is non-blocking as in the relay.
struct Pair {
    PTR64 listener = sock_create(PROTOCOL_TCP);
    PTR64 client = sock_create(PROTOCOL_TCP);
    PTR64 server = 0;

    Pair() {
        EXPECT_EQ(sock_listen(listener, "127.0.0.1", 0), SOCKRESULT_OK);
        UINT16 port = tcp_localPort(*record<Socket>(listener));
        EXPECT_NE(port, 0);
        // The small buffers make the system's own queue fill up early, so the outbox has to hold
        // data. The receive buffer is set before connecting because TCP takes it into account when
        // the connection is set up.
        tcp_setReceiveBuffer(*record<Socket>(client), 4096);
        EXPECT_EQ(sock_connect(client, "127.0.0.1", port), SOCKRESULT_OK);
        // The connection is already established and waiting in the listener's queue, so accepting
        // on the same thread doesn't block.
        server = sock_accept(listener);
        tcp_setSendBuffer(*record<Socket>(server), 4096);
        tcp_setNonBlocking(*record<Socket>(server));
    }
    ~Pair() {
        sock_delete(server);
        sock_delete(client);
        sock_delete(listener);
    }
    Socket* serverSocket() { return record<Socket>(server); }
};

// Frames are 200 bytes, and neighbours start 31 apart (0, 31, 62), so a dropped, swapped or torn
// frame changes the byte sequence.
std::vector<BYTE> frameOf(UINT32 n) {
    std::vector<BYTE> f(200);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<BYTE>(n * 31 + i);
    return f;
}

TEST(OutboxTest, FillsWithoutWaitingDropsWholeFramesAndDeliversTheRestInOrder) {
    Pair pair;
    Outbox out;
    outbox_create(&out);
    UINT32 pushed = 0;
    std::vector<BYTE> expected;
    UINT32 accepted = 0, dropped = 0;
    for (UINT32 n = 0; n < 2000; ++n) {  // far more than the system and the outbox hold
        std::vector<BYTE> f = frameOf(n);
        if (outbox_put(&out, pair.serverSocket(), 1, f.data(), static_cast<UINT32>(f.size()), 1000, &pushed) ==
            Put::SENT) {
            expected.insert(expected.end(), f.begin(), f.end());
            ++accepted;
        } else {
            ++dropped;
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(outbox_pending(&out));
    EXPECT_FALSE(outbox_stuck(&out, 1000 + 500, 1000)) << "stuck for less than the limit";
    EXPECT_TRUE(outbox_stuck(&out, 1000 + 1001, 1000)) << "stuck for longer than the limit";

    std::vector<BYTE> got;
    BYTE chunk[4096];
    while (got.size() < expected.size()) {
        outbox_flush(&out, pair.serverSocket(), 2000);
        INT32 n = sock_receive(pair.client, chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk, chunk + n);
    }
    EXPECT_EQ(got, expected) << accepted << " frames accepted";
    EXPECT_FALSE(outbox_pending(&out));
    EXPECT_FALSE(outbox_stuck(&out, 1000000, 1000)) << "drained, so no longer stuck";
    outbox_delete(&out);
}

TEST(OutboxTest, AFloodingSourceCannotCrowdOutAnother) {
    Pair pair;  // its client never reads
    Outbox out;
    outbox_create(&out);
    UINT32 pushed = 0;
    std::vector<BYTE> big(1000, 0xaa);
    UINT32 floodTaken = 0;
    for (int i = 0; i < 200; ++i)
        floodTaken += outbox_put(&out, pair.serverSocket(), 1, big.data(), 1000, 1000, &pushed) == Put::SENT ? 1 : 0;
    std::vector<BYTE> small = frameOf(7);
    UINT32 talkerTaken = 0;
    for (int i = 0; i < 20; ++i) {
        talkerTaken += outbox_put(&out, pair.serverSocket(), 2, small.data(), 200, 1000, &pushed) == Put::SENT ? 1 : 0;
        EXPECT_NE(outbox_put(&out, pair.serverSocket(), 1, big.data(), 1000, 1000, &pushed), Put::SENT)
            << "the flooder got more after the outbox was full, frame " << i;
    }
    EXPECT_LT(floodTaken, 200u) << "the flooder was never stopped";
    EXPECT_EQ(talkerTaken, 20u) << "the second source lost frames to the first";
    outbox_delete(&out);
}

// A frame that tells its length, source and number, for reading a stream back.
std::vector<BYTE> taggedFrame(UINT32 length, UINT32 source, UINT32 number) {
    std::vector<BYTE> f(length);
    std::memcpy(f.data(), &length, 4);
    std::memcpy(f.data() + 4, &source, 4);
    std::memcpy(f.data() + 8, &number, 4);
    for (UINT32 i = 12; i < length; ++i) f[i] = static_cast<BYTE>(source * 7 + number * 13 + i);
    return f;
}

struct Tagged {
    UINT32 source;
    UINT32 number;
    size_t at;  // where in the stream it began
};

// Reads the stream back into its frames; fails on one that is damaged.
std::vector<Tagged> untag(const std::vector<BYTE>& stream) {
    std::vector<Tagged> frames;
    size_t at = 0;
    while (at + 12 <= stream.size()) {
        UINT32 length, source, number;
        std::memcpy(&length, &stream[at], 4);
        std::memcpy(&source, &stream[at + 4], 4);
        std::memcpy(&number, &stream[at + 8], 4);
        EXPECT_GE(length, 12u);
        EXPECT_LE(at + length, stream.size()) << "a frame cut short at " << at;
        if (length < 12 || at + length > stream.size()) break;
        std::vector<BYTE> expected = taggedFrame(length, source, number);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin() + static_cast<long>(at)))
            << "frame " << number << " of source " << source << " damaged";
        frames.push_back(Tagged{source, number, at});
        at += length;
    }
    EXPECT_EQ(at, stream.size()) << "bytes left over behind the last whole frame";
    return frames;
}

// Reads what the socket holds now, without letting the outbox send more.
void readWaiting(Pair& pair, std::vector<BYTE>* into) {
    tcp_setNonBlocking(*record<Socket>(pair.client));
    BYTE chunk[4096];
    for (INT32 n; (n = sock_receive(pair.client, chunk, sizeof chunk)) > 0;) into->insert(into->end(), chunk, chunk + n);
}

// Flushes and reads until the outbox is empty and the socket drained.
void readAll(Pair& pair, Outbox* out, std::vector<BYTE>* into) {
    for (int idle = 0; idle < 50;) {
        outbox_flush(out, pair.serverSocket(), 2000);
        size_t before = into->size();
        readWaiting(pair, into);
        idle = into->size() == before && !outbox_pending(out) ? idle + 1 : 0;
        if (into->size() == before) thread_sleep(1);
    }
}

class OutboxFairnessTest : public ::testing::TestWithParam<UINT32> {};

// However many sources flood one reader, a sparse source's frame gets in and
// leaves ahead of the flood; every source's frames arrive whole and in order.
TEST_P(OutboxFairnessTest, ASparseSourceGetsInAndGoesFirstAmongAnyNumberOfFlooders) {
    const UINT32 flooders = GetParam();
    Pair pair;  // its client reads only when the test says
    Outbox out;
    outbox_create(&out);
    UINT32 pushed = 0, taken = 0;
    // Rounds of one frame from each flooder, until the outbox holds some.
    for (UINT32 round = 0; round < 3 || (!outbox_pending(&out) && round < 200); ++round)
        for (UINT32 s = 1; s <= flooders; ++s) {
            // A size that fills the outbox to its last byte, so that the talker needs room made.
            std::vector<BYTE> f = taggedFrame(1024, s, round);
            taken += outbox_put(&out, pair.serverSocket(), s, f.data(), 1024, 1000, &pushed) == Put::SENT ? 1 : 0;
        }
    ASSERT_TRUE(outbox_pending(&out)) << "the flood did not fill the outbox";
    std::vector<BYTE> stream;
    readWaiting(pair, &stream);
    size_t talkerFrom = stream.size();
    const UINT32 talker = flooders + 1;
    std::vector<BYTE> f = taggedFrame(200, talker, 0);
    EXPECT_EQ(outbox_put(&out, pair.serverSocket(), talker, f.data(), 200, 1000, &pushed), Put::SENT)
        << "the talker's frame was refused among " << flooders << " flooders";
    readAll(pair, &out, &stream);
    std::vector<Tagged> frames = untag(stream);
    std::vector<int64_t> last(talker + 1, -1);
    size_t talkerAt = SIZE_MAX;
    for (const Tagged& t : frames) {
        ASSERT_LE(t.source, talker);
        EXPECT_GT(static_cast<int64_t>(t.number), last[t.source]) << "source " << t.source << " reordered";
        last[t.source] = t.number;
        if (t.source == talker) talkerAt = t.at;
    }
    ASSERT_NE(talkerAt, SIZE_MAX) << "the talker's frame never arrived";
    EXPECT_LE(talkerAt - talkerFrom, OUTBOX_BYTES / 4) << "the talker's frame waited behind the flood";
    EXPECT_EQ(frames.size() + pushed, taken + 1) << "a frame taken was neither sent nor counted as pushed out";
    outbox_delete(&out);
}

INSTANTIATE_TEST_SUITE_P(Flooders, OutboxFairnessTest, ::testing::Values(1u, 10u, 17u, 100u, 1000u));

TEST(OutboxTest, AFailedSocketDropsEverything) {
    Pair pair;
    Outbox out;
    outbox_create(&out);
    UINT32 pushed = 0;
    sock_disconnect(pair.client);
    std::vector<BYTE> f = frameOf(1);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed =
            outbox_put(&out, pair.serverSocket(), 1, f.data(), static_cast<UINT32>(f.size()), 1, &pushed) != Put::SENT;
        thread_sleep(1);
    }
    EXPECT_TRUE(failed) << "puts to a closed peer still succeed";
    EXPECT_FALSE(outbox_pending(&out));
    outbox_delete(&out);
}

// A bound datagram socket that never waits, the host's one known sender,
// and a stranger; `known` asks the host's list, here the one port.
struct DatagramPair {
    PTR64 server = sock_create(PROTOCOL_UDP);
    PTR64 friendly = sock_create(PROTOCOL_UDP);
    PTR64 stranger = sock_create(PROTOCOL_UDP);
    PTR64 proc = pproc_create();
    UINT16 port = 0;
    UINT16 friendlyPort = 0;
    int asked = 0;
    DatagramCounts counts;

    DatagramPair() {
        EXPECT_EQ(sock_listen(server, "127.0.0.1", 0), SOCKRESULT_REFUSED);  // binds a datagram socket
        port = sock_getLocalPort(server);
        tcp_setNonBlocking(*record<Socket>(server));
        EXPECT_EQ(sock_listen(friendly, "127.0.0.1", 0), SOCKRESULT_REFUSED);
        friendlyPort = sock_getLocalPort(friendly);
    }
    ~DatagramPair() {
        EXPECT_EQ(pproc_nextPackage(proc), 0) << "a datagram went through the processor's queue";
        pproc_delete(proc);
        for (PTR64 h : {server, friendly, stranger}) sock_delete(h);
    }
    static bool known(void* context, const DatagramSender& from) {
        DatagramPair* self = static_cast<DatagramPair*>(context);
        ++self->asked;
        return from.address == 0x7F000001u && from.port == self->friendlyPort;
    }
    void send(PTR64 from, const std::vector<BYTE>& bytes) {
        ASSERT_EQ(sock_sendTo(from, bytes.data(), static_cast<UINT32>(bytes.size()), 0x7F000001u, port),
                  static_cast<INT32>(bytes.size()));
    }
    // The next datagram's outcome, once one has arrived.
    DatagramOutcome take(PTR64* package, DatagramSender* from) {
        DatagramOutcome o = DatagramOutcome::None;
        waitUntil([&] {
            o = datagram_receive(server, proc, known, this, package, from, &counts);
            return o != DatagramOutcome::None;
        });
        return o;
    }
};

std::vector<BYTE> frameBytes(BYTE type, UINT32 payload) {
    std::vector<BYTE> f{type, static_cast<BYTE>(payload), static_cast<BYTE>(payload >> 8)};
    for (UINT32 i = 0; i < payload; ++i) f.push_back(static_cast<BYTE>(i * 13 + 1));
    return f;
}

std::vector<BYTE> withSize(std::vector<BYTE> f, UINT32 size) {
    f[1] = static_cast<BYTE>(size);
    f[2] = static_cast<BYTE>(size >> 8);
    return f;
}

std::vector<BYTE> frameIn(PTR64 p) {
    std::vector<BYTE> frame(PPOOL_MAXSIZE);
    UINT32 length = 0;
    package_getFrame(p, frame.data(), &length);
    frame.resize(length);
    return frame;
}

std::vector<BYTE> joined(std::vector<BYTE> a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each datagram is one package or nothing, and each one dropped is counted
// once, under its reason; after every one, a whole frame from the known
// sender still comes out as exactly its own bytes, so nothing of a dropped
// datagram was kept to be joined to it.
TEST(DatagramTest, OnlyAWholeFrameFromAKnownSenderBecomesAPackage) {
    struct Case {
        const char* name;
        bool fromStranger;
        std::vector<BYTE> bytes;
        uint64_t DatagramCounts::*counted;
    };
    const Case cases[] = {
        {"one frame", false, frameBytes(2, 40), &DatagramCounts::taken},
        {"a frame with no payload", false, frameBytes(4, 0), &DatagramCounts::taken},
        {"a header announcing more than came", false, withSize(frameBytes(2, 40), 41),
         &DatagramCounts::misframed},
        {"a header announcing less than came", false, withSize(frameBytes(2, 40), 39),
         &DatagramCounts::misframed},
        {"two frames in one datagram", false, joined(frameBytes(2, 5), frameBytes(2, 5)),
         &DatagramCounts::misframed},
        {"shorter than a header", false, {2, 0}, &DatagramCounts::misframed},
        {"empty", false, {}, &DatagramCounts::misframed},
        {"longer than any package: cut by the receive", false, frameBytes(2, PPOOL_MAXSIZE),
         &DatagramCounts::truncated},
        {"a whole frame from a stranger", true, frameBytes(2, 40), &DatagramCounts::unknown},
        {"a bad frame from a stranger", true, {9}, &DatagramCounts::unknown},
    };
    DatagramPair pair;
    const std::vector<BYTE> whole = frameBytes(3, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DatagramCounts before = pair.counts;
        const int asked = pair.asked;
        pair.send(c.fromStranger ? pair.stranger : pair.friendly, c.bytes);
        pair.send(pair.friendly, whole);

        PTR64 p = 7;
        DatagramSender from{0, 0};
        const DatagramOutcome first = pair.take(&p, &from);
        const bool taken = c.counted == &DatagramCounts::taken;
        EXPECT_EQ(first, taken ? DatagramOutcome::Taken : DatagramOutcome::Dropped);
        EXPECT_EQ(pair.counts.*c.counted, before.*c.counted + 1);
        const uint64_t all = pair.counts.taken + pair.counts.truncated + pair.counts.unknown +
                             pair.counts.misframed + pair.counts.unpackaged;
        const uint64_t allBefore =
            before.taken + before.truncated + before.unknown + before.misframed + before.unpackaged;
        EXPECT_EQ(all, allBefore + 1) << "counted under more than one reason";
        EXPECT_EQ(pair.asked, asked + 1) << "the sender was not asked about exactly once";
        if (taken) {
            ASSERT_NE(p, 0);
            EXPECT_EQ(frameIn(p), c.bytes);
            EXPECT_EQ(from.port, pair.friendlyPort);
            pproc_freePackage(pair.proc, p);
        } else {
            EXPECT_EQ(p, 0);
        }

        ASSERT_EQ(pair.take(&p, &from), DatagramOutcome::Taken);
        EXPECT_EQ(frameIn(p), whole) << "the next datagram came out mixed";
        EXPECT_EQ(package_getType(p), 3u);
        pproc_freePackage(pair.proc, p);
    }
    PTR64 p = 7;
    DatagramSender from{0, 0};
    const DatagramCounts before = pair.counts;
    EXPECT_EQ(datagram_receive(pair.server, pair.proc, DatagramPair::known, &pair, &p, &from, &pair.counts),
              DatagramOutcome::None)
        << "nothing was waiting";
    EXPECT_EQ(p, 0);
    EXPECT_EQ(pair.counts.taken + pair.counts.misframed, before.taken + before.misframed);
}

// A voice datagram is one frame whose payload is its header and then the
// audio frame, byte for byte, so the server's intake takes it whole and
// finds the inner frame whole too; a frame that would not fit is refused.
TEST(VoiceDatagramTest, HeaderAndAudioFrameMakeOneFrame) {
    for (UINT32 length : {PACKAGE_HEADER_SIZE, 40u, MAX_FRAME}) {
        SCOPED_TRACE(length);
        const std::vector<BYTE> audio = frameBytes(RELAY_AUDIO, length - PACKAGE_HEADER_SIZE);
        std::vector<BYTE> datagram(MAX_VOICE_DATAGRAM + 1, 0xEE);
        const RelayVoiceHeader h{0x0123456789ABCDEFull, 77};
        const UINT32 size = wire_composeVoice(h, audio.data(), length, datagram.data());
        ASSERT_EQ(size, PACKAGE_HEADER_SIZE + sizeof h + length);
        EXPECT_LE(size, MAX_VOICE_DATAGRAM);
        EXPECT_EQ(datagram[size], 0xEE) << "written past its length";
        EXPECT_EQ(datagram[0], RELAY_VOICE);
        EXPECT_TRUE(datagram_isOneFrame(datagram.data(), size));
        RelayVoiceHeader read{};
        std::memcpy(&read, datagram.data() + PACKAGE_HEADER_SIZE, sizeof read);
        EXPECT_EQ(read.token, h.token);
        EXPECT_EQ(read.sequence, h.sequence);
        const BYTE* inner = datagram.data() + PACKAGE_HEADER_SIZE + sizeof h;
        EXPECT_TRUE(datagram_isOneFrame(inner, length));
        EXPECT_EQ(std::vector<BYTE>(inner, inner + length), audio);
    }
    std::vector<BYTE> tooLong(MAX_FRAME + 1, 0);
    BYTE datagram[MAX_VOICE_DATAGRAM];
    EXPECT_EQ(wire_composeVoice(RelayVoiceHeader{1, 1}, tooLong.data(), MAX_FRAME + 1, datagram), 0u);
}

}  // namespace
