// The shared worker pool: every item runs once, errors come back to the caller, the caller's own
// thread takes part (alone when asked to), and calls from inside items do not wait on each other.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel_for.h"

using namespace lumenfield;

TEST(ParallelFor, EveryItemRunsOnceWithOneWorkerStatePerThread) {
    for (const int threads : {0, 1, 2, 16}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<int> workers{0};
            parallel_for(count, threads, [&]() -> WorkItem {
                ++workers;
                return [&](std::size_t i) { ++runs[i]; };
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << "item " << i << " of " << count;
            if (count == 0) {
                EXPECT_EQ(workers, 0);
            } else if (threads == 1) {
                EXPECT_EQ(workers, 1);
            }
            EXPECT_LE(workers.load(), std::max(1, threads <= 0 ? parallel_threads() : threads));
        }
    }
}

TEST(ParallelFor, OneThreadMeansTheCallersThread) {
    std::set<std::thread::id> seen;
    parallel_for(50, 1, [&](std::size_t) { seen.insert(std::this_thread::get_id()); });
    EXPECT_EQ(seen, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(ParallelFor, AnItemsErrorReachesTheCallerAndStopsTheRest) {
    auto fail_at_3 = [](std::atomic<int>& ran) {
        return [&ran](std::size_t i) {
            ++ran;
            if (i == 3) throw std::runtime_error("item 3 failed");
        };
    };
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(1000, 0, fail_at_3(ran)), std::runtime_error);
    // On the caller's thread alone, no item after the failed one starts.
    std::atomic<int> alone{0};
    EXPECT_THROW(parallel_for(1000, 1, fail_at_3(alone)), std::runtime_error);
    EXPECT_EQ(alone, 4);
    // A worker that cannot be made is an error of the call too.
    EXPECT_THROW(parallel_for(10, 2, [&]() -> WorkItem { throw std::logic_error("no decoder"); }), std::logic_error);
    // The pool is still usable afterwards.
    std::atomic<int> sum{0};
    parallel_for(10, 0, [&](std::size_t i) { sum += static_cast<int>(i); });
    EXPECT_EQ(sum, 45);
}

TEST(ParallelFor, NestedCallsFinish) {
    std::atomic<int> total{0};
    parallel_for(8, 0, [&](std::size_t) {
        parallel_for(8, 0, [&](std::size_t) {
            parallel_for(4, 0, [&](std::size_t) { ++total; });
        });
    });
    EXPECT_EQ(total, 8 * 8 * 4);
}
