// SPDX-License-Identifier: MIT
// thread.cpp - thread records: start, cooperative stop, join.
#include "thread.h"

#include <cstdlib>
#include <ctime>

namespace {
Thread* toThread(PTR64 t) { return reinterpret_cast<Thread*>(t); }

UINT32 loadFlag(const UINT32* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

void storeFlag(UINT32* flag, UINT32 value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void* runProcedure(void* record) {
    Thread* t = static_cast<Thread*>(record);
    t->threadProc(t->threadArg);
    return nullptr;
}
}  // namespace

PTR64 thread_create(ThreadProc threadProc, void* arg) {
    Thread* t = static_cast<Thread*>(calloc(1, sizeof(Thread)));
    if (t == nullptr) return 0;
    t->threadProc = threadProc;
    t->threadArg = arg;
    return reinterpret_cast<PTR64>(t);
}

void thread_start(PTR64 t) {
    Thread* record = toThread(t);
    // Raised before the thread exists so the procedure never sees itself as
    // not running; lowered again if the system refuses the thread, so that a
    // join does not wait on a handle that was never filled in.
    storeFlag(&record->isRunning, 1);
    if (pthread_create(&record->threadHandle, nullptr, runProcedure, record) != 0) {
        storeFlag(&record->isRunning, 0);
    }
}

void thread_requestJoin(PTR64 t) { storeFlag(&toThread(t)->joinRequest, 1); }

UINT32 thread_isRunning(PTR64 t) { return loadFlag(&toThread(t)->isRunning); }

UINT32 thread_isJoinRequest(PTR64 t) { return loadFlag(&toThread(t)->joinRequest); }

void thread_join(PTR64 t) {
    Thread* record = toThread(t);
    if (loadFlag(&record->isRunning) == 0) return;
    pthread_join(record->threadHandle, nullptr);
    storeFlag(&record->isRunning, 0);
}

void thread_delete(PTR64 t) { free(toThread(t)); }

void thread_setPriority(PTR64, ThreadPriority) {}

void thread_sleep(UINT32 ms) {
    timespec length{};
    length.tv_sec = ms / 1000;
    length.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&length, nullptr);
}
