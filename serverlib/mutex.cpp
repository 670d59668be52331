// SPDX-License-Identifier: MIT
// mutex.cpp - thin wrapper: no owner tracking, timeouts or error reports.
#include "mutex.h"

#include <cstdlib>

#include "internal.h"

namespace {
Mutex* newOfType(int type) {
    Mutex* m = static_cast<Mutex*>(calloc(1, sizeof(Mutex)));
    if (m == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, type);
    pthread_mutex_init(&m->mutexHandle, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return m;
}
}  // namespace

Mutex* newMutex() { return newOfType(PTHREAD_MUTEX_DEFAULT); }

Mutex* newSpinningMutex() { return newOfType(PTHREAD_MUTEX_ADAPTIVE_NP); }

void deleteMutex(Mutex* m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutexHandle);
    free(m);
}

PTR64 mutex_create() { return handleOf(newMutex()); }

void mutex_wait(PTR64 m) { lockMutex(record<Mutex>(m)); }

void mutex_release(PTR64 m) { unlockMutex(record<Mutex>(m)); }

void mutex_delete(PTR64 m) { deleteMutex(record<Mutex>(m)); }
