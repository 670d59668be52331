// SPDX-License-Identifier: MIT
// threadpool.cpp - a fixed set of workers draining a FIFO of task slots.
//
// The pool's mutex guards the queue, the slots, tasksUsed and the wake-up
// counts; it is never held while a task runs, so tasks may queue further
// tasks on their pool.
//
// Workers sleep when there is nothing to do, and waking one costs a system
// call on each side and tens of microseconds, so the pool wakes as few as
// it can:
//   - a worker takes a task only after claiming one from unclaimedTasks,
//     so the queue holds at least as many tasks as there are claims;
//   - a worker that has just run a task watches unclaimedTasks for kWatch
//     before it parks, if no other worker is watching: a task that follows
//     closely starts without a wake-up. The watcher yields the processor
//     between looks: on a busy machine a pure spin would keep the very
//     thread that queues the next task from running;
//   - a parked worker is signalled only when the tasks not yet claimed
//     outnumber the watcher, and only one signal is in flight at a time;
//     each worker that takes a task signals the next while that holds, so
//     a burst wakes the workers it needs one after another.
#include "threadpool.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>

#include "internal.h"

namespace {
using Clock = std::chrono::steady_clock;

// Longer than the gap between tasks that a host queues one after another
// (a frame's work apart), short enough that a pool going idle stops using
// the processor at once. The figures are in BENCHMARKS.md.
constexpr std::chrono::microseconds kWatch{100};

// True when this worker may take one task from the queue.
bool claim(ThreadPool* pool) {
    UINT32 seen = __atomic_load_n(&pool->unclaimedTasks, __ATOMIC_ACQUIRE);
    while (seen > 0) {
        if (__atomic_compare_exchange_n(&pool->unclaimedTasks, &seen, seen - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

// Under the lock: whether to signal a parked worker now. A true answer
// counts as the signal in flight, so the caller must send it.
bool takeSignal(ThreadPool* pool) {
    if (pool->parkedWorkers == 0 || pool->wakePending != 0) return false;
    if (__atomic_load_n(&pool->unclaimedTasks, __ATOMIC_ACQUIRE) <= pool->watchingWorkers) return false;
    pool->wakePending = 1;
    return true;
}

ThreadTask* lowestFreeSlot(ThreadPool* pool) {
    for (ThreadTask& slot : pool->taskPool) {
        if (slot.threadProc == nullptr) return &slot;
    }
    return nullptr;
}

// Called with a claim, so the queue is not empty; the slot stays occupied
// until freeSlot.
ThreadTask* takeHead(ThreadPool* pool) {
    ThreadTask* task = pool->tasks;
    pool->tasks = task->next;
    if (pool->tasksEnd == task) pool->tasksEnd = nullptr;
    return task;
}

void freeSlot(ThreadPool* pool, ThreadTask* task) {
    --pool->tasksUsed;
    task->threadProc = nullptr;
    task->threadArg = nullptr;
}

// Entered with the lock held and a claim; left with the lock held.
void runHead(ThreadPool* pool) {
    ThreadTask* task = takeHead(pool);
    ThreadProc proc = task->threadProc;
    void* arg = task->threadArg;
    const bool signal = takeSignal(pool);
    unlockMutex(pool->mutex);
    if (signal) pthread_cond_signal(&pool->workQueued);
    proc(arg);
    lockMutex(pool->mutex);
    freeSlot(pool, task);
}

// Entered and left with the lock held, which is dropped while watching.
// True when a task was claimed.
bool watchForWork(ThreadPool* pool, const Thread* self) {
    ++pool->watchingWorkers;
    unlockMutex(pool->mutex);
    const Clock::time_point end = Clock::now() + kWatch;
    bool claimed = false;
    while (!claimed && !joinRequested(self) && Clock::now() < end) {
        claimed = claim(pool);
        if (!claimed) sched_yield();
    }
    lockMutex(pool->mutex);
    --pool->watchingWorkers;
    return claimed;
}

// Entered and left with the lock held; the wait drops it.
void park(ThreadPool* pool) {
    ++pool->parkedWorkers;
    pthread_cond_wait(&pool->workQueued, &pool->mutex->mutexHandle);
    --pool->parkedWorkers;
    // Whether this was the signal or not, a worker is awake to look.
    pool->wakePending = 0;
}

// False when the system refused the thread; the record is then released.
bool startWorker(ThreadPool* pool) {
    Thread* worker = newThread(threadPoolWorker, nullptr);
    if (worker == nullptr) return false;
    worker->threadArg = worker;
    worker->pool = pool;
    if (!startThread(worker)) {
        deleteThread(worker);
        return false;
    }
    worker->next = pool->threads;
    pool->threads = worker;
    return true;
}
}  // namespace

PTR64 threadpool_create(UINT32 poolsize) {
    ThreadPool* pool = static_cast<ThreadPool*>(calloc(1, sizeof(ThreadPool)));
    if (pool == nullptr) return 0;
    // The producer and every worker hold the pool's lock for a few
    // instructions at a time; in a burst, spinning briefly for it beats a
    // system call each time it is contended.
    pool->mutex = newSpinningMutex();
    if (pool->mutex == nullptr) {
        free(pool);
        return 0;
    }
    pthread_cond_init(&pool->workQueued, nullptr);
    pool->threadCount = poolsize;
    // Once the system refuses a thread, further attempts would only fail
    // too; the pool works with the workers it has.
    for (UINT32 i = 0; i < poolsize; ++i) {
        if (!startWorker(pool)) break;
    }
    return handleOf(pool);
}

INT32 threadpool_queue(PTR64 p, ThreadProc threadProc, void* arg) {
    // A worker would call it, and a null procedure is what marks a free slot.
    if (threadProc == nullptr) return -1;
    ThreadPool* pool = record<ThreadPool>(p);
    INT32 used = -1;
    bool signal = false;
    {
        MutexLock hold(pool->mutex);
        ThreadTask* slot = pool->tasksUsed < MAX_TASKS ? lowestFreeSlot(pool) : nullptr;
        if (slot == nullptr) return -1;
        slot->threadProc = threadProc;
        slot->threadArg = arg;
        slot->next = nullptr;
        ++pool->tasksUsed;
        if (pool->tasksEnd == nullptr) {
            pool->tasks = slot;
        } else {
            pool->tasksEnd->next = slot;
        }
        pool->tasksEnd = slot;
        __atomic_add_fetch(&pool->unclaimedTasks, 1, __ATOMIC_RELEASE);
        signal = takeSignal(pool);
        used = static_cast<INT32>(pool->tasksUsed);
    }
    // After the unlock, so the woken worker does not run into a held lock.
    if (signal) pthread_cond_signal(&pool->workQueued);
    return used;
}

void threadpool_delete(PTR64 p) {
    if (p == 0) return;
    ThreadPool* pool = record<ThreadPool>(p);
    while (pool->threads != nullptr) {
        Thread* worker = pool->threads;
        pool->threads = worker->next;
        requestJoin(worker);
        {
            // Under the lock: a worker tests its stop request under it before
            // parking, so it either sees the request or is parked by now.
            MutexLock hold(pool->mutex);
            pthread_cond_broadcast(&pool->workQueued);
        }
        joinThread(worker);
        deleteThread(worker);
    }
    pthread_cond_destroy(&pool->workQueued);
    deleteMutex(pool->mutex);
    free(pool);
}

void threadPoolWorker(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    ThreadPool* pool = self->pool;
    // Set after a task (and at the start): the worker may watch before it
    // parks.
    bool fresh = true;
    MutexLock hold(pool->mutex);
    while (!joinRequested(self)) {
        if (claim(pool)) {
            runHead(pool);
            fresh = true;
        } else if (fresh && pool->watchingWorkers == 0) {
            fresh = false;
            // A task claimed while watching is in hand: it runs even if
            // the stop request came meanwhile.
            if (watchForWork(pool, self)) {
                runHead(pool);
                fresh = true;
            }
        } else {
            fresh = false;
            park(pool);
        }
    }
}
