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

/// variance() of each of `count` windows, the samples at windows[i] for lengths[i], into
/// variances[i]: the same doubles, bit for bit, and NaN for a window of no more than ddof
/// samples (where variance() throws). Several windows are summed at once, each in its own
/// left-to-right order, so that their additions overlap.
void variance_windows(const double *const *windows, const std::size_t *lengths, std::size_t count,
                      std::size_t ddof, double *variances);

/// A first-in first-out ring of values in one flat buffer whose capacity is a power of two, grown
/// by doubling: what the sliding structures keep in place of std::deque, whose blocks cost an
/// allocation and an indirection per access. Entries are counted from the front.
template <class T>
class ring {
  public:
    std::size_t size() const noexcept { return static_cast<std::size_t>(tail_ - head_); }
    bool empty() const noexcept { return tail_ == head_; }
    const T &front() const noexcept { return items_[head_ & mask_]; }
    const T &back() const noexcept { return items_[(tail_ - 1) & mask_]; }
    const T &operator[](std::size_t i) const noexcept { return items_[(head_ + i) & mask_]; }
    void push_back(const T &item) {
        if (size() == items_.size()) {
            grow();
        }
        items_[tail_++ & mask_] = item;
    }
    void pop_front() noexcept { ++head_; }
    void pop_back() noexcept { --tail_; }

  private:
    void grow() {
        std::vector<T> bigger(items_.empty() ? 16 : items_.size() * 2);
        for (std::size_t i = 0; i < size(); ++i) {
            bigger[i] = (*this)[i];
        }
        tail_ = size();
        head_ = 0;
        items_.swap(bigger);
        mask_ = items_.size() - 1;
    }

    std::vector<T> items_;
    std::size_t mask_ = 0;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
};

/// The least and the greatest sample of a sliding window, in O(1) amortised per sample: each
/// keeps a ring of the samples that may still become the extreme (a monotonic deque).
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
    struct entry {
        std::uint64_t place;  // in the stream
        double sample;
    };
    bool holds_nan() const noexcept { return nan_after_ > popped_; }

    ring<entry> mins_;             // ascending by sample from the front
    ring<entry> maxs_;             // descending
    std::uint64_t nan_after_ = 0;  // one past the place of the newest NaN; 0: none yet
    std::uint64_t pushed_ = 0;
    std::uint64_t popped_ = 0;
};

/// The quantiles of a sliding window, the k-th smallest sample found in one of two orders of
/// its samples (NaN aside, which are only counted), each ordering ties by their place in the
/// stream so that both give the same doubles:
/// - up to k_sorted_most samples, a sorted buffer: a push finds its place by binary search and
///   moves the greater ones up (one memmove), a pop is kept pending until the next push, which
///   then searches for both places at once and moves only the samples between them, and a quantile
///   is read in O(1). The moves cost O(W) but run over contiguous memory in cache: measured
///   against the tree, a push and a pop cost about a fifth of the tree's at a thousand samples, a
///   half at eight thousand, and as much at some sixteen thousand, where the tree takes over.
/// - past k_sorted_most, an order-statistic tree (a treap whose nodes count their subtree):
///   O(log W) per push, pop and quantile. A window that shrinks below half of k_sorted_most goes
///   back to the buffer; the gap keeps a window near the threshold from changing order at every
///   sample.
/// The window's samples are kept in order as well, to know the oldest.
class sliding_quantiles {
  public:
    /// The most samples the sorted buffer holds before the tree takes over.
    static constexpr std::size_t k_sorted_most = 16384;

    /// Appends the newest sample.
    void push(double sample);
    /// Drops the oldest sample. Throws std::out_of_range when the window is empty.
    void pop();

    std::size_t size() const noexcept { return window_.size(); }
    /// The quantile at q of the window (see the file comment); NaN when empty or when the
    /// window holds a NaN. Throws as check_quantile().
    double quantile(double q) const;
    double median() const { return quantile(0.5); }
    /// Whether the samples are held in the tree rather than the sorted buffer.
    bool in_tree() const noexcept { return in_tree_; }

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

    // The sorted buffer.
    std::size_t pending_rank() const noexcept;
    void drop_pending() noexcept;
    void insert_sorted(double sample);
    // The tree.
    std::size_t size_of(std::size_t tree) const noexcept;
    void update(std::size_t tree) noexcept;
    bool before(std::size_t tree, double value, std::uint64_t place) const noexcept;
    std::pair<std::size_t, std::size_t> split(std::size_t tree, double value, std::uint64_t place);
    std::size_t merge(std::size_t left, std::size_t right);
    double select(std::size_t rank) const noexcept;
    std::uint64_t next_priority() noexcept;
    void insert_node(double sample, std::uint64_t place);
    void erase_node(double sample, std::uint64_t place);
    // Moving between the two.
    void to_tree();
    void to_sorted();

    bool in_tree_ = false;
    std::vector<double> sorted_;  // ascending, ties by place; NaN left out
    bool pending_ = false;        // a popped sample is still in sorted_: the first of those
    double pending_value_ = 0.0;  // equal to this one
    std::vector<node> nodes_;
    std::vector<std::size_t> free_;
    std::size_t root_ = k_none;
    std::size_t in_nodes_ = 0;  // the samples in the tree
    ring<double> window_;       // oldest first
    std::uint64_t pushed_ = 0;
    std::size_t nans_ = 0;
    std::uint64_t random_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace qv_basic_signal
