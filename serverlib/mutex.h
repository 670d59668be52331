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
