// The batch path's native part, a thin binding over the signal library: each key's window tail
// kept here, the figures at many chunk ends computed from the samples' own buffers with
// qv_basic_signal::average, and a csv_sink step's rows written many at a time, byte for byte as
// the op writes them. The interpreter lock is released while it computes and writes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "arrow_c.hpp"
#include "digest.hpp"
#include "qv_basic_signal/average.hpp"
#include "qv_basic_signal/csv_file.hpp"
#include "qv_basic_signal/csv_text.hpp"
#include "qv_basic_signal/window_stats.hpp"
#include "translate.hpp"

namespace py = pybind11;
namespace qv = qv_basic_signal;

namespace {

// Arrays are taken as they are: of the right type and contiguous, or converted once by numpy.
template <class T>
using array_of = py::array_t<T, py::array::c_style>;

// Samples summed per thread, at least, before the chunk ends are shared among threads.
constexpr std::size_t k_work_per_thread = std::size_t{1} << 16;

// Threads a pass may use at most; 0: one per hardware thread.
std::atomic<std::size_t> g_max_threads{0};

// The cores this process may run on: those of its affinity mask where the system has one (a
// process held to 2 cores of 15 gains nothing from 15 threads, and pays for starting them).
std::size_t usable_cores() {
#ifdef __linux__
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&mask)));
    }
#endif
    return std::max(1U, std::thread::hardware_concurrency());
}

std::size_t max_threads() {
    const std::size_t set = g_max_threads.load(std::memory_order_relaxed);
    static const std::size_t usable = usable_cores();
    return set != 0 ? set : usable;
}

// Runs part(t) for each t below `threads`: part(0) on the calling thread, the others on threads
// of their own; returns once all are done. A part that may throw catches what it throws.
template <class Part>
void on_threads(std::size_t threads, const Part &part) {
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(std::cref(part), t);
    }
    part(0);
    for (std::thread &helper : helpers) {
        helper.join();
    }
}

// One key's window tail: its newest samples, and their times for a window by time.
struct tail {
    std::vector<double> values;
    std::vector<double> seconds;
    std::vector<std::int64_t> ticks;
};

template <class T>
std::vector<T> &times_of(tail &held);
template <>
std::vector<double> &times_of<double>(tail &held) {
    return held.seconds;
}
template <>
std::vector<std::int64_t> &times_of<std::int64_t>(tail &held) {
    return held.ticks;
}

// The time at `p` of the tail followed by the new samples.
template <class T>
T time_at(const std::vector<T> &held, const T *times, std::size_t p) {
    return p < held.size() ? held[p] : times[p - held.size()];
}

// The time `span` before `t`; for whole ticks, no lower than the least int64.
inline double before(double t, double span) { return t - span; }
inline std::int64_t before(std::int64_t t, std::int64_t span) {
    return t < std::numeric_limits<std::int64_t>::min() + span
               ? std::numeric_limits<std::int64_t>::min()
               : t - span;
}

// Where each window begins, counted over the tail followed by the new samples: the samples in
// (t - span, t] of the time t at its end, as searchsorted(side="right") finds the first.
template <class T>
void starts_by_time(const std::vector<T> &held, const T *times, const std::int64_t *ends,
                    std::size_t count, T span, std::vector<std::size_t> &starts) {
    std::size_t start = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t end = held.size() + static_cast<std::size_t>(ends[j]);
        const T threshold = before(time_at(held, times, end), span);
        start = std::min(start, end);
        while (start < end && !(time_at(held, times, start) > threshold)) {
            ++start;
        }
        starts[j] = start;
    }
}

// The figures at a set of chunk ends, and the first end whose average failed.
struct figures {
    double *mean;
    double *se;
    std::int64_t *count;
    std::ptrdiff_t failed = -1;
    std::string failure;
};

// A statistic of window_stats other than the count, as its column names it ("q0.9": the
// quantile at q).
struct statistic {
    enum class kind { mean, se, std, var, min, max, sum, quantile } what;
    double q;
};

statistic statistic_of(const std::string &key, double q) {
    static const std::pair<const char *, statistic::kind> named[] = {
        {"mean", statistic::kind::mean}, {"se", statistic::kind::se},
        {"std", statistic::kind::std},   {"var", statistic::kind::var},
        {"min", statistic::kind::min},   {"max", statistic::kind::max},
        {"sum", statistic::kind::sum},   {"median", statistic::kind::quantile},
    };
    for (const auto &[name, what] : named) {
        if (key == name) {
            return {what, 0.5};
        }
    }
    if (key.size() < 2 || key[0] != 'q') {
        throw py::value_error("no statistic '" + key + "'");
    }
    qv::check_quantile(q);
    return {statistic::kind::quantile, q};
}

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// The statistics of one window (x, n) into stats[s * stride] for each statistic s, each as
// window_stats computes it over the same samples: std and var NaN for a window of no more than
// ddof samples, a quantile NaN for a window holding a NaN; mean and se are the average's figures.
// `variance` is the window's, from qv::variance_windows (NaN for no more than ddof samples).
// With `ordered`, min, max and the quantiles are already in stats (from the sliding structures)
// and are left as they are. `sorted` is scratch room.
void window_statistics(const std::vector<statistic> &wanted, const double *x, std::size_t n,
                       double mean, double se, double variance, double *stats, std::size_t stride,
                       bool ordered, std::vector<double> &sorted) {
    bool sorted_yet = false;
    bool has_nan = false;
    for (std::size_t s = 0; s < wanted.size(); ++s) {
        const statistic::kind what = wanted[s].what;
        if (ordered && (what == statistic::kind::min || what == statistic::kind::max ||
                        what == statistic::kind::quantile)) {
            continue;
        }
        double value = k_nan;
        switch (what) {
            case statistic::kind::mean:
                value = mean;
                break;
            case statistic::kind::se:
                value = se;
                break;
            case statistic::kind::std:
                value = std::sqrt(variance);
                break;
            case statistic::kind::var:
                value = variance;
                break;
            case statistic::kind::min:
                value = qv::window_min(x, n);
                break;
            case statistic::kind::max:
                value = qv::window_max(x, n);
                break;
            case statistic::kind::sum:
                value = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    value += x[i];
                }
                break;
            case statistic::kind::quantile:
                if (!sorted_yet) {
                    has_nan = std::any_of(x, x + n, [](double v) { return std::isnan(v); });
                    if (!has_nan) {
                        sorted.assign(x, x + n);
                        std::sort(sorted.begin(), sorted.end());
                    }
                    sorted_yet = true;
                }
                value = has_nan ? k_nan : qv::sorted_quantile(sorted.data(), n, wanted[s].q);
                break;
        }
        stats[s * stride] = value;
    }
}

// What Windows.add() gives: the figures at each chunk end asked for, and the first end whose
// average raised (-1: none) with its message; the figures from there on are not computed.
struct chunk_figures {
    array_of<double> mean;
    array_of<double> se;
    array_of<std::int64_t> count;
    std::ptrdiff_t failed;
    std::string failure;
    array_of<double> stats;  // (statistic, end): window_stats' statistics asked for, n aside
};

// What Windows.add_rows() gives of a batch: its chunk ends in row order with their figures
// (failed and failure as chunk_figures has them), the keys it gave samples to, and its late rows.
struct batch_figures {
    array_of<std::int64_t> row;     // the batch's row of each chunk end
    array_of<std::int64_t> key;     // its key's index
    array_of<std::int64_t> sample;  // its key's sample number there
    array_of<double> mean;
    array_of<double> se;
    array_of<std::int64_t> count;
    std::ptrdiff_t failed;
    std::string failure;
    array_of<std::int64_t> keys;      // each key given samples, in the order of its first row
    array_of<std::int64_t> last_row;  // and its last row taken
    std::size_t dropped;              // the late rows left out
    std::int64_t late_key;            // the first key, by code, with a late row; or -1
    std::int64_t late_row;            // its first late row
    std::int64_t late_before;         // its row before that one, or -1 where that is before
    array_of<double> stats;           // (statistic, end), as chunk_figures has them
};

// A FIFO step followed by an average step, for every key at once: the window at each chunk end
// is what the FIFO op's buffer holds there, and its figures are what the average op computes.
class windows {
  public:
    /// A window of the newest `size` samples, or (with `seconds` for float64 times and `ticks`
    /// for int64 times, the same span in whole ticks) of the samples within that span of the
    /// newest time, which it always holds; the average by `method`. Given both a size and a
    /// span, each key's tail holds what both windows need (for take, seed and tail_of only: the
    /// figures are those of the window by time).
    /// With `statistics` (window_stats' columns but n, each with its q for a quantile), the
    /// figures are window_stats' statistics of the window, std and var dividing by n - `ddof`;
    /// the mean and its standard error are computed only when asked for.
    windows(std::int64_t size, std::optional<double> seconds, std::optional<std::int64_t> ticks,
            std::string method, const std::vector<std::pair<std::string, double>> &statistics,
            std::size_t ddof)
        : size_(static_cast<std::size_t>(std::max<std::int64_t>(size, 0))),
          seconds_(seconds),
          ticks_(ticks),
          method_(std::move(method)),
          ddof_(ddof) {
        for (const auto &[key, q] : statistics) {
            wanted_.push_back(statistic_of(key, q));
        }
        auto asked = [&](std::initializer_list<statistic::kind> kinds) {
            return std::any_of(wanted_.begin(), wanted_.end(), [&](const statistic &s) {
                return std::find(kinds.begin(), kinds.end(), s.what) != kinds.end();
            });
        };
        averaged_ = wanted_.empty() || asked({statistic::kind::mean, statistic::kind::se});
        extremes_ = asked({statistic::kind::min, statistic::kind::max});
        quantiles_ = asked({statistic::kind::quantile});
        spread_ = asked({statistic::kind::std, statistic::kind::var});
    }

