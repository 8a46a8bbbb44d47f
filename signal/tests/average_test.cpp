// Tests of vector_sum and average. Every expectation is an exact double: the library promises
// one summation order, and a tolerance would hide a reordered sum.
#include "qv_basic_signal/average.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv_basic_signal::average;
using qv_basic_signal::summed_samples;
using qv_basic_signal::vector_sum;

// The samples appended one at a time, so that the sum is kept as they come.
summed_samples appended(const std::vector<double> &samples) {
    summed_samples summed;
    for (double x : samples) {
        summed.push_back(x);
    }
    return summed;
}

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Equal as doubles, with NaN equal to NaN.
void expect_same(double expected, double actual, const char *what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
    } else {
        EXPECT_EQ(expected, actual) << what;
    }
}

TEST(VectorSum, AddsLeftToRight) {
    struct Row {
        const char *name;
        std::vector<double> samples;
        double sum;
    };
    const Row rows[] = {
        {"empty", {}, 0.0},
        {"tenths in order", {0.1, 0.2, 0.3}, 0.6000000000000001},
        {"tenths reversed", {0.3, 0.2, 0.1}, 0.6},
        {"absorbed one", {1e16, 1.0, -1e16}, 0.0},
        {"cancelled first", {1e16, -1e16, 1.0}, 1.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vector_sum(row.samples), row.sum);
        // A summed sample list keeps the same sum, however it was filled.
        EXPECT_EQ(appended(row.samples).sum(), row.sum);
        EXPECT_EQ(summed_samples(row.samples).sum(), row.sum);
        EXPECT_EQ(appended(row.samples).samples(), row.samples);
    }
    EXPECT_FALSE(std::signbit(vector_sum({-0.0})));  // starts from +0.0
    EXPECT_FALSE(std::signbit(appended({-0.0}).sum()));
}

struct AverageRow {
    const char *name;
    std::vector<double> samples;
    std::string method;
    std::vector<double> weights;
    bool with_weights;
    double mean;
    double standard_error;
};

TEST(Average, Table) {
    const AverageRow rows[] = {
        // Empty input: nothing is looked at, not even a geometric method.
        {"empty", {}, "arithmetic", {}, false, 0.0, 0.0},
        {"empty geometric", {}, "geometric", {}, false, 0.0, 0.0},
        // Arithmetic, also for unknown, empty and upper-case names.
        {"arithmetic", {1, 2, 3}, "arithmetic", {}, false, 2.0, 0.4714045207910317},
        {"ARITHMETIC", {1, 2, 3}, "ARITHMETIC", {}, false, 2.0, 0.4714045207910317},
        {"unknown name", {1, 2, 3}, "median", {}, false, 2.0, 0.4714045207910317},
        {"empty name", {1, 2, 3}, "", {}, false, 2.0, 0.4714045207910317},
        {"padded name", {1, 2, 4}, " harmonic", {}, false, 2.3333333333333335, 0.7200822998230956},
        // Only ASCII letters are lowered: a capital I is "i" in any locale, and a dotted capital
        // I (UTF-8) is no "i" at all.
        {"HARMONIC", {1, 2, 4}, "HARMONIC", {}, false, 1.7142857142857142, 0.8039020483873396},
        {"dotted capital I",
         {1, 2, 4},
         "HARMON\u0130C",
         {},
         false,
         2.3333333333333335,
         0.7200822998230956},
        {"dotless i",
         {1, 2, 4},
         "harmon\u0131c",
         {},
         false,
         2.3333333333333335,
         0.7200822998230956},
        {"single", {5}, "arithmetic", {}, false, 5.0, 0.0},
        {"infinite sample", {1, k_inf}, "arithmetic", {}, false, k_inf, k_nan},
        // Harmonic: zeros skipped in the reciprocal sum but counted in n.
        {"harmonic", {1, 2, 4}, "harmonic", {}, false, 1.7142857142857142, 0.8039020483873396},
        {"harmonic zero", {0, 2}, "harmonic", {}, false, 4.0, 2.23606797749979},
        {"harmonic negative zero", {-0.0, 2}, "harmonic", {}, false, 4.0, 2.23606797749979},
        {"harmonic all zero", {0, 0}, "harmonic", {}, false, 0.0, 0.0},
        {"harmonic cancelling", {1, -1}, "harmonic", {}, false, 0.0, 0.7071067811865476},
        {"harmonic ignores weights",
         {1, 2, 3},
         "harmonic",
         {1, 1, 2},
         true,
         1.6363636363636365,
         0.5160420110886789},
        // Geometric.
        {"geometric", {1, 2, 4}, "geometric", {}, false, 2.0, 0.7453559924999299},
        {"Geometric", {2, 8}, "Geometric", {}, false, 4.0, 2.23606797749979},
        {"geometric NaN passes", {1, k_nan}, "geometric", {}, false, k_nan, k_nan},
        // Weighted: only with weights of the samples' length.
        {"weighted", {1, 2, 3}, "weighted", {1, 1, 2}, true, 2.25, 0.4930066485916347},
        {"WEIGHTED", {1, 2, 3}, "WEIGHTED", {1, 1, 2}, true, 2.25, 0.4930066485916347},
        {"weighted no weights", {1, 2, 3}, "weighted", {}, false, 2.0, 0.4714045207910317},
        {"weighted short weights", {1, 2, 3}, "weighted", {1, 1}, true, 2.0, 0.4714045207910317},
        {"weighted zero sum", {1, 2, 3}, "weighted", {1, -1, 0}, true, 0.0, 1.247219128924647},
        {"weighted NaN sum", {1, 2}, "weighted", {1, k_nan}, true, k_nan, k_nan},
        {"arithmetic ignores weights",
         {1, 2, 3},
         "arithmetic",
         {0, 0, 9},
         true,
         2.0,
         0.4714045207910317},
        // NaN flows through every method.
        {"NaN arithmetic", {1, k_nan}, "arithmetic", {}, false, k_nan, k_nan},
        {"NaN harmonic", {1, k_nan}, "harmonic", {}, false, k_nan, k_nan},
        {"NaN weighted", {1, k_nan}, "weighted", {1, 1}, true, k_nan, k_nan},
    };
    for (const AverageRow &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<double> *weights = row.with_weights ? &row.weights : nullptr;
        // Plain samples, and the same samples carrying their sum, give the same result.
        const std::pair<const char *, std::pair<double, double>> results[] = {
            {"plain samples", average(row.samples, row.method, weights)},
            {"summed samples", average(appended(row.samples), row.method, weights)},
        };
        for (const auto &[path, result] : results) {
            SCOPED_TRACE(path);
            const auto [mean, standard_error] = result;
            expect_same(row.mean, mean, "mean");
            expect_same(row.standard_error, standard_error, "standard error");
        }
        // Read in place, the samples give what a vector of them gives without weights.
        const auto [mean, standard_error] = average(row.samples, row.method);
        const auto [span_mean, span_error] =
            average(row.samples.data(), row.samples.size(), row.method);
        expect_same(mean, span_mean, "span mean");
        expect_same(standard_error, span_error, "span standard error");
    }
}

