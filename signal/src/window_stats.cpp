// Window statistics beside the mean. Sums run left to right from +0.0, as in average.cpp.
#include "qv_basic_signal/window_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace qv_basic_signal {
namespace {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

bool any_nan(const double *samples, std::size_t count) {
    return std::any_of(samples, samples + count, [](double x) { return std::isnan(x); });
}

// The interpolation between the neighbours `low` and `high` at fraction t of the way.
double interpolated(double low, double high, double t) {
    if (t == 0.0) {
        return low;  // exactly the sample, even next to an infinite one
    }
    const double difference = high - low;
    return t >= 0.5 ? high - difference * (1.0 - t) : low + difference * t;
}

// Where the quantile at q of n > 0 samples lies: the lower neighbour's rank and the fraction.
std::pair<std::size_t, double> position(std::size_t n, double q) {
    const double h = q * static_cast<double>(n - 1);
    const double below = std::floor(h);
    const auto rank = std::min(static_cast<std::size_t>(below), n - 1);
    return {rank, h - below};
}

// How many of the n ascending samples at `sorted` come before x: those less than x (`after_ties`
// false, where lower_bound stops) or those not greater (true, upper_bound). A binary search whose
// steps select without branching: the steps of a sliding window's searches go either way at
// random, and a branch mispredicted at each would cost more than the search itself.
std::size_t rank_of(const double *sorted, std::size_t n, double x, bool after_ties) noexcept {
    if (n == 0) {
        return 0;
    }
    const auto before = [x, after_ties](double probe) {
        return static_cast<std::size_t>(after_ties ? !(x < probe) : probe < x);
    };
    std::size_t low = 0;  // sorted[low - 1], where low > 0, comes before x
    while (n > 1) {
        const std::size_t half = n / 2;
        low += before(sorted[low + half - 1]) * half;  // a multiply, where a branch would go
        n -= half;
    }
    return low + before(sorted[low]);
}

// rank_of() of `popped` (before its ties) and of `pushed` (after its ties) among n > 0 samples
// in one loop: the two searches' chains of loads overlap.
std::pair<std::size_t, std::size_t> ranks_of(const double *sorted, std::size_t n, double popped,
                                             double pushed) noexcept {
    std::size_t gone = 0;
    std::size_t at = 0;
    while (n > 1) {
        const std::size_t half = n / 2;
        gone += static_cast<std::size_t>(sorted[gone + half - 1] < popped) * half;
        at += static_cast<std::size_t>(!(pushed < sorted[at + half - 1])) * half;
        n -= half;
    }
    gone += static_cast<std::size_t>(sorted[gone] < popped);
    at += static_cast<std::size_t>(!(pushed < sorted[at]));
    return {gone, at};
}

}  // namespace

double variance_around(const double *samples, std::size_t count, double mean, std::size_t ddof) {
    if (ddof >= count) {
        throw std::invalid_argument("variance: ddof = " + std::to_string(ddof) +
                                    " needs more than " + std::to_string(ddof) +
                                    " samples, the window holds " + std::to_string(count));
    }
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = samples[i] - mean;
        squares += d * d;
    }
    return squares / static_cast<double>(count - ddof);
}

double variance(const double *samples, std::size_t count, std::size_t ddof) {
    if (ddof >= count) {
        return variance_around(samples, count, 0.0, ddof);  // throws
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += samples[i];
    }
    return variance_around(samples, count, sum / static_cast<double>(count), ddof);
}

double standard_deviation(const double *samples, std::size_t count, std::size_t ddof) {
    return std::sqrt(variance(samples, count, ddof));
}

double window_min(const double *samples, std::size_t count) {
    if (count == 0 || any_nan(samples, count)) {
        return k_nan;
    }
    return *std::min_element(samples, samples + count);
}

double window_max(const double *samples, std::size_t count) {
    if (count == 0 || any_nan(samples, count)) {
        return k_nan;
    }
    return *std::max_element(samples, samples + count);
}

void check_quantile(double q) {
    if (!(q >= 0.0 && q <= 1.0)) {
        throw std::invalid_argument("quantile: q must lie in [0, 1], got " + std::to_string(q));
    }
}

