/* SPDX-License-Identifier: MIT */
// threadpool.h - fixed workers running queued tasks in FIFO start order.
//
// Tasks live in MAX_TASKS slots inside the pool record, so queueing never
// allocates. A slot is occupied from queueing until its procedure returns.
// Idle workers watch, then park on workQueued, as serverlib.h (section 12)
// states; threadpool.cpp says how. The threadpool_ operations are declared
// in serverlib.h.
#pragma once

#include <pthread.h>

#include "mutex.h"
#include "thread.h"

// One task slot.
struct ThreadTask {
    void* threadArg;        // the procedure's argument
    ThreadProc threadProc;  // null marks a free slot
    ThreadTask* next;       // the task queued after this one
};

// A threadpool_ handle's record.
struct ThreadPool {
    Thread* threads;                 // newest worker first
    UINT32 threadCount;              // workers started
    ThreadTask* tasks;               // queue head: starts next
    ThreadTask* tasksEnd;            // queue tail
    Mutex* mutex;                    // guards the queue and the slots
    ThreadTask taskPool[MAX_TASKS];  // the task slots
    UINT32 tasksUsed;                // waiting plus running
    // The wake-up state follows the fields above, whose layout C++ hosts
    // may read. The counts are guarded by mutex; unclaimedTasks is changed
    // only atomically, as the watching worker claims from it without the
    // lock.
    pthread_cond_t workQueued;
    UINT32 unclaimedTasks;   // queued and not yet claimed by a worker
    UINT32 watchingWorkers;  // 0 or 1: looking at unclaimedTasks before parking
    UINT32 parkedWorkers;    // waiting on workQueued
    UINT32 wakePending;      // 1 from a signal until a parked worker woke
};
