/*
 *  Fixed blocks of work on several threads (parallel.h).  The blocks are
 *  claimed from one atomic counter in increasing order, so that a slow block
 *  delays no other; which thread does a block changes nothing in its result.
 */
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velmar {
namespace par {

int workers_for(std::size_t n_blocks, int threads) {
    if (threads < 1 || n_blocks <= 1) return 1;
    return static_cast<int>(std::min<std::size_t>(n_blocks, static_cast<std::size_t>(threads)));
}

bool for_blocks(std::size_t n_blocks, int threads,
                const std::function<void(std::size_t, int)> &body,
                const std::function<bool()> &between) {
    const int workers = workers_for(n_blocks, threads);
    if (workers == 1) {
        for (std::size_t b = 0; b < n_blocks; ++b) {
            body(b, 0);
            if (between && b + 1 < n_blocks && !between()) return false;
        }
        return true;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> guard(failure_lock);
        if (!failure) failure = e;
        stop = true;
    };
    auto work = [&](int worker) {
        try {
            while (!stop) {
                const std::size_t b = next.fetch_add(1);
                if (b >= n_blocks) break;
                body(b, worker);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers - 1));
    try {
        for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
    } catch (...) {
        /* no more threads to be had: the ones started and this one do it */
    }
    bool stopped = false;
    try {
        while (!stop) {
            const std::size_t b = next.fetch_add(1);
            if (b >= n_blocks) break;
            body(b, 0);
            if (between && !between()) {
                stopped = true;
                stop = true;
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
    for (std::thread &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return !stopped;
}

} // namespace par
} // namespace velmar
