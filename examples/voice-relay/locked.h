/* SPDX-License-Identifier: MIT */
// locked.h - a mutex_ handle held for a scope, so that no path out of it
// (a return, an allocation that throws) leaves the lock held.
#pragma once

#include <serverlib/mutex.h>

struct Locked {
    explicit Locked(PTR64 lock) : lock(lock) { mutex_wait(lock); }
    ~Locked() { mutex_release(lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    PTR64 lock;
};
