#pragma once

#include <chrono>
#include <thread>

namespace quorlin::test {

// Polls until `predicate` holds. The limit only bounds a failing test: a
// passing one returns as soon as the state is reached, however busy the
// machine is.
template <typename Predicate>
bool wait_for(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quorlin::test
