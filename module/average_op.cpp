// The "average" op: mean and standard error of the payload's samples.
#include <string>
#include <vector>

#include "ops.hpp"
#include "payload.hpp"
#include "qv_basic_signal/average.hpp"

namespace {

const payload_key k_window{"window"};
const payload_key k_values{"values"};
const payload_key k_data{"data"};
const payload_key k_average_method{"averageMethod"};
const payload_key k_mode{"mode"};
const payload_key k_stats{"stats"};
const payload_key k_mean{"mean"};
const payload_key k_se{"se"};
const payload_key k_standard_error{"standardError"};

}  // namespace

void average_op(pipeline::Data &data) {
    py::dict payload = payload_of(data);

    // Everything is read before anything is written, so a failure leaves the payload as it was.
    // The samples are summed as they are read: the arithmetic mean needs no pass of its own.
    qv_basic_signal::summed_samples samples =
        summed_values_from_payload(payload, {k_window, k_values});
    if (samples.empty() && payload_contains(payload, k_data)) {
        samples = to_summed_samples(payload_item(payload, k_data));
    }
    std::string method = "arithmetic";
    if (payload_contains(payload, k_average_method)) {
        method = text_from(payload_item(payload, k_average_method));
    } else if (payload_contains(payload, k_mode)) {
        method = text_from(payload_item(payload, k_mode));
    }
    const auto [mean, standard_error] = qv_basic_signal::average(samples, method);

    // A new float object for every key written: no two keys share one.
    py::dict stats;
    payload_set(stats, k_mean, new_float(mean));
    payload_set(stats, k_se, new_float(standard_error));
    payload_set(stats, k_standard_error, new_float(standard_error));
    payload_set(payload, k_stats, stats);
    payload_set(payload, k_mean, new_float(mean));
    payload_set(payload, k_se, new_float(standard_error));
    payload_set(payload, k_standard_error, new_float(standard_error));
}