    /// Appends a key's samples (at `times`, for a window by time: float64 seconds or int64
    /// ticks) and returns the figures at each of `ends`, indices of the new samples in ascending
    /// order; the figures from the first end whose average raised on are not computed.
    chunk_figures add(std::size_t key, const py::object &values, const py::object &times,
                      const py::object &ends) {
        job each = job_of(key, values, times, ends);
        {
            py::gil_scoped_release release;
            tail &held = tails_[each.key];
            const double *samples = each.values.data();
            const std::int64_t *end_at = each.ends.data();
            if (each.float_clock) {
                run(held, samples, each.n, each.float_clock->data(), *seconds_, end_at, each.count,
                    each.out);
            } else if (each.int_clock) {
                run(held, samples, each.n, each.int_clock->data(), *ticks_, end_at, each.count,
                    each.out);
            } else {
                run<double>(held, samples, each.n, nullptr, 0.0, end_at, each.count, each.out);
            }
        }
        forget_slide(each.key);
        return {each.mean,       each.se,          each.sizes,
                each.out.failed, each.out.failure, array_of<double>(0)};
    }

    /// A batch of many keys' samples in row order: row i is of key keys[codes[i]] (without
    /// codes, every row is of key keys[0]); a chunk of key k ends at each of its samples whose
    /// number is a multiple of chunk_size, from its sample `written` on (start()). For a window by
    /// time, `times` are the rows' times (float64 seconds or int64 ticks, as for add()); a row
    /// whose time is before an earlier one of its key is late: with `drop` it is left out and
    /// counted, else the batch is taken no further and the first key, in the order of the codes,
    /// with a late row is named. Each key's state lives here, and a batch costs what its rows and
    /// codes do, however many keys came before: the keys it touches are the only ones it visits.
    batch_figures add_rows(const array_of<double> &values, const py::object &codes,
                           const array_of<std::int64_t> &keys, std::int64_t chunk_size,
                           const py::object &times, bool drop) {
        const auto n = static_cast<std::size_t>(values.size());
        std::optional<array_of<std::int32_t>> code_array;
        if (!codes.is_none()) {
            code_array = codes.cast<array_of<std::int32_t>>();
            check_length(code_array->size(), n);
        }
        if (chunk_size < 1) {
            throw py::value_error("a chunk size of 1 or more");
        }
        const std::int64_t *key_of = keys.data();
        const auto codes_known = keys.size();
        if (codes_known == 0 && n > 0) {
            throw py::value_error("no key for the rows");
        }
        if (n > static_cast<std::size_t>(INT32_MAX)) {
            throw py::value_error("a batch of 2^31 rows or more");
        }
        // The codes the rows use are checked, and their keys: a batch whose dictionary names
        // every key so far costs what its rows do, not what the dictionary does.
        const std::int32_t *code = code_array ? code_array->data() : nullptr;
        std::int64_t most = code == nullptr && n > 0 ? key_of[0] : -1;
        for (std::size_t i = 0; code != nullptr && i < n; ++i) {
            if (code[i] < 0 || code[i] >= codes_known) {
                throw py::value_error("a code beyond the keys");
            }
            most = std::max(most, key_of[code[i]]);
            if (key_of[code[i]] < 0) {
                throw py::value_error("a key index below 0");
            }
        }
        if (code == nullptr && n > 0 && key_of[0] < 0) {
            throw py::value_error("a key index below 0");
        }
        grow(static_cast<std::size_t>(most + 1));
        rows_job given{values.data(), code, key_of, static_cast<std::size_t>(codes_known), n,
                       chunk_size,    drop};
        if (times.is_none() || !seconds_) {
            if (seconds_) {
                throw py::value_error("a window by time needs the rows' times");
            }
            return rows_by<double>(given, nullptr, 0.0);
        }
        if (py::array::ensure(times).dtype().kind() == 'f') {
            const auto clock = times.cast<array_of<double>>();
            check_length(clock.size(), n);
            return rows_by<double>(given, clock.data(), *seconds_);
        }
        const auto clock = times.cast<array_of<std::int64_t>>();
        check_length(clock.size(), n);
        return rows_by<std::int64_t>(given, clock.data(), *ticks_);
    }

    /// Where a key's stream stands before its first row here (a resumed run): `seen` samples
    /// so far, and its chunk ends computed from its sample `written` on.
    void start(std::size_t key, std::int64_t seen, std::int64_t written) {
        grow(key + 1);
        seen_[key] = seen;
        from_[key] = written;
    }

    /// The samples of each key so far, by index.
    array_of<std::int64_t> seen() const {
        array_of<std::int64_t> made(static_cast<py::ssize_t>(seen_.size()));
        std::copy(seen_.begin(), seen_.end(), made.mutable_data());
        return made;
    }

    /// (mean, se, count) over each of the keys' windows as their samples so far leave them, as
    /// last() gives them one at a time; the figures from the first key whose average raised on
    /// are not computed.
    chunk_figures lasts(const array_of<std::int64_t> &keys) const {
        const auto count = static_cast<std::size_t>(keys.size());
        const std::int64_t *key = keys.data();
        array_of<double> mean(static_cast<py::ssize_t>(count));
        array_of<double> se(static_cast<py::ssize_t>(count));
        array_of<std::int64_t> sizes(static_cast<py::ssize_t>(count));
        figures out{mean.mutable_data(), se.mutable_data(), sizes.mutable_data(), -1, {}};
        std::vector<const double *> spans(count);
        std::vector<std::size_t> lengths(count);
        static const std::vector<double> none;
        for (std::size_t j = 0; j < count; ++j) {
            const auto k = static_cast<std::size_t>(key[j]);
            const std::vector<double> &held = k < tails_.size() ? tails_[k].values : none;
            spans[j] = held.data();
            lengths[j] = held.size();
            out.count[j] = static_cast<std::int64_t>(held.size());
        }
        array_of<double> stats = stats_array(count);
        {
            py::gil_scoped_release release;
            figures_of(spans.data(), lengths.data(), count, out, stats.mutable_data());
        }
        return {mean, se, sizes, out.failed, out.failure, stats};
    }

    /// (mean, se, count) over the key's window as its samples so far leave it.
    py::tuple last(std::size_t key) const {
        if (key >= tails_.size()) {
            return py::make_tuple(0.0, 0.0, 0);
        }
        const std::vector<double> &held = tails_[key].values;
        std::pair<double, double> result;
        host_detail::translated([&] { result = qv::average(held.data(), held.size(), method_); });
        return py::make_tuple(result.first, result.second, held.size());
    }

    /// Appends a key's samples (at `times`, as for add()) to its tail and computes no figure.
    void take(std::size_t key, const py::object &values, const py::object &times) {
        hold(key, values, times, false);
    }

    /// Fills a key's tail with its newest samples (at `times`, as for add()), as the samples that
    /// ended with them would have left it: what it held before is dropped.
    void seed(std::size_t key, const py::object &values, const py::object &times) {
        hold(key, values, times, true);
    }

    /// (values, times) of the samples a key's tail holds, oldest first: float64 values, and for a
    /// window by time their times (float64 seconds or int64 ticks, as they were added), else None.
    py::tuple tail_of(std::size_t key) const {
        if (key >= tails_.size()) {
            return py::make_tuple(array_of<double>(0), py::none());
        }
        const tail &held = tails_[key];
        auto copy = [](const auto &items) {
            using item = typename std::decay_t<decltype(items)>::value_type;
            array_of<item> made(static_cast<py::ssize_t>(items.size()));
            std::copy(items.begin(), items.end(), made.mutable_data());
            return made;
        };
        py::object times = py::none();
        if (!held.ticks.empty()) {
            times = copy(held.ticks);
        } else if (!held.seconds.empty()) {
            times = copy(held.seconds);
        }
        return py::make_tuple(copy(held.values), times);
    }

  private:
    void hold(std::size_t key, const py::object &values, const py::object &times, bool replace) {
        job each = job_of(key, values, times, py::array_t<std::int64_t>(0));
        py::gil_scoped_release release;
        tail &held = tails_[each.key];
        if (replace) {
            held = tail{};
        }
        forget_slide(each.key);
        const double *samples = each.values.data();
        if (each.float_clock) {
            keep_tail(held, samples, each.n, each.float_clock->data(), *seconds_);
        } else if (each.int_clock) {
            keep_tail(held, samples, each.n, each.int_clock->data(), *ticks_);
        } else {
            keep_tail<double>(held, samples, each.n, nullptr, 0.0);
        }
    }

    // What add_rows() was given, checked.
    struct rows_job {
        const double *values;
        const std::int32_t *code;
        const std::int64_t *key_of;
        std::size_t codes;
        std::size_t n;
        std::int64_t chunk_size;
        bool drop;

        std::size_t key(std::size_t i) const {
            return static_cast<std::size_t>(key_of[code != nullptr ? code[i] : 0]);
        }
    };

    // One key's sliding structures: they hold its tail's samples [begin, end), pushed as they
    // enter its windows and popped as they leave them.
    struct slide {
        qv::sliding_extremes extremes;
        qv::sliding_quantiles quantiles;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t negative_zeros = 0;  // -0.0 among them
        std::size_t due = 0;             // its ends in a batch, while they are shared out
        std::size_t owner = 0;           // the thread that reads them
    };

    // Chunks of a window by time this short or shorter read min, max and quantiles from the
    // sliding structures.
    static constexpr std::size_t k_short_chunk = 16;

    // Chunk ends a thread reads from the sliding structures, at least, before the keys are
    // shared among threads.
    static constexpr std::size_t k_slides_per_thread = 4096;

    // What a batch notes of each key it touches, reset before it ends: a key's part of a batch
    // is found without a pass over every key.
    struct key_scratch {
        bool touched = false;
        bool has_time = false;          // a time to check the next row's against
        double newest_seconds = 0;      // that time, as float64 seconds
        std::int64_t newest_ticks = 0;  // or as whole ticks
        std::int64_t previous = -1;     // its row before the one looked at, in the batch
        std::int64_t late = -1;         // its first late row
        std::int64_t late_before = -1;  // its row before that one
        std::int64_t last = -1;         // its last row taken
        std::size_t first = 0;          // where its last window by time began
    };

