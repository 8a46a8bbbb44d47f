// The "average" op: mean and standard error of the payload's samples.
#include <string>
#include <vector>

#include "ops.hpp"
#include "payload.hpp"
#include "qv_basic_signal/average.hpp"

void average_op(pipeline::Data &data) {
    py::dict payload = payload_of(data);

    // Everything is read before anything is written, so a failure leaves the payload as it was.
    std::vector<double> samples = values_from_payload(payload, {"window", "values"});
    if (samples.empty() && payload.contains("data")) {
        samples = to_double_list(py::object(payload["data"]));
    }
    std::string method = "arithmetic";
    if (payload.contains("averageMethod")) {
        method = text_from(py::object(payload["averageMethod"]));
    } else if (payload.contains("mode")) {
        method = text_from(py::object(payload["mode"]));
    }
    const auto [mean, standard_error] = qv_basic_signal::average(samples, method);

    py::dict stats;
    stats["mean"] = mean;
    stats["se"] = standard_error;
    stats["standardError"] = standard_error;
    payload["stats"] = stats;
    payload["mean"] = mean;
    payload["se"] = standard_error;
    payload["standardError"] = standard_error;
}
