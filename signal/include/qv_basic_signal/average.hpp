// Means with their standard error over a sample list, summed strictly left to right.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv_basic_signal {

/// Sum of the samples, added in order from +0.0 (an empty list gives +0.0). Thread-safe; never
/// throws.
double vector_sum(const std::vector<double> &samples);

/// Mean and standard error of the samples by the named method: "weighted" (only with weights of
/// exactly the samples' length), "harmonic", "geometric", anything else arithmetic. The name is
/// matched case-insensitively. The standard error is the population standard deviation around
/// the chosen mean divided by sqrt(n). Empty samples give (0.0, 0.0). Throws
/// std::invalid_argument for a geometric mean over a sample <= 0. Thread-safe.
std::pair<double, double> average(const std::vector<double> &samples, const std::string &method,
                                  const std::vector<double> *weights = nullptr);

}  // namespace qv_basic_signal