double sorted_quantile(const double *sorted, std::size_t count, double q) {
    check_quantile(q);
    if (count == 0) {
        return k_nan;
    }
    const auto [rank, t] = position(count, q);
    return interpolated(sorted[rank], sorted[std::min(rank + 1, count - 1)], t);
}

double quantile(const double *samples, std::size_t count, double q) {
    check_quantile(q);
    if (any_nan(samples, count)) {
        return k_nan;
    }
    std::vector<double> sorted(samples, samples + count);
    std::sort(sorted.begin(), sorted.end());
    return sorted_quantile(sorted.data(), count, q);
}

double median(const double *samples, std::size_t count) { return quantile(samples, count, 0.5); }

namespace {

constexpr std::size_t k_lanes = 8;

// The variances of the k_lanes windows windows[lane[0..k_lanes)], each summed as variance()
// sums it: from +0.0, left to right. The lanes run in lockstep up to the shortest window, without
// a test, and on to the longest with one, so that the longer windows' last samples overlap too.
void lane_variances(const double *const *windows, const std::size_t *lengths,
                    const std::size_t *lane, std::size_t ddof, double *variances) {
    const double *x[k_lanes];
    std::size_t n[k_lanes];
    std::size_t shortest = lengths[lane[0]];
    std::size_t longest = 0;
    for (std::size_t l = 0; l < k_lanes; ++l) {
        x[l] = windows[lane[l]];
        n[l] = lengths[lane[l]];
        shortest = std::min(shortest, n[l]);
        longest = std::max(longest, n[l]);
    }
    double sums[k_lanes] = {};
    for (std::size_t i = 0; i < shortest; ++i) {
        for (std::size_t l = 0; l < k_lanes; ++l) {
            sums[l] += x[l][i];
        }
    }
    for (std::size_t i = shortest; i < longest; ++i) {
        for (std::size_t l = 0; l < k_lanes; ++l) {
            if (i < n[l]) {
                sums[l] += x[l][i];
            }
        }
    }
    double means[k_lanes];
    for (std::size_t l = 0; l < k_lanes; ++l) {
        means[l] = sums[l] / static_cast<double>(n[l]);
    }
    double squares[k_lanes] = {};
    for (std::size_t i = 0; i < shortest; ++i) {
        for (std::size_t l = 0; l < k_lanes; ++l) {
            const double d = x[l][i] - means[l];
            squares[l] += d * d;
        }
    }
    for (std::size_t i = shortest; i < longest; ++i) {
        for (std::size_t l = 0; l < k_lanes; ++l) {
            if (i < n[l]) {
                const double d = x[l][i] - means[l];
                squares[l] += d * d;
            }
        }
    }
    for (std::size_t l = 0; l < k_lanes; ++l) {
        variances[lane[l]] = squares[l] / static_cast<double>(n[l] - ddof);
    }
}

}  // namespace

void variance_windows(const double *const *windows, const std::size_t *lengths, std::size_t count,
                      std::size_t ddof, double *variances) {
    std::size_t lane[k_lanes];
    std::size_t filled = 0;
    for (std::size_t j = 0; j < count; ++j) {
        if (lengths[j] <= ddof) {
            variances[j] = k_nan;
            continue;
        }
        lane[filled++] = j;
        if (filled == k_lanes) {
            lane_variances(windows, lengths, lane, ddof, variances);
            filled = 0;
        }
    }
    for (std::size_t l = 0; l < filled; ++l) {
        variances[lane[l]] = variance(windows[lane[l]], lengths[lane[l]], ddof);
    }
}

// Sliding extremes: a sample that a newer one equals or beats can never be the extreme again.

void sliding_extremes::push(double sample) {
    if (std::isnan(sample)) {
        nan_after_ = ++pushed_;
        return;
    }
    const std::uint64_t place = pushed_;
    while (!mins_.empty() && mins_.back().sample >= sample) {
        mins_.pop_back();
    }
    mins_.push_back({place, sample});
    while (!maxs_.empty() && maxs_.back().sample <= sample) {
        maxs_.pop_back();
    }
    maxs_.push_back({place, sample});
    ++pushed_;
}

