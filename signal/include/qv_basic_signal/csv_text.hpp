// CSV text as the "csv_sink" op writes and reads it: Python's csv module with its default
// dialect ("," between fields, '"' around a field that holds one of ",", '"', "\r", "\n"), floats
// as Python's repr() writes them, the columns of a row under an existing header, and column
// names as its messages show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv_basic_signal {

/// Appends `text` to `line` as one field: quoted, its quotes doubled, when it holds one of
/// ",", '"', "\r", "\n"; as it is otherwise. Never throws but std::bad_alloc.
void append_csv_field(std::string &line, std::string_view text);

/// Appends the text Python's repr() (and str()) gives the float `value`: the shortest digits
/// that read back as it, in fixed notation with at least one digit after the point when its
/// decimal exponent lies in [-4, 16), else as d.ddde+XX; "inf", "-inf", "nan". Never throws but
/// std::bad_alloc.
void append_float_text(std::string &text, double value);

/// append_float_text() into a new string.
std::string float_text(double value);

/// The texts as fields joined by "," and ended by "\n", each quoted when it must be (its quotes
/// doubled), so that csv.reader reads the texts back. Never throws but std::bad_alloc.
std::string csv_line(const std::vector<std::string> &texts);

/// Reads the first record of a CSV text fed in parts, as csv.reader reads it with the default
/// dialect: a record ends at "\r" or "\n" outside quotes, a quoted field holds anything up to its
/// closing quote with a doubled quote for one, a quote within an unquoted field or after a
/// closing quote is kept as it is, and the end of the text ends the record (a quoted field
/// too). A blank first line is a record of no fields. Not thread-safe; works on bytes, so the
/// fields of UTF-8 text are its UTF-8 bytes.
class first_record_reader {
  public:
    /// Reads the next part of the text; returns whether the record is complete, after which
    /// further parts are not looked at.
    bool feed(std::string_view part);

    /// The record's fields, the end of the text ending it if feed() did not. Call once.
    std::vector<std::string> fields();

  private:
    enum class state { start_record, start_field, in_field, in_quoted_field, after_quote, done };

    void end_field();

    state state_ = state::start_record;
    std::string field_;
    std::vector<std::string> fields_;
};

/// A column name for a message: in single quotes, with a backslash before a quote or a
/// backslash, and each control byte and each byte that is part of no UTF-8 character as \xNN,
/// so that the message always decodes as UTF-8, whatever bytes the name holds. Never throws but
/// std::bad_alloc.
std::string quoted_name(std::string_view name);

/// Where the fields of a row of columns `keys` go under the header `header` of an existing
/// file: header column i takes row column order[i]. Throws std::invalid_argument, naming the
/// missing and the extra columns and `path`, when the header's names are not the row's; each
/// header column takes one row column of its name. Never throws otherwise but std::bad_alloc.
std::vector<std::size_t> column_order(const std::vector<std::string> &header,
                                      const std::vector<std::string> &keys,
                                      const std::string &path);

}  // namespace qv_basic_signal