    // The batch's scratch of key k: made at its first row (`fresh`), the key then added to
    // `touched`. batch_ is reserved for the batch's rows, so the reference stays good.
    key_scratch &noted_of(std::size_t k, std::vector<std::size_t> &touched, bool &fresh) {
        std::int32_t &slot = slot_of_[k];
        fresh = slot < 0;
        if (fresh) {
            slot = static_cast<std::int32_t>(batch_.size());
            batch_.emplace_back();
            batch_.back().touched = true;
            touched.push_back(k);
        }
        return batch_[static_cast<std::size_t>(slot)];
    }

    static double &newest_of(key_scratch &noted, double *) { return noted.newest_seconds; }
    static std::int64_t &newest_of(key_scratch &noted, std::int64_t *) {
        return noted.newest_ticks;
    }

    // Room for the state of keys [0, count), grown as vectors grow.
    void grow(std::size_t count) {
        if (tails_.size() < count) {
            tails_.resize(count);
        }
        if (seen_.size() < count) {
            seen_.resize(count, 0);
            from_.resize(count, 0);
            slot_of_.resize(count, -1);
        }
    }

    template <class T>
    batch_figures rows_by(const rows_job &given, const T *clock, T span) {
        std::vector<std::int64_t> at;
        std::vector<std::int64_t> key_at;
        std::vector<std::int64_t> sample;
        std::vector<double> mean;
        std::vector<double> se;
        std::vector<std::int64_t> count;
        std::vector<double> stats;
        std::vector<std::size_t> touched;
        batch_.clear();
        batch_.reserve(std::min(given.n, slot_of_.size()));  // no more keys than either
        figures out{};
        std::size_t dropped = 0;
        std::int64_t late_key = -1;
        std::int64_t late_row = -1;
        std::int64_t late_before = -1;
        {
            py::gil_scoped_release release;
            // Each key touched noted once, with the time its next row is checked against; rows
            // whose time goes back within their key dropped, or the batch refused.
            std::vector<char> skip;
            bool refused = false;
            for (std::size_t i = 0; clock != nullptr && i < given.n; ++i) {
                const std::size_t k = given.key(i);
                bool fresh = false;
                key_scratch &noted = noted_of(k, touched, fresh);
                if (fresh) {
                    const std::vector<T> &held = times_of<T>(tails_[k]);
                    noted.has_time = !held.empty();
                    if (noted.has_time) {
                        newest_of(noted, static_cast<T *>(nullptr)) = held.back();
                    }
                }
                T &newest = newest_of(noted, static_cast<T *>(nullptr));
                if (noted.has_time && clock[i] < newest) {
                    if (given.drop) {
                        skip.resize(given.n, 0);
                        skip[i] = 1;
                        ++dropped;
                        continue;
                    }
                    if (noted.late < 0) {
                        noted.late = static_cast<std::int64_t>(i);
                        noted.late_before = noted.previous;
                        refused = true;
                    }
                } else {
                    newest = clock[i];
                    noted.has_time = true;
                }
                noted.previous = static_cast<std::int64_t>(i);
            }
            if (refused) {
                dropped = 0;
                for (std::size_t c = 0; c < given.codes; ++c) {
                    const auto k = static_cast<std::size_t>(given.key_of[c]);  // unused: any
                    const std::int32_t slot = k < slot_of_.size() ? slot_of_[k] : -1;
                    if (slot >= 0 && batch_[static_cast<std::size_t>(slot)].late >= 0) {
                        const key_scratch &noted = batch_[static_cast<std::size_t>(slot)];
                        late_key = static_cast<std::int64_t>(k);
                        late_row = noted.late;
                        late_before = noted.late_before;
                        break;
                    }
                }
            } else {
                take_rows(given, clock, span, skip, touched, at, key_at, sample, mean, se, count,
                          stats, out);
            }
        }
        std::vector<std::int64_t> taken;
        std::vector<std::int64_t> last_at;
        for (std::size_t t = 0; t < touched.size(); ++t) {
            const std::size_t k = touched[t];
            if (batch_[t].last >= 0) {
                taken.push_back(static_cast<std::int64_t>(k));
                last_at.push_back(batch_[t].last);
            }
            slot_of_[k] = -1;
        }
        batch_.clear();
        // Each vector handed over as the array's own memory, not copied.
        auto array = [](auto &items) {
            using vector = std::decay_t<decltype(items)>;
            using item = typename vector::value_type;
            auto *held = new vector(std::move(items));
            const py::capsule owner(held, [](void *p) { delete static_cast<vector *>(p); });
            return array_of<item>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
        };
        array_of<double> stats_made = stats_array(at.size());
        std::copy(stats.begin(), stats.end(), stats_made.mutable_data());
        return {array(at),    array(key_at), array(sample), array(mean),  array(se),
                array(count), out.failed,    out.failure,   array(taken), array(last_at),
                dropped,      late_key,      late_row,      late_before,  stats_made};
    }

    // The rows of a batch not skipped into their keys' tails, the chunk ends they complete noted
    // and their figures computed; the tails of the keys touched trimmed after.
    template <class T>
    void take_rows(const rows_job &given, const T *clock, T span, const std::vector<char> &skip,
                   std::vector<std::size_t> &touched, std::vector<std::int64_t> &at,
                   std::vector<std::int64_t> &key_at, std::vector<std::int64_t> &sample,
                   std::vector<double> &mean, std::vector<double> &se,
                   std::vector<std::int64_t> &count, std::vector<double> &stats, figures &out) {
        // Each row into its key's tail (a key without a time to check first met here), a
        // chunk's end noted with the place of its newest sample: the windows are found once
        // every row is in, where the tails' storage no longer moves.
        std::vector<std::size_t> &place = place_;
        place.clear();
        // As many chunk ends as the rows make, about: those of the keys' samples before them
        // apart, each key makes no more than its rows over the chunk size, and one.
        const std::size_t ends_about = given.n / static_cast<std::size_t>(given.chunk_size) + 1;
        for (auto *ends_of : {&at, &key_at, &sample}) {
            ends_of->reserve(ends_about);
        }
        place.reserve(ends_about);
        for (std::size_t i = 0; i < given.n; ++i) {
            prefetch_rows(given, i);
            if (!skip.empty() && skip[i]) {
                continue;
            }
            const std::size_t k = given.key(i);
            bool fresh = false;
            key_scratch &noted = noted_of(k, touched, fresh);
            tail &held = tails_[k];
            held.values.push_back(given.values[i]);
            if (clock != nullptr) {
                times_of<T>(held).push_back(clock[i]);
            }
            const std::int64_t number = ++seen_[k];
            noted.last = static_cast<std::int64_t>(i);
            if (number % given.chunk_size == 0 && number >= from_[k]) {
                at.push_back(static_cast<std::int64_t>(i));
                key_at.push_back(static_cast<std::int64_t>(k));
                sample.push_back(number);
                place.push_back(held.values.size() - 1);
            }
        }
        const std::size_t ends = at.size();
        std::vector<const double *> &spans = spans_;
        std::vector<std::size_t> &lengths = lengths_;
        spans.resize(ends);
        lengths.resize(ends);
        mean.resize(ends);
        se.resize(ends);
        count.resize(ends);
        // Where each window begins: the newest `size` samples, or those in (t - span, t] of its
        // newest time t, found from where the key's last window began.
        stats.resize(wanted_.size() * ends);
        const bool sliding = slides(given.chunk_size, clock != nullptr);
        std::vector<char> ordered(sliding ? ends : 0, 0);
        for (std::size_t j = 0; j < ends; ++j) {
            if (j + k_ahead < ends) {
                prefetch_tail(static_cast<std::size_t>(key_at[j + k_ahead]), clock != nullptr);
            }
            const auto k = static_cast<std::size_t>(key_at[j]);
            const std::vector<double> &held = tails_[k].values;
            const std::size_t end = place[j] + 1;
            std::size_t start = end > size_ ? end - size_ : 0;
            if (clock != nullptr) {
                const std::vector<T> &times = times_of<T>(tails_[k]);
                const T threshold = before(times[place[j]], span);
                key_scratch &noted = batch_[static_cast<std::size_t>(slot_of_[k])];
                start = std::min(noted.first, place[j]);
                while (start < place[j] && !(times[start] > threshold)) {
                    ++start;
                }
                noted.first = start;
            }
            spans[j] = held.data() + start;
            lengths[j] = end - start;
            count[j] = static_cast<std::int64_t>(lengths[j]);
        }
        if (sliding) {
            read_slides(key_at, spans, lengths, touched, stats.data(), ordered);
        }
        out = {mean.data(), se.data(), count.data(), -1, {}};
        figures_of(spans.data(), lengths.data(), ends, out, stats.data(),
                   sliding ? &ordered : nullptr);
        for (std::size_t t = 0; t < touched.size(); ++t) {
            if (t + k_ahead < touched.size()) {
                prefetch_tail(touched[t + k_ahead], clock != nullptr);
            }
            const std::size_t k = touched[t];
            if (batch_[t].last >= 0) {
                trim(tails_[k], clock != nullptr, span, k < slides_.size() ? &slides_[k] : nullptr);
            }
        }
    }

    // Rows this far ahead, or keys this far ahead in a list of them, are asked of the memory
    // before they are read: with many keys each row's state is elsewhere, and a row would
    // otherwise wait for each of its key's pieces in turn.
    static constexpr std::size_t k_ahead = 8;

    // The state of the keys of rows i + 2 * k_ahead (its place in the key arrays) and
    // i + k_ahead (the ends of its tail, whose place is known by then) asked for.
    void prefetch_rows(const rows_job &given, std::size_t i) const {
        if (given.code != nullptr && i + 4 * k_ahead < given.n) {
            __builtin_prefetch(&given.key_of[given.code[i + 4 * k_ahead]]);
        }
        if (i + 2 * k_ahead < given.n) {
            const std::size_t k = given.key(i + 2 * k_ahead);
            __builtin_prefetch(&tails_[k]);
            __builtin_prefetch(&slot_of_[k]);
            __builtin_prefetch(&seen_[k]);
            __builtin_prefetch(&from_[k]);
        }
        if (i + k_ahead < given.n) {
            const tail &held = tails_[given.key(i + k_ahead)];
            __builtin_prefetch(held.values.data() + held.values.size(), 1);
        }
    }

