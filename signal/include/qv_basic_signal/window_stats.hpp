// The statistics of a window of samples beside its mean: spread (variance, standard deviation),
// extremes, sum, count and quantiles; over a whole window at once, and as sliding structures fed
// by "push the newest sample, pop the oldest", which is what a window by count and a window by
// time both come down to.
//
// NaN: a window holding a NaN has NaN for every statistic here (its count aside), as its mean is
// NaN. An empty window has NaN for each of them too, its sum +0.0 aside.
//
// Quantiles interpolate linearly between the two nearest samples (numpy's and polars' default,
// "linear"): of n samples sorted as x[0] <= ... <= x[n-1], the quantile at q in [0, 1] lies at
// position h = q * (n - 1); with i = floor(h) and t = h - i it is x[i] + (x[i+1] - x[i]) * t,
// computed as x[i+1] - (x[i+1] - x[i]) * (1 - t) when t >= 0.5 (numpy's own rounding), and x[i]
// itself when t is 0. The median is the quantile at 0.5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace qv_basic_signal {

/// The sum of (x - mean)^2 over the samples, added left to right from +0.0, divided by
/// count - ddof: the one routine behind variance() and the standard error of average() (its
/// square is this over n with ddof 0), so that the two never disagree. Throws
/// std::invalid_argument when ddof >= count (no samples left to divide by).
double variance_around(const double *samples, std::size_t count, double mean, std::size_t ddof = 0);

/// variance_around() the arithmetic mean (the samples' left-to-right sum over n): the
/// population variance for ddof 0, the sample variance for ddof 1. Throws as variance_around().
double variance(const double *samples, std::size_t count, std::size_t ddof = 0);

/// sqrt(variance(samples, count, ddof)); throws as variance().
double standard_deviation(const double *samples, std::size_t count, std::size_t ddof = 0);

/// The smallest and the largest sample; NaN when empty or when a sample is NaN.
double window_min(const double *samples, std::size_t count);
double window_max(const double *samples, std::size_t count);

/// Throws std::invalid_argument unless 0 <= q <= 1 (NaN included).
void check_quantile(double q);

/// The quantile at q of `count` samples already sorted in ascending order, none of them NaN
/// (see the file comment); NaN when empty. Throws as check_quantile().
double sorted_quantile(const double *sorted, std::size_t count, double q);

/// The quantile at q of the samples in any order, from a sorted copy; NaN when empty or when a
/// sample is NaN. Throws as check_quantile().
double quantile(const double *samples, std::size_t count, double q);

/// quantile(samples, count, 0.5).
double median(const double *samples, std::size_t count);

/// The least and the greatest sample of a sliding window, in O(1) amortised per sample: each
/// keeps a deque of the samples that may still become the extreme (a monotonic deque).
class sliding_extremes {
  public:
    /// Appends the newest sample.
    void push(double sample);
    /// Drops the oldest sample. Throws std::out_of_range when the window is empty.
    void pop();

    std::size_t size() const noexcept { return static_cast<std::size_t>(pushed_ - popped_); }
    /// NaN when empty or when the window holds a NaN.
    double min() const noexcept;
    double max() const noexcept;

  private:
    // (place in the stream, sample): mins_ ascending by sample from the front, maxs_ descending.
    std::deque<std::pair<std::uint64_t, double>> mins_;
    std::deque<std::pair<std::uint64_t, double>> maxs_;
    std::deque<std::uint64_t> nans_;  // the places of the NaNs in the window
    std::uint64_t pushed_ = 0;
    std::uint64_t popped_ = 0;
};

/// The quantiles of a sliding window in O(log W) per sample and per quantile asked: its samples
/// held in an order-statistic tree (a treap whose nodes count their subtree), so that the k-th
/// smallest is one descent. The window's samples are kept in order as well, to know the oldest.
class sliding_quantiles {
  public:
    /// Appends the newest sample.
    void push(double sample);
    /// Drops the oldest sample. Throws std::out_of_range when the window is empty.
    void pop();

    std::size_t size() const noexcept { return window_.size(); }
    /// The quantile at q of the window (see the file comment); NaN when empty or when the
    /// window holds a NaN. Throws as check_quantile().
    double quantile(double q) const;
    double median() const { return quantile(0.5); }

  private:
    struct node {
        double value;
        std::uint64_t place;  // ties are ordered by their place in the stream
        std::uint64_t priority;
        std::size_t left;
        std::size_t right;
        std::size_t size;
    };
    static constexpr std::size_t k_none = static_cast<std::size_t>(-1);

    std::size_t size_of(std::size_t tree) const noexcept;
    void update(std::size_t tree) noexcept;
    bool before(std::size_t tree, double value, std::uint64_t place) const noexcept;
    std::pair<std::size_t, std::size_t> split(std::size_t tree, double value, std::uint64_t place);
    std::size_t merge(std::size_t left, std::size_t right);
    double select(std::size_t rank) const noexcept;
    std::uint64_t next_priority() noexcept;

    std::vector<node> nodes_;
    std::vector<std::size_t> free_;
    std::size_t root_ = k_none;
    std::deque<double> window_;  // oldest first
    std::uint64_t pushed_ = 0;
    std::size_t nans_ = 0;
    std::uint64_t random_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace qv_basic_signal
