// SPDX-License-Identifier: MIT
// mutex.cpp - thin wrapper: no owner tracking, timeouts or error reports.
#include "mutex.h"

#include <cstdlib>

namespace {
Mutex* toMutex(PTR64 m) { return reinterpret_cast<Mutex*>(m); }

// The handle is the record's address as an integer, so 0 can stand for a failed allocation.
PTR64 createOfType(int type) {
    Mutex* m = static_cast<Mutex*>(calloc(1, sizeof(Mutex)));
    if (m == nullptr) return 0;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, type);
    pthread_mutex_init(&m->mutexHandle, &attributes);
    // POSIX lets the attributes go here: a mutex already initialised from them is unaffected.
    pthread_mutexattr_destroy(&attributes);
    return reinterpret_cast<PTR64>(m);
}
}  // namespace

PTR64 mutex_create() { return createOfType(PTHREAD_MUTEX_DEFAULT); }

// The adaptive type is a glibc extension, not POSIX.
PTR64 createSpinningMutex() { return createOfType(PTHREAD_MUTEX_ADAPTIVE_NP); }

// Needs a live handle: 0 is not checked for here.
void mutex_wait(PTR64 m) { pthread_mutex_lock(&toMutex(m)->mutexHandle); }

void mutex_release(PTR64 m) { pthread_mutex_unlock(&toMutex(m)->mutexHandle); }

// The mutex must be unlocked, with no later use of the handle; 0 is ignored.
void mutex_delete(PTR64 m) {
    if (m == 0) return;
    pthread_mutex_destroy(&toMutex(m)->mutexHandle);
    free(toMutex(m));
}
