// The FIFO store: one map of id -> buffer for the whole process, every access under g_mutex.
#include "qv_basic_signal/fifo_store.hpp"

#include <mutex>
#include <unordered_map>

namespace qv_basic_signal {
namespace {

// std::mutex has a constexpr constructor, so the lock exists before any code runs.
std::mutex g_mutex;
std::unordered_map<std::string, std::vector<double>> g_fifo_store;

}  // namespace

std::vector<double> fifo_window_buffer(const std::vector<double> &chunk, std::uint64_t window_size,
                                       const std::string &fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<double> &buffer = g_fifo_store[fifo_id];
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    if (window_size != 0 && buffer.size() > window_size) {
        // Moves the newest samples to the front; the storage keeps its capacity.
        const auto surplus = static_cast<std::ptrdiff_t>(buffer.size() - window_size);
        buffer.erase(buffer.begin(), buffer.begin() + surplus);
    }
    return std::vector<double>(buffer.begin(), buffer.end());
}

void reset_fifo(const std::string &fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.erase(fifo_id);
}

void reset_all_fifos() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_fifo_store.clear();
}

}  // namespace qv_basic_signal
