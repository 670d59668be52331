// SPDX-License-Identifier: MIT
#include "threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/address_cap.h"
#include "support/wait.h"

namespace {
// Queues Task objects on pools of different sizes and checks slot use, run order, wake-ups and
// deletion. runTask reports through the atomics of its Task, and the held flag lets a test pin a
// worker inside a task, which makes the pool's state predictable while it is inspected. Fields
// that workers change are read through underLock. Tasks belong to the test and the pool is handed
// their addresses, so a test releases the held ones and waits until they are done, or deletes the
// pool, before they go away.
struct StartLog {
    std::mutex m;
    std::vector<int> ids;

    void add(int id) {
        std::lock_guard<std::mutex> hold(m);
        ids.push_back(id);
    }
    // Returns a copy, so the caller can compare it after the lock is gone.
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> hold(m);
        return ids;
    }
};

// A task that logs its start and, while held, keeps its worker busy. The
// hold gives up after the wait limit so a broken pool cannot hang the test.
struct Task {
    int id = 0;
    StartLog* log = nullptr;
    std::atomic<bool> held{false};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // A count rather than a flag, so that a task run twice is caught as well as one never run.
    std::atomic<int> runs{0};
};

// The log entry and the run count come before started, so a test that sees started can rely on
// both. finished is set while the worker is still inside the task, before the pool can free the
// slot; tests that need the slot free wait on tasksUsed instead.
void runTask(void* arg) {
    Task* task = static_cast<Task*>(arg);
    if (task->log != nullptr) task->log->add(task->id);
    ++task->runs;
    task->started = true;
    waitUntil([task] { return !task->held.load(); });
    task->finished = true;
}

// The vector is built at its full size because a Task holds atomics and can be neither copied nor
// moved. Returning it keeps the elements where they are, so addresses taken from the result stay
// valid. The ids run from 0 to count - 1, which lets a log be compared with range().
std::vector<Task> makeTasks(int count, StartLog* log, bool held) {
    std::vector<Task> tasks(count);
    for (int i = 0; i < count; ++i) {
        tasks[i].id = i;
        tasks[i].log = log;
        tasks[i].held = held;
    }
    return tasks;
}

ThreadPool* record(PTR64 p) { return reinterpret_cast<ThreadPool*>(p); }

// Reads the pool's guarded fields the way its workers do: under its lock.
template <class Read>
auto underLock(PTR64 p, Read read) {
    PTR64 m = reinterpret_cast<PTR64>(record(p)->mutex);
    mutex_wait(m);
    // The result is taken by value before the release. For a pointer result only the pointer
    // itself was read under the lock, not what it points to.
    auto value = read(record(p));
    mutex_release(m);
    return value;
}

// Running tasks count as well as waiting ones: a full table whose first task is held in a worker
// still reads MAX_TASKS.
UINT32 tasksUsed(PTR64 p) {
    return underLock(p, [](ThreadPool* pool) { return pool->tasksUsed; });
}

// Finds a task by the address of its argument and returns the lowest matching slot, or -1 when no
// slot holds it.
int slotOf(PTR64 p, const Task& task) {
    return underLock(p, [&task](ThreadPool* pool) {
        for (UINT32 i = 0; i < MAX_TASKS; ++i) {
            if (pool->taskPool[i].threadArg == &task) return static_cast<int>(i);
        }
        return -1;
    });
}

// Deletion waits for the workers; one that never lets go fails the test
// rather than hanging it.
void deleteBounded(PTR64 p) {
    std::atomic<bool> done{false};
    // The deletion gets its own thread so that this one can stop waiting for it.
    std::thread deleter([&] {
        threadpool_delete(p);
        done = true;
    });
    if (!waitUntil([&] { return done.load(); })) {
        ADD_FAILURE() << "threadpool_delete did not return";
        // Returning is not possible here: the stuck thread still refers to done on this stack
        // frame, and destroying a joinable std::thread ends the program anyway.
        std::abort();
    }
    deleter.join();
}

// Half open: range(0, 4) is 0, 1, 2, 3.
std::vector<int> range(int from, int to) {
    std::vector<int> ids;
    for (int i = from; i < to; ++i) ids.push_back(i);
    return ids;
}
}  // namespace

