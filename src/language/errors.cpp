/*
 * Builds the text and location shown for a parsing error held in a variant of error kinds. Each
 * kind's name comes from the X-macro list in errors.def and is picked by the variant's index. Line
 * texts and messages longer than the configured limits are cut to a window before display. Most
 * kinds that carry a line render through a framed layout of title, line number, ruler, line text
 * and details. A double formatter gives the shortest fixed-notation text that reads back as the
 * same value.
 */
#include "language/errors.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "base/limits.hpp"
#include "base/text.hpp"

namespace kelvane::errors {

namespace {

// kind() indexes this array with the variant's index, so errors.def must list its kinds in the
// order of ParsingErrorVariant's alternatives; the static_assert below checks only that the two
// counts agree, not the order.
constexpr std::string_view kKindStrings[] = {
#define ERROR_KIND(type, kind) kind,
#include "language/errors.def"
#undef ERROR_KIND
};
static_assert(std::variant_size_v<ParsingErrorVariant> == std::size(kKindStrings));

// A row of 40 dashes set between the title line and the line text of every framed message.
const std::string kRuler(40, '-');

// The framed display form: title and line, a ruler, the line text, details.
std::string framed(std::string_view title, std::size_t line, std::string_view line_text,
                   std::string_view details) {
  std::string out;
  out.reserve(title.size() + line_text.size() + details.size() + 80);
  out += '\n';
  out += title;
  out += " on line ";
  out += std::to_string(line);
  out += '\n';
  out += kRuler;
  out += "\nLine: ";
  out += line_text;
  out += "\n\nDetails: ";
  out += details;
  return out;
}

// A location with neither column nor context, for kinds that only record their line text and
// number.
ErrorLocation plain_location(std::string_view line_text, std::size_t line) {
  return ErrorLocation{std::nullopt, std::nullopt, std::string(line_text), line};
}

}  // namespace

// An ordinal past the list gives an empty view rather than reading beyond the array.
std::string_view kind_string(std::size_t ordinal) {
  return ordinal < std::size(kKindStrings) ? kKindStrings[ordinal] : std::string_view{};
}

// Lines within kMaxErrorLineBytes come back whole. Longer ones are cut to a window placed by the
// byte offset of the column's character. The column counts from 1, so column 5 skips 4 characters,
// while column 1 or no column places the window at byte 0.
std::string cut_line_text(std::string_view line, std::optional<std::size_t> column) {
  if (line.size() <= limits::kMaxErrorLineBytes) return std::string(line);
  // around the byte where the column's character starts
  const std::size_t chars = column && *column > 1 ? *column - 1 : 0;
  return text::line_window(line, text::byte_offset_of_char(line, chars)).text;
}

// Cuts, in place, every alternative's line text that exceeds the limit, and a ParseContext's
// message as well, so later display and location() see the shortened text.
void ParsingError::cut_long_texts() {
  std::visit(
      [](auto& e) {
        using T = std::decay_t<decltype(e)>;
        // Only alternatives with a line_text member get this branch; the requires-expression drops
        // it at compile time for the others.
        if constexpr (requires { e.line_text; }) {
          std::optional<std::size_t> column;
          // Only ParseContext records a column, so only its window follows the failing position;
          // the other kinds are cut from the line's start.
          if constexpr (std::is_same_v<T, ParseContext>) column = e.column;
          if (e.line_text.size() > limits::kMaxErrorLineBytes) {
            e.line_text = cut_line_text(e.line_text, column);
          }
        }
        if constexpr (std::is_same_v<T, ParseContext>) {
          // the parser's own display of a failure shows the line as well,
          // in its window; a longer message is cut like a line
          if (e.message.size() > limits::kMaxErrorMessageBytes) {
            e.message = cut_line_text(e.message, std::nullopt);
          }
        }
      },
      v);
}

// The line text is cut on construction, with no column, since this context has none; the message
// is left as given until cut_long_texts runs.
ParsingError ParsingError::with_context(std::size_t line, std::string_view line_text,
                                        std::string_view context, std::string_view message) {
  return ParseContext{std::nullopt, cut_line_text(line_text, std::nullopt), std::string(context),
                      std::string(message), line};
}

std::string_view ParsingError::kind() const { return kind_string(v.index()); }

// ParseContext is the only kind that yields a column, and it and UnexpectedRule yield a context.
// The five message-only kinds have no location. Every remaining alternative must have line_text
// and line members, or this fails to compile.
std::optional<ErrorLocation> ParsingError::location() const {
  using R = std::optional<ErrorLocation>;
  return std::visit(
      [](const auto& e) -> R {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ParseContext>) {
          return ErrorLocation{e.column, e.context, e.line_text, e.line};
        } else if constexpr (std::is_same_v<T, UnexpectedRule>) {
          return ErrorLocation{std::nullopt, e.context, e.line_text, e.line};
        } else if constexpr (std::is_same_v<T, ParseError> ||
                             std::is_same_v<T, InvalidElementCount> ||
                             std::is_same_v<T, InvalidCondition> ||
                             std::is_same_v<T, UnexpectedOperator> ||
                             std::is_same_v<T, LoopLimit>) {
          return std::nullopt;
        } else {
          return plain_location(e.line_text, e.line);
        }
      },
      v);
}

