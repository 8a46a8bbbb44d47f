// Tests of the window statistics against plain references computed here: sums in a loop, and
// quantiles by sorting a copy and interpolating between its two nearest samples.
#include "qv_basic_signal/window_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_basic_signal/average.hpp"

namespace {

namespace qv = qv_basic_signal;

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Equal as doubles, with NaN equal to NaN.
void expect_same(double expected, double actual, const std::string &what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
    } else {
        EXPECT_EQ(expected, actual) << what;
    }
}

double reference_variance(const std::vector<double> &x, std::size_t ddof) {
    double sum = 0.0;
    for (double v : x) {
        sum += v;
    }
    const double mean = sum / static_cast<double>(x.size());
    double squares = 0.0;
    for (double v : x) {
        squares += (v - mean) * (v - mean);
    }
    return squares / static_cast<double>(x.size() - ddof);
}

// Sort and interpolate linearly, in the plainest form: NaN anywhere gives NaN.
double reference_quantile(std::vector<double> x, double q) {
    if (x.empty() || std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
        return k_nan;
    }
    std::sort(x.begin(), x.end());
    const double h = q * static_cast<double>(x.size() - 1);
    const auto i = static_cast<std::size_t>(std::floor(h));
    const double t = h - std::floor(h);
    if (t == 0.0) {
        return x[i];
    }
    return t >= 0.5 ? x[i + 1] - (x[i + 1] - x[i]) * (1.0 - t) : x[i] + (x[i + 1] - x[i]) * t;
}

double reference_min(const std::vector<double> &x) {
    double least = k_inf;
    for (double v : x) {
        if (std::isnan(v)) {
            return k_nan;
        }
        least = v < least ? v : least;
    }
    return x.empty() ? k_nan : least;
}

double reference_max(const std::vector<double> &x) {
    double greatest = -k_inf;
    for (double v : x) {
        if (std::isnan(v)) {
            return k_nan;
        }
        greatest = v > greatest ? v : greatest;
    }
    return x.empty() ? k_nan : greatest;
}

const double k_qs[] = {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 1.0 / 3.0};

struct WindowRow {
    const char *name;
    std::vector<double> samples;
};

const WindowRow k_windows[] = {
    {"one sample", {4.5}},
    {"two samples", {3.0, -1.0}},
    {"ties", {2, 2, 1, 2, 1, 1, 2}},
    {"all equal", {7, 7, 7}},
    {"tenths", {0.1, 0.7, 0.3, 0.2, 0.9, 0.4}},
    {"signed zeros", {0.0, -0.0, 1.0}},
    {"large spread", {1e16, 1.0, -1e16, 3.0}},
    {"infinite", {1.0, k_inf, 2.0}},
    {"NaN", {1.0, k_nan, 2.0}},
    {"only NaN", {k_nan}},
};

TEST(WindowStats, EachStatisticAgainstItsReference) {
    for (const WindowRow &row : k_windows) {
        SCOPED_TRACE(row.name);
        const double *x = row.samples.data();
        const std::size_t n = row.samples.size();
        expect_same(reference_min(row.samples), qv::window_min(x, n), "min");
        expect_same(reference_max(row.samples), qv::window_max(x, n), "max");
        for (double q : k_qs) {
            expect_same(reference_quantile(row.samples, q), qv::quantile(x, n, q),
                        "q" + std::to_string(q));
        }
        expect_same(reference_quantile(row.samples, 0.5), qv::median(x, n), "median");
        for (std::size_t ddof = 0; ddof < n; ++ddof) {
            expect_same(reference_variance(row.samples, ddof), qv::variance(x, n, ddof), "var");
            expect_same(std::sqrt(reference_variance(row.samples, ddof)),
                        qv::standard_deviation(x, n, ddof), "std");
        }
    }
}

TEST(WindowStats, KnownValues) {
    const std::vector<double> x = {1, 2, 3, 4};
    EXPECT_EQ(qv::variance(x.data(), 4), 1.25);
    EXPECT_EQ(qv::variance(x.data(), 4, 1), 5.0 / 3.0);
    EXPECT_EQ(qv::variance(x.data(), 4, 3), 5.0);
    EXPECT_EQ(qv::median(x.data(), 4), 2.5);
    EXPECT_DOUBLE_EQ(qv::quantile(x.data(), 4, 0.9), 3.7);  // numpy.quantile's value
    EXPECT_EQ(qv::quantile(x.data(), 4, 0.0), 1.0);
    EXPECT_EQ(qv::quantile(x.data(), 4, 1.0), 4.0);
    EXPECT_EQ(qv::variance(x.data() + 2, 1), 0.0);  // one sample, population
    // An empty window: no extreme, no quantile.
    EXPECT_TRUE(std::isnan(qv::window_min(nullptr, 0)));
    EXPECT_TRUE(std::isnan(qv::quantile(nullptr, 0, 0.5)));
    EXPECT_TRUE(std::isnan(qv::sorted_quantile(nullptr, 0, 0.5)));
}

