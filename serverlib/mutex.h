/* SPDX-License-Identifier: MIT */
// mutex.h - the record of a non-recursive POSIX mutex behind a mutex_ handle;
// the mutex_ operations are declared in serverlib.h.
#pragma once

#include <pthread.h>

#include "serverlib.h"

// A mutex_ handle's record.
struct Mutex {
    pthread_mutex_t mutexHandle;  // the system's mutex
};

// A mutex_ handle whose lock spins briefly before it sleeps, for a lock
// held a few instructions at a time by several busy threads (the thread
// pool's); 0 when out of memory. Internal to the library.
PTR64 createSpinningMutex();
