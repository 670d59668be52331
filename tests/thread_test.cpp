// SPDX-License-Identifier: MIT
#include "thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <tuple>

#include "support/address_cap.h"
#include "support/wait.h"

namespace {
// Runs the thread_ functions on real threads and checks the outcome both through the PTR64 handle
// and through the Thread record behind it. The procedures at the top run on the started thread and
// report through atomics in an object on the test's stack, so that object must stay alive until
// thread_join has returned. Tests that need a thread in a known state wait with waitUntil for such
// an atomic before they check anything. The usual order is create, start, join, delete, and
// several tests leave out or repeat a step to pin down what the record then holds.
void markReturned(void* arg) { static_cast<std::atomic<bool>*>(arg)->store(true); }

// A procedure that polls its own stop request, as a host thread would. It
// gives up after the wait limit, so a lost request fails instead of hanging.
struct Poller {
    // A plain field, because the test writes it between thread_create, which yields the handle,
    // and thread_start; the procedure only reads it.
    PTR64 self = 0;
    std::atomic<int> polls{0};
    std::atomic<bool> sawRequest{false};
};

void pollUntilStopRequest(void* arg) {
    Poller* p = static_cast<Poller*>(arg);
    // Each poll is counted before the check, so a request seen at once leaves polls at 1. The
    // result is false when the wait limit ended the loop instead.
    p->sawRequest = waitUntil([p] {
        ++p->polls;
        return thread_isJoinRequest(p->self) == 1;
    });
}

// A procedure that tells its kernel thread id and waits to be let go.
struct Parked {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
};

void park(void* arg) {
    Parked* p = static_cast<Parked*>(arg);
    // getpriority takes a kernel thread id, which a pthread_t is not. No thread has id 0, so a
    // nonzero tid also tells the test that the thread is up.
    p->tid = static_cast<pid_t>(syscall(SYS_gettid));
    waitUntil([p] { return p->release.load(); });
}

Thread* record(PTR64 t) { return reinterpret_cast<Thread*>(t); }

// What the scheduler holds for a thread: policy, real-time priority, nice value.
std::tuple<int, int, int> scheduling(pthread_t thread, pid_t tid) {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(thread, &policy, &param);
    // Linux keeps the nice value per thread, so PRIO_PROCESS with a thread id reads that one
    // thread.
    return {policy, param.sched_priority, getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}
}  // namespace

TEST(Thread, CreateStoresProcedureAndArgumentInAZeroedRecord) {
    std::atomic<bool> returned{false};
    PTR64 t = thread_create(markReturned, &returned);
    ASSERT_NE(t, 0);
    EXPECT_EQ(record(t)->threadProc, markReturned);
    EXPECT_EQ(record(t)->threadArg, &returned);
    EXPECT_EQ(record(t)->isRunning, 0u);
    EXPECT_EQ(record(t)->joinRequest, 0u);
    EXPECT_EQ(record(t)->pool, nullptr);
    EXPECT_EQ(record(t)->next, nullptr);
    thread_delete(t);
    EXPECT_FALSE(returned);
}

TEST(Thread, JoinAndPriorityLeaveAnUnstartedRecordAlone) {
    std::atomic<bool> returned{false};
    PTR64 t = thread_create(markReturned, &returned);
    Thread before = *record(t);
    thread_join(t);
    thread_join(t);
    for (int level = PRIORITY_TIME_CRITICAL; level <= PRIORITY_IDLE; ++level) {
        thread_setPriority(t, static_cast<ThreadPriority>(level));
    }
    // Comparing the whole record also catches a change to a field that the test does not name.
    EXPECT_EQ(memcmp(&before, record(t), sizeof(Thread)), 0);
    EXPECT_FALSE(returned);
    thread_delete(t);
}

TEST(Thread, SleepLastsAtLeastTheGivenMilliseconds) {
    // 1000 and above need whole seconds in the request; 20 tells
    // milliseconds from microseconds.
    for (UINT32 ms : {0u, 20u, 1000u, 1500u}) {
        auto begin = std::chrono::steady_clock::now();
        thread_sleep(ms);
        auto slept = std::chrono::steady_clock::now() - begin;
        // One millisecond of slack: for 20, a measured 19.5 passes and 18.9 fails. A 1500 request
        // that lost its whole second would sleep about 500 and fail.
        EXPECT_GE(slept + std::chrono::milliseconds(1), std::chrono::milliseconds(ms)) << ms;
    }
}

TEST(ThreadConcurrent, StaysRunningAfterTheProcedureReturnsUntilJoined) {
    std::atomic<bool> returned{false};
    PTR64 t = thread_create(markReturned, &returned);
    thread_start(t);
    EXPECT_EQ(thread_isRunning(t), 1u);
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    // The procedure has set its flag, yet the record still counts as running: only the join clears
    // that state.
    EXPECT_EQ(thread_isRunning(t), 1u);
    thread_join(t);
    EXPECT_EQ(thread_isRunning(t), 0u);
    // The thread is already joined here, so this call must return without waiting for it again.
    thread_join(t);
    EXPECT_EQ(thread_isRunning(t), 0u);
    EXPECT_EQ(thread_isJoinRequest(t), 0u);
    thread_delete(t);
}

TEST(ThreadConcurrent, PriorityLevelsChangeNoThreadsScheduling) {
    Parked parked;
    PTR64 t = thread_create(park, &parked);
    thread_start(t);
    ASSERT_TRUE(waitUntil([&] { return parked.tid != 0; }));
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const auto started = scheduling(record(t)->threadHandle, parked.tid);
    // The caller is measured too, so a priority call that acted on the calling thread instead of t
    // would show.
    const auto caller = scheduling(pthread_self(), self);
    for (int level = PRIORITY_TIME_CRITICAL; level <= PRIORITY_IDLE; ++level) {
        thread_setPriority(t, static_cast<ThreadPriority>(level));
        EXPECT_EQ(scheduling(record(t)->threadHandle, parked.tid), started) << "level " << level;
        EXPECT_EQ(scheduling(pthread_self(), self), caller) << "level " << level;
    }
    EXPECT_EQ(thread_isRunning(t), 1u);
    // Released only after the last reading, since the thread id and handle must belong to a live
    // thread while they are queried.
    parked.release = true;
    thread_join(t);
    thread_delete(t);
}

TEST(ThreadConcurrent, StopRequestEndsThePollAndSticksAcrossJoinAndRestart) {
    Poller poller;
    PTR64 t = thread_create(pollUntilStopRequest, &poller);
    poller.self = t;
    thread_start(t);
    // Two polls show that the loop goes on while no request is set.
    ASSERT_TRUE(waitUntil([&] { return poller.polls >= 2; }));
    EXPECT_EQ(thread_isJoinRequest(t), 0u);
    thread_requestJoin(t);
    thread_join(t);
    EXPECT_TRUE(poller.sawRequest);
    EXPECT_EQ(thread_isRunning(t), 0u);
    EXPECT_EQ(thread_isJoinRequest(t), 1u);

    // Resetting is free of races here, as the first run is joined and the second has not started.
    poller.polls = 0;
    poller.sawRequest = false;
    thread_start(t);
    thread_join(t);
    // Exactly one poll: the request from the first run outlived both the join and the restart.
    EXPECT_EQ(poller.polls, 1);
    EXPECT_TRUE(poller.sawRequest);
    EXPECT_EQ(thread_isJoinRequest(t), 1u);
    thread_delete(t);
}

TEST(ThreadConcurrent, StopRequestedBeforeStartIsSeenAtTheFirstPoll) {
    Poller poller;
    PTR64 t = thread_create(pollUntilStopRequest, &poller);
    poller.self = t;
    // Set before any thread exists, so the test fails if thread_start clears the request.
    thread_requestJoin(t);
    thread_start(t);
    thread_join(t);
    EXPECT_EQ(poller.polls, 1);
    EXPECT_TRUE(poller.sawRequest);
    thread_delete(t);
}

TEST(ThreadRefusedPlainOnly, StartThatGetsNoThreadLeavesTheRecordNotRunning) {
    if (!kAddressCapWorks) GTEST_SKIP() << "sanitizer runtimes need unbounded address space";
    std::atomic<bool> returned{false};
    PTR64 t = thread_create(markReturned, &returned);
    {
        AddressCap cap;
        ASSERT_TRUE(cap.active());
        // A new thread can take over the cached stack of an ended one without mapping memory, so
        // the cap would not make the start fail.
        if (!cap.refusesThreads()) GTEST_SKIP() << "stacks of earlier threads are cached";
        thread_start(t);
    }
    EXPECT_EQ(thread_isRunning(t), 0u);
    // The failed start left no thread behind, so this join has nothing to wait for and must still
    // return.
    thread_join(t);
    EXPECT_FALSE(returned);
    thread_delete(t);
}
