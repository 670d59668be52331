// threadpool.h - fixed workers running queued tasks in FIFO start order.
//
// Tasks live in MAX_TASKS slots inside the pool record, so queueing never
// allocates. A slot is occupied from queueing until its procedure returns.
// Idle workers poll the queue with zero-length sleeps. The threadpool_
// operations are declared in serverlib.h.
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
