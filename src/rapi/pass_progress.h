/*
 *  A progress bar for a long pass of the distribution functions over the
 *  blocks of their arguments (law_pass.h).  Any thread counts the blocks it
 *  finishes; this thread, at its checks for an interrupt between its blocks,
 *  reads the clock, and only once the pass has run for wait seconds asks R
 *  (law_progress_bar of the package's namespace, R/progress.R) for a bar,
 *  which it then moves at most every tick seconds, and closes at the end.
 *  So a pass that ends within wait seconds never calls R, and one where
 *  the bars are off calls it once.  Every call into R runs inside
 *  R_ToplevelExec; the R function suspends interrupts, so that a pending
 *  one is taken by the interrupt check that follows.  The object is
 *  trivially destructible (a jump out of the pass leaves nothing behind
 *  but the preserved function, which close() releases: call it before any
 *  jump).
 */
#ifndef VELMAR_RAPI_PASS_PROGRESS_H
#define VELMAR_RAPI_PASS_PROGRESS_H

#include <atomic>
#include <chrono>
#include <cstddef>

#include <Rinternals.h>

namespace velmar {
namespace rapi {

class PassProgress {
public:
    explicit PassProgress(std::size_t total)
        : total_(total), start_(std::chrono::steady_clock::now()), last_(start_) {}
    /* A block is done (any thread). */
    void block_done() { done_.fetch_add(1, std::memory_order_relaxed); }
    /* At a check between blocks, on this thread. */
    void between();
    /* At the end of the pass, on this thread, before any jump. */
    void close();

private:
    static constexpr double wait = 3, tick = 0.2;
    enum class State { waiting, shown, off };
    void call(double done);
    std::size_t total_;
    std::atomic<std::size_t> done_{0};
    std::chrono::steady_clock::time_point start_, last_;
    State state_ = State::waiting;
    SEXP fun_ = R_NilValue;
};

} // namespace rapi
} // namespace velmar

#endif /* VELMAR_RAPI_PASS_PROGRESS_H */
