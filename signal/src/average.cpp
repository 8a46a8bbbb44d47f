// Averages. Every sum is a plain left-to-right loop so that results are reproducible bit for bit.
#include "qv_basic_signal/average.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "qv_basic_signal/window_stats.hpp"

namespace qv_basic_signal {
namespace {

// ASCII letters only: the C library's tolower() follows the locale, and in a Turkish one leaves
// "I" as it is, so that "HARMONIC" would silently select the arithmetic mean.
std::string lowered(std::string name) {
    for (char &c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

double sum_of(const double *samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += samples[i];
    }
    return sum;
}

double weighted_mean(const double *samples, std::size_t count, const double *weights) {
    const double weight_sum = sum_of(weights, count);
    if (weight_sum == 0.0) {
        return 0.0;
    }
    double products = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        products += weights[i] * samples[i];
    }
    return products / weight_sum;
}

// Zeros are left out of the reciprocal sum but still count in n.
double harmonic_mean(const double *samples, std::size_t count, double n) {
    double reciprocals = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        if (x != 0.0) {
            reciprocals += 1.0 / x;
        }
    }
    return reciprocals == 0.0 ? 0.0 : n / reciprocals;
}

double geometric_mean(const double *samples, std::size_t count, double n) {
    double logs = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        logs += std::log(x);
    }
    return std::exp(logs / n);
}

// sqrt(sum((x - mean)^2) / n / n): two divisions, in this order, to keep the rounding fixed; the
// first is the population variance around the mean, as window_stats computes it.
double standard_error(const double *samples, std::size_t count, double mean, double n) {
    return std::sqrt(variance_around(samples, count, mean) / n);
}

// The arithmetic mean comes from `sum` when given (the samples' vector_sum), else is summed here.
// `weights`, when not null, holds `count` weights.
std::pair<double, double> average_of(const double *samples, std::size_t count,
                                     std::optional<double> sum, const std::string &method,
                                     const double *weights) {
    if (count == 0) {
        return {0.0, 0.0};
    }
    const std::string name = lowered(method);
    const double n = static_cast<double>(count);
    double mean;
    if (weights != nullptr && name == "weighted") {
        mean = weighted_mean(samples, count, weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(samples, count, n);
    } else if (name == "geometric") {
        mean = geometric_mean(samples, count, n);
    } else {
        mean = (sum ? *sum : sum_of(samples, count)) / n;
    }
    return {mean, standard_error(samples, count, mean, n)};
}

// Weights count only when there are exactly as many as samples.
const double *matching(const std::vector<double> *weights, std::size_t count) {
    return weights != nullptr && weights->size() == count ? weights->data() : nullptr;
}

// Windows summed side by side: one lane each, every lane adding its own samples in order.
constexpr std::size_t k_lanes = 4;

// The sums of the k_lanes windows from `first`, each from +0.0 and left to right, as sum_of().
void sums_of(const double *const *windows, const std::size_t *lengths, std::size_t first,
             double *sums) {
    std::size_t shortest = lengths[first];
    for (std::size_t lane = 1; lane < k_lanes; ++lane) {
        shortest = std::min(shortest, lengths[first + lane]);
    }
    double lane_sums[k_lanes] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < shortest; ++i) {
        for (std::size_t lane = 0; lane < k_lanes; ++lane) {
            lane_sums[lane] += windows[first + lane][i];
        }
    }
    for (std::size_t lane = 0; lane < k_lanes; ++lane) {
        const double *window = windows[first + lane];
        for (std::size_t i = shortest; i < lengths[first + lane]; ++i) {
            lane_sums[lane] += window[i];
        }
        sums[lane] = lane_sums[lane];
    }
}

// The sums of squared deviations from each lane's mean, as variance_around() adds them.
void squares_of(const double *const *windows, const std::size_t *lengths, std::size_t first,
                const double *means, double *squares) {
    std::size_t shortest = lengths[first];
    for (std::size_t lane = 1; lane < k_lanes; ++lane) {
        shortest = std::min(shortest, lengths[first + lane]);
    }
    double lane_squares[k_lanes] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < shortest; ++i) {
        for (std::size_t lane = 0; lane < k_lanes; ++lane) {
            const double d = windows[first + lane][i] - means[lane];
            lane_squares[lane] += d * d;
        }
    }
    for (std::size_t lane = 0; lane < k_lanes; ++lane) {
        const double *window = windows[first + lane];
        for (std::size_t i = shortest; i < lengths[first + lane]; ++i) {
            const double d = window[i] - means[lane];
            lane_squares[lane] += d * d;
        }
        squares[lane] = lane_squares[lane];
    }
}

}  // namespace

void average_windows(const double *const *windows, const std::size_t *lengths, std::size_t count,
                     const std::string &method, double *means, double *errors, std::size_t &done) {
    const std::string name = lowered(method);
    const bool arithmetic = name != "harmonic" && name != "geometric";
    done = 0;
    // Lanes of non-empty windows only: an empty one gives (0.0, 0.0) without a division.
    while (arithmetic && count - done >= k_lanes) {
        bool filled = true;
        for (std::size_t lane = 0; lane < k_lanes; ++lane) {
            filled = filled && lengths[done + lane] > 0;
        }
        if (!filled) {
            break;
        }
        double sums[k_lanes];
        double squares[k_lanes];
        double lane_means[k_lanes];
        sums_of(windows, lengths, done, sums);
        for (std::size_t lane = 0; lane < k_lanes; ++lane) {
            lane_means[lane] = sums[lane] / static_cast<double>(lengths[done + lane]);
        }
        squares_of(windows, lengths, done, lane_means, squares);
        for (std::size_t lane = 0; lane < k_lanes; ++lane) {
            const double n = static_cast<double>(lengths[done + lane]);
            means[done + lane] = lane_means[lane];
            errors[done + lane] = std::sqrt(squares[lane] / n / n);
        }
        done += k_lanes;
    }
    for (; done < count; ++done) {
        const auto [mean, error] = average(windows[done], lengths[done], method);
        means[done] = mean;
        errors[done] = error;
    }
}

double vector_sum(const std::vector<double> &samples) {
    return sum_of(samples.data(), samples.size());
}

summed_samples::summed_samples(std::vector<double> samples)
    : samples_(std::move(samples)), sum_(vector_sum(samples_)) {}

std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights) {
    return average_of(samples.data(), samples.size(), std::nullopt, method,
                      matching(weights, samples.size()));
}

std::pair<double, double> average(const double *samples, std::size_t count,
                                  const std::string &method) {
    return average_of(samples, count, std::nullopt, method, nullptr);
}

std::pair<double, double> average(const summed_samples &samples, const std::string &method,
                                  const std::vector<double> *weights) {
    const std::vector<double> &values = samples.samples();
    return average_of(values.data(), values.size(), samples.sum(), method,
                      matching(weights, values.size()));
}

}  // namespace qv_basic_signal