// Every window of a longer sequence, read in place, equals the window copied into a vector.
TEST(Average, WindowsReadInPlace) {
    std::vector<double> sequence;
    for (int i = 0; i < 40; ++i) {
        sequence.push_back(0.1 * i + 1e-3 * (i % 7) + (i % 5 == 0 ? 1e12 : 0.0));
    }
    for (const char *method : {"arithmetic", "harmonic", "geometric", "weighted"}) {
        for (std::size_t start = 0; start < sequence.size(); start += 3) {
            for (std::size_t length = 0; start + length <= sequence.size(); length += 5) {
                SCOPED_TRACE(std::string(method) + " at " + std::to_string(start) + " length " +
                             std::to_string(length));
                const std::vector<double> copy(
                    sequence.begin() + static_cast<long>(start),
                    sequence.begin() + static_cast<long>(start + length));
                const auto expected = average(copy, method);
                const auto actual = average(sequence.data() + start, length, method);
                EXPECT_EQ(expected.first, actual.first);
                EXPECT_EQ(expected.second, actual.second);
            }
        }
    }
    EXPECT_EQ(average(nullptr, 0, "geometric"), (std::pair<double, double>{0.0, 0.0}));
}

// Many windows at once give what one average() per window gives, whatever their lengths, and
// stop at the first that fails.
TEST(Average, ManyWindowsAtOnce) {
    std::vector<double> sequence;
    for (int i = 0; i < 300; ++i) {
        sequence.push_back(1.0 + 0.37 * i + (i % 11 == 0 ? 1e9 : 0.0) + 1e-7 * (i % 13));
    }
    std::vector<const double *> windows;
    std::vector<std::size_t> lengths;
    for (std::size_t start = 0; start + 40 <= sequence.size(); start += 7) {
        windows.push_back(sequence.data() + start);
        lengths.push_back(1 + (start * 13) % 40);  // lanes of unequal lengths
    }
    for (const char *method : {"arithmetic", "Weighted", "harmonic", "geometric", ""}) {
        SCOPED_TRACE(method);
        std::vector<double> means(windows.size());
        std::vector<double> errors(windows.size());
        std::size_t done = 0;
        qv_basic_signal::average_windows(windows.data(), lengths.data(), windows.size(), method,
                                         means.data(), errors.data(), done);
        EXPECT_EQ(done, windows.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto expected = average(windows[i], lengths[i], method);
            EXPECT_EQ(means[i], expected.first) << "window " << i;
            EXPECT_EQ(errors[i], expected.second) << "window " << i;
        }
    }
    sequence[150] = -1.0;
    std::vector<double> means(windows.size());
    std::vector<double> errors(windows.size());
    std::size_t done = 0;
    EXPECT_THROW(qv_basic_signal::average_windows(windows.data(), lengths.data(), windows.size(),
                                                  "geometric", means.data(), errors.data(), done),
                 std::invalid_argument);
    std::size_t first_failing = 0;
    while (windows[first_failing] + lengths[first_failing] <= sequence.data() + 150) {
        ++first_failing;
    }
    EXPECT_EQ(done, first_failing);
}

TEST(Average, GeometricRefusesSamplesAtOrBelowZero) {
    const std::vector<std::vector<double>> rows = {{1, 0, 4}, {3, -2}, {-0.0}, {2, -k_inf}};
    for (const auto &samples : rows) {
        for (const bool in_place : {false, true}) {
            try {
                if (in_place) {
                    average(samples.data(), samples.size(), "geometric");
                } else {
                    average(samples, "geometric");
                }
                ADD_FAILURE() << "no exception for a sample <= 0";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "geometric mean is only defined for positive values");
            }
        }
    }
}

TEST(Average, LeavesItsArgumentsAlone) {
    const std::vector<double> samples = {1, 2, 3};
    const std::string method = "HARMONIC";
    average(samples, method);
    EXPECT_EQ(method, "HARMONIC");
    EXPECT_EQ(samples, (std::vector<double>{1, 2, 3}));
}

}  // namespace
