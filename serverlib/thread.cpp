// SPDX-License-Identifier: MIT
// thread.cpp - thread records: start, cooperative stop, join.
#include "thread.h"

#include <cstdlib>
#include <ctime>

#include "internal.h"

namespace {
UINT32 loadFlag(const UINT32* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

void storeFlag(UINT32* flag, UINT32 value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void* runProcedure(void* record) {
    Thread* t = static_cast<Thread*>(record);
    t->threadProc(t->threadArg);
    return nullptr;
}
}  // namespace

Thread* newThread(ThreadProc threadProc, void* arg) {
    Thread* t = static_cast<Thread*>(calloc(1, sizeof(Thread)));
    if (t == nullptr) return nullptr;
    t->threadProc = threadProc;
    t->threadArg = arg;
    return t;
}

bool startThread(Thread* t) {
    // Raised before the thread exists so the procedure never sees itself as
    // not running; lowered again if the system refuses the thread, so that a
    // join does not wait on a handle that was never filled in.
    storeFlag(&t->isRunning, 1);
    if (pthread_create(&t->threadHandle, nullptr, runProcedure, t) == 0) return true;
    storeFlag(&t->isRunning, 0);
    return false;
}

void requestJoin(Thread* t) { storeFlag(&t->joinRequest, 1); }

bool joinRequested(const Thread* t) { return loadFlag(&t->joinRequest) != 0; }

void joinThread(Thread* t) {
    if (loadFlag(&t->isRunning) == 0) return;
    pthread_join(t->threadHandle, nullptr);
    storeFlag(&t->isRunning, 0);
}

void deleteThread(Thread* t) { free(t); }

PTR64 thread_create(ThreadProc threadProc, void* arg) { return handleOf(newThread(threadProc, arg)); }

void thread_start(PTR64 t) { startThread(record<Thread>(t)); }

void thread_requestJoin(PTR64 t) { requestJoin(record<Thread>(t)); }

UINT32 thread_isRunning(PTR64 t) { return loadFlag(&record<Thread>(t)->isRunning); }

UINT32 thread_isJoinRequest(PTR64 t) { return joinRequested(record<Thread>(t)) ? 1 : 0; }

void thread_join(PTR64 t) { joinThread(record<Thread>(t)); }

void thread_delete(PTR64 t) { deleteThread(record<Thread>(t)); }

void thread_setPriority(PTR64, ThreadPriority) {}

void thread_sleep(UINT32 ms) {
    timespec length{};
    length.tv_sec = ms / 1000;
    length.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&length, nullptr);
}