TEST(ThreadPool, ZeroWorkerPoolTakesEverySlotInOrderAndRunsNothing) {
    PTR64 p = threadpool_create(0);
    ASSERT_NE(p, 0);
    // With no workers nothing else touches the pool, so this test reads its fields without the
    // lock.
    ThreadPool* pool = record(p);
    EXPECT_EQ(pool->threads, nullptr);
    EXPECT_EQ(pool->threadCount, 0u);

    std::vector<Task> tasks = makeTasks(MAX_TASKS + 1, nullptr, false);
    for (UINT32 i = 0; i < MAX_TASKS; ++i) {
        // The result is the number of slots in use after the call: the first task gives 1, the
        // last that fits gives MAX_TASKS.
        ASSERT_EQ(threadpool_queue(p, runTask, &tasks[i]), static_cast<INT32>(i + 1));
        EXPECT_EQ(pool->taskPool[i].threadArg, &tasks[i]);
    }
    EXPECT_EQ(threadpool_queue(p, runTask, &tasks[MAX_TASKS]), -1);
    // Asked twice, so that a first refusal which changed the pool's state would show.
    EXPECT_EQ(threadpool_queue(p, runTask, &tasks[MAX_TASKS]), -1);
    EXPECT_EQ(pool->tasksUsed, MAX_TASKS);
    EXPECT_EQ(slotOf(p, tasks[MAX_TASKS]), -1);

    std::vector<ThreadTask*> queued;
    // The size limit ends the walk if the list loops back on itself; it then holds MAX_TASKS + 1
    // entries and the size check fails.
    for (ThreadTask* t = pool->tasks; t != nullptr && queued.size() <= MAX_TASKS; t = t->next) {
        queued.push_back(t);
    }
    ASSERT_EQ(queued.size(), MAX_TASKS);
    for (UINT32 i = 0; i < MAX_TASKS; ++i) EXPECT_EQ(queued[i], &pool->taskPool[i]);
    EXPECT_EQ(pool->tasksEnd, &pool->taskPool[MAX_TASKS - 1]);

    threadpool_delete(p);
    for (const Task& task : tasks) EXPECT_EQ(task.runs, 0);
}

TEST(ThreadPoolConcurrent, NullProcedureIsRefusedAndTakesNoSlot) {
    PTR64 p = threadpool_create(1);
    ASSERT_NE(p, 0);
    Task task;
    EXPECT_EQ(threadpool_queue(p, nullptr, &task), -1);
    EXPECT_EQ(tasksUsed(p), 0u);
    EXPECT_EQ(underLock(p, [](ThreadPool* pool) { return pool->tasks; }), nullptr);
    // A result of 1 shows that the refused call was not counted.
    EXPECT_EQ(threadpool_queue(p, runTask, &task), 1);
    EXPECT_TRUE(waitUntil([&] { return task.finished.load(); }));
    deleteBounded(p);
    EXPECT_EQ(task.runs, 1);
}

TEST(ThreadRefusedPlainOnly, PoolKeepsOnlyTheWorkersThatStarted) {
    if (!kAddressCapWorks) GTEST_SKIP() << "sanitizer runtimes need unbounded address space";
    PTR64 p = 0;
    {
        AddressCap cap;
        ASSERT_TRUE(cap.active());
        if (!cap.refusesThreads()) GTEST_SKIP() << "stacks of earlier threads are cached";
        p = threadpool_create(2);
    }
    ASSERT_NE(p, 0);
    EXPECT_EQ(record(p)->threads, nullptr);
    // threadCount keeps the number asked for even though no worker started; the list of threads is
    // what shows that there are none.
    EXPECT_EQ(record(p)->threadCount, 2u);
    Task task;
    // Queueing still succeeds without workers. The task just takes a slot, and deletion drops it
    // unrun.
    EXPECT_EQ(threadpool_queue(p, runTask, &task), 1);
    threadpool_delete(p);
    EXPECT_EQ(task.runs, 0);
}

