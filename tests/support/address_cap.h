/* SPDX-License-Identifier: MIT */
// address_cap.h - makes the system refuse new threads for a while.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

// Caps the address space a little above what is mapped now: small heap
// records still fit, a new thread's stack does not. The old cap returns on
// destruction. Sanitizer runtimes reserve address space of their own, so
// they cannot run under a cap.
//
// Stacks of threads that ended earlier in the process are kept for reuse and
// need no new mapping; refusesThreads() probes whether one is left.
class AddressCap {
  public:
    AddressCap() {
        unsigned long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr) return;
        bool read = fscanf(statm, "%lu", &pages) == 1;
        fclose(statm);
        if (!read || getrlimit(RLIMIT_AS, &saved_) != 0) return;
        rlimit cap = saved_;
        cap.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kHeadroom;
        active_ = setrlimit(RLIMIT_AS, &cap) == 0;
    }
    ~AddressCap() {
        if (active_) setrlimit(RLIMIT_AS, &saved_);
    }
    AddressCap(const AddressCap&) = delete;
    AddressCap& operator=(const AddressCap&) = delete;

    bool active() const { return active_; }

    bool refusesThreads() const {
        pthread_t probe;
        if (pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
            return true;
        }
        pthread_join(probe, nullptr);
        return false;
    }

  private:
    static constexpr rlim_t kHeadroom = 1 << 20;  // well below a thread stack
    rlimit saved_{};
    bool active_ = false;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressCapWorks = false;
#else
constexpr bool kAddressCapWorks = true;
#endif
