// CSV text: the fields of a line as they are written, the first record as it is read back, and
// column names as messages show them. The reader follows the state machine of CPython's _csv
// module, dialect "excel".
#include "csv_text.hpp"

#include <cstddef>
#include <utility>

namespace {

// A text holding a separator, a quote or a line end becomes one quoted field with its quotes
// doubled; any other text is written as it is.
void append_field(std::string &line, const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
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

}  // namespace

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
        append_field(line, texts[i]);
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
