/* SPDX-License-Identifier: MIT */
// internal.h - what the library's own files share and hosts never see: the
// handle cast, the typed mutex and thread operations behind the mutex_ and
// thread_ exports, and a scoped lock.
//
// Internal to the library (never installed). Inside the library a record is
// used through its C++ type; a handle is turned into one only where an
// export receives it or hands it out.
#pragma once

#include <pthread.h>

#include "mutex.h"
#include "thread.h"

// The record a handle holds the address of, and the handle of a record.
template <class T>
T* record(PTR64 handle) {
    return reinterpret_cast<T*>(handle);
}
inline PTR64 handleOf(const void* record) { return reinterpret_cast<PTR64>(record); }

// An unlocked mutex, null when memory runs out. A spinning one spins
// briefly before it sleeps, for a lock held a few instructions at a time by
// several busy threads (the thread pool's).
Mutex* newMutex();
Mutex* newSpinningMutex();
// Only an unlocked mutex nobody waits on; null does nothing.
void deleteMutex(Mutex* m);
inline void lockMutex(Mutex* m) { pthread_mutex_lock(&m->mutexHandle); }
inline void unlockMutex(Mutex* m) { pthread_mutex_unlock(&m->mutexHandle); }

// Holds a mutex from its construction to the end of its scope, so every
// path out of the scope releases it, an exception's included. Where a lock
// is taken and released in one scope, this is how.
class MutexLock {
public:
    explicit MutexLock(Mutex* m) : m_(m) { lockMutex(m_); }
    ~MutexLock() { unlockMutex(m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_;
};

// Thread records, as the thread_ exports of the same names use them.
Thread* newThread(ThreadProc threadProc, void* arg);  // null when memory runs out
bool startThread(Thread* t);                          // false when the system refused
void requestJoin(Thread* t);
bool joinRequested(const Thread* t);
void joinThread(Thread* t);
void deleteThread(Thread* t);
