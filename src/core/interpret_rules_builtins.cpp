/*
 * Evaluates calls inside expressions. evaluate_function reads the upper-cased name and the
 * argument list from the token buffer, sends string queries to call_string_query, which reads
 * every argument as text, and refuses SPRINT and SUBSTR as string-valued. Any other call has all
 * its arguments evaluated as numbers into a three-slot array. Its name is then looked up in
 * kNumericFunctions, whose position selects the case in arithmetic once the argument count is
 * checked. parse_nc_number is the number reader behind NUMBER and ISNUMBER.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/builtin_functions.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/strings.hpp"
#include "base/text.hpp"

// The built-in functions of expressions: arithmetic (LN ... BOUND) and the
// string queries (STRLEN, INDEX, MATCH, NUMBER ...), with their arguments.
namespace kelvane::interpret_rules {

using errors::fail;
using errors::float_text;

// Refuses any argument whose rule is a string form before evaluation, quoting its trimmed source
// text; every other rule goes to evaluate_expression.
errors::Result<double> eval_number_arg(const types::Pair& argument, state::State& state,
                                       std::size_t line, std::string_view line_text) {
  const types::Rule r = argument.as_rule();
  if (r == types::Rule::string_value || r == types::Rule::string_expression ||
      r == types::Rule::string) {
    return fail(errors::ParsingError::with_context(
        line, line_text, "function argument",
        cat({"expected a number but got the string ", text::trim(argument.as_str())})));
  }
  return evaluate_expression(argument, state);
}

errors::Result<std::uint64_t> eval_index_arg(const types::Pair& argument, state::State& state,
                                             std::size_t line, std::string_view line_text) {
  auto v = eval_number_arg(argument, state, line, line_text);
  if (!v) return fail(std::move(v.error()));
  // Accepts only whole values at or above zero: 3.0 gives 3, while 2.5, -1 and NaN (which fails
  // the comparison) are refused.
  if (*v >= 0.0 && *v == std::trunc(*v)) return saturating_u64(*v);
  return fail(errors::ParsingError::with_context(
      line, line_text, "string index",
      cat({"expected a non-negative integer index, got ", float_text(*v)})));
}

std::optional<double> parse_nc_number(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  std::string u;
  u.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = text::ascii_upper(t[i]);
    // An "EX" pair is folded to a single 'E', so "1EX3" reads as 1E3 = 1000 and "2.5ex-2" as
    // 0.025.
    if (c == 'E' && i + 1 < t.size() && text::ascii_upper(t[i + 1]) == 'X') {
      u.push_back('E');
      ++i;
    } else {
      u.push_back(c);
    }
  }
  std::string_view s = u;
  bool negative = false;
  // The sign is taken off here and applied after strtod; "-INF" gives negative infinity, while a
  // sign before NAN is dropped.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "INF" || s == "INFINITY")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (s == "NAN") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] with at least one digit, then an optional exponent
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  // The digit count covers both sides of the point, so "5." and ".5" pass and a lone "." is
  // refused.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && s[i] == 'E') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp_digits; }
    // An exponent mark needs at least one digit: "1E" and "1E+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any text left over refuses the whole string, e.g. "12A" or "1 2".
  if (i != s.size()) return std::nullopt;
  std::string body(s);
  double v = std::strtod(body.c_str(), nullptr);
  return negative ? -v : v;
}

namespace {

// One arithmetic function: its name as compared after upper-casing, and the exact number of
// arguments it takes.
struct NumericFunction {
  std::string_view name;
  std::size_t arity;
};

// in the order `arithmetic` takes them by their place
constexpr std::array<NumericFunction, 17> kNumericFunctions{{
    {"LN", 1}, {"EXP", 1}, {"SQRT", 1}, {"ABS", 1}, {"POT", 1}, {"SIN", 1}, {"COS", 1},
    {"TAN", 1}, {"ASIN", 1}, {"ACOS", 1}, {"ATAN2", 2}, {"TRUNC", 1}, {"ROUND", 1},
    {"ROUNDUP", 1}, {"MINVAL", 2}, {"MAXVAL", 2}, {"BOUND", 3},
}};

// The characters of a text as codes; an invalid byte keeps a code of its own
// above the Unicode range, so that it equals no character and no other byte.
std::vector<std::uint32_t> decode_all(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Char c = text::decode_utf8(s, i);
    out.push_back(c.valid ? c.code : 0x110000u + static_cast<unsigned char>(s[i]));
    i += c.len;
  }
  return out;
}

std::optional<std::size_t> string_query_arity(std::string_view name) {
  if (name == "STRLEN" || name == "NUMBER" || name == "ISNUMBER") return 1;
  if (name == "INDEX" || name == "RINDEX" || name == "MINDEX" || name == "MATCH") return 2;
  return std::nullopt;
}

errors::Result<double> string_query(std::string_view name, const std::vector<std::string>& a,
                                    std::size_t line, const std::string& line_text) {
  // Length in characters up to the first NUL byte; with no NUL, find gives npos and substr keeps
  // the whole text, and "ab" followed by a NUL and "c" gives 2.
  if (name == "STRLEN") {
    const std::string_view s = a[0];
    const std::size_t nul = s.find('\0');
    return static_cast<double>(text::char_count(s.substr(0, nul)));
  }
  if (name == "NUMBER") {
    if (auto v = parse_nc_number(a[0])) return *v;
    return fail(errors::ParsingError::with_context(
        line, line_text, "NUMBER",
        cat({"NUMBER(\"", a[0], "\"): the string is not a valid number"})));
  }
  // Uses the same reader as NUMBER, so ISNUMBER("1EX3") is 1 and ISNUMBER("") is 0.
  if (name == "ISNUMBER") return parse_nc_number(a[0]) ? 1.0 : 0.0;
  // Only the two-argument queries reach here, and call_string_query has checked the count, so a[1]
  // exists.
  const std::vector<std::uint32_t> s = decode_all(a[0]);
  const std::vector<std::uint32_t> p = decode_all(a[1]);
  if (name == "INDEX" || name == "RINDEX") {
    // Only the first character of the second argument is searched for, and positions count
    // characters from 0: in "abcb", INDEX of "b" is 1 and RINDEX is 3 (rend − it − 1 = 4 − 0 − 1).
    if (p.empty()) {
      return fail(errors::ParsingError::with_context(
          line, line_text, name, cat({name, " needs a non-empty search character"})));
    }
    if (name == "INDEX") {
      auto it = std::find(s.begin(), s.end(), p[0]);
      return it == s.end() ? -1.0 : static_cast<double>(it - s.begin());
    }
    auto it = std::find(s.rbegin(), s.rend(), p[0]);
    return it == s.rend() ? -1.0 : static_cast<double>(s.rend() - it - 1);
  }
  if (name == "MINDEX") {
    // The first position whose character is any of the second argument's characters: MINDEX("abc",
    // "xc") is 2; an empty set gives -1.
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::find(p.begin(), p.end(), s[i]) != p.end()) return static_cast<double>(i);
    return -1.0;
  }
  // MATCH
  if (p.empty()) return 0.0;
  // An empty pattern has already given 0; otherwise this is the position in characters of the
  // first occurrence of the whole pattern, or -1.
  auto it = std::search(s.begin(), s.end(), p.begin(), p.end());
  return it == s.end() ? -1.0 : static_cast<double>(it - s.begin());
}

// A string query with its arguments, each read as text.
errors::Result<double> call_string_query(std::string_view name, std::size_t arity,
                                         const std::vector<types::Pair>& args, std::size_t line,
                                         state::State& state) {
  const std::string line_text = state.line_text(line);
  // The count is checked before any argument is evaluated, and the line text is fetched once for
  // every error below.
  if (args.size() != arity) {
    return fail(errors::InvalidFunctionArity{line_text, std::string(name), line, arity,
                                             args.size()});
  }
  std::vector<std::string> texts;
  for (const types::Pair& a : args) {
    auto s = evaluate_string(a, state);
    if (!s) return fail(std::move(s.error()));
    texts.push_back(std::move(*s));
  }
  return string_query(name, texts, line, line_text);
}

// BOUND(min, max, x): x clamped to the limits.
errors::Result<double> bound(const types::Pair& call, double lo, double hi, double v,
                             const state::State& state) {
  // A NaN limit is refused, and so is a minimum above the maximum. A NaN value fails both
  // comparisons and is returned unchanged; BOUND(0, 10, 12) gives 10 and BOUND(0, 10, -3) gives 0.
  if (std::isnan(lo) || std::isnan(hi)) {
    return fail(annotate_error(call, "BOUND",
                               cat({"BOUND limits must be numbers, got minimum (", float_text(lo),
                                    ") and maximum (", float_text(hi), ")"}),
                               state));
  }
  if (lo > hi) {
    return fail(annotate_error(call, "BOUND",
                               cat({"BOUND minimum (", float_text(lo),
                                    ") is greater than maximum (", float_text(hi), ")"}),
                               state));
  }
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// The arithmetic function at `fn` of kNumericFunctions applied to its values.
errors::Result<double> arithmetic(std::size_t fn, const std::array<double, 3>& values,
                                  const types::Pair& call, const state::State& state) {
  // fn is the index in kNumericFunctions; evaluate_function calls this only with a found index, so
  // the default case is BOUND at 16. SIN, COS and TAN scale their input by kDegToRad, while ASIN,
  // ACOS and ATAN2 scale their output by kRadToDeg. ROUNDUP(-1.5) is -1 through ceil, and
  // ROUND(2.5) is 3 since std::round rounds halves away from zero.
  const double x = values[0];
  switch (fn) {
    case 0: return std::log(x);
    case 1: return std::exp(x);
    case 2: return std::sqrt(x);
    case 3: return std::fabs(x);
    case 4: return x * x;
    case 5: return std::sin(x * kDegToRad);
    case 6: return std::cos(x * kDegToRad);
    case 7: return std::tan(x * kDegToRad);
    case 8: return std::asin(x) * kRadToDeg;
    case 9: return std::acos(x) * kRadToDeg;
    case 10: return std::atan2(x, values[1]) * kRadToDeg;
    case 11: return std::trunc(x);
    case 12: return std::round(x);
    case 13: return std::ceil(x);
    // fmin and fmax return the other operand when one is NaN.
    case 14: return std::fmin(x, values[1]);
    case 15: return std::fmax(x, values[1]);
    default: return bound(call, values[0], values[1], values[2], state);
  }
}

}  // namespace

errors::Result<double> evaluate_function(const types::Pair& call, state::State& state) {
  const types::TokenBuffer& tokens = call.tree()->tokens;
  const std::uint32_t end = call.children_end();
  const std::uint32_t name_at = call.children_begin();
  // The name and the argument list are read from the token buffer directly; each must be present
  // with its expected rule.
  if (name_at >= end || tokens[name_at].rule != types::Rule::arith_fun_name) {
    return fail(annotate_error(call, "function evaluation", "Missing function name", state));
  }
  const std::uint32_t list_at = tokens[name_at].next;
  if (list_at >= end || tokens[list_at].rule != types::Rule::function_arguments) {
    return fail(annotate_error(call, "function evaluation", "Missing function arguments", state));
  }
  const std::string_view written = call.as_str_at(name_at);
  // Comparisons use the upper-cased copy, while arity errors quote the name as written.
  const text::UpperBuf name_buf(written);
  const std::string_view name = name_buf.view();

  // String queries are dispatched before any numeric evaluation, so their arguments are read as
  // text.
  if (auto arity = string_query_arity(name))
    return call_string_query(name, *arity, call_arguments(call), node_line(call), state);
  if (name == "SPRINT" || name == "SUBSTR") {
    return fail(annotate_error(
        call, "expression",
        cat({"'", name, "' returns a string; it cannot be used where a number is required"}),
        state));
  }
  // every argument is evaluated, in order, before the name and the count
  // are checked; the values past the third are never used
  std::array<double, 3> values{};
  std::size_t count = 0;
  types::Pair argument = call;  // one handle, moved from argument to argument
  // The argument list's children lie between its first token and the list's next sibling; each is
  // unwrapped to its lone operand so that a string argument shows its string rule.
  for (std::uint32_t a = list_at + 1; a < tokens[list_at].next; a = tokens[a].next) {
    argument.move_to(a);
    argument.move_to(lone_operand_token(argument));
    // the line only matters for a text argument's error
    const types::Rule r = argument.as_rule();
    const bool text_arg = r == types::Rule::string_value || r == types::Rule::string_expression ||
                          r == types::Rule::string;
    const std::size_t line = text_arg ? node_line(call) : 0;
    auto v = eval_number_arg(argument, state, line, text_arg ? state.line_text(line) : std::string());
    if (!v) return fail(std::move(v.error()));
    // count keeps growing past three, so the arity check sees the real count: MINVAL(1, 2, 3)
    // evaluates all three and is then refused.
    if (count < values.size()) values[count] = *v;
    ++count;
  }
  std::size_t fn = kNumericFunctions.size();
  // The table's names are distinct, so at most one index matches.
  for (std::size_t i = 0; i < kNumericFunctions.size(); ++i)
    if (kNumericFunctions[i].name == name) fn = i;
  if (fn == kNumericFunctions.size()) {
    return fail(annotate_error(call, "expression",
                               cat({"'", name, "' is not a known arithmetic function"}), state));
  }
  if (count != kNumericFunctions[fn].arity) {
    const std::size_t line = node_line(call);
    return fail(errors::InvalidFunctionArity{state.line_text(line), std::string(written), line,
                                             kNumericFunctions[fn].arity, count});
  }
  return arithmetic(fn, values, call, state);
}

}  // namespace kelvane::interpret_rules
