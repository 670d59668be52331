// thread.h - the thread record behind a thread_ handle.
//
// The thread_ operations are declared in serverlib.h. Stopping is cooperative: the controller sets the stop request, the
// procedure polls it and returns, the controller joins. isRunning and
// joinRequest are read and written atomically.
#pragma once

#include <pthread.h>

#include "serverlib.h"

struct ThreadPool;

struct Thread {
    pthread_t threadHandle;
    UINT32 isRunning;    // 1 from start until joined
    UINT32 joinRequest;  // sticky stop request
    void* threadArg;
    ThreadProc threadProc;
    ThreadPool* pool;  // owning pool, or null
    Thread* next;      // next worker of that pool
};
