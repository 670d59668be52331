/* SPDX-License-Identifier: MIT */
// allocator_hooks.h - a test binary's own allocator entry points, which
// count the allocations asked for, the blocks still out, and can refuse one
// chosen allocation as if memory had run out.
//
// Include from exactly one source of a test binary: it defines the global
// replacements, which then also serve the library. operator new and delete
// are replaced in every build. The C allocator is replaced only in the plain
// build: under the sanitizers it belongs to their runtime, so the library's
// calloc calls are neither counted nor refused there.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_OWNS_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_OWNS_MALLOC 1
#endif
#endif

namespace alloc_hooks {

inline std::atomic<bool> watching{false};
inline std::atomic<long> seen{0};    // allocations asked for while watching
inline std::atomic<long> refuse{0};  // while watching, the number (from 1) of the one to refuse
inline std::atomic<long> live{0};    // blocks handed out and not released, watched or not

// Notes one allocation; false when it is the one to refuse.
inline bool admit() {
    if (!watching.load(std::memory_order_relaxed)) return true;
    long n = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    return n != refuse.load(std::memory_order_relaxed);
}

inline void* granted(void* p) {
    if (p != nullptr) live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

inline void released(void* p) {
    if (p != nullptr) live.fetch_sub(1, std::memory_order_relaxed);
}

inline void* refused() {
    errno = ENOMEM;
    return nullptr;
}

// Runs `work` while watching, with allocation number `n` refused (0: none);
// returns how many allocations it asked for. `work` must not itself call
// gtest, whose reports allocate.
template <class Work>
long allocationsDuring(Work work, long n = 0) {
    seen = 0;
    refuse = n;
    watching = true;
    work();
    watching = false;
    refuse = 0;
    return seen;
}

#ifdef SANITIZER_OWNS_MALLOC
inline void* newBlock(std::size_t n) { return admit() ? granted(std::malloc(n != 0 ? n : 1)) : nullptr; }

inline void deleteBlock(void* p) {
    released(p);
    std::free(p);
}
#else
// The C allocator below counts and refuses for operator new as well.
inline void* newBlock(std::size_t n) { return std::malloc(n != 0 ? n : 1); }

inline void deleteBlock(void* p) { std::free(p); }
#endif

inline void* newOrThrow(std::size_t n) {
    void* p = newBlock(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace alloc_hooks

void* operator new(std::size_t n) { return alloc_hooks::newOrThrow(n); }
void* operator new[](std::size_t n) { return alloc_hooks::newOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_hooks::newBlock(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_hooks::newBlock(n); }
void operator delete(void* p) noexcept { alloc_hooks::deleteBlock(p); }
void operator delete[](void* p) noexcept { alloc_hooks::deleteBlock(p); }
void operator delete(void* p, std::size_t) noexcept { alloc_hooks::deleteBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { alloc_hooks::deleteBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_hooks::deleteBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc_hooks::deleteBlock(p); }

#ifndef SANITIZER_OWNS_MALLOC
// glibc's own entry points, which its malloc family forwards to.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) noexcept {
    return alloc_hooks::admit() ? alloc_hooks::granted(__libc_malloc(n)) : alloc_hooks::refused();
}

void* calloc(std::size_t count, std::size_t n) noexcept {
    return alloc_hooks::admit() ? alloc_hooks::granted(__libc_calloc(count, n)) : alloc_hooks::refused();
}

void* realloc(void* p, std::size_t n) noexcept {
    if (!alloc_hooks::admit()) return alloc_hooks::refused();
    void* moved = __libc_realloc(p, n);
    if (p == nullptr) alloc_hooks::granted(moved);
    if (p != nullptr && n == 0) alloc_hooks::released(p);  // glibc frees it
    return moved;
}

void* memalign(std::size_t alignment, std::size_t n) noexcept {
    return alloc_hooks::admit() ? alloc_hooks::granted(__libc_memalign(alignment, n)) : alloc_hooks::refused();
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept { return memalign(alignment, n); }

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p) noexcept {
    alloc_hooks::released(p);
    __libc_free(p);
}
}
#endif