// The standard error of average() is the population standard deviation over sqrt(n), bit for
// bit, for every method's mean: one variance routine behind both.
TEST(WindowStats, StandardErrorIsThePopulationVarianceOverN) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(0.5, 100.0);
    for (std::size_t n : {1, 2, 3, 10, 1000}) {
        std::vector<double> x(n);
        for (double &v : x) {
            v = uniform(random);
        }
        for (const char *method : {"arithmetic", "harmonic", "geometric"}) {
            SCOPED_TRACE(std::string(method) + " n=" + std::to_string(n));
            const auto [mean, error] = qv::average(x, method);
            EXPECT_EQ(error,
                      std::sqrt(qv::variance_around(x.data(), n, mean) / static_cast<double>(n)));
        }
        EXPECT_EQ(qv::average(x, "arithmetic").second,
                  std::sqrt(qv::variance(x.data(), n) / static_cast<double>(n)));
    }
}

TEST(WindowStats, Errors) {
    const std::vector<double> x = {1, 2, 3};
    struct Row {
        const char *name;
        std::size_t ddof;
        double q;
    };
    for (const Row &row : {Row{"ddof equals n", 3, 0.5}, Row{"ddof above n", 7, 0.5}}) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(qv::variance(x.data(), 3, row.ddof), std::invalid_argument);
        EXPECT_THROW(qv::standard_deviation(x.data(), 3, row.ddof), std::invalid_argument);
    }
    EXPECT_THROW(qv::variance(nullptr, 0), std::invalid_argument);
    try {
        qv::variance(x.data(), 3, 3);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "variance: ddof = 3 needs more than 3 samples, the window holds 3");
    }
    qv::sliding_quantiles sliding;
    sliding.push(1.0);
    for (double q : {-0.1, 1.5, k_nan, -k_inf}) {
        SCOPED_TRACE(q);
        EXPECT_THROW(qv::quantile(x.data(), 3, q), std::invalid_argument);
        EXPECT_THROW(qv::sorted_quantile(x.data(), 3, q), std::invalid_argument);
        EXPECT_THROW(sliding.quantile(q), std::invalid_argument);
    }
    qv::sliding_extremes extremes;
    EXPECT_THROW(extremes.pop(), std::out_of_range);
    EXPECT_THROW(qv::sliding_quantiles().pop(), std::out_of_range);
}

// Push newest / pop oldest at random, with windows that empty out and grow long, ties, NaN and
// infinities: after every step the sliding structures equal the whole-window functions on a copy.
struct SlidingRow {
    const char *name;
    unsigned seed;
    int distinct;         // samples drawn from this many values (ties), or 0: any double
    double nan_chance;    // of each pushed sample
    std::size_t longest;  // the window never grows past this
};

