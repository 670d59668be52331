// threadpool.h - fixed workers running queued tasks in FIFO start order.
//
// Tasks live in MAX_TASKS slots inside the pool record, so queueing never
// allocates. A slot is occupied from queueing until its procedure returns.
// Idle workers poll the queue with zero-length sleeps.
#pragma once

#include "mutex.h"
#include "thread.h"

struct ThreadTask {
    void* threadArg;
    ThreadProc threadProc;  // null marks a free slot
    ThreadTask* next;
};

struct ThreadPool {
    Thread* threads;  // newest worker first
    UINT32 threadCount;
    ThreadTask* tasks;     // queue head: starts next
    ThreadTask* tasksEnd;  // queue tail
    Mutex* mutex;
    ThreadTask taskPool[MAX_TASKS];
    UINT32 tasksUsed;  // waiting plus running
};

extern "C" {
// 0 when memory runs out. The first worker whose thread the system refuses
// ends the start-up: the pool keeps the workers started so far, and
// threadCount still holds poolsize.
SERVERLIB_API PTR64 threadpool_create(UINT32 poolsize);
// Occupied slots after queueing (1..128), or -1 when all are taken.
SERVERLIB_API INT32 threadpool_queue(PTR64 p, ThreadProc threadProc, void* arg);
// Stops every worker after its current task; waiting tasks are dropped.
SERVERLIB_API void threadpool_delete(PTR64 p);
// The procedure of the pool's worker threads; arg is the worker's Thread.
SERVERLIB_API void threadPoolWorker(void* arg);
}
