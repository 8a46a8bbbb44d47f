// Means with their standard error over a sample list, summed strictly left to right.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv_basic_signal {

/// Sum of the samples, added in order from +0.0 (an empty list gives +0.0). Thread-safe; never
/// throws.
double vector_sum(const std::vector<double> &samples);

/// A sample list that keeps the sum of its samples as they are appended: added left to right
/// from +0.0, so sum() is always vector_sum(samples()). A reader held up by memory can thus add
/// the samples up in the pass that fetches them instead of in a second pass over the list.
class summed_samples {
  public:
    summed_samples() = default;
    /// Takes over `samples` and sums them.
    explicit summed_samples(std::vector<double> samples);

    void reserve(std::size_t count) { samples_.reserve(count); }
    /// Appends one sample and adds it to the sum. Throws std::bad_alloc, changing nothing.
    void push_back(double sample) {
        samples_.push_back(sample);
        sum_ += sample;
    }

    const std::vector<double> &samples() const noexcept { return samples_; }
    double sum() const noexcept { return sum_; }
    bool empty() const noexcept { return samples_.empty(); }

  private:
    std::vector<double> samples_;
    double sum_ = 0.0;
};

/// Mean and standard error of the samples by the named method: "weighted" (only with weights of
/// exactly the samples' length), "harmonic", "geometric", anything else arithmetic. The name is
/// matched with its ASCII letters in either case, whatever the locale; other bytes match only
/// themselves. The standard error is the population standard deviation around
/// the chosen mean divided by sqrt(n). Empty samples give (0.0, 0.0). Throws
/// std::invalid_argument for a geometric mean over a sample <= 0. Thread-safe.
std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights = nullptr);

/// average() of the `count` samples at `samples`, read where they lie: the same result, bit for
/// bit, as average() of a vector holding them, without weights (so "weighted" is arithmetic).
/// `samples` may be null when `count` is 0. Thread-safe; throws as average().
std::pair<double, double> average(const double *samples, std::size_t count,
                                  const std::string &method);

/// average() of each of `count` windows, the samples at windows[i] for lengths[i], into means[i]
/// and errors[i]: the same doubles, bit for bit. Several arithmetic means are summed at once, each
/// window's sums in its own left-to-right order, so that their additions overlap. Sets `done` to
/// the number of windows computed: all of them, or the index of the one whose average() throws,
/// which is then rethrown. Thread-safe for distinct outputs.
void average_windows(const double *const *windows, const std::size_t *lengths, std::size_t count,
                     const std::string &method, double *means, double *errors, std::size_t &done);

/// average() of the samples, with the arithmetic mean taken from the sum they carry; the result
/// is the same.
std::pair<double, double> average(const summed_samples &samples, const std::string &method,
                                  const std::vector<double> *weights = nullptr);

}  // namespace qv_basic_signal