TEST(SlidingWindow, RandomPushPopMatchesTheWholeWindow) {
    const SlidingRow rows[] = {
        {"any values", 1, 0, 0.0, 64},    {"ties", 2, 3, 0.0, 40},
        {"ties and NaN", 3, 4, 0.02, 30}, {"window of one", 4, 0, 0.05, 1},
        {"long window", 5, 0, 0.0, 700},
    };
    for (const SlidingRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937_64 random(row.seed);
        std::uniform_real_distribution<double> uniform(-1e3, 1e3);
        std::uniform_int_distribution<int> small(0, std::max(row.distinct - 1, 0));
        std::bernoulli_distribution nan(row.nan_chance);
        std::bernoulli_distribution grow(0.55);
        std::deque<double> window;
        qv::sliding_extremes extremes;
        qv::sliding_quantiles quantiles;
        for (int step = 0; step < 4000; ++step) {
            if (window.empty() || (window.size() < row.longest && grow(random))) {
                double x = row.distinct > 0 ? small(random) : uniform(random);
                x = nan(random) ? k_nan : x;
                window.push_back(x);
                extremes.push(x);
                quantiles.push(x);
            } else {
                window.pop_front();
                extremes.pop();
                quantiles.pop();
            }
            const std::vector<double> copy(window.begin(), window.end());
            ASSERT_EQ(extremes.size(), copy.size());
            ASSERT_EQ(quantiles.size(), copy.size());
            const std::string at = "step " + std::to_string(step);
            expect_same(reference_min(copy), extremes.min(), at + " min");
            expect_same(reference_max(copy), extremes.max(), at + " max");
            for (double q : k_qs) {
                expect_same(reference_quantile(copy, q), quantiles.quantile(q),
                            at + " q" + std::to_string(q));
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace

namespace {

// The quantiles of a copy of the window, checked against the structure at several q.
void expect_quantiles(const std::deque<double> &window, const qv::sliding_quantiles &sliding,
                      const std::string &at) {
    const std::vector<double> copy(window.begin(), window.end());
    for (double q : k_qs) {
        expect_same(reference_quantile(copy, q), sliding.quantile(q),
                    at + " q" + std::to_string(q));
    }
}

// A window grown past the sorted buffer's size goes into the tree, and back into the buffer once
// it shrinks below half of that: the figures stay those of the window on both sides and at each
// change, with ties (and a NaN now and then) among the samples.
TEST(SlidingQuantiles, TheSizeThresholdOnBothSides) {
    constexpr std::size_t most = qv::sliding_quantiles::k_sorted_most;
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int> small(0, 40);
    std::deque<double> window;
    qv::sliding_quantiles sliding;
    std::size_t nans = 0;
    auto push = [&](std::size_t step) {
        const double x = step % 997 == 0 ? k_nan : small(random) * 0.5;
        nans += std::isnan(x) ? 1 : 0;
        window.push_back(x);
        sliding.push(x);
    };
    auto pop = [&] {
        nans -= std::isnan(window.front()) ? 1 : 0;
        window.pop_front();
        sliding.pop();
    };
    // Up to the threshold and past it, in the buffer and then in the tree.
    std::size_t step = 0;
    for (; window.size() - nans <= most; ++step) {
        ASSERT_FALSE(sliding.in_tree()) << window.size();
        push(step);
        if (step % 3 == 0 && window.size() > 1) {  // slide now and then on the way up
            pop();
            push(++step);
        }
        if (window.size() - nans >= most - 2) {
            expect_quantiles(window, sliding, "up " + std::to_string(window.size()));
        }
    }
    ASSERT_TRUE(sliding.in_tree());
    expect_quantiles(window, sliding, "in the tree");
    for (int slide = 0; slide < 500; ++slide, ++step) {  // slides in the tree
        pop();
        push(step);
    }
    expect_quantiles(window, sliding, "slid in the tree");
    // Down below half of it: back in the buffer, and still sliding.
    while (sliding.in_tree()) {
        pop();
        if (window.size() - nans <= most / 2 + 1) {
            expect_quantiles(window, sliding, "down " + std::to_string(window.size()));
        }
    }
    EXPECT_LT(window.size() - nans, most / 2);
    expect_quantiles(window, sliding, "back in the buffer");
    for (int slide = 0; slide < 300; ++slide, ++step) {
        pop();
        push(step);
        expect_quantiles(window, sliding, "slid in the buffer");
    }
    while (!window.empty()) {
        pop();
    }
    EXPECT_TRUE(std::isnan(sliding.median()));
}

// Equal samples are ordered by their places, in the buffer as in the tree: of -0.0 and +0.0 the
// newer is the greater, the older the less, however they were pushed and popped.
TEST(SlidingQuantiles, SignedZerosKeepTheirPlaces) {
    for (const std::size_t below : {std::size_t{0}, qv::sliding_quantiles::k_sorted_most}) {
        SCOPED_TRACE(below);  // samples less than the zeros: none, or enough for the tree
        qv::sliding_quantiles sliding;
        for (std::size_t i = 0; i < below; ++i) {
            sliding.push(-1.0 - static_cast<double>(i));
        }
        sliding.push(-0.0);
        EXPECT_TRUE(std::signbit(sliding.quantile(1.0)));
        sliding.push(0.0);
        EXPECT_FALSE(std::signbit(sliding.quantile(1.0)));
        sliding.push(-0.0);
        EXPECT_TRUE(std::signbit(sliding.quantile(1.0)));
        EXPECT_EQ(sliding.in_tree(), below > 0);
        if (below > 0) {
            continue;
        }
        EXPECT_TRUE(std::signbit(sliding.quantile(0.0)));
        sliding.pop();  // the older -0.0, pending until the next push
        EXPECT_FALSE(std::signbit(sliding.quantile(0.0)));
        EXPECT_TRUE(std::signbit(sliding.quantile(1.0)));
        sliding.pop();
        sliding.push(0.0);
        EXPECT_TRUE(std::signbit(sliding.quantile(0.0)));
        EXPECT_FALSE(std::signbit(sliding.quantile(1.0)));
    }
}

// variance_windows() gives variance()'s doubles, window by window, whatever the lengths beside
// each other: NaN for no more than ddof samples, counts that fill no whole set of lanes.
TEST(WindowStats, VarianceWindowsIsVarianceOfEachWindow) {
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal(1e3, 50.0);
    std::uniform_int_distribution<std::size_t> length(0, 60);
    std::vector<double> samples(4000);
    for (double &x : samples) {
        x = normal(random);
    }
    samples[1234] = k_nan;
    samples[77] = k_inf;
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                    std::size_t{9}, std::size_t{203}}) {
        for (const std::size_t ddof : {0, 1, 3}) {
            SCOPED_TRACE("count " + std::to_string(count) + " ddof " + std::to_string(ddof));
            std::vector<const double *> windows(count);
            std::vector<std::size_t> lengths(count);
            for (std::size_t j = 0; j < count; ++j) {
                lengths[j] = length(random);
                windows[j] = samples.data() + random() % (samples.size() - lengths[j]);
            }
            std::vector<double> found(count, 0.0);
            qv::variance_windows(windows.data(), lengths.data(), count, ddof, found.data());
            for (std::size_t j = 0; j < count; ++j) {
                const double expected =
                    lengths[j] > ddof ? qv::variance(windows[j], lengths[j], ddof) : k_nan;
                expect_same(expected, found[j], "window " + std::to_string(j));
            }
        }
    }
}

}  // namespace
