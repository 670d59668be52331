// mutex.h - a non-recursive POSIX mutex behind a PTR64 handle.
#pragma once

#include <pthread.h>

#include "serverlib.h"

struct Mutex {
    pthread_mutex_t mutexHandle;
};

extern "C" {
SERVERLIB_API PTR64 mutex_create();
SERVERLIB_API void mutex_wait(PTR64 m);
SERVERLIB_API void mutex_release(PTR64 m);
// Only an unlocked mutex that nobody waits on may be deleted.
SERVERLIB_API void mutex_delete(PTR64 m);
}
