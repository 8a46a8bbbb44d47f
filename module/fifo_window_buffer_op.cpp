// The "fifo_window_buffer" op: appends the chunk to a named buffer of the store and writes the
// buffer back as "window".
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ops.hpp"
#include "payload.hpp"
#include "qv_basic_signal/fifo_store.hpp"

namespace {

const payload_key k_sample_chunk{"sampleChunk"};
const payload_key k_values{"values"};
const payload_key k_data{"data"};
const payload_key k_window_size{"windowSize"};
const payload_key k_window_size_alternate{"window_size"};
const payload_key k_fifo_id{"fifoId"};
const payload_key k_window{"window"};

// "windowSize", else "window_size", clamped to 0 or more; a value that is no whole number in
// the 32-bit range means 0 (unbounded) and ends the lookup.
int window_size_of(const py::dict &payload) {
    for (const payload_key &key : payload_keys{k_window_size, k_window_size_alternate}) {
        if (!payload_contains(payload, key)) {
            continue;
        }
        const py::object value = payload_item(payload, key);
        try {
            return std::max(0, whole_number_from(value));
        } catch (const py::cast_error &) {
            return 0;
        }
    }
    return 0;
}

py::list float_list(const std::vector<double> &samples) {
    py::list list(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        new_float(samples[i]).release().ptr());
    }
    return list;
}

}  // namespace

void fifo_window_buffer_op(pipeline::Data &data) {
    py::dict payload = payload_of(data);

    const std::vector<double> chunk =
        values_from_payload(payload, {k_sample_chunk, k_values, k_data});
    const int window_size = window_size_of(payload);
    std::string fifo_id = "default";
    if (payload_contains(payload, k_fifo_id)) {
        fifo_id = text_from(payload_item(payload, k_fifo_id));
    }

    // The store hands back a copy, so no Python object is made while its lock is held.
    const std::vector<double> buffer = qv_basic_signal::fifo_window_buffer(
        chunk, static_cast<std::uint64_t>(window_size), fifo_id);
    payload_set(payload, k_window, float_list(buffer));
}