    // A key's tail, where its window is read, asked for.
    void prefetch_tail(std::size_t k, bool timed) const {
        const tail &held = tails_[k];
        const std::size_t kept = held.values.size();
        if (kept == 0) {
            return;
        }
        const double *back = held.values.data() + kept;
        __builtin_prefetch(back - std::min(kept, size_));
        __builtin_prefetch(back - 1);
        if (timed) {
            __builtin_prefetch(held.seconds.data());
            __builtin_prefetch(held.ticks.data());
        }
    }

    // A key's tail cut to what the next samples need: its newest `size` samples and, when timed,
    // those within the span of its newest time (at least that sample), whichever are more.
    // With `slid`, the key's sliding structures follow the tail: what it cuts is popped out of
    // them, and their places are counted from its new front.
    template <class T>
    void trim(tail &held, bool timed, T span, slide *slid = nullptr) const {
        const std::size_t kept = held.values.size();
        std::size_t drop = kept > size_ ? kept - size_ : 0;
        if (timed) {
            std::vector<T> &times = times_of<T>(held);
            const T threshold = before(times.back(), span);
            std::size_t old = 0;
            while (old < drop && old + 1 < times.size() && !(times[old] > threshold)) {
                ++old;
            }
            drop = old;
            times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(drop));
        }
        if (slid != nullptr && drop > 0) {
            pop_to(*slid, held.values, drop);
            slid->begin -= drop;
            slid->end -= drop;
        }
        held.values.erase(held.values.begin(),
                          held.values.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    // Whether the rows' min, max and quantiles come from sliding structures: where chunks are
    // short against the window, so that a row costs a push and a pop for them, not a pass over it.
    bool slides(std::int64_t chunk_size, bool timed) {
        if (!extremes_ && !quantiles_) {
            return false;
        }
        const auto chunk = static_cast<std::size_t>(chunk_size);
        const bool short_chunks = timed ? chunk <= k_short_chunk : chunk * 8 <= size_;
        if (short_chunks && slides_.size() < tails_.size()) {
            slides_.resize(tails_.size());
        }
        return short_chunks;
    }

    // A tail changed otherwise than by the rows: its structures are filled again when read.
    void forget_slide(std::size_t key) {
        if (key < slides_.size()) {
            slides_[key] = slide{};
        }
    }

    static bool negative_zero(double x) { return x == 0.0 && std::signbit(x); }

    // Moves a key's structures to its window values[start, end) and writes its min, max and
    // quantiles into stats[s * stride]; false, writing nothing, when the window holds a -0.0:
    // which of two equal zeros the span functions give depends on their places, so those
    // figures are left to them.
    bool read_slide(slide &at, const std::vector<double> &values, std::size_t start,
                    std::size_t end, double *stats, std::size_t stride) const {
        if (start < at.begin || end < at.end) {  // not where it stood: filled again
            at = slide{};
            at.begin = at.end = start;
        }
        pop_to(at, values, start);  // before the pushes: a window past all it held pushes less
        for (; at.end < end; ++at.end) {
            const double x = values[at.end];
            if (extremes_) {
                at.extremes.push(x);
            }
            if (quantiles_) {
                at.quantiles.push(x);
            }
            at.negative_zeros += negative_zero(x) ? 1 : 0;
        }
        if (at.negative_zeros > 0) {
            return false;
        }
        for (std::size_t s = 0; s < wanted_.size(); ++s) {
            switch (wanted_[s].what) {
                case statistic::kind::min:
                    stats[s * stride] = at.extremes.min();
                    break;
                case statistic::kind::max:
                    stats[s * stride] = at.extremes.max();
                    break;
                case statistic::kind::quantile:
                    stats[s * stride] = at.quantiles.quantile(wanted_[s].q);
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    // read_slide() at every end j, the window (spans[j], lengths[j]) of key keys[j] whose tail
    // holds it, into stats + j with the stride of the ends and ordered[j]. A key's ends are read
    // in their order. When the ends are many, the keys are shared among threads (each key to the
    // thread with the fewest ends so far, the keys with the most ends first), and each thread
    // writes into rooms of its own, copied out once all are done: the ends of different keys
    // lie side by side, and threads writing there would contend for the same cache lines.
    void read_slides(const std::vector<std::int64_t> &keys,
                     const std::vector<const double *> &spans,
                     const std::vector<std::size_t> &lengths,
                     const std::vector<std::size_t> &touched, double *stats,
                     std::vector<char> &ordered) {
        const std::size_t ends = keys.size();
        auto read = [&](std::size_t j, double *into, std::size_t stride) {
            const auto k = static_cast<std::size_t>(keys[j]);
            const std::vector<double> &held = tails_[k].values;
            const auto start = static_cast<std::size_t>(spans[j] - held.data());
            return read_slide(slides_[k], held, start, start + lengths[j], into, stride);
        };
        const std::size_t threads = std::max<std::size_t>(
            1, std::min({max_threads(), touched.size(), ends / k_slides_per_thread}));
        if (threads == 1) {
            for (std::size_t j = 0; j < ends; ++j) {
                ordered[j] = read(j, stats + j, ends) ? 1 : 0;
            }
            return;
        }
        std::vector<std::vector<std::size_t>> mine(threads);  // each thread's ends
        for (std::size_t j = 0; j < ends; ++j) {
            ++slides_[static_cast<std::size_t>(keys[j])].due;
        }
        std::vector<std::size_t> busiest(touched);
        std::sort(busiest.begin(), busiest.end(),
                  [&](std::size_t a, std::size_t b) { return slides_[a].due > slides_[b].due; });
        std::vector<std::size_t> load(threads, 0);
        for (const std::size_t k : busiest) {
            const auto least =
                static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            slides_[k].owner = least;
            load[least] += slides_[k].due;
            slides_[k].due = 0;
        }
        for (std::size_t t = 0; t < threads; ++t) {
            mine[t].reserve(load[t]);
        }
        for (std::size_t j = 0; j < ends; ++j) {
            mine[slides_[static_cast<std::size_t>(keys[j])].owner].push_back(j);
        }
        const std::size_t width = wanted_.size();
        std::vector<std::vector<double>> rooms(threads);
        std::vector<std::vector<char>> read_yet(threads);
        std::vector<std::exception_ptr> failed(threads);
        auto part = [&](std::size_t t) {
            try {
                const std::size_t m = mine[t].size();
                rooms[t].assign(width * m, k_nan);
                read_yet[t].assign(m, 0);
                for (std::size_t i = 0; i < m; ++i) {
                    read_yet[t][i] = read(mine[t][i], rooms[t].data() + i, m) ? 1 : 0;
                }
            } catch (...) {
                failed[t] = std::current_exception();
            }
        };
        on_threads(threads, part);
        for (const std::exception_ptr &failure : failed) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        for (std::size_t t = 0; t < threads; ++t) {
            const std::size_t m = mine[t].size();
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t j = mine[t][i];
                ordered[j] = read_yet[t][i];
                for (std::size_t s = 0; ordered[j] != 0 && s < width; ++s) {
                    stats[s * ends + j] = rooms[t][s * m + i];
                }
            }
        }
    }

    // Pops the samples before `start` out of a key's structures; those it never held are
    // skipped.
    void pop_to(slide &at, const std::vector<double> &values, std::size_t start) const {
        for (; at.begin < start && at.begin < at.end; ++at.begin) {
            if (extremes_) {
                at.extremes.pop();
            }
            if (quantiles_) {
                at.quantiles.pop();
            }
            at.negative_zeros -= negative_zero(values[at.begin]) ? 1 : 0;
        }
        at.begin = std::max(at.begin, start);
        at.end = std::max(at.end, at.begin);
    }

    // One key's part of a batch, its arrays held while the lock is released.
    struct job {
        std::size_t key = 0;
        array_of<double> values;
        std::optional<array_of<double>> float_clock;
        std::optional<array_of<std::int64_t>> int_clock;
        array_of<std::int64_t> ends;
        std::size_t n = 0;
        std::size_t count = 0;
        array_of<double> mean;
        array_of<double> se;
        array_of<std::int64_t> sizes;
        figures out{};
    };

    job job_of(std::size_t key, const py::object &values, const py::object &times,
               const py::object &ends) {
        job made;
        made.key = key;
        if (made.key >= tails_.size()) {
            tails_.resize(made.key + 1);
        }
        made.values = values.cast<array_of<double>>();
        made.ends = ends.cast<array_of<std::int64_t>>();
        made.n = static_cast<std::size_t>(made.values.size());
        made.count = static_cast<std::size_t>(made.ends.size());
        const std::int64_t *end_at = made.ends.data();
        for (std::size_t j = 0; j < made.count; ++j) {
            if (end_at[j] < 0 || static_cast<std::size_t>(end_at[j]) >= made.n ||
                (j > 0 && end_at[j] <= end_at[j - 1])) {
                throw py::value_error("chunk ends must rise within the samples");
            }
        }
        if (seconds_ && ticks_ && !times.is_none()) {
            if (py::array::ensure(times).dtype().kind() == 'f') {
                made.float_clock = times.cast<array_of<double>>();
                check_length(made.float_clock->size(), made.n);
            } else {
                made.int_clock = times.cast<array_of<std::int64_t>>();
                check_length(made.int_clock->size(), made.n);
            }
        }
        const auto count = static_cast<py::ssize_t>(made.count);
        made.mean = array_of<double>(count);
        made.se = array_of<double>(count);
        made.sizes = array_of<std::int64_t>(count);
        made.out = {
            made.mean.mutable_data(), made.se.mutable_data(), made.sizes.mutable_data(), -1, {}};
        return made;
    }

    static void check_length(py::ssize_t times, std::size_t values) {
        if (static_cast<std::size_t>(times) != values) {
            throw py::value_error("the times and the samples differ in length");
        }
    }

    template <class T>
    void run(tail &held, const double *values, std::size_t n, const T *times, T span,
             const std::int64_t *ends, std::size_t count, figures &out) const {
        const std::size_t before = held.values.size();
        std::vector<std::size_t> starts(count);
        if (times != nullptr) {
            starts_by_time(times_of<T>(held), times, ends, count, span, starts);
        } else {
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t end = before + static_cast<std::size_t>(ends[j]) + 1;
                starts[j] = end > size_ ? end - size_ : 0;
            }
        }
        // A window that begins in the tail is read from a copy of the tail and the new samples
        // up to its end; every other one in place.
        std::vector<double> joined;
        for (std::size_t j = 0; j < count && starts[j] < before; ++j) {
            if (joined.empty()) {
                joined = held.values;
            }
            const std::size_t end = static_cast<std::size_t>(ends[j]) + 1;
            joined.insert(joined.end(), values + (joined.size() - before), values + end);
        }
        compute(values, before, joined, ends, starts, out);
        keep_tail(held, values, n, times, span);
    }

    // The figures at every end, the ends shared among threads when the windows are long.
    void compute(const double *values, std::size_t before, const std::vector<double> &joined,
                 const std::int64_t *ends, const std::vector<std::size_t> &starts,
                 figures &out) const {
        const std::size_t count = starts.size();
        std::vector<const double *> spans(count);
        std::vector<std::size_t> lengths(count);
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t end = before + static_cast<std::size_t>(ends[j]) + 1;
            lengths[j] = end - starts[j];
            spans[j] =
                starts[j] < before ? joined.data() + starts[j] : values + (starts[j] - before);
            out.count[j] = static_cast<std::int64_t>(lengths[j]);
        }
        average_spans(spans.data(), lengths.data(), count, out);
    }

    // A (statistic, end) array for `count` ends.
    array_of<double> stats_array(std::size_t count) const {
        return array_of<double>(
            {static_cast<py::ssize_t>(wanted_.size()), static_cast<py::ssize_t>(count)});
    }

    // The figures of each window (spans[j], lengths[j]): the average's, when it is asked for,
    // and the statistics into stats[s * count + j] up to the first whose average raised.
    // Where `ordered` is given and ordered[j] set, min, max and the quantiles of end j are
    // already in stats.
    void figures_of(const double *const *spans, const std::size_t *lengths, std::size_t count,
                    figures &out, double *stats, const std::vector<char> *ordered = nullptr) const {
        if (averaged_) {
            average_spans(spans, lengths, count, out);
        } else {
            std::fill(out.mean, out.mean + count, 0.0);
            std::fill(out.se, out.se + count, 0.0);
        }
        if (wanted_.empty()) {
            return;
        }
        const std::size_t done = out.failed >= 0 ? static_cast<std::size_t>(out.failed) : count;
        std::vector<double> variances(spread_ ? done : 0, k_nan);
        if (spread_) {
            variance_spans(spans, lengths, done, variances.data());
        }
        std::vector<double> sorted;
        for (std::size_t j = 0; j < done; ++j) {
            window_statistics(wanted_, spans[j], lengths[j], out.mean[j], out.se[j],
                              spread_ ? variances[j] : k_nan, stats + j, count,
                              ordered != nullptr && (*ordered)[j] != 0, sorted);
        }
    }

    // The variance of each window (spans[j], lengths[j]) into variances[j], the windows shared
    // among threads when they are long.
    void variance_spans(const double *const *spans, const std::size_t *lengths, std::size_t count,
                        double *variances) const {
        std::size_t work = 0;
        for (std::size_t j = 0; j < count; ++j) {
            work += lengths[j];
        }
        const std::size_t threads =
            std::max<std::size_t>(1, std::min({max_threads(), count, work / k_work_per_thread}));
        auto slice = [&](std::size_t t) {
            const std::size_t from = count * t / threads;
            const std::size_t to = count * (t + 1) / threads;
            qv::variance_windows(spans + from, lengths + from, to - from, ddof_, variances + from);
        };
        on_threads(threads, slice);
    }

    // The figures of each window (spans[j], lengths[j]), shared among threads when the windows
    // are long; out.failed is the first whose average raised.
    void average_spans(const double *const *spans, const std::size_t *lengths, std::size_t count,
                       figures &out) const {
        std::size_t work = 0;
        for (std::size_t j = 0; j < count; ++j) {
            work += lengths[j];
        }
        const std::size_t threads =
            std::max<std::size_t>(1, std::min({max_threads(), count, work / k_work_per_thread}));
        std::vector<figures> parts(threads, out);
        auto slice = [&](std::size_t t) {
            const std::size_t from = count * t / threads;
            const std::size_t to = count * (t + 1) / threads;
            std::size_t done = 0;
            try {
                qv::average_windows(spans + from, lengths + from, to - from, method_,
                                    out.mean + from, out.se + from, done);
            } catch (const std::invalid_argument &error) {
                parts[t].failed = static_cast<std::ptrdiff_t>(from + done);
                parts[t].failure = error.what();
            }
        };
        on_threads(threads, slice);
        for (const figures &part : parts) {
            if (part.failed >= 0) {
                out.failed = part.failed;
                out.failure = part.failure;
                return;
            }
        }
    }

    // The tail the next samples need: the newest `size` samples and, for a window by time, those
    // within the span of the newest time, whichever reach further back.
    template <class T>
    void keep_tail(tail &held, const double *values, std::size_t n, const T *times, T span) const {
        if (n == 0) {
            return;
        }
        held.values.insert(held.values.end(), values, values + n);
        if (times != nullptr) {
            std::vector<T> &clock = times_of<T>(held);
            clock.insert(clock.end(), times, times + n);
        }
        trim(held, times != nullptr, span);
    }

    std::size_t size_;
    std::optional<double> seconds_;
    std::optional<std::int64_t> ticks_;
    std::string method_;
    std::size_t ddof_ = 0;
    std::vector<statistic> wanted_;
    bool averaged_ = true;
    bool extremes_ = false;      // min or max asked for
    bool quantiles_ = false;     // a quantile asked for
    bool spread_ = false;        // std or var asked for
    std::vector<slide> slides_;  // by key, where the rows read them (slides())
    std::vector<tail> tails_;
    std::vector<std::int64_t> seen_;  // by key: its samples so far
    std::vector<std::int64_t> from_;  // by key: its first sample whose chunk end is computed
    // By key: its place in batch_ while a batch touches it, else -1; batch_ holds the scratch of
    // the keys a batch touched, in the order of `touched`, so that a batch's notes take room
    // for its own keys alone.
    std::vector<std::int32_t> slot_of_;
    std::vector<key_scratch> batch_;
    // A batch's working room, kept from one batch to the next rather than asked of the
    // allocator (and its pages of the system) for each: the tail place of each chunk end, and
    // the windows read there.
    std::vector<std::size_t> place_;
    std::vector<const double *> spans_;
    std::vector<std::size_t> lengths_;
};

// One column of the rows to write, read where its Arrow producer laid it out.
struct column {
    enum class kind { integers, floats, texts, timestamps };
    kind type = kind::integers;
    std::size_t rows = 0;
    const std::int64_t *integers = nullptr;  // integers; timestamps: their ticks
    const double *floats = nullptr;
    // texts: row i is the string at index i, or at a dictionary's index there (indices of
    // index_width bytes), whose bytes are [offsets[at], offsets[at + 1]) of data; either offsets
    // or large_offsets is set.
    const std::int32_t *offsets = nullptr;
    const std::int64_t *large_offsets = nullptr;
    const char *data = "";
    const void *indices = nullptr;
    std::size_t index_width = 0;
    std::int64_t per_second = 1;       // timestamps: ticks per second
    int digits = 0;                    // timestamps: the digits of a second's fraction
    std::vector<std::int32_t> shifts;  // timestamps in a zone: each row's UTC offset, seconds
    py::object owner;                  // the capsules that hold the array
};

// Entry `i` of a text column's offsets and bytes (a row, or a dictionary's entry).
std::string_view text_of(const column &texts, std::size_t i) {
    const std::int64_t begin = texts.offsets ? texts.offsets[i] : texts.large_offsets[i];
    const std::int64_t end = texts.offsets ? texts.offsets[i + 1] : texts.large_offsets[i + 1];
    return {texts.data + begin, static_cast<std::size_t>(end - begin)};
}

// The capsules of an Arrow array (__arrow_c_array__), which keep it alive while they live.
struct arrow_array {
    py::object capsules;
    const ArrowSchema *schema = nullptr;
    const ArrowArray *array = nullptr;
};

arrow_array arrow_of(const py::handle &given) {
    if (!py::hasattr(given, "__arrow_c_array__")) {
        throw py::type_error("a column is an Arrow array (one with __arrow_c_array__)");
    }
    arrow_array made;
    made.capsules = given.attr("__arrow_c_array__")();
    const auto pair = made.capsules.cast<py::tuple>();
    made.schema =
        static_cast<const ArrowSchema *>(PyCapsule_GetPointer(pair[0].ptr(), "arrow_schema"));
    made.array =
        static_cast<const ArrowArray *>(PyCapsule_GetPointer(pair[1].ptr(), "arrow_array"));
    if (made.schema == nullptr || made.array == nullptr) {
        throw py::error_already_set();
    }
    return made;
}

// A buffer of an array, from the array's offset on.
template <class T>
const T *buffer_of(const ArrowArray &array, std::int64_t at) {
    if (array.n_buffers <= at) {
        throw py::value_error("an Arrow array without the buffers of its type");
    }
    const T *data = static_cast<const T *>(array.buffers[at]);
    return data == nullptr ? nullptr : data + array.offset;
}

void check_no_nulls(const ArrowArray &array) {
    if (array.null_count != 0 && array.n_buffers > 0 && array.buffers[0] != nullptr) {
        throw py::value_error("a column with nulls: every row needs a value");
    }
}

// A string (u) or large string (U) array's offsets and bytes.
void read_texts(column &into, const ArrowSchema &schema, const ArrowArray &array) {
    check_no_nulls(array);
    if (schema.format == std::string_view("u")) {
        into.offsets = buffer_of<std::int32_t>(array, 1);
    } else if (schema.format == std::string_view("U")) {
        into.large_offsets = buffer_of<std::int64_t>(array, 1);
    } else {
        throw py::value_error(std::string("a dictionary of other than text: ") + schema.format);
    }
    const auto *data = static_cast<const char *>(array.n_buffers > 2 ? array.buffers[2] : nullptr);
    if (data != nullptr) {
        into.data = data;
    }
}

template <class I>
void check_indices(const column &into, std::int64_t entries) {
    const I *index = static_cast<const I *>(into.indices);
    for (std::size_t i = 0; i < into.rows; ++i) {
        if (index[i] < 0 || index[i] >= entries) {
            throw py::value_error("a dictionary index beyond its entries");
        }
    }
}

// A dictionary of texts: its indices (signed integers) and its entries.
void read_dictionary(column &into, const ArrowSchema &schema, const ArrowArray &array) {
    if (array.dictionary == nullptr) {
        throw py::value_error("a dictionary array without its dictionary");
    }
    check_no_nulls(array);
    const std::string_view format = schema.format;
    const std::string_view widths = "csil";  // int8, int16, int32, int64
    const std::size_t width = format.size() == 1 ? widths.find(format[0]) : widths.npos;
    if (width == widths.npos) {
        throw py::value_error("dictionary indices of other than signed integers");
    }
    into.type = column::kind::texts;
    into.index_width = std::size_t{1} << width;
    if (array.n_buffers < 2 || array.buffers[1] == nullptr) {
        throw py::value_error("a dictionary array without its indices");
    }
    into.indices = static_cast<const char *>(array.buffers[1]) +
                   array.offset * static_cast<std::int64_t>(into.index_width);
    read_texts(into, *schema.dictionary, *array.dictionary);
    const std::int64_t entries = array.dictionary->length;
    switch (into.index_width) {
        case 1:
            check_indices<std::int8_t>(into, entries);
            break;
        case 2:
            check_indices<std::int16_t>(into, entries);
            break;
        case 4:
            check_indices<std::int32_t>(into, entries);
            break;
        default:
            check_indices<std::int64_t>(into, entries);
    }
}

// Seconds since 1970 of the years 1 to 9999, the dates that the text of a timestamp can show.
constexpr std::int64_t k_first_second = -62'135'596'800;
constexpr std::int64_t k_last_second = 253'402'300'799;

std::int64_t floor_div(std::int64_t ticks, std::int64_t per_second) {
    const std::int64_t seconds = ticks / per_second;
    return ticks % per_second < 0 ? seconds - 1 : seconds;
}

// Each row's offset from UTC in the zone `zone` (an Arrow timezone: a name of the zone database,
// or a fixed offset +HH:MM): as zoneinfo gives it, which Python's datetime of the time shows.
std::vector<std::int32_t> shifts_of(const column &into, const std::string &zone) {
    std::vector<std::int32_t> shifts(into.rows, 0);
    if (zone == "UTC") {
        return shifts;
    }
    const bool fixed = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':';
    if (fixed) {
        const auto number = [&](std::size_t at) {
            int value = 0;
            const auto read = std::from_chars(zone.data() + at, zone.data() + at + 2, value);
            if (read.ptr != zone.data() + at + 2) {
                throw py::value_error("a timezone offset other than +HH:MM: " + zone);
            }
            return value;
        };
        const int size = number(1) * 3600 + number(4) * 60;
        std::fill(shifts.begin(), shifts.end(), zone[0] == '-' ? -size : size);
        return shifts;
    }
    const py::module_ datetime = py::module_::import("datetime");
    const py::object timedelta = datetime.attr("timedelta");
    const py::object epoch = datetime.attr("datetime")(
        1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    const py::object tzinfo = py::module_::import("zoneinfo").attr("ZoneInfo")(zone);
    std::int64_t known = 0;
    for (std::size_t i = 0; i < into.rows; ++i) {
        const std::int64_t seconds = floor_div(into.integers[i], into.per_second);
        if (i == 0 || seconds != known) {
            const py::object local =
                (epoch + timedelta(py::arg("seconds") = seconds)).attr("astimezone")(tzinfo);
            const py::object offset = local.attr("utcoffset")();
            known = seconds;
            shifts[i] = offset.attr("days").cast<std::int32_t>() * 86400 +
                        offset.attr("seconds").cast<std::int32_t>();
        } else {
            shifts[i] = shifts[i - 1];
        }
    }
    return shifts;
}

// A timestamp array (ts?:zone): its ticks, and the offsets of its zone where it has one.
void read_timestamps(column &into, const ArrowArray &array, std::string_view format) {
    check_no_nulls(array);
    const std::string_view units = "smun";
    const std::size_t unit =
        format.size() >= 4 && format[3] == ':' ? units.find(format[2]) : units.npos;
    if (unit == units.npos) {
        throw py::value_error("a timestamp of an unknown unit: " + std::string(format));
    }
    into.type = column::kind::timestamps;
    into.digits = static_cast<int>(3 * unit);
    for (int d = 0; d < into.digits; ++d) {
        into.per_second *= 10;
    }
    into.integers = buffer_of<std::int64_t>(array, 1);
    const std::string zone(format.substr(4));
    if (!zone.empty()) {
        into.shifts = shifts_of(into, zone);
    }
    for (std::size_t i = 0; i < into.rows; ++i) {
        const std::int64_t seconds = floor_div(into.integers[i], into.per_second) +
                                     (into.shifts.empty() ? 0 : into.shifts[i]);
        if (seconds < k_first_second || seconds > k_last_second) {
            throw py::value_error("a time out of the range of dates (years 1 to 9999)");
        }
    }
}

// int64 (l), float64 (g), text (u, U, or a dictionary of them) and timestamps (ts?:zone).
column column_of(const py::handle &given) {
    column into;
    const arrow_array arrow = arrow_of(given);
    into.owner = arrow.capsules;
    const ArrowSchema &schema = *arrow.schema;
    const ArrowArray &array = *arrow.array;
    into.rows = static_cast<std::size_t>(array.length);
    const std::string_view format = schema.format;
    if (schema.dictionary != nullptr) {
        read_dictionary(into, schema, array);
    } else if (format == "l") {
        check_no_nulls(array);
        into.integers = buffer_of<std::int64_t>(array, 1);
    } else if (format == "g") {
        check_no_nulls(array);
        into.type = column::kind::floats;
        into.floats = buffer_of<double>(array, 1);
    } else if (format == "u" || format == "U") {
        into.type = column::kind::texts;
        read_texts(into, schema, array);
    } else if (format.substr(0, 2) == "ts") {
        read_timestamps(into, array, format);
    } else {
        throw py::value_error(
            "a column of int64, float64, text or timestamps, not of Arrow format " +
            std::string(format));
    }
    return into;
}

void append_integer(std::string &text, std::int64_t value) {
    char buffer[24];
    const auto made = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, made.ptr);
}

void append_digits(std::string &text, std::int64_t value, int width) {
    char buffer[24];
    const auto made = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (made.ptr - buffer))),
                '0');
    text.append(buffer, made.ptr);
}

