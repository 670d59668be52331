// thread.h - a procedure run on a POSIX thread of its own.
//
// Stopping is cooperative: the controller sets the stop request, the
// procedure polls it and returns, the controller joins. isRunning and
// joinRequest are read and written atomically.
#pragma once

#include <pthread.h>

#include "serverlib.h"

enum ThreadPriority : int32_t {
    PRIORITY_TIME_CRITICAL = 0,
    PRIORITY_HIGHEST = 1,
    PRIORITY_ABOVE_NORMAL = 2,
    PRIORITY_NORMAL = 3,
    PRIORITY_BELOW_NORMAL = 4,
    PRIORITY_LOWEST = 5,
    PRIORITY_IDLE = 6,
};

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

extern "C" {
// 0 when memory runs out. Starts nothing.
SERVERLIB_API PTR64 thread_create(ThreadProc threadProc, void* arg);
// Leaves isRunning 0 when the system cannot create the thread.
SERVERLIB_API void thread_start(PTR64 t);
SERVERLIB_API void thread_requestJoin(PTR64 t);
SERVERLIB_API UINT32 thread_isRunning(PTR64 t);
SERVERLIB_API UINT32 thread_isJoinRequest(PTR64 t);
// Waits for the thread only while isRunning is 1; never sets the stop request.
SERVERLIB_API void thread_join(PTR64 t);
SERVERLIB_API void thread_delete(PTR64 t);
SERVERLIB_API void thread_setPriority(PTR64 t, ThreadPriority priority);
// Sleeps ms milliseconds; 0 at most gives up the processor briefly.
SERVERLIB_API void thread_sleep(UINT32 ms);
}
