// The host's own op module, pipeline_backend._stats: registers "window_stats" through the host's
// capsule as any op module does. The op writes the statistics of the payload's window that the
// step asks for, one key each, and all of them as "stats" for csv_sink; the signal library
// computes every figure. It reads the payload by the ops module's rules (payload.hpp).
#include "qv_basic_signal/window_stats.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host_interface.hpp"
#include "payload.hpp"
#include "qv_basic_signal/average.hpp"
#include "qv_basic_signal/csv_text.hpp"

namespace {

namespace qv = qv_basic_signal;

const payload_key k_window{"window"};
const payload_key k_values{"values"};
const payload_key k_statistics{"statistics"};
const payload_key k_ddof{"ddof"};
const payload_key k_average_method{"averageMethod"};
const payload_key k_mode{"mode"};
const payload_key k_stats{"stats"};

enum class kind { count, mean, se, std, var, min, max, sum, quantile };

struct statistic {
    kind what;
    double q;  // of a quantile
    std::string key;
};

struct named_statistic {
    const char *name;
    kind what;
};

// Also what a step that names no statistics gets, in this order.
const named_statistic k_named[] = {
    {"n", kind::count}, {"mean", kind::mean}, {"se", kind::se},
    {"std", kind::std}, {"var", kind::var},   {"min", kind::min},
    {"max", kind::max}, {"sum", kind::sum},   {"median", kind::quantile},
};

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// "q" and a number as float() reads it, keyed "q" and the number as repr() writes it.
bool quantile_named(const std::string &name, statistic &out) {
    if (name.size() < 2 || name[0] != 'q') {
        return false;
    }
    double q = 0.0;
    try {
        q = py::float_(py::str(name.substr(1))).cast<double>();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        return false;
    }
    if (!(q >= 0.0 && q <= 1.0)) {
        throw std::invalid_argument("window_stats: the quantile '" + name +
                                    "' lies outside [0, 1]");
    }
    out = {kind::quantile, q, "q" + qv::float_text(q)};
    return true;
}

statistic statistic_named(const std::string &name) {
    for (const named_statistic &known : k_named) {
        if (name == known.name) {
            return {known.what, 0.5, name};
        }
    }
    statistic quantile;
    if (quantile_named(name, quantile)) {
        return quantile;
    }
    throw std::invalid_argument("window_stats: unknown statistic '" + name +
                                "'; known: n, mean, se, std, var, min, max, sum, median, and q "
                                "followed by a number in [0, 1] (q0.9)");
}

// "statistics": one name, or a sequence of names; every named statistic when absent.
std::vector<statistic> statistics_of(const py::dict &payload) {
    std::vector<statistic> wanted;
    if (!payload_contains(payload, k_statistics)) {
        for (const named_statistic &known : k_named) {
            wanted.push_back(statistic_named(known.name));
        }
        return wanted;
    }
    const py::object names = payload_item(payload, k_statistics);
    if (PyUnicode_Check(names.ptr())) {
        wanted.push_back(statistic_named(text_from(names)));
        return wanted;
    }
    for (const py::handle name : py::iter(names)) {
        if (!PyUnicode_Check(name.ptr())) {
            throw py::type_error(std::string("window_stats: a statistic is named by a str, not ") +
                                 Py_TYPE(name.ptr())->tp_name);
        }
        wanted.push_back(statistic_named(text_from(name)));
    }
    return wanted;
}

std::size_t ddof_of(const py::dict &payload) {
    if (!payload_contains(payload, k_ddof)) {
        return 0;
    }
    const py::object value = payload_item(payload, k_ddof);
    int ddof = 0;
    try {
        ddof = whole_number_from(value);
    } catch (const py::cast_error &) {
        throw py::type_error(std::string("window_stats: ddof must be a whole number, not ") +
                             Py_TYPE(value.ptr())->tp_name);
    }
    if (ddof < 0) {
        throw std::invalid_argument("window_stats: ddof must be at least 0, got " +
                                    std::to_string(ddof));
    }
    return static_cast<std::size_t>(ddof);
}

// The figures of one window: each computed once, when first asked for.
class figures {
  public:
    figures(const qv::summed_samples &samples, std::string method, std::size_t ddof)
        : samples_(samples), method_(std::move(method)), ddof_(ddof) {}

    py::object of(const statistic &s) {
        const std::vector<double> &x = samples_.samples();
        switch (s.what) {
            case kind::count:
                return py::int_(x.size());
            case kind::mean:
                return new_float(average().first);
            case kind::se:
                return new_float(average().second);
            case kind::std:
                return new_float(std::sqrt(variance()));
            case kind::var:
                return new_float(variance());
            case kind::min:
                return new_float(qv::window_min(x.data(), x.size()));
            case kind::max:
                return new_float(qv::window_max(x.data(), x.size()));
            case kind::sum:
                return new_float(samples_.sum());
            case kind::quantile:
                return new_float(quantile(s.q));
        }
        throw std::logic_error("window_stats: no such statistic");
    }

  private:
    const std::pair<double, double> &average() {
        if (!average_) {
            average_ = qv::average(samples_, method_);
        }
        return *average_;
    }

    // A window of no more than ddof samples has no variance: NaN, as for a NaN in it.
    double variance() const {
        const std::vector<double> &x = samples_.samples();
        return x.size() > ddof_ ? qv::variance(x.data(), x.size(), ddof_) : k_nan;
    }

    // One sorted copy for every quantile of the window.
    double quantile(double q) {
        const std::vector<double> &x = samples_.samples();
        if (std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); })) {
            return k_nan;
        }
        if (sorted_.size() != x.size()) {
            sorted_ = x;
            std::sort(sorted_.begin(), sorted_.end());
        }
        return qv::sorted_quantile(sorted_.data(), sorted_.size(), q);
    }

    const qv::summed_samples &samples_;
    std::string method_;
    std::size_t ddof_;
    std::optional<std::pair<double, double>> average_;
    std::vector<double> sorted_;
};

void window_stats_op(pipeline::Data &data) {
    py::dict payload = payload_of(data);

    // Everything is read before anything is written, so a failure leaves the payload as it was.
    const qv::summed_samples samples = summed_values_from_payload(payload, {k_window, k_values});
    const std::vector<statistic> wanted = statistics_of(payload);
    const std::size_t ddof = ddof_of(payload);
    std::string method = "arithmetic";
    if (payload_contains(payload, k_average_method)) {
        method = text_from(payload_item(payload, k_average_method));
    } else if (payload_contains(payload, k_mode)) {
        method = text_from(payload_item(payload, k_mode));
    }
    figures window(samples, method, ddof);
    std::vector<py::object> values;
    for (const statistic &s : wanted) {
        values.push_back(window.of(s));
    }

    py::dict stats;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        stats[py::str(wanted[i].key)] = values[i];
    }
    // A new float object for every key written: no two keys share one.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const py::object &value = values[i];
        const py::object own =
            PyFloat_CheckExact(value.ptr()) ? new_float(PyFloat_AS_DOUBLE(value.ptr())) : value;
        if (PyObject_SetItem(payload.ptr(), py::str(wanted[i].key).ptr(), own.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    payload_set(payload, k_stats, stats);
}

}  // namespace

PYBIND11_MODULE(_stats, m) {
    m.doc() = "pipeline_backend's window_stats op, registered with the host through its capsule.";
    const py::object capsule = py::module_::import("pipeline_backend").attr("_register_op_capsule");
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), "pipeline_backend.register_op_v1");
    if (pointer == nullptr) {
        throw py::error_already_set();
    }
    reinterpret_cast<RegisterOpFn>(pointer)("window_stats", &window_stats_op);
}