// ISO 8601 as the column's unit gives it: YYYY-MM-DDTHH:MM:SS, the fraction of a second to the
// unit's digits (.fff for milliseconds, .fffffffff for nanoseconds), and in a zone its offset
// from UTC as Python's isoformat() writes it (+HH:MM, or +HH:MM:SS for a part of a minute).
// Days to a civil date by Howard Hinnant's days_from_civil inverse.
void append_timestamp(std::string &text, const column &from, std::size_t row) {
    const std::int64_t ticks = from.integers[row];
    const std::int64_t per_second = from.per_second;
    const std::int64_t shift = from.shifts.empty() ? 0 : from.shifts[row];
    const std::int64_t seconds = floor_div(ticks, per_second) + shift;
    const std::int64_t part = ticks - floor_div(ticks, per_second) * per_second;
    std::int64_t days = seconds / 86400;
    std::int64_t in_day = seconds % 86400;
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    // Rows come in time order: the date text of the last day made on this thread is kept.
    thread_local std::int64_t date_of = INT64_MIN;
    thread_local std::string date;
    if (days != date_of) {
        const std::int64_t z = days + 719468;
        const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const std::int64_t doe = z - era * 146097;
        const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const std::int64_t mp = (5 * doy + 2) / 153;
        const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
        const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        date.clear();
        append_digits(date, year, 4);
        date += '-';
        append_digits(date, month, 2);
        date += '-';
        append_digits(date, day, 2);
        date += 'T';
        date_of = days;
    }
    text += date;
    append_digits(text, in_day / 3600, 2);
    text += ':';
    append_digits(text, in_day / 60 % 60, 2);
    text += ':';
    append_digits(text, in_day % 60, 2);
    // The fraction to the unit's precision, zeros included: 3 digits for milliseconds.
    if (from.digits > 0) {
        text += '.';
        append_digits(text, part, from.digits);
    }
    if (!from.shifts.empty()) {
        text += shift < 0 ? '-' : '+';
        const std::int64_t size = shift < 0 ? -shift : shift;
        append_digits(text, size / 3600, 2);
        text += ':';
        append_digits(text, size / 60 % 60, 2);
        if (size % 60 != 0) {
            text += ':';
            append_digits(text, size % 60, 2);
        }
    }
}

