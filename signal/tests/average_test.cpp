// Tests of vector_sum and average: exact doubles, one table per function.
#include "qv_basic_signal/average.hpp"

#include <gtest/gtest.h>

TEST(VectorSum, Empty) { EXPECT_EQ(qv_basic_signal::vector_sum({}), 0.0); }