// Kinds with a line use the framed layout, and ParseContext and UnexpectedRule add a trailing
// newline to it. The five kinds without a line give a single sentence of text.
std::string ParsingError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ParseContext>) {
          return framed("Parse error in " + e.context, e.line, e.line_text, e.message) + "\n";
        } else if constexpr (std::is_same_v<T, UnknownVariable>) {
          return framed("Parse error in array element read", e.line, e.line_text,
                        "Undefined array element '" + e.name +
                            "'.\n"
                            "This error occurs when an array element or an indexed system "
                            "variable is\n"
                            "read before any value was assigned to it. Define it before use, "
                            "for example\n"
                            "in an initial state file, or set the `allow_undefined_variables` "
                            "flag to\n"
                            "true (this will initialize undefined variables to 0.0).\n");
        } else if constexpr (std::is_same_v<T, UndefinedVariable>) {
          return framed("Parse error in assignment", e.line, e.line_text,
                        "Undefined variable '" + e.name +
                            "'.\n"
                            "This error occurs when using an undefined variable in an "
                            "expression.\n"
                            "To fix this, make sure to define the variable before using it. "
                            "This can \n"
                            "be done by adding common definitions to an initial state file, "
                            "or by\n"
                            "setting the `allow_undefined_variables` flag to true (this will "
                            "initialize\n"
                            "undefined variables to 0.0).\n");
        } else if constexpr (std::is_same_v<T, UnexpectedRule>) {
          // The title is built step by step because rule_name's return type is not shown here to
          // be one that joins with +.
          std::string title = "Unexpected rule '";
          title += types::rule_name(e.rule);
          title += "' encountered in ";
          title += e.context;
          return framed(title, e.line, e.line_text, e.details) + "\n";
        } else if constexpr (std::is_same_v<T, ParseError>) {
          return "Parse error: " + e.message;
        } else if constexpr (std::is_same_v<T, InvalidElementCount>) {
          return "Expected " + std::to_string(e.expected) + " elements, found " +
                 std::to_string(e.found);
        } else if constexpr (std::is_same_v<T, InvalidCondition>) {
          return "Invalid condition";
        } else if constexpr (std::is_same_v<T, UnexpectedOperator>) {
          return "Unexpected operator: " + e.text;
        } else if constexpr (std::is_same_v<T, LoopLimit>) {
          return "Loop limit of " + e.text + " reached";
        } else if constexpr (std::is_same_v<T, TooManyMCommands>) {
          return framed("Too many M commands in a single block", e.line, e.line_text,
                        e.details +
                            "\nTo fix this, ensure that each block contains at most one M "
                            "command.\n");
        } else if constexpr (std::is_same_v<T, UnexpectedAxis>) {
          return "Unexpected axis '" + e.axis + "'. Valid axes are: " + e.valid_axes;
        } else if constexpr (std::is_same_v<T, AxisUsedAsVariable>) {
          return "Cannot define a variable named '" + e.name +
                 "', as it conflicts with an axis name";
        } else if constexpr (std::is_same_v<T, ReservedNameUsedAsVariable>) {
          return "Cannot define a variable named '" + e.name +
                 "', as it is a reserved block address (spline PW/SD/PL)";
        } else if constexpr (std::is_same_v<T, MissingAxisMapping>) {
          return framed("Missing axis mapping", e.line, e.line_text,
                        "No mapping found for axis '" + e.axis +
                            "' in array indexing operation.\n"
                            "To fix this, provide an axis_index_map that includes '" +
                            e.axis + "'.");
        } else if constexpr (std::is_same_v<T, InvalidAxisIndex>) {
          return framed("Invalid axis mapping", e.line, e.line_text,
                        "Invalid index " + std::to_string(e.index) + " for axis '" + e.axis +
                            "' in array indexing operation.\n"
                            "Array indices must be non-negative and within the valid range.");
        } else if constexpr (std::is_same_v<T, UnsupportedStatement>) {
          return framed("Unsupported statement", e.line, e.line_text,
                        e.statement + " is not supported by this interpreter.\n" + e.hint +
                            "\n");
        } else if constexpr (std::is_same_v<T, JumpTargetNotFound>) {
          return framed("Jump destination not found", e.line, e.line_text,
                        "No block with the jump label or block number '" + e.target +
                            "' was found\n"
                            "searching " +
                            e.searched + " (alarm 14080 on a real control)." + e.hint +
                            "\n"
                            "Note: jump destinations inside IF/LOOP/FOR/WHILE/REPEAT bodies "
                            "cannot be\n"
                            "reached from outside those bodies.\n");
        } else if constexpr (std::is_same_v<T, UnmatchedStructure>) {
          return framed("Unmatched control structure", e.line, e.line_text,
                        e.details + ".\n");
        } else if constexpr (std::is_same_v<T, UnknownGCommand>) {
          return framed("Unknown G code", e.line, e.line_text,
                        "'" + e.code +
                            "' is not a G code known to this interpreter (a real control\n"
                            "raises alarm 12470 \"undefined G function\"). If this is meant "
                            "to be a\n"
                            "subprogram call, note that program names cannot look like a G "
                            "code.\n");
        } else {
          // Any alternative not handled by the branches above stops the build here rather than
          // falling into this branch's fields.
          static_assert(std::is_same_v<T, InvalidFunctionArity>);
          return framed("Invalid function call", e.line, e.line_text,
                        "Function " + e.function + " expects " + std::to_string(e.expected) +
                            " argument(s), but received " + std::to_string(e.received) +
                            ".\n");
        }
      },
      v);
}

// NaN, infinities and zero are spelled out before the general path; everything else goes through
// to_chars.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The sign of zero is checked with signbit because -0.0 == 0.0 compares equal, so the comparison
  // alone cannot tell them apart.
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  // fixed notation with the shortest digits that read back as the same value;
  // integral values come without a fraction. 1e308 needs 309 digits.
  char buf[400];
  // Fixed format without a precision gives the shortest round-trip digits. For example, 2.0 gives
  // "2" and 0.1 gives "0.1". The smallest subnormal needs "0." followed by 323 zeros and a 5, 326
  // characters, which is also within the 400-byte buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace kelvane::errors
