// threadpool.cpp - a fixed set of workers draining a FIFO of task slots.
//
// The pool's mutex guards the queue, the slots and tasksUsed; it is never
// held while a task runs, so tasks may queue further tasks on their pool.
#include "threadpool.h"

#include <cstdlib>

namespace {
ThreadPool* toPool(PTR64 p) { return reinterpret_cast<ThreadPool*>(p); }

PTR64 handle(const void* record) { return reinterpret_cast<PTR64>(record); }

void lock(ThreadPool* pool) { mutex_wait(handle(pool->mutex)); }

void unlock(ThreadPool* pool) { mutex_release(handle(pool->mutex)); }

ThreadTask* lowestFreeSlot(ThreadPool* pool) {
    for (ThreadTask& slot : pool->taskPool) {
        if (slot.threadProc == nullptr) return &slot;
    }
    return nullptr;
}

// Null when the queue is empty; the slot stays occupied until finishTask.
ThreadTask* takeHead(ThreadPool* pool) {
    ThreadTask* task = pool->tasks;
    if (task == nullptr) return nullptr;
    pool->tasks = task->next;
    if (pool->tasksEnd == task) pool->tasksEnd = nullptr;
    return task;
}

void finishTask(ThreadPool* pool, ThreadTask* task) {
    lock(pool);
    --pool->tasksUsed;
    task->threadProc = nullptr;
    task->threadArg = nullptr;
    unlock(pool);
}

// False when the system refused the thread; the record is then released.
bool startWorker(ThreadPool* pool) {
    PTR64 worker = thread_create(threadPoolWorker, nullptr);
    if (worker == 0) return false;
    Thread* record = reinterpret_cast<Thread*>(worker);
    record->threadArg = record;
    record->pool = pool;
    thread_start(worker);
    if (thread_isRunning(worker) == 0) {
        thread_delete(worker);
        return false;
    }
    record->next = pool->threads;
    pool->threads = record;
    return true;
}
}  // namespace

PTR64 threadpool_create(UINT32 poolsize) {
    ThreadPool* pool = static_cast<ThreadPool*>(calloc(1, sizeof(ThreadPool)));
    if (pool == nullptr) return 0;
    pool->mutex = reinterpret_cast<Mutex*>(mutex_create());
    if (pool->mutex == nullptr) {
        free(pool);
        return 0;
    }
    pool->threadCount = poolsize;
    // Once the system refuses a thread, further attempts would only fail
    // too; the pool works with the workers it has.
    for (UINT32 i = 0; i < poolsize; ++i) {
        if (!startWorker(pool)) break;
    }
    return handle(pool);
}

INT32 threadpool_queue(PTR64 p, ThreadProc threadProc, void* arg) {
    // A worker would call it, and a null procedure is what marks a free slot.
    if (threadProc == nullptr) return -1;
    ThreadPool* pool = toPool(p);
    lock(pool);
    ThreadTask* slot = pool->tasksUsed < MAX_TASKS ? lowestFreeSlot(pool) : nullptr;
    if (slot == nullptr) {
        unlock(pool);
        return -1;
    }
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
    INT32 used = static_cast<INT32>(pool->tasksUsed);
    unlock(pool);
    return used;
}

void threadpool_delete(PTR64 p) {
    if (p == 0) return;
    ThreadPool* pool = toPool(p);
    while (pool->threads != nullptr) {
        Thread* worker = pool->threads;
        pool->threads = worker->next;
        thread_requestJoin(handle(worker));
        thread_join(handle(worker));
        thread_delete(handle(worker));
    }
    mutex_delete(handle(pool->mutex));
    free(pool);
}

void threadPoolWorker(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    ThreadPool* pool = self->pool;
    while (thread_isJoinRequest(handle(self)) == 0) {
        lock(pool);
        ThreadTask* task = takeHead(pool);
        if (task == nullptr) {
            unlock(pool);
            thread_sleep(0);
            continue;
        }
        ThreadProc proc = task->threadProc;
        void* taskArg = task->threadArg;
        unlock(pool);
        proc(taskArg);
        finishTask(pool, task);
    }
}
