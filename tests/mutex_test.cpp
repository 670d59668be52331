// SPDX-License-Identifier: MIT
#include "mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

// Exercises the mutex calls from one thread through the raw pthread handle, where trylock tells
// held from free without blocking, and then between real threads. Each test makes its own handle
// and deletes it only after the last unlock and join.
TEST(Mutex, NewMutexIsUnlockedAndNotRecursive) {
    PTR64 m = mutex_create();
    ASSERT_NE(m, 0);
    pthread_mutex_t* raw = &reinterpret_cast<Mutex*>(m)->mutexHandle;
    ASSERT_EQ(pthread_mutex_trylock(raw), 0) << "a new mutex is held";
    EXPECT_EQ(pthread_mutex_trylock(raw), EBUSY) << "the holder could take it twice";
    mutex_release(m);
    EXPECT_EQ(pthread_mutex_trylock(raw), 0) << "release left it held";
    pthread_mutex_unlock(raw);
    mutex_delete(m);
}

TEST(MutexConcurrent, WaiterContinuesWhenHolderReleases) {
    PTR64 m = mutex_create();
    mutex_wait(m);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        mutex_wait(m);
        acquired = true;
        mutex_release(m);
    });
    // Gives the waiter time to block. If it starts late, the flag is still false, so the pause
    // cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired);
    mutex_release(m);
    waiter.join();
    EXPECT_TRUE(acquired);
    mutex_delete(m);
}

TEST(MutexConcurrent, CounterSeesEveryIncrement) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    PTR64 m = mutex_create();
    // Deliberately not atomic: only the mutex keeps the 4 * 20000 = 80000 increments from being
    // lost.
    long counter = 0;
    std::thread workers[kThreads];
    for (auto& w : workers) {
        w = std::thread([&] {
            for (int i = 0; i < kIncrements; ++i) {
                mutex_wait(m);
                ++counter;
                mutex_release(m);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, long{kThreads} * kIncrements);
    mutex_delete(m);
}