void sliding_extremes::pop() {
    if (size() == 0) {
        throw std::out_of_range("sliding_extremes: pop from an empty window");
    }
    const std::uint64_t place = popped_++;
    if (!mins_.empty() && mins_.front().place == place) {
        mins_.pop_front();
    }
    if (!maxs_.empty() && maxs_.front().place == place) {
        maxs_.pop_front();
    }
}

double sliding_extremes::min() const noexcept {
    return mins_.empty() || holds_nan() ? k_nan : mins_.front().sample;
}

double sliding_extremes::max() const noexcept {
    return maxs_.empty() || holds_nan() ? k_nan : maxs_.front().sample;
}

// Sliding quantiles, in the sorted buffer: ties stay in the order of their places as a sample
// goes in after every sample equal to it (it is the newest) and the popped one is the first of
// those equal to it (it is the oldest), -0.0 and +0.0 being equal.

std::size_t sliding_quantiles::pending_rank() const noexcept {
    return pending_ ? rank_of(sorted_.data(), sorted_.size(), pending_value_, false) : k_none;
}

void sliding_quantiles::drop_pending() noexcept {
    if (pending_) {
        sorted_.erase(sorted_.begin() + static_cast<std::ptrdiff_t>(pending_rank()));
        pending_ = false;
    }
}

void sliding_quantiles::insert_sorted(double sample) {
    double *const first = sorted_.data();
    const std::size_t n = sorted_.size();
    if (!pending_) {
        const std::size_t at = rank_of(first, n, sample, true);
        sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(at), sample);
        return;
    }
    // The popped sample's room taken: only the samples between the two places move.
    const auto [gone, at] = ranks_of(first, n, pending_value_, sample);
    pending_ = false;
    if (at <= gone) {
        std::memmove(first + at + 1, first + at, (gone - at) * sizeof(double));
        first[at] = sample;
    } else {
        std::memmove(first + gone, first + gone + 1, (at - 1 - gone) * sizeof(double));
        first[at - 1] = sample;
    }
}

// Sliding quantiles, in the tree: a treap keyed by (value, place), split and merged.

std::size_t sliding_quantiles::size_of(std::size_t tree) const noexcept {
    return tree == k_none ? 0 : nodes_[tree].size;
}

void sliding_quantiles::update(std::size_t tree) noexcept {
    node &n = nodes_[tree];
    n.size = 1 + size_of(n.left) + size_of(n.right);
}

bool sliding_quantiles::before(std::size_t tree, double value, std::uint64_t place) const noexcept {
    const node &n = nodes_[tree];
    return n.value < value || (n.value == value && n.place < place);
}

// The nodes ordered before (value, place), and the others.
std::pair<std::size_t, std::size_t> sliding_quantiles::split(std::size_t tree, double value,
                                                             std::uint64_t place) {
    if (tree == k_none) {
        return {k_none, k_none};
    }
    if (before(tree, value, place)) {
        const auto [low, high] = split(nodes_[tree].right, value, place);
        nodes_[tree].right = low;
        update(tree);
        return {tree, high};
    }
    const auto [low, high] = split(nodes_[tree].left, value, place);
    nodes_[tree].left = high;
    update(tree);
    return {low, tree};
}

// Every node of `left` is ordered before every node of `right`.
std::size_t sliding_quantiles::merge(std::size_t left, std::size_t right) {
    if (left == k_none) {
        return right;
    }
    if (right == k_none) {
        return left;
    }
    if (nodes_[left].priority > nodes_[right].priority) {
        nodes_[left].right = merge(nodes_[left].right, right);
        update(left);
        return left;
    }
    nodes_[right].left = merge(left, nodes_[right].left);
    update(right);
    return right;
}

double sliding_quantiles::select(std::size_t rank) const noexcept {
    std::size_t tree = root_;
    for (;;) {
        const node &n = nodes_[tree];
        const std::size_t below = size_of(n.left);
        if (rank < below) {
            tree = n.left;
        } else if (rank == below) {
            return n.value;
        } else {
            rank -= below + 1;
            tree = n.right;
        }
    }
}

