/* SPDX-License-Identifier: MIT */
// thread.h - the thread record behind a thread_ handle.
//
// The thread_ operations are declared in serverlib.h. Stopping is cooperative: the controller sets the stop
// request, the procedure polls it and returns, the controller joins. isRunning and joinRequest are read and
// written atomically.
#pragma once

#include <pthread.h>

#include "serverlib.h"

struct ThreadPool;

// A thread_ handle's record, and a thread pool's worker.
struct Thread {
    pthread_t threadHandle;  // the system's thread, while running
    UINT32 isRunning;        // 1 from start until joined
    UINT32 joinRequest;      // sticky stop request
    void* threadArg;         // the procedure's argument
    ThreadProc threadProc;   // the procedure
    ThreadPool* pool;        // owning pool, or null
    Thread* next;            // next worker of that pool
};
