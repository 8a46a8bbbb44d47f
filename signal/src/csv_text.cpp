// CSV text: the fields of a line as they are written, floats as Python writes them, the first
// record as it is read back, a row's columns under a header, and column names as messages show
// them. The reader follows the state machine of CPython's _csv module, dialect "excel".
#include "qv_basic_signal/csv_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qv_basic_signal {
namespace {

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The length of the well-formed UTF-8 sequence that `text` begins with, or 0 when it begins
// with none (a lone continuation byte, an overlong form, a surrogate, a cut sequence).
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // The bounds of the second byte narrow for some leads; later bytes are any continuation.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : low;
        high = lead == 0xed ? 0x9f : high;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : low;
        high = lead == 0xf4 ? 0x8f : high;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// The names joined by ", ", each quoted.
std::string quoted_names(const std::vector<std::string_view> &names) {
    std::string joined;
    for (const std::string_view name : names) {
        joined += (joined.empty() ? "" : ", ") + quoted_name(name);
    }
    return joined;
}

}  // namespace

void append_csv_field(std::string &line, std::string_view text) {
    if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        line += c;
        if (c == '"') {
            line += '"';
        }
    }
    line += '"';
}

// The shortest round-trip digits come from to_chars in scientific form, d.ddde±XX; they are then
// laid out as CPython's float_repr does: fixed notation for a decimal point position in
// (-4, 16], the point counted from the left of the digits. Most figures take a shorter way:
// to_chars's own shortest form is fixed notation, with a digit after the point, only where that
// is no longer than the exponent form and the digits go beyond the point: the point is then
// within (-4, 16], and the text is the very one CPython writes.
void append_float_text(std::string &text, double value) {
    if (std::isnan(value)) {
        text += "nan";
        return;
    }
    if (std::isinf(value)) {
        text += value < 0 ? "-inf" : "inf";
        return;
    }
    char shortest[32];
    const char *const shortest_end = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
    const char *const begin = shortest;
    if (std::find(begin, shortest_end, 'e') == shortest_end &&
        std::find(begin, shortest_end, '.') != shortest_end) {
        text.append(begin, shortest_end);
        return;
    }
    char scientific[32];
    const char *const end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                          std::chars_format::scientific)
                                .ptr;
    const char *e = std::find(static_cast<const char *>(scientific), end, 'e');
    const char *mantissa = scientific;
    char out[48];
    char *at = out;
    if (*mantissa == '-') {
        *at++ = '-';
        ++mantissa;
    }
    // The digits, without the point that follows the first.
    char digits[20];
    int count = 0;
    for (const char *c = mantissa; c != e; ++c) {
        if (*c != '.') {
            digits[count++] = *c;
        }
    }
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    const int point = exponent + 1;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *at++ = '0';
            *at++ = '.';
            at = std::fill_n(at, -point, '0');
            at = std::copy(digits, digits + count, at);
        } else if (point < count) {
            at = std::copy(digits, digits + point, at);
            *at++ = '.';
            at = std::copy(digits + point, digits + count, at);
        } else {
            at = std::copy(digits, digits + count, at);
            at = std::fill_n(at, point - count, '0');
            *at++ = '.';
            *at++ = '0';
        }
    } else {
        *at++ = digits[0];
        if (count > 1) {
            *at++ = '.';
            at = std::copy(digits + 1, digits + count, at);
        }
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            *at++ = '0';
        }
        at = std::to_chars(at, out + sizeof out, magnitude).ptr;
    }
    text.append(out, at);
}

std::string float_text(double value) {
    std::string text;
    append_float_text(text, value);
    return text;
}

// A lone empty field is quoted, since an empty line reads back as a record of no fields.
std::string csv_line(const std::vector<std::string> &texts) {
    if (texts.size() == 1 && texts.front().empty()) {
        return "\"\"\n";
    }
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        append_csv_field(line, texts[i]);
    }
    line += '\n';
    return line;
}

bool first_record_reader::feed(std::string_view part) {
    for (const char c : part) {
        switch (state_) {
            case state::done:
                return true;
            case state::start_record:
                if (is_line_end(c)) {
                    state_ = state::done;
                    return true;
                }
                state_ = state::start_field;
                [[fallthrough]];
            case state::start_field:
                if (is_line_end(c)) {
                    end_field();
                    state_ = state::done;
                } else if (c == '"') {
                    state_ = state::in_quoted_field;
                } else if (c == ',') {
                    end_field();
                } else {
                    field_ += c;
                    state_ = state::in_field;
                }
                break;
            case state::in_field:
                if (is_line_end(c)) {
                    end_field();
                    state_ = state::done;
                } else if (c == ',') {
                    end_field();
                    state_ = state::start_field;
                } else {
                    field_ += c;
                }
                break;
            case state::in_quoted_field:
                if (c == '"') {
                    state_ = state::after_quote;
                } else {
                    field_ += c;
                }
                break;
            case state::after_quote:
                if (c == '"') {
                    field_ += c;  // "" stands for one quote
                    state_ = state::in_quoted_field;
                } else if (c == ',') {
                    end_field();
                    state_ = state::start_field;
                } else if (is_line_end(c)) {
                    end_field();
                    state_ = state::done;
                } else {
                    field_ += c;  // not strict: the quote closed the quoted part only
                    state_ = state::in_field;
                }
                break;
        }
    }
    return state_ == state::done;
}

std::vector<std::string> first_record_reader::fields() {
    if (state_ != state::done && state_ != state::start_record) {
        end_field();
    }
    state_ = state::done;
    return std::move(fields_);
}

void first_record_reader::end_field() { fields_.push_back(std::exchange(field_, {})); }

std::string quoted_name(std::string_view name) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string quoted = "'";
    for (std::size_t i = 0; i < name.size();) {
        const auto byte = static_cast<unsigned char>(name[i]);
        const std::size_t length = utf8_sequence_length(name.substr(i));
        if (length == 0 || byte < 0x20 || byte == 0x7f) {
            quoted += {'\\', 'x', k_hex[byte >> 4], k_hex[byte & 0xf]};
            ++i;
            continue;
        }
        if (byte == '\\' || byte == '\'') {
            quoted += '\\';
        }
        quoted += name.substr(i, length);
        i += length;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::size_t> column_order(const std::vector<std::string> &header,
                                      const std::vector<std::string> &keys,
                                      const std::string &path) {
    std::vector<std::size_t> order;
    if (header == keys) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            order.push_back(i);
        }
        return order;
    }
    std::unordered_map<std::string_view, std::size_t> column_of;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        column_of.emplace(keys[i], i);
    }
    std::vector<bool> taken(keys.size(), false);
    std::vector<std::string_view> missing;
    for (const std::string &name : header) {
        const auto found = column_of.find(name);
        if (found == column_of.end() || taken[found->second]) {
            missing.push_back(name);
        } else {
            taken[found->second] = true;
            order.push_back(found->second);
        }
    }
    std::vector<std::string_view> extra;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!taken[i]) {
            extra.push_back(keys[i]);
        }
    }
    if (missing.empty() && extra.empty()) {
        return order;
    }
    std::string message = "csv_sink_op: the row's columns differ from the header of " + path + ":";
    if (!missing.empty()) {
        message += " missing " + quoted_names(missing) + (extra.empty() ? "" : ";");
    }
    if (!extra.empty()) {
        message += " extra " + quoted_names(extra);
    }
    throw std::invalid_argument(message);
}

}  // namespace qv_basic_signal