// xorshift64: the treap's balance needs priorities that look random, not good randomness.
std::uint64_t sliding_quantiles::next_priority() noexcept {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    return random_;
}

void sliding_quantiles::insert_node(double sample, std::uint64_t place) {
    std::size_t fresh;
    const node made{sample, place, next_priority(), k_none, k_none, 1};
    if (free_.empty()) {
        nodes_.push_back(made);
        fresh = nodes_.size() - 1;
    } else {
        fresh = free_.back();
        free_.pop_back();
        nodes_[fresh] = made;
    }
    free_.reserve(nodes_.size());  // so that a pop never allocates
    const auto [low, high] = split(root_, sample, place);
    root_ = merge(merge(low, fresh), high);
    ++in_nodes_;
}

void sliding_quantiles::erase_node(double sample, std::uint64_t place) {
    const auto [low, rest] = split(root_, sample, place);
    const auto [found, high] = split(rest, sample, place + 1);
    free_.push_back(found);  // the one node keyed (sample, place)
    root_ = merge(low, high);
    --in_nodes_;
}

// The window's samples into the tree, each with its place; the buffer keeps its room for the
// way back. A tree it has no room for leaves the samples in the buffer.
void sliding_quantiles::to_tree() {
    drop_pending();
    try {
        nodes_.reserve(sorted_.size());
        free_.reserve(sorted_.size());
    } catch (const std::bad_alloc &) {
        return;
    }
    const std::uint64_t first = pushed_ - window_.size();
    for (std::size_t i = 0; i < window_.size(); ++i) {
        if (!std::isnan(window_[i])) {
            insert_node(window_[i], first + i);
        }
    }
    sorted_.clear();
    in_tree_ = true;
}

// The window's samples back into the buffer, whose room is more than they need: a stable sort
// keeps ties in the order of their places.
void sliding_quantiles::to_sorted() {
    for (std::size_t i = 0; i < window_.size(); ++i) {
        if (!std::isnan(window_[i])) {
            sorted_.push_back(window_[i]);
        }
    }
    std::stable_sort(sorted_.begin(), sorted_.end());
    nodes_.clear();
    free_.clear();
    root_ = k_none;
    in_nodes_ = 0;
    in_tree_ = false;
}

void sliding_quantiles::push(double sample) {
    window_.push_back(sample);  // first, so that a failure further on changes nothing
    const std::uint64_t place = pushed_++;
    if (std::isnan(sample)) {
        ++nans_;
        return;
    }
    try {
        if (in_tree_) {
            insert_node(sample, place);
        } else {
            insert_sorted(sample);
        }
    } catch (...) {
        window_.pop_back();
        --pushed_;
        throw;
    }
    if (!in_tree_ && sorted_.size() > k_sorted_most) {
        to_tree();
    }
}

void sliding_quantiles::pop() {
    if (window_.empty()) {
        throw std::out_of_range("sliding_quantiles: pop from an empty window");
    }
    const double oldest = window_.front();
    const std::uint64_t place = pushed_ - window_.size();
    window_.pop_front();
    if (std::isnan(oldest)) {
        --nans_;
        return;
    }
    if (in_tree_) {
        erase_node(oldest, place);
        if (in_nodes_ < k_sorted_most / 2) {
            to_sorted();
        }
        return;
    }
    drop_pending();
    pending_ = true;
    pending_value_ = oldest;
}

double sliding_quantiles::quantile(double q) const {
    check_quantile(q);
    if (window_.empty() || nans_ > 0) {
        return k_nan;
    }
    const std::size_t n = window_.size();
    const auto [rank, t] = position(n, q);
    const std::size_t gone = in_tree_ ? k_none : pending_rank();
    const auto at = [&](std::size_t r) {
        return in_tree_ ? select(r) : sorted_[r < gone ? r : r + 1];
    };
    const double low = at(rank);
    return t == 0.0 ? low : interpolated(low, at(std::min(rank + 1, n - 1)), t);
}

}  // namespace qv_basic_signal
