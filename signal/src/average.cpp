// Averages. Every sum is a plain left-to-right loop so that results are reproducible bit for bit.
#include "qv_basic_signal/average.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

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

double weighted_mean(const std::vector<double> &samples, const std::vector<double> &weights) {
    const double weight_sum = vector_sum(weights);
    if (weight_sum == 0.0) {
        return 0.0;
    }
    double products = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        products += weights[i] * samples[i];
    }
    return products / weight_sum;
}

// Zeros are left out of the reciprocal sum but still count in n.
double harmonic_mean(const std::vector<double> &samples, double n) {
    double reciprocals = 0.0;
    for (double x : samples) {
        if (x != 0.0) {
            reciprocals += 1.0 / x;
        }
    }
    return reciprocals == 0.0 ? 0.0 : n / reciprocals;
}

double geometric_mean(const std::vector<double> &samples, double n) {
    double logs = 0.0;
    for (double x : samples) {
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        logs += std::log(x);
    }
    return std::exp(logs / n);
}

// sqrt(sum((x - mean)^2) / n / n): two divisions, in this order, to keep the rounding fixed.
double standard_error(const std::vector<double> &samples, double mean, double n) {
    double squares = 0.0;
    for (double x : samples) {
        const double d = x - mean;
        squares += d * d;
    }
    return std::sqrt(squares / n / n);
}

// The arithmetic mean comes from `sum` when given (the samples' vector_sum), else is summed here.
std::pair<double, double> average_of(const std::vector<double> &samples, std::optional<double> sum,
                                     const std::string &method,
                                     const std::vector<double> *weights) {
    if (samples.empty()) {
        return {0.0, 0.0};
    }
    const std::string name = lowered(method);
    const double n = static_cast<double>(samples.size());
    double mean;
    if (weights != nullptr && name == "weighted" && weights->size() == samples.size()) {
        mean = weighted_mean(samples, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(samples, n);
    } else if (name == "geometric") {
        mean = geometric_mean(samples, n);
    } else {
        mean = (sum ? *sum : vector_sum(samples)) / n;
    }
    return {mean, standard_error(samples, mean, n)};
}

}  // namespace

double vector_sum(const std::vector<double> &samples) {
    double sum = 0.0;
    for (double x : samples) {
        sum += x;
    }
    return sum;
}

summed_samples::summed_samples(std::vector<double> samples)
    : samples_(std::move(samples)), sum_(vector_sum(samples_)) {}

std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights) {
    return average_of(samples, std::nullopt, method, weights);
}

std::pair<double, double> average(const summed_samples &samples, const std::string &method,
                                  const std::vector<double> *weights) {
    return average_of(samples.samples(), samples.sum(), method, weights);
}

}  // namespace qv_basic_signal
