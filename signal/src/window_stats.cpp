// Window statistics beside the mean. Sums run left to right from +0.0, as in average.cpp.
#include "qv_basic_signal/window_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// Sliding extremes.

void sliding_extremes::push(double sample) {
    const std::uint64_t place = pushed_++;
    if (std::isnan(sample)) {
        nans_.push_back(place);
        return;
    }
    // A sample that a newer one equals or beats can never be the extreme again.
    while (!mins_.empty() && mins_.back().second >= sample) {
        mins_.pop_back();
    }
    mins_.emplace_back(place, sample);
    while (!maxs_.empty() && maxs_.back().second <= sample) {
        maxs_.pop_back();
    }
    maxs_.emplace_back(place, sample);
}

void sliding_extremes::pop() {
    if (size() == 0) {
        throw std::out_of_range("sliding_extremes: pop from an empty window");
    }
    const std::uint64_t place = popped_++;
    if (!nans_.empty() && nans_.front() == place) {
        nans_.pop_front();
    }
    if (!mins_.empty() && mins_.front().first == place) {
        mins_.pop_front();
    }
    if (!maxs_.empty() && maxs_.front().first == place) {
        maxs_.pop_front();
    }
}

double sliding_extremes::min() const noexcept {
    return mins_.empty() || !nans_.empty() ? k_nan : mins_.front().second;
}

double sliding_extremes::max() const noexcept {
    return maxs_.empty() || !nans_.empty() ? k_nan : maxs_.front().second;
}

// Sliding quantiles: a treap keyed by (value, place), split and merged.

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

void sliding_quantiles::push(double sample) {
    window_.push_back(sample);  // first, so that a failure further on changes nothing
    const std::uint64_t place = pushed_++;
    if (std::isnan(sample)) {
        ++nans_;
        return;
    }
    std::size_t fresh;
    const node made{sample, place, next_priority(), k_none, k_none, 1};
    try {
        if (free_.empty()) {
            nodes_.push_back(made);
            fresh = nodes_.size() - 1;
        } else {
            fresh = free_.back();
            free_.pop_back();
            nodes_[fresh] = made;
        }
        free_.reserve(nodes_.size());  // so that pop() never allocates
    } catch (...) {
        window_.pop_back();
        --pushed_;
        throw;
    }
    const auto [low, high] = split(root_, sample, place);
    root_ = merge(merge(low, fresh), high);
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
    const auto [low, rest] = split(root_, oldest, place);
    const auto [found, high] = split(rest, oldest, place + 1);
    free_.push_back(found);  // the one node keyed (oldest, place)
    root_ = merge(low, high);
}

double sliding_quantiles::quantile(double q) const {
    check_quantile(q);
    if (window_.empty() || nans_ > 0) {
        return k_nan;
    }
    const std::size_t n = window_.size();
    const auto [rank, t] = position(n, q);
    const double low = select(rank);
    return t == 0.0 ? low : interpolated(low, select(std::min(rank + 1, n - 1)), t);
}

}  // namespace qv_basic_signal
