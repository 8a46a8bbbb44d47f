// Tests of the CSV text the sink writes: fields, lines, floats as Python writes them, and a row's
// columns under an existing header.
#include "qv_basic_signal/csv_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv_basic_signal::column_order;
using qv_basic_signal::csv_line;
using qv_basic_signal::float_text;

// Python's repr gives the shortest digits that read back as the same double, so 0.1 + 0.2 needs
// all seventeen of 0.30000000000000004 while the smallest subnormal needs one. An exponent carries
// its sign and at least two digits, as in 1e+16 and 1e-05.
TEST(FloatText, AsPythonReprWritesIt) {
    struct Row {
        const char *name;
        double value;
        const char *text;
    };
    constexpr double k_inf = std::numeric_limits<double>::infinity();
    // Magnitude alone picks the notation, not length: 1e15 is written out in sixteen digits though
    // 1e+15 is shorter. The sign is kept for zero and infinity but dropped for NaN.
    const Row rows[] = {
        // Fixed notation, at least one digit after the point.
        {"zero", 0.0, "0.0"},
        {"negative zero", -0.0, "-0.0"},
        {"whole", 5.0, "5.0"},
        {"mean of 1 2 3", 0.4714045207910317, "0.4714045207910317"},
        {"tenths", 0.1 + 0.2, "0.30000000000000004"},
        {"negative", -2.5, "-2.5"},
        {"ten thousandth", 1e-4, "0.0001"},
        {"fixed as long as the exponent form", 0.000123, "0.000123"},
        {"fixed no longer than the exponent form", 0.0001234, "0.0001234"},
        {"fixed longer than the exponent form", 0.00012, "0.00012"},
        {"largest fixed", 1234567890123456.0, "1234567890123456.0"},
        {"1e15", 1e15, "1000000000000000.0"},
        // Exponent notation outside [1e-4, 1e16).
        {"1e16", 1e16, "1e+16"},
        {"1.5e16", 1.5e16, "1.5e+16"},
        {"below 1e-4", 9.999e-5, "9.999e-05"},
        {"1e-5", 1e-5, "1e-05"},
        {"large exponent", 1.7976931348623157e308, "1.7976931348623157e+308"},
        {"smallest subnormal", 5e-324, "5e-324"},
        {"negative exponent form", -1.25e-7, "-1.25e-07"},
        // Not finite.
        {"infinity", k_inf, "inf"},
        {"negative infinity", -k_inf, "-inf"},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "nan"},
        {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(float_text(row.value), row.text);
    }
}

// A comma, a quote, a line feed or a carriage return inside a field puts it in quotes; the newline
// that ends the row stays outside them.
TEST(CsvLine, QuotesWhatMustBeQuoted) {
    struct Row {
        const char *name;
        std::vector<std::string> texts;
        const char *line;
    };
    // A lone empty field is quoted because the row would otherwise be a blank line; with two, the
    // comma already shows the fields.
    const Row rows[] = {
        {"plain", {"a", "1.5"}, "a,1.5\n"},
        {"comma", {"a,b", "c"}, "\"a,b\",c\n"},
        {"quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
        {"line ends", {"a\nb", "c\rd"}, "\"a\nb\",\"c\rd\"\n"},
        {"lone empty field", {""}, "\"\"\n"},
        {"empty fields", {"", ""}, ",\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(csv_line(row.texts), row.line);
    }
}

TEST(ColumnOrder, PlacesTheRowUnderTheHeader) {
    using names = std::vector<std::string>;
    using order = std::vector<std::size_t>;
    EXPECT_EQ(column_order({"a", "b", "c"}, {"a", "b", "c"}, "f.csv"), (order{0, 1, 2}));
    // Entry i is the place among the row's keys of header column i: c is key 2, a is key 0, b is
    // key 1. The inverse mapping would be {1, 2, 0}, so this case tells the two directions apart.
    EXPECT_EQ(column_order({"c", "a", "b"}, {"a", "b", "c"}, "f.csv"), (order{2, 0, 1}));
    struct Row {
        const char *name;
        names header;
        names keys;
        const char *message;
    };
    // One key fills one column, so a second 'a' in the header counts as missing. A message names
    // only the kinds of difference that occur, missing before extra.
    const Row rows[] = {
        {"missing and extra",
         {"a", "x"},
         {"a", "y"},
         "csv_sink_op: the row's columns differ from the header of f.csv: missing 'x'; extra 'y'"},
        {"missing",
         {"a", "b"},
         {"a"},
         "csv_sink_op: the row's columns differ from the header "
         "of f.csv: missing 'b'"},
        {"repeated header name",
         {"a", "a"},
         {"a"},
         "csv_sink_op: the row's columns differ "
         "from the header of f.csv: missing 'a'"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            column_order(row.header, row.keys, "f.csv");
            // Without this, a call that returns normally would pass, since the message is checked
            // only in the handler.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(e.what(), row.message);
        }
    }
}

}  // namespace