TEST(ThreadPoolConcurrent, WorkersAreRunningThreadRecordsOfTheirPool) {
    PTR64 p = threadpool_create(3);
    ASSERT_NE(p, 0);
    ThreadPool* pool = record(p);
    EXPECT_EQ(pool->threadCount, 3u);
    std::vector<Thread*> workers;
    // Goes one past the expected three before stopping, so that a surplus worker or a looping list
    // fails the count below.
    for (Thread* w = pool->threads; w != nullptr && workers.size() <= 3; w = w->next) {
        workers.push_back(w);
        EXPECT_EQ(w->threadProc, threadPoolWorker);
        // A worker gets its own record as argument and can reach the pool from there through the
        // pool field.
        EXPECT_EQ(w->threadArg, w);
        EXPECT_EQ(w->pool, pool);
        EXPECT_EQ(thread_isRunning(reinterpret_cast<PTR64>(w)), 1u);
    }
    EXPECT_EQ(workers.size(), 3u);
    deleteBounded(p);
}

TEST(ThreadPoolConcurrent, FullTableRefusesUntilATaskFinishesThenReusesSlotZero) {
    StartLog log;
    PTR64 p = threadpool_create(1);
    std::vector<Task> tasks = makeTasks(MAX_TASKS, &log, true);
    for (UINT32 i = 0; i < MAX_TASKS; ++i) {
        ASSERT_EQ(threadpool_queue(p, runTask, &tasks[i]), static_cast<INT32>(i + 1));
    }
    Task late;
    late.id = MAX_TASKS;
    late.log = &log;
    EXPECT_EQ(threadpool_queue(p, runTask, &late), -1);
    EXPECT_EQ(tasksUsed(p), MAX_TASKS);

    ASSERT_TRUE(waitUntil([&] { return tasks[0].started.load(); }));
    tasks[0].held = false;
    // Waits for the count and not for finished, which is set before the slot is given back.
    // Queueing in between could still be refused.
    ASSERT_TRUE(waitUntil([&] { return tasksUsed(p) == MAX_TASKS - 1; }));
    EXPECT_EQ(threadpool_queue(p, runTask, &late), static_cast<INT32>(MAX_TASKS));
    // The task was the last to be queued but sits in the only free slot, the one tasks[0] left.
    EXPECT_EQ(slotOf(p, late), 0);

    for (Task& task : tasks) task.held = false;
    ASSERT_TRUE(waitUntil([&] { return tasksUsed(p) == 0; }));
    // Run order follows queueing and not slot numbers: late ran last although it was in slot 0.
    EXPECT_EQ(log.snapshot(), range(0, MAX_TASKS + 1));
    for (const Task& task : tasks) EXPECT_EQ(task.runs, 1);
    EXPECT_EQ(late.runs, 1);
    deleteBounded(p);
}

TEST(ThreadPoolConcurrent, FreedSlotIsReusedBeforeHigherFreeOnes) {
    StartLog log;
    PTR64 p = threadpool_create(1);
    std::vector<Task> tasks = makeTasks(4, &log, true);
    // Only the first three tasks are held; this one is to run straight through once its turn
    // comes.
    tasks[3].held = false;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(threadpool_queue(p, runTask, &tasks[i]), i + 1);
    ASSERT_TRUE(waitUntil([&] { return tasks[0].started.load(); }));
    tasks[0].held = false;
    // The only worker cannot start tasks[1] before it is done with tasks[0], so slot 0 is free
    // from here on.
    ASSERT_TRUE(waitUntil([&] { return tasks[1].started.load(); }));

    // Slots 1 and 2 are in use, so the new task makes 3. Slot 3 and above are free too, but slot 0
    // has to be chosen.
    EXPECT_EQ(threadpool_queue(p, runTask, &tasks[3]), 3);
    EXPECT_EQ(slotOf(p, tasks[3]), 0);
    tasks[1].held = false;
    tasks[2].held = false;
    ASSERT_TRUE(waitUntil([&] { return tasksUsed(p) == 0; }));
    EXPECT_EQ(log.snapshot(), range(0, 4));
    deleteBounded(p);
}

