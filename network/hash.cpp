#include "network/hash.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>

std::uint64_t NETWORK_RandomSeed()
{
    auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // One source for every table of the process: opening it costs more than
    // drawing from it, and the tables are made at start-up.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    static const std::unique_ptr<std::random_device> device = []() -> std::unique_ptr<std::random_device> {
        try {
            return std::make_unique<std::random_device>();
        } catch (...) {
            return nullptr;
        }
    }();
    if (device != nullptr) {
        try {
            seed ^= (static_cast<std::uint64_t>((*device)()) << 32) | (*device)();
        } catch (...) {
            // The clock alone then.
        }
    }
    return seed;
}
