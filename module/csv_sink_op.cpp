// The "csv_sink" op.
#include <stdexcept>

#include "ops.hpp"
#include "payload.hpp"

void csv_sink_op(pipeline::Data &data) {
    payload_of(data);
    throw std::logic_error("csv_sink: not built yet");
}