TEST(ThreadPoolConcurrent, DeletionWaitsForRunningTasksAndDropsWaitingOnes) {
    for (UINT32 workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        PTR64 p = threadpool_create(workers);
        std::vector<Task> running = makeTasks(workers, nullptr, true);
        std::vector<Task> waiting = makeTasks(3, nullptr, false);
        // Queued ahead of the waiting tasks, so there is one held task for each worker and none
        // left over to take a waiting one.
        for (Task& task : running) ASSERT_NE(threadpool_queue(p, runTask, &task), -1);
        for (Task& task : waiting) ASSERT_NE(threadpool_queue(p, runTask, &task), -1);
        ASSERT_TRUE(waitUntil([&] {
            for (const Task& task : running) {
                if (!task.started) return false;
            }
            return true;
        }));

        // The newest worker is stopped first; it cannot end before its task.
        PTR64 firstStopped = reinterpret_cast<PTR64>(record(p)->threads);
        std::atomic<bool> done{false};
        std::atomic<bool> allFinishedAtReturn{false};
        std::thread deleter([&] {
            threadpool_delete(p);
            bool all = true;
            // Read on the deleting thread right after the call returns; a check on the main thread
            // could come late enough to hide an early return.
            for (const Task& task : running) all = all && task.finished;
            allFinishedAtReturn = all;
            done = true;
        });
        // Once the request shows, deletion is under way. Reading this record is still possible
        // because its worker is held in a task and deletion has to wait for it.
        ASSERT_TRUE(waitUntil([&] { return thread_isJoinRequest(firstStopped) == 1; }));
        EXPECT_FALSE(done);
        for (Task& task : running) task.held = false;
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        deleter.join();

        EXPECT_TRUE(allFinishedAtReturn);
        // With one worker the stop request is already set when its held task ends, so it takes
        // nothing more. With three, a worker that deletion has not reached yet can finish its task
        // and take a waiting one.
        for (const Task& task : waiting) {
            // Workers not yet asked to stop may still take waiting tasks.
            EXPECT_LE(task.runs, workers == 1 ? 0 : 1);
        }
    }
}

namespace {
// The counters are atomic because the next link can start on the other worker before the current
// one has returned.
struct Chain {
    PTR64 pool = 0;
    std::atomic<int> left{0};
    std::atomic<int> ran{0};
};

void queueNextLink(void* arg) {
    Chain* chain = static_cast<Chain*>(arg);
    ++chain->ran;
    // Starting from 50, the first link brings left to 49 and queues the second; the 50th brings it
    // to 0 and queues nothing. The running link still occupies its slot here, so the next one
    // needs another. This call must also work from inside a task, so the pool cannot hold its lock
    // while a procedure runs.
    if (--chain->left > 0) threadpool_queue(chain->pool, queueNextLink, chain);
}
}  // namespace

TEST(ThreadPoolConcurrent, TaskQueuesTheNextTaskOnItsOwnPool) {
    Chain chain;
    chain.pool = threadpool_create(2);
    chain.left = 50;
    ASSERT_EQ(threadpool_queue(chain.pool, queueNextLink, &chain), 1);
    ASSERT_TRUE(waitUntil([&] { return chain.ran == 50; }));
    // ran reaches 50 inside the last link, before its slot is freed, so the count is awaited
    // separately.
    ASSERT_TRUE(waitUntil([&] { return tasksUsed(chain.pool) == 0; }));
    deleteBounded(chain.pool);
    EXPECT_EQ(chain.ran, 50);
}

TEST(ThreadPoolConcurrent, EveryTaskQueuedFromSeveralThreadsRunsOnce) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 100;
    PTR64 p = threadpool_create(3);
    std::vector<Task> tasks = makeTasks(kProducers * kPerProducer, nullptr, false);
    std::atomic<bool> allQueued[kProducers] = {};
    std::vector<std::thread> producers;
    for (int n = 0; n < kProducers; ++n) {
        // n is captured by value, as the loop changes it while the producers run. The index ranges
        // do not overlap: producer 2 queues tasks 200 to 299.
        producers.emplace_back([&, n] {
            bool ok = true;
            for (int i = n * kPerProducer; ok && i < (n + 1) * kPerProducer; ++i) {
                // The table holds fewer tasks than are queued here in all.
                ok = waitUntil([&] { return threadpool_queue(p, runTask, &tasks[i]) != -1; });
            }
            allQueued[n] = ok;
        });
    }
    for (std::thread& producer : producers) producer.join();
    for (const auto& ok : allQueued) EXPECT_TRUE(ok);
    ASSERT_TRUE(waitUntil([&] {
        for (const Task& task : tasks) {
            if (!task.finished) return false;
        }
        // The finished flags alone do not show that the workers have given back their slots.
        return tasksUsed(p) == 0;
    }));
    deleteBounded(p);
    for (const Task& task : tasks) EXPECT_EQ(task.runs, 1);
}