// The index of row `row` of a dictionary's indices.
std::size_t index_at(const column &from, std::size_t row) {
    switch (from.index_width) {
        case 0:
            return row;
        case 1:
            return static_cast<std::size_t>(static_cast<const std::int8_t *>(from.indices)[row]);
        case 2:
            return static_cast<std::size_t>(static_cast<const std::int16_t *>(from.indices)[row]);
        case 4:
            return static_cast<std::size_t>(static_cast<const std::int32_t *>(from.indices)[row]);
        default:
            return static_cast<std::size_t>(static_cast<const std::int64_t *>(from.indices)[row]);
    }
}

void append_field(std::string &text, const column &from, std::size_t row) {
    switch (from.type) {
        case column::kind::integers:
            append_integer(text, from.integers[row]);
            break;
        case column::kind::floats:
            qv::append_float_text(text, from.floats[row]);
            break;
        case column::kind::texts:
            qv::append_csv_field(text, text_of(from, index_at(from, row)));
            break;
        case column::kind::timestamps:
            append_timestamp(text, from, row);
            break;
    }
}

// Where a field of a row repeats one written before it in the row: a float column of the same
// array (as "se" and "standardError" are) is formatted once.
std::vector<std::ptrdiff_t> repeats_of(const std::vector<column> &columns,
                                       const std::vector<std::size_t> &placed) {
    std::vector<std::ptrdiff_t> repeats(placed.size(), -1);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const column &field = columns[placed[i]];
        for (std::size_t j = 0; j < i && field.type == column::kind::floats; ++j) {
            const column &before = columns[placed[j]];
            if (before.type == column::kind::floats && before.floats == field.floats) {
                repeats[i] = static_cast<std::ptrdiff_t>(j);
                break;
            }
        }
    }
    return repeats;
}

