// Tests of the FIFO store.
#include "qv_basic_signal/fifo_store.hpp"

#include <gtest/gtest.h>

TEST(FifoStore, Placeholder) {
    EXPECT_TRUE(qv_basic_signal::fifo_window_buffer({}, 0, "x").empty());
}