namespace {
UINT32 parkedWorkers(PTR64 p) {
    return underLock(p, [](ThreadPool* pool) { return pool->parkedWorkers; });
}

bool allStarted(const std::vector<Task>& tasks) {
    for (const Task& task : tasks) {
        if (!task.started) return false;
    }
    return true;
}
}  // namespace

// Idle workers park instead of polling. A burst queued to a fully parked
// pool must wake one worker per task: the held tasks can only all start if
// every worker was woken, not just the first.
TEST(ThreadPoolConcurrent, ParkedWorkersAllWakeForABurst) {
    for (UINT32 workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        PTR64 p = threadpool_create(workers);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Waiting for a fully parked pool in each round also checks that workers park again
            // after they have been woken and have run a task.
            ASSERT_TRUE(waitUntil([&] { return parkedWorkers(p) == workers; }));
            std::vector<Task> tasks = makeTasks(workers, nullptr, true);
            for (Task& task : tasks) ASSERT_NE(threadpool_queue(p, runTask, &task), -1);
            // Kept in a variable instead of asserted, so that after a failure the held tasks are
            // still released and drained below. The vector ends with the round, and workers must
            // not be using it then.
            const bool started = waitUntil([&] { return allStarted(tasks); });
            EXPECT_TRUE(started) << "a parked worker was not woken";
            for (Task& task : tasks) task.held = false;
            ASSERT_TRUE(waitUntil([&] { return tasksUsed(p) == 0; }));
            for (const Task& task : tasks) EXPECT_EQ(task.runs, 1);
            if (!started) break;
        }
        deleteBounded(p);
    }
}

// One task at a time into a pool that parks between them, and tasks queued
// while the previous one still runs: a lost wake-up leaves a task waiting
// for good, which the bounded wait turns into a failure.
TEST(ThreadPoolConcurrent, NoTaskWaitsForAWakeUpThatNeverComes) {
    for (UINT32 workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        PTR64 p = threadpool_create(workers);
        StartLog log;
        std::vector<Task> tasks = makeTasks(60, &log, false);
        for (size_t i = 0; i < tasks.size(); ++i) {
            // The three cases repeat: task 0 goes to a fully parked pool, task 1 follows as soon
            // as task 0 has finished, when the worker may be just about to park, and task 2 is
            // queued without waiting for task 1.
            if (i % 3 == 0) {
                ASSERT_TRUE(waitUntil([&] { return parkedWorkers(p) == workers; })) << i;
            }
            ASSERT_NE(threadpool_queue(p, runTask, &tasks[i]), -1);
            // Skipped for tasks 1, 4, 7 and so on, which lets the next task arrive while that one
            // may still be waiting or running.
            if (i % 3 != 1) {
                ASSERT_TRUE(waitUntil([&] { return tasks[i].finished.load(); })) << i;
            }
        }
        ASSERT_TRUE(waitUntil([&] { return tasksUsed(p) == 0; }));
        // With two workers, neighbouring tasks can start in either order, so the log has a fixed
        // order only for one.
        if (workers == 1) {
            EXPECT_EQ(log.snapshot(), range(0, static_cast<int>(tasks.size())));
        }
        for (const Task& task : tasks) EXPECT_EQ(task.runs, 1);
        deleteBounded(p);
    }
}

// Parked workers must notice their stop request; deletion would hang on
// the first one otherwise.
TEST(ThreadPoolConcurrent, DeletingAParkedPoolEndsEveryWorker) {
    PTR64 p = threadpool_create(4);
    // Without this wait a worker could see its stop request before ever parking, and the test
    // would not exercise the wake-up.
    ASSERT_TRUE(waitUntil([&] { return parkedWorkers(p) == 4; }));
    deleteBounded(p);
}
