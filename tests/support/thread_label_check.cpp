// SPDX-License-Identifier: MIT
// thread_label_check.cpp - fails a test that starts a thread but carries
// neither the concurrent label (which puts it in the ThreadSanitizer build)
// nor plain-only (no sanitizer build runs it).
//
// ctest runs one test per process and tells it the labels its name gave
// (support/labels.cmake) in SERVERLIB_TEST_LABELS; run by hand, without
// that variable, nothing is checked. Thread starts are counted by standing
// in for pthread_create: the executable's definition comes first for the
// library and the C++ runtime too. Linked into the plain build only; the
// sanitizer runtimes own pthread_create in theirs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> threadStarts{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

class ThreadLabelCheck : public ::testing::Environment {
  public:
    void TearDown() override {
        const char* labels = std::getenv("SERVERLIB_TEST_LABELS");
        if (labels == nullptr || *labels != '\0' || threadStarts == 0) return;
        ADD_FAILURE() << "this test starts threads: name its suite ...Concurrent "
                         "so that the ThreadSanitizer build runs it";
    }
};

::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new ThreadLabelCheck);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    ++threadStarts;
    return next(thread, attr, start, arg);
}