// The lines of rows [from, to), the fields of each in the columns' order `placed`.
std::string lines_between(const std::vector<column> &columns,
                          const std::vector<std::size_t> &placed, std::size_t from,
                          std::size_t to) {
    const std::vector<std::ptrdiff_t> repeats = repeats_of(columns, placed);
    std::vector<std::pair<std::size_t, std::size_t>> fields(placed.size());  // start, length
    std::string text;
    text.reserve((to - from) * 20 * placed.size());
    for (std::size_t row = from; row < to; ++row) {
        for (std::size_t i = 0; i < placed.size(); ++i) {
            if (i > 0) {
                text += ',';
            }
            const std::size_t start = text.size();
            if (repeats[i] >= 0) {
                const auto [at, length] = fields[static_cast<std::size_t>(repeats[i])];
                text.append(text, at, length);
            } else {
                append_field(text, columns[placed[i]], row);
            }
            fields[i] = {start, text.size() - start};
        }
        text += '\n';
    }
    return text;
}

// Rows this many and more are made into text on several threads, each its own share of them.
constexpr std::size_t k_rows_per_thread = 4096;

// The lines of all the rows, made on as many threads as pay.
std::string lines_of(const std::vector<column> &columns, const std::vector<std::size_t> &placed,
                     std::size_t rows) {
    const std::size_t threads =
        std::max<std::size_t>(1, std::min(max_threads(), rows / k_rows_per_thread));
    std::vector<std::string> parts(threads);
    on_threads(threads, [&](std::size_t t) {
        parts[t] = lines_between(columns, placed, rows * t / threads, rows * (t + 1) / threads);
    });
    for (std::size_t t = 1; t < threads; ++t) {
        parts[0] += parts[t];
    }
    return std::move(parts[0]);
}

