/*
 * Checks the number readers of number_text against one table of texts: each case gives what
 * parse_float, parse_int and parse_int_or_truncated return, with nullopt meaning the text is
 * refused. parse_int takes only digits with at most one sign, inside the int64 range.
 * parse_int_or_truncated falls back to the float and truncates it toward zero, saturating at the
 * int64 bounds. Two further tests cover truncate_to_int directly and the sign bits parse_float
 * keeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "output/number_text.hpp"

using namespace kelvane::output;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct NumberCase {
  std::string text;
  std::optional<double> as_float;       // NaN stands for any NaN
  std::optional<std::int64_t> as_int;
  std::optional<std::int64_t> as_int_cell;  // an integer, else a float truncated
};

// Each row is run through all three readers. For example, "12.9" is refused by parse_int but gives
// 12 as a cell. "9223372036854775808" is one past kMax, so parse_int refuses it while the cell
// saturates to kMax.
const NumberCase kCases[] = {
    {"42", 42.0, 42, 42},
    {"+42", 42.0, 42, 42},
    {"-42", -42.0, -42, -42},
    {"007", 7.0, 7, 7},
    {"12.9", 12.9, std::nullopt, 12},
    {"-12.9", -12.9, std::nullopt, -12},
    {".5", 0.5, std::nullopt, 0},
    {"5.", 5.0, std::nullopt, 5},
    {"1e3", 1000.0, std::nullopt, 1000},
    {"1E+3", 1000.0, std::nullopt, 1000},
    {"9223372036854775807", 9223372036854775807.0, kMax, kMax},
    {"-9223372036854775808", -9223372036854775808.0, kMin, kMin},
    // one past the range: not an integer, a float that saturates
    {"9223372036854775808", 9223372036854775808.0, std::nullopt, kMax},
    {"1e400", kInf, std::nullopt, kMax},
    {"-1e400", -kInf, std::nullopt, kMin},
    {"1e-400", 0.0, std::nullopt, 0},
    {"inf", kInf, std::nullopt, kMax},
    {"-Infinity", -kInf, std::nullopt, kMin},
    {"+INF", kInf, std::nullopt, kMax},
    {"NaN", std::nan(""), std::nullopt, 0},
    {"-nan", std::nan(""), std::nullopt, 0},
    // nothing around the number, one sign at most, no payloads or hex
    {"", std::nullopt, std::nullopt, std::nullopt},
    {"+", std::nullopt, std::nullopt, std::nullopt},
    {"-", std::nullopt, std::nullopt, std::nullopt},
    {".", std::nullopt, std::nullopt, std::nullopt},
    {"+-1", std::nullopt, std::nullopt, std::nullopt},
    {"-+1", std::nullopt, std::nullopt, std::nullopt},
    {"--1", std::nullopt, std::nullopt, std::nullopt},
    {"++1", std::nullopt, std::nullopt, std::nullopt},
    {" 1", std::nullopt, std::nullopt, std::nullopt},
    {"1 ", std::nullopt, std::nullopt, std::nullopt},
    {"1e", std::nullopt, std::nullopt, std::nullopt},
    {"1e+", std::nullopt, std::nullopt, std::nullopt},
    {"0x10", std::nullopt, std::nullopt, std::nullopt},
    {"nan(1)", std::nullopt, std::nullopt, std::nullopt},
    {"infinit", std::nullopt, std::nullopt, std::nullopt},
    {"X1", std::nullopt, std::nullopt, std::nullopt},
};

}  // namespace

TEST(NumberText, TextsReadAsFloatsIntegersAndIntegerCells) {
  for (const NumberCase& c : kCases) {
    const auto f = parse_float(c.text);
    // Presence is asserted first, so whenever f holds a value, c.as_float holds one too and can be
    // read below.
    ASSERT_EQ(f.has_value(), c.as_float.has_value()) << "'" << c.text << "'";
    // NaN never compares equal to itself, so EXPECT_EQ would fail here; only both sides being NaN
    // is checked.
    if (f && std::isnan(*c.as_float)) {
      EXPECT_TRUE(std::isnan(*f)) << c.text;
    } else if (f) {
      EXPECT_EQ(*f, *c.as_float) << c.text;
    }
    EXPECT_EQ(parse_int(c.text), c.as_int) << "'" << c.text << "'";
    EXPECT_EQ(parse_int_or_truncated(c.text), c.as_int_cell) << "'" << c.text << "'";
  }
}

TEST(NumberText, TruncationSaturatesAndTakesNaNAsZero) {
  EXPECT_EQ(truncate_to_int(2.9), 2);
  EXPECT_EQ(truncate_to_int(-2.9), -2);
  // 9.3e18 lies above 2^63 (about 9.22e18), so the result is clamped to kMax rather than
  // overflowing.
  EXPECT_EQ(truncate_to_int(9.3e18), kMax);
  EXPECT_EQ(truncate_to_int(-9.3e18), kMin);
  EXPECT_EQ(truncate_to_int(-kInf), kMin);
  EXPECT_EQ(truncate_to_int(std::nan("")), 0);
  // the largest double below 2^63 is still in range
  EXPECT_EQ(truncate_to_int(9223372036854774784.0), 9223372036854774784);
}

TEST(NumberText, TheSignOfANegativeZeroAndANegativeNaNIsKept) {
  // -0 compares equal to 0 and a NaN equals nothing, so only signbit can show that the sign
  // survived parsing.
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
  EXPECT_TRUE(std::signbit(*parse_float("-nan")));
  EXPECT_FALSE(std::signbit(*parse_float("+nan")));
}
