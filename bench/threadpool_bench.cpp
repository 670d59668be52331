// SPDX-License-Identifier: MIT
// Thread pool: task throughput, queue-to-start latency (back to back, after
// short gaps and after the workers have parked) and what idle workers cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "threadpool.h"

namespace {

using Clock = std::chrono::steady_clock;

void countTask(void* arg) {
    static_cast<std::atomic<uint64_t>*>(arg)->fetch_add(1, std::memory_order_release);
}

void waitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
    while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// Bursts of tasks that only report that they ran; a full table makes the
// producer yield and try again. Items are tasks.
void ThreadPool_EmptyTasks(benchmark::State& state) {
    constexpr uint64_t kBurst = 10000;
    PTR64 pool = threadpool_create(static_cast<UINT32>(state.range(0)));
    std::atomic<uint64_t> finished{0};
    uint64_t queued = 0;
    for (auto _ : state) {
        for (uint64_t end = queued + kBurst; queued < end;) {
            if (threadpool_queue(pool, countTask, &finished) > 0) {
                ++queued;
            } else {
                std::this_thread::yield();
            }
        }
        waitFor(finished, queued);
    }
    threadpool_delete(pool);
    state.SetItemsProcessed(static_cast<int64_t>(queued));
}
BENCHMARK(ThreadPool_EmptyTasks)->ArgName("workers")->Arg(1)->Arg(4)->UseRealTime();

struct Stamp {
    Clock::time_point queued;
    std::atomic<int64_t> waitedNs{-1};
};

void stampTask(void* arg) {
    Stamp* stamp = static_cast<Stamp*>(arg);
    stamp->waitedNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stamp->queued).count(),
        std::memory_order_release);
}

double percentileUs(std::vector<int64_t>* samples, double fraction) {
    auto at =
        samples->begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(samples->size() - 1));
    std::nth_element(samples->begin(), at, samples->end());
    return static_cast<double>(*at) / 1000.0;
}

// One task at a time into a pool of `workers`, each queued once `pause`
// has returned after the previous task started: each iteration is one
// sample of the time from the queue call to the task's first line.
template <class Pause>
void queueToStart(benchmark::State& state, UINT32 workers, Pause pause) {
    PTR64 pool = threadpool_create(workers);
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        pause();
        Stamp stamp;
        stamp.queued = Clock::now();
        threadpool_queue(pool, stampTask, &stamp);
        while (stamp.waitedNs.load(std::memory_order_acquire) < 0) std::this_thread::yield();
        samples.push_back(stamp.waitedNs.load(std::memory_order_relaxed));
    }
    threadpool_delete(pool);
    state.counters["median_us"] = percentileUs(&samples, 0.5);
    state.counters["p99_us"] = percentileUs(&samples, 0.99);
}

// Back to back: each task is queued as soon as the previous one started.
void ThreadPool_QueueToStart(benchmark::State& state) {
    queueToStart(state, static_cast<UINT32>(state.range(0)), [] {});
}
BENCHMARK(ThreadPool_QueueToStart)->ArgName("workers")->Arg(1)->Arg(4)->Iterations(5000)->UseRealTime();

// Tasks that follow each other closely, as a relay's frames do: 50 us
// apart. The producer busy-waits rather than sleeps, so the gap is what
// the pool sees and not the timer slack of a sleeping thread.
void ThreadPool_QueueAfterShortGap(benchmark::State& state) {
    queueToStart(state, 1, [] {
        for (Clock::time_point end = Clock::now() + std::chrono::microseconds(50); Clock::now() < end;) {
        }
    });
}
BENCHMARK(ThreadPool_QueueAfterShortGap)->Iterations(5000)->UseRealTime();

// A task into a pool that has had nothing to do for 10 ms.
void ThreadPool_QueueAfterIdle(benchmark::State& state) {
    queueToStart(state, 1, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}
BENCHMARK(ThreadPool_QueueAfterIdle)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time of the whole process while the pool has nothing to do; the
// benchmark's own thread sleeps meanwhile.
void ThreadPool_IdleCpu(benchmark::State& state) {
    double burnt = 0;
    for (auto _ : state) {
        PTR64 pool = threadpool_create(static_cast<UINT32>(state.range(0)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double cpu0 = cpuSeconds();
        Clock::time_point wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double cpu = cpuSeconds() - cpu0;
        burnt = cpu / std::chrono::duration<double>(Clock::now() - wall0).count();
        threadpool_delete(pool);
    }
    state.counters["cpu_seconds_per_second"] = burnt;
}
BENCHMARK(ThreadPool_IdleCpu)
    ->ArgName("workers")
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
