// Tests of the FIFO store: a call sequence on a fresh store, the resets, and threads sharing ids.
#include "qv_basic_signal/fifo_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv_basic_signal::fifo_window_buffer;
using qv_basic_signal::reset_all_fifos;
using qv_basic_signal::reset_fifo;
using Samples = std::vector<double>;

// The samples stored under an id outlive a single test, and several tests use the same ids, such
// as "a". Clearing before and after each test keeps their results independent of the order they
// run in.
class FifoStore : public ::testing::Test {
  protected:
    void SetUp() override { reset_all_fifos(); }
    void TearDown() override { reset_all_fifos(); }
};

TEST_F(FifoStore, CallSequence) {
    struct Row {
        const char *name;
        Samples chunk;
        std::uint64_t window_size;
        // An id may contain a NUL byte. Such a row must build its string with an explicit length,
        // because a plain literal would end at the NUL and name the FIFO "a" instead.
        std::string id;
        Samples returned;
    };
    // The rows form one sequence and must stay in this order, since each call works on what the
    // earlier ones left. Under "a", {1, 2, 3} plus {4, 5} makes five samples, and a window of 4
    // drops the 1. A window of 0 trims nothing.
    const Row rows[] = {
        {"unbounded", {1, 2, 3}, 0, "a", {1, 2, 3}},
        {"trim to newest", {4, 5}, 4, "a", {2, 3, 4, 5}},
        {"empty chunk trims", {}, 2, "a", {4, 5}},
        {"window not remembered", {6}, 0, "a", {4, 5, 6}},
        {"chunk longer than window", {7, 8, 9, 10, 11}, 3, "a", {9, 10, 11}},
        {"ids differ by case", {1}, 5, "A", {1}},
        {"empty id created empty", {}, 1, "", {}},
        {"empty id", {2}, 1, "", {2}},
        {"window equals size", {12}, 4, "a", {9, 10, 11, 12}},
        {"id with NUL byte", {3}, 0, std::string("a\0b", 3), {3}},
        {"id a untouched by a\\0b", {}, 0, "a", {9, 10, 11, 12}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fifo_window_buffer(row.chunk, row.window_size, row.id), row.returned);
    }
}

TEST_F(FifoStore, ReturnsASnapshot) {
    const Samples first = fifo_window_buffer({1, 2}, 0, "s");
    // This leaves only {3} stored under the id, while the earlier result must keep its two
    // samples.
    fifo_window_buffer({3}, 1, "s");
    EXPECT_EQ(first, (Samples{1, 2}));
}

TEST_F(FifoStore, Resets) {
    fifo_window_buffer({1, 2}, 0, "a");
    fifo_window_buffer({5}, 0, "b");
    reset_fifo("a");
    // Resetting an id that was never used must neither throw nor disturb the others.
    reset_fifo("never used");
    EXPECT_EQ(fifo_window_buffer({1}, 0, "a"), (Samples{1}));
    // An empty chunk with window 0 reads the stored samples without changing them.
    EXPECT_EQ(fifo_window_buffer({}, 0, "b"), (Samples{5}));
    reset_all_fifos();
    EXPECT_EQ(fifo_window_buffer({}, 0, "a"), Samples{});
    EXPECT_EQ(fifo_window_buffer({}, 0, "b"), Samples{});
}

// Each thread appends its own increasing sequence to one shared id and to an id of its own.
// Afterwards every sample is there, and each thread's samples are in its own order.
TEST_F(FifoStore, ThreadsAppendingToOneId) {
    constexpr int k_threads = 8;
    constexpr int k_calls = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            const std::string own = "own-" + std::to_string(t);
            for (int i = 0; i < k_calls; ++i) {
                // The value encodes thread and call: call 17 of thread 3 gives 3000017. This can
                // be decoded as long as k_calls stays at or below 1e6, and whole numbers of this
                // size are exact in a double.
                const double sample = t * 1e6 + i;
                fifo_window_buffer({sample}, 0, "shared");
                fifo_window_buffer({sample}, 0, own);
            }
        });
    }
    // All appends must be finished before the checks read the store, and destroying a std::thread
    // that is still joinable would terminate the program.
    for (auto &thread : threads) {
        thread.join();
    }

    const Samples shared = fifo_window_buffer({}, 0, "shared");
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(k_threads * k_calls));
    std::map<int, int> next;  // thread -> next expected index
    for (double sample : shared) {
        const int t = static_cast<int>(sample / 1e6);
        // Threads may interleave freely, but within one thread the indexes must run 0, 1, 2 and so
        // on. The map starts a thread's counter at 0 on first access.
        EXPECT_EQ(sample - t * 1e6, next[t]) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < k_threads; ++t) {
        const Samples own = fifo_window_buffer({}, 0, "own-" + std::to_string(t));
        // This stops the test on a wrong size, so back() is never called on an empty vector.
        ASSERT_EQ(own.size(), static_cast<std::size_t>(k_calls));
        EXPECT_EQ(own.back(), t * 1e6 + (k_calls - 1));
    }
}

}  // namespace