// An interrupted wait for the file's lock lets Python's handlers run, so Ctrl-C ends it.
void check_signals() {
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

/// Appends the rows, one per element of the columns, to the CSV file at `path` as csv_sink
/// appends a row of the columns `keys` once per row; returns how many were written. The columns
/// are Arrow arrays (column_of) without nulls, read where they lie; a float64 array given twice
/// is formatted once a row.
// The columns of the rows to write (column_of each array), all of one length.
std::vector<column> columns_of(const py::list &given) {
    std::vector<column> columns;
    for (const py::handle array : given) {
        columns.push_back(column_of(array));
    }
    for (const column &each : columns) {
        if (each.rows != columns.front().rows) {
            throw py::value_error("the columns differ in length");
        }
    }
    return columns;
}

std::size_t write_rows(const std::string &path, const std::vector<std::string> &keys,
                       const py::list &given) {
    std::size_t rows = 0;
    host_detail::translated([&] {
        const std::vector<column> columns = columns_of(given);
        if (columns.size() != keys.size()) {
            throw py::value_error("one column for each key");
        }
        rows = columns.empty() ? 0 : columns.front().rows;
        if (rows == 0) {
            return;
        }
        py::gil_scoped_release release;
        qv::file_descriptor file = qv::open_for_rows(path);
        const qv::row_lines lines = [&](const std::vector<std::size_t> *order) {
            std::vector<std::size_t> placed(columns.size());
            for (std::size_t i = 0; i < columns.size(); ++i) {
                placed[i] = order ? (*order)[i] : i;
            }
            return lines_of(columns, placed, rows);
        };
        qv::append_rows(file, path, keys, lines, check_signals);
    });
    return rows;
}

/// The header line of the columns `keys`, as csv_sink writes it on a new file.
py::bytes csv_header(const std::vector<std::string> &keys) { return py::bytes(qv::csv_line(keys)); }

/// The lines of the rows, one per element of the columns (column_of, as write_rows takes them),
/// the fields in the columns' order: the text write_rows appends to a new file after its header.
py::bytes csv_lines(const py::list &given) {
    std::string text;
    host_detail::translated([&] {
        const std::vector<column> columns = columns_of(given);
        const std::size_t rows = columns.empty() ? 0 : columns.front().rows;
        if (rows == 0) {
            return;
        }
        py::gil_scoped_release release;
        std::vector<std::size_t> placed(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            placed[i] = i;
        }
        text = lines_of(columns, placed, rows);
    });
    return py::bytes(text);
}

// `count` texts, text(i) the i-th, as the buffers of an Arrow string array: (int32 offsets,
// bytes), or int64 offsets where they pass 2^31 - 1 bytes. The bytes are gathered without the
// interpreter lock.
template <class Text>
py::tuple text_buffers(std::size_t count, const Text &text) {
    std::string data;
    std::size_t total = 0;
    {
        py::gil_scoped_release release;
        for (std::size_t i = 0; i < count; ++i) {
            total += text(i).size();
        }
    }
    auto fill = [&](auto *offsets) {
        using offset = std::remove_pointer_t<decltype(offsets)>;
        py::gil_scoped_release release;
        data.reserve(total);
        offsets[0] = 0;
        for (std::size_t i = 0; i < count; ++i) {
            data += text(i);
            offsets[i + 1] = static_cast<offset>(data.size());
        }
    };
    const auto size = static_cast<py::ssize_t>(count + 1);
    if (total <= static_cast<std::size_t>(INT32_MAX)) {
        array_of<std::int32_t> offsets(size);
        fill(offsets.mutable_data());
        return py::make_tuple(offsets, py::bytes(data));
    }
    array_of<std::int64_t> offsets(size);
    fill(offsets.mutable_data());
    return py::make_tuple(offsets, py::bytes(data));
}

/// The texts of a string or large string array without nulls at the rows `at`, as the buffers
/// of a string array (see text_buffers): pyarrow's take, without loading its compute functions.
py::tuple take_texts(const py::handle &texts, const array_of<std::int64_t> &at) {
    const arrow_array arrow = arrow_of(texts);
    const std::string_view format = arrow.schema->format;
    if (arrow.schema->dictionary != nullptr || (format != "u" && format != "U")) {
        throw py::value_error("texts are a string or large string array");
    }
    column given;
    read_texts(given, *arrow.schema, *arrow.array);
    const std::int64_t rows = arrow.array->length;
    const std::int64_t *row = at.data();
    const auto count = static_cast<std::size_t>(at.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (row[i] < 0 || row[i] >= rows) {
            throw py::index_error("a row beyond the texts");
        }
    }
    return text_buffers(
        count, [&](std::size_t i) { return text_of(given, static_cast<std::size_t>(row[i])); });
}

// The names of a run's keys, each given an index in the order it first comes: texts held in one
// run of bytes, found by an open-addressing table of their indices, so that a million keys cost
// no Python object each, and a batch's dictionary of them is looked up in one native pass.
// The key None (an input without a key column) takes an index of its own.
class key_table {
  public:
    /// The index of each text of a string or large string array, new texts added in their
    /// order (a text twice among them gets the index of its first).
    array_of<std::int64_t> indices(const py::handle &texts) {
        const arrow_array arrow = arrow_of(texts);
        column given;
        const std::string_view format = arrow.schema->format;
        if (arrow.schema->dictionary != nullptr || (format != "u" && format != "U")) {
            throw py::value_error("key names are a string or large string array");
        }
        read_texts(given, *arrow.schema, *arrow.array);
        const auto n = static_cast<std::size_t>(arrow.array->length);
        array_of<std::int64_t> made(static_cast<py::ssize_t>(n));
        std::int64_t *index = made.mutable_data();
        {
            py::gil_scoped_release release;
            auto text = [&](std::size_t i) { return text_of(given, i); };
            // Each text's hash is taken k_ahead texts before it is looked up, and its slot asked
            // of the memory then: with a million keys every slot is elsewhere.
            constexpr std::size_t k_ahead = 8;
            std::size_t ahead[k_ahead];
            reserve(size() + n);
            for (std::size_t i = 0; i < std::min(n, k_ahead); ++i) {
                ahead[i] = hash_of(text(i));
                __builtin_prefetch(&slots_[ahead[i] & mask()]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t hash = ahead[i % k_ahead];
                if (i + k_ahead < n) {
                    ahead[i % k_ahead] = hash_of(text(i + k_ahead));
                    __builtin_prefetch(&slots_[ahead[i % k_ahead] & mask()]);
                }
                index[i] = intern(text(i), hash);
            }
        }
        return made;
    }

    /// The key's index, given it first if it has none (None is a key of its own).
    std::int64_t index(const std::optional<std::string> &key) {
        if (!key) {
            if (none_ < 0) {
                none_ = static_cast<std::int64_t>(size());
                ends_.push_back(static_cast<std::int64_t>(bytes_.size()));
            }
            return none_;
        }
        reserve(size() + 1);
        return intern(*key, hash_of(*key));
    }

    /// The key's index, or -1 where it has none.
    std::int64_t find(const std::optional<std::string> &key) const {
        if (!key) {
            return none_;
        }
        const std::string_view text = *key;
        const std::size_t hash = hash_of(text);
        for (std::size_t s = hash & mask(); !slots_.empty(); s = (s + 1) & mask()) {
            const slot &at = slots_[s];
            if (at.index < 0) {
                return -1;
            }
            if (at.hash == hash && text_at(at.index) == text) {
                return at.index;
            }
        }
        return -1;
    }

    /// The name of key `at` (None for the key None).
    py::object name(std::int64_t at) const {
        if (at < 0 || static_cast<std::size_t>(at) >= size()) {
            throw py::index_error("no key of that index");
        }
        if (at == none_) {
            return py::none();
        }
        const std::string_view text = text_at(at);
        return py::str(text.data(), text.size());
    }

    /// The names of the keys `at` (none of them the key None) as the buffers of an Arrow string
    /// array: (int32 offsets, bytes), or int64 offsets where they pass 2^31 - 1 bytes.
    py::tuple texts(const array_of<std::int64_t> &at) const {
        const auto n = static_cast<std::size_t>(at.size());
        const std::int64_t *key = at.data();
        for (std::size_t i = 0; i < n; ++i) {
            if (key[i] < 0 || static_cast<std::size_t>(key[i]) >= size() || key[i] == none_) {
                throw py::value_error("no key name of that index");
            }
        }
        return text_buffers(n, [&](std::size_t i) { return text_at(key[i]); });
    }

    std::size_t size() const { return ends_.size(); }

  private:
    std::size_t mask() const { return slots_.size() - 1; }

    std::string_view text_at(std::int64_t at) const {
        const auto k = static_cast<std::size_t>(at);
        const auto begin = static_cast<std::size_t>(k == 0 ? 0 : ends_[k - 1]);
        return {bytes_.data() + begin, static_cast<std::size_t>(ends_[k]) - begin};
    }

    static std::size_t hash_of(std::string_view text) {
        return std::hash<std::string_view>{}(text);
    }

    // Room for `count` keys in all, at most half the slots full.
    void reserve(std::size_t count) {
        if (2 * count <= slots_.size()) {
            return;
        }
        std::size_t slots = std::max<std::size_t>(64, slots_.size());
        while (slots < 2 * count) {
            slots *= 2;
        }
        std::vector<slot> made(slots);
        const std::size_t spread = slots - 1;
        for (const slot &held : slots_) {
            if (held.index >= 0) {
                std::size_t s = held.hash & spread;
                while (made[s].index >= 0) {
                    s = (s + 1) & spread;
                }
                made[s] = held;
            }
        }
        slots_ = std::move(made);
    }

    // The index of a text of that hash, given it first if it has none; room for it reserved.
    std::int64_t intern(std::string_view text, std::size_t hash) {
        std::size_t s = hash & mask();
        for (;; s = (s + 1) & mask()) {
            const slot &at = slots_[s];
            if (at.index < 0) {
                break;
            }
            if (at.hash == hash && text_at(at.index) == text) {
                return at.index;
            }
        }
        const auto made = static_cast<std::int64_t>(size());
        slots_[s] = {hash, made};
        bytes_.append(text);
        ends_.push_back(static_cast<std::int64_t>(bytes_.size()));
        return made;
    }

    // A key's place in the table: its name's hash, and its index (-1: the slot is empty).
    struct slot {
        std::size_t hash = 0;
        std::int64_t index = -1;
    };

    std::string bytes_;               // every name, one after another
    std::vector<std::int64_t> ends_;  // by index: where its name ends in bytes_
    std::vector<slot> slots_;         // by hash; a power of two long, at most half full
    std::int64_t none_ = -1;          // the index of the key None, or -1
};

// A run of bytes hashed as it grows (host_detail::hash64), the lock released over large pieces.
class digest {
  public:
    /// Adds the bytes of a contiguous buffer.
    void update(const py::buffer &data) {
        const py::buffer_info info = data.request();
        if (!is_contiguous(info)) {
            throw py::value_error("a digest takes contiguous buffers");
        }
        const auto size = static_cast<std::size_t>(info.size * info.itemsize);
        if (size < k_release_bytes) {
            hash_.update(info.ptr, size);
            return;
        }
        py::gil_scoped_release release;
        hash_.update(info.ptr, size);
    }

    /// Adds ids[indices[i]] as 8 bytes each, for every i: a dictionary's entries by their ids.
    void update_taken(const array_of<std::uint64_t> &ids, const py::array &indices) {
        if (indices.dtype().kind() != 'i' ||
            (indices.dtype().itemsize() != 4 && indices.dtype().itemsize() != 8)) {
            throw py::value_error("indices must be int32 or int64");
        }
        if (indices.dtype().itemsize() == 4) {
            taken(ids, indices.cast<array_of<std::int32_t>>());
        } else {
            taken(ids, indices.cast<array_of<std::int64_t>>());
        }
    }

    std::uint64_t value() const { return hash_.digest(); }

  private:
    // Pieces this large are hashed with the interpreter lock released.
    static constexpr std::size_t k_release_bytes = std::size_t{1} << 16;

    static bool is_contiguous(const py::buffer_info &info) {
        py::ssize_t step = info.itemsize;
        for (std::size_t d = info.shape.size(); d-- > 0;) {
            if (info.shape[d] > 1 && info.strides[d] != step) {
                return false;
            }
            step *= info.shape[d];
        }
        return true;
    }

    template <class I>
    void taken(const array_of<std::uint64_t> &ids, const array_of<I> &indices) {
        const std::uint64_t *id = ids.data();
        const I *index = indices.data();
        const auto count = static_cast<std::size_t>(indices.size());
        const auto known = static_cast<std::uint64_t>(ids.size());
        bool beyond = false;
        {
            py::gil_scoped_release release;
            std::uint64_t words[64];
            for (std::size_t i = 0; i < count && !beyond; i += 64) {
                const std::size_t n = std::min<std::size_t>(64, count - i);
                for (std::size_t j = 0; j < n; ++j) {
                    const auto at = static_cast<std::uint64_t>(index[i + j]);
                    beyond = beyond || at >= known;
                    words[j] = at < known ? id[at] : 0;
                }
                hash_.update(words, n * sizeof words[0]);
            }
        }
        if (beyond) {
            throw py::value_error("an index beyond the ids");
        }
    }

    host_detail::hash64 hash_;
};

}  // namespace

PYBIND11_MODULE(_batch, m) {
    m.doc() =
        "Native part of pipeline_backend's batch path: window figures and csv_sink rows computed "
        "from whole buffers with the qv_basic_signal library.";
    py::class_<chunk_figures>(m, "Figures")
        .def_readonly("mean", &chunk_figures::mean)
        .def_readonly("se", &chunk_figures::se)
        .def_readonly("count", &chunk_figures::count)
        .def_readonly("failed", &chunk_figures::failed)
        .def_readonly("failure", &chunk_figures::failure)
        .def_readonly("stats", &chunk_figures::stats);
    py::class_<batch_figures>(m, "BatchFigures")
        .def_readonly("row", &batch_figures::row)
        .def_readonly("key", &batch_figures::key)
        .def_readonly("sample", &batch_figures::sample)
        .def_readonly("mean", &batch_figures::mean)
        .def_readonly("se", &batch_figures::se)
        .def_readonly("count", &batch_figures::count)
        .def_readonly("failed", &batch_figures::failed)
        .def_readonly("failure", &batch_figures::failure)
        .def_readonly("keys", &batch_figures::keys)
        .def_readonly("last_row", &batch_figures::last_row)
        .def_readonly("dropped", &batch_figures::dropped)
        .def_readonly("late_key", &batch_figures::late_key)
        .def_readonly("late_row", &batch_figures::late_row)
        .def_readonly("late_before", &batch_figures::late_before)
        .def_readonly("stats", &batch_figures::stats);
    py::class_<windows>(m, "Windows")
        .def(py::init<std::int64_t, std::optional<double>, std::optional<std::int64_t>, std::string,
                      const std::vector<std::pair<std::string, double>> &, std::size_t>(),
             py::arg("size"), py::arg("seconds"), py::arg("ticks"), py::arg("method"),
             py::arg("statistics") = std::vector<std::pair<std::string, double>>{},
             py::arg("ddof") = 0)
        .def("add", &windows::add, py::arg("key"), py::arg("values"), py::arg("times"),
             py::arg("ends"))
        .def("add_rows", &windows::add_rows, py::arg("values"), py::arg("codes"), py::arg("keys"),
             py::arg("chunk_size"), py::arg("times"), py::arg("drop"))
        .def("start", &windows::start, py::arg("key"), py::arg("seen"), py::arg("written"))
        .def("seen", &windows::seen)
        .def("lasts", &windows::lasts, py::arg("keys"))
        .def("last", &windows::last, py::arg("key"))
        .def("take", &windows::take, py::arg("key"), py::arg("values"), py::arg("times"))
        .def("seed", &windows::seed, py::arg("key"), py::arg("values"), py::arg("times"))
        .def("tail", &windows::tail_of, py::arg("key"));
    py::class_<key_table>(m, "Keys")
        .def(py::init<>())
        .def("indices", &key_table::indices, py::arg("texts"))
        .def("index", &key_table::index, py::arg("key"))
        .def("find", &key_table::find, py::arg("key"))
        .def("name", &key_table::name, py::arg("at"))
        .def("texts", &key_table::texts, py::arg("at"))
        .def("__len__", &key_table::size);
    py::class_<digest>(m, "Digest")
        .def(py::init<>())
        .def("update", &digest::update, py::arg("data"))
        .def("update_taken", &digest::update_taken, py::arg("ids"), py::arg("indices"))
        .def("value", &digest::value);
    m.def("write_rows", &write_rows, py::arg("path"), py::arg("keys"), py::arg("columns"));
    m.def("csv_header", &csv_header, py::arg("keys"));
    m.def("csv_lines", &csv_lines, py::arg("columns"));
    m.def("take_texts", &take_texts, py::arg("texts"), py::arg("at"));
    m.def(
        "set_max_threads", [](std::size_t count) { g_max_threads.store(count); }, py::arg("count"),
        "Threads a pass may use at most (0: one per hardware thread); the figures and text are "
        "the same with any number.");
}
