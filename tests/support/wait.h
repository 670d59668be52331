/* SPDX-License-Identifier: MIT */
// wait.h - bounded waits for conditions that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

// Generous, so that sanitizer builds on a loaded machine still make it.
constexpr std::chrono::seconds kWaitLimit{20};

// Polls until done() holds; false if kWaitLimit passes first.
template <class Done>
bool waitUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
