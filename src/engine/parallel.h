/*
 *  Fixed blocks of work on several threads.
 *
 *  A pass over n independent items (the observations of a regression, the
 *  elements of an array) is cut into blocks of block_size items, a constant
 *  that does not depend on the number of threads.  Each block is done by
 *  one thread, its items in increasing order, into results of its own; the
 *  caller then combines the blocks' results in block order.  Sums formed
 *  this way are the same bits for any number of threads.
 *
 *  The threads are standard C++ threads started for the pass and joined at
 *  its end, so that no pool outlives a call (a forked process inherits
 *  nothing).  The calling thread is worker 0 and takes blocks like the
 *  others; the between hook, if given, is called on it alone, after each of
 *  its blocks: returning false (or throwing) ends the pass once the blocks
 *  being done are finished.  An exception from a block is carried to the
 *  calling thread and rethrown there once every worker has stopped.
 */
#ifndef VELMAR_ENGINE_PARALLEL_H
#define VELMAR_ENGINE_PARALLEL_H

#include <cstddef>
#include <functional>

namespace velmar {
namespace par {

constexpr std::size_t block_size = 4096;

/* A check that a long loop calls between parts of its work, on the calling
 * thread of a pass: returning false asks the loop to stop (each loop says
 * what it then returns); it may also throw, the loops holding nothing but
 * their own objects. */
struct Pause {
    bool (*check)(void *context) = nullptr;
    void *context = nullptr;
    bool operator()() const { return check == nullptr || check(context); }
};

/* The number of blocks of n items. */
inline std::size_t blocks_of(std::size_t n) { return (n + block_size - 1) / block_size; }

/* Threads a pass over n_blocks blocks uses: at most threads (at least 1),
 * at most one per block. */
int workers_for(std::size_t n_blocks, int threads);

/* body(block, worker) for every block 0..n_blocks-1, worker in
 * 0..workers_for(n_blocks, threads)-1; returns false where between stopped
 * the pass (some blocks are then not done). */
bool for_blocks(std::size_t n_blocks, int threads,
                const std::function<void(std::size_t, int)> &body,
                const std::function<bool()> &between = nullptr);

/* The same with the between hook a pause (on the calling thread, after
 * each of its blocks; none where pause is nullptr). */
inline bool for_blocks(const Pause *pause, std::size_t n_blocks, int threads,
                       const std::function<void(std::size_t, int)> &body)
{
    if (pause == nullptr || pause->check == nullptr)
        return for_blocks(n_blocks, threads, body);
    return for_blocks(n_blocks, threads, body, [pause]() { return (*pause)(); });
}

} // namespace par
} // namespace velmar

#endif /* VELMAR_ENGINE_PARALLEL_H */
