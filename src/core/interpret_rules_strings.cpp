/*
 * Produces text values: the text of string expressions and concatenations, the text form of
 * numbers, and the results of SPRINT and SUBSTR. evaluate_string dispatches on the node's rule.
 * For a plain expression, expression_is_string decides from its shape whether it names text or a
 * number that number_to_text formats. store_string keeps the state's running byte total of STRING
 * variables within limits::kMaxTextBytes, and concatenation checks the same limit as the result
 * grows. call_arguments reads function arguments and unwraps a string_expression that only wraps
 * one operand.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/builtin_functions.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/strings.hpp"
#include "core/variables.hpp"
#include "base/limits.hpp"
#include "base/text.hpp"

// Strings: text-valued expressions, the text of a number, and the
// string-valued functions SPRINT and SUBSTR.
namespace kelvane::interpret_rules {

using errors::fail;

// Integral finite values below 2^53 in magnitude are written as integers, so 3.0 gives "3" and
// -0.0 gives "0". Other finite values use fixed notation with ten decimals, then lose trailing
// zeros and a trailing point. So 0.5 gives "0.5", 1e-12 gives "0" and -1e-12 gives "-0". 2^53
// itself takes this path and gives "9007199254740992".
std::string number_to_text(double value) {
  if (std::isfinite(value) && std::fabs(value) < 9007199254740992.0 &&
      value == std::trunc(value)) {
    std::string out;
    append_int(out, static_cast<std::int64_t>(value));
    return out;
  }
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // 400 bytes exceed the longest fixed form of a double: about 309 integer digits plus a sign, a
  // point and ten decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 10);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  while (!t.empty() && t.back() == '0') t.remove_suffix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(t);
}

// Gives the token index of the first child of a string_expression's single operand when that
// operand begins where the expression begins. Any other node, several operands, a leading "<<", or
// an operand without children leaves the node's own index. The child test relies on children
// following their parent in token order, so operand + 1 lies inside the operand exactly when it is
// below the operand's next sibling.
std::uint32_t lone_operand_token(const types::Pair& node) {
  const std::uint32_t at = node.token_index();
  if (node.as_rule() != types::Rule::string_expression) return at;
  const std::uint32_t end = node.children_end();
  const std::uint32_t operand = node.children_begin();
  if (operand >= end || node.next_sibling(operand) < end) return at;  // not one operand
  if (node.start_pos_at(operand) != node.start_pos()) return at;      // a leading "<<"
  // the operand's first child, if it has one
  const std::uint32_t lone = operand + 1;
  if (lone >= node.next_sibling(operand)) return at;
  return lone;
}

// Returns the node itself when lone_operand_token leaves its index, else the node at the inner
// token.
types::Pair unwrap_lone_operand(const types::Pair& node) {
  const std::uint32_t at = lone_operand_token(node);
  return at == node.token_index() ? node : node.node_at(at);
}

namespace {

// The child of the lone primary of an expression, if it has exactly one.
std::optional<types::Pair> lone_primary_child(const types::Pair& expression) {
  const std::uint32_t end = expression.children_end();
  const std::uint32_t primary = expression.children_begin();
  if (primary >= end || expression.next_sibling(primary) < end ||
      expression.rule_at(primary) != types::Rule::primary)
    return std::nullopt;
  // As in lone_operand_token, the primary's first child is the token right after it, provided that
  // token is still inside the primary.
  const std::uint32_t child = primary + 1;
  if (child >= expression.next_sibling(primary)) return std::nullopt;
  return expression.node_at(child);
}

bool is_text_function(std::string_view name) {
  return text::iequals(name, "SPRINT") || text::iequals(name, "SUBSTR");
}

}  // namespace

// Decides between text and number from the node's shape, without evaluating it. Only a lone SPRINT
// or SUBSTR call, a variable whose normalised name is in the string table, or a nested expression
// that is itself text counts as text. A variable whose name cannot be resolved counts as numeric
// rather than failing.
bool expression_is_string(const types::Pair& expression, const state::State& state) {
  auto child = lone_primary_child(expression);
  if (!child) return false;
  switch (child->as_rule()) {
    case types::Rule::arith_fun:
      return is_text_function(function_name_text(*child));
    case types::Rule::variable: {
      auto name = interpret_variable(*child, state);
      if (!name) return false;
      const std::string n = normalize_reserved_case(std::move(*name), state);
      return state.string_table.find(std::string_view(n)) != state.string_table.end();
    }
    case types::Rule::expression:
      return expression_is_string(*child, state);
    default:
      return false;
  }
}

namespace {

// The text of an `expression` node: a text-valued one's text, else its
// number as text.
errors::Result<std::string> expression_text(const types::Pair& expression, state::State& state) {
  // A numeric expression is evaluated and then formatted, so 2*1.5 gives "3".
  if (!expression_is_string(expression, state)) {
    auto v = evaluate_expression(expression, state);
    if (!v) return fail(std::move(v.error()));
    return number_to_text(*v);
  }
  // child is non-empty here, because expression_is_string returns true only after finding it.
  auto child = lone_primary_child(expression);
  switch (child->as_rule()) {
    case types::Rule::expression:
      return evaluate_string(*child, state);
    case types::Rule::variable: {
      auto name = interpret_variable(*child, state);
      if (!name) return fail(std::move(name.error()));
      const std::string n = normalize_reserved_case(std::move(*name), state);
      auto it = state.string_table.find(std::string_view(n));
      // A name missing from the table yields an empty text rather than an error.
      return it == state.string_table.end() ? std::string() : it->second;
    }
    default:
      return evaluate_string_function(*child, state);
  }
}

}  // namespace

ParsingError text_too_long(std::size_t line, std::string_view what, std::size_t bytes,
                           const State& state) {
  return ParsingError::with_context(
      line, line_text_of(state, line), "string expression",
      fmt("{} would hold {} bytes; a run holds at most {} bytes of text", what,
          std::to_string(bytes), std::to_string(limits::kMaxTextBytes)));
}

// The new total is computed as if the variable's old text were removed. With a limit of 100, a
// total of 70 and an old value of 30, others is 40 and the new value may hold up to 60 bytes. The
// test is written as size > limit - others so that it cannot overflow. On failure neither the
// total nor the table changes.
Status store_string(const std::string& name, std::string text, std::size_t line, State& state) {
  auto it = state.string_table.find(name);
  const std::size_t before = it == state.string_table.end() ? 0 : it->second.size();
  const std::size_t others = state.string_table_bytes - before;
  if (text.size() > limits::kMaxTextBytes - others) {
    return fail(text_too_long(line, "STRING variables", others + text.size(), state));
  }
  state.string_table_bytes = others + text.size();
  if (it == state.string_table.end()) state.string_table.emplace(name, std::move(text));
  else it.value() = std::move(text);
  return {};
}

// A string_value yields its inner text, or an empty text when it has none; a concat_operand
// without a child also yields an empty text.
errors::Result<std::string> evaluate_string(const types::Pair& node, state::State& state) {
  switch (node.as_rule()) {
    case types::Rule::expression:
      return expression_text(node, state);
    case types::Rule::string_value: {
      auto s = first_child(node);
      return s ? std::string(s->as_str()) : std::string();
    }
    case types::Rule::string_expression: {
      std::string out;
      for (const types::Pair& operand : node.into_inner()) {
        auto part = evaluate_string(operand, state);
        if (!part) return part;
        // The test subtracts instead of adding, so the comparison itself cannot overflow; the
        // limit is checked before each append.
        if (part->size() > limits::kMaxTextBytes - out.size()) {
          return fail(text_too_long(node_line(node), "the text", out.size() + part->size(), state));
        }
        out += *part;
      }
      return out;
    }
    case types::Rule::concat_operand: {
      auto child = first_child(node);
      if (!child) return std::string();
      return evaluate_string(*child, state);
    }
    case types::Rule::arith_fun:
      return evaluate_string_function(node, state);
    case types::Rule::string:
      return std::string(node.as_str());
    default:
      return fail(unexpected_rule_error(
          node, "evaluate_string",
          cat({"cannot evaluate ", types::rule_name(node.as_rule()), " as a string"}), state));
  }
}

// Empty when the call's first child is not an arith_fun_name.
std::string_view function_name_text(const types::Pair& call) {
  auto name = first_child(call);
  if (!name || name->as_rule() != types::Rule::arith_fun_name) return {};
  return name->as_str();
}

// The name child is skipped, and a call without a function_arguments child has no arguments. Each
// argument goes through unwrap_lone_operand, so a one-operand string_expression arrives as its
// operand's child.
std::vector<types::Pair> call_arguments(const types::Pair& call) {
  std::vector<types::Pair> args;
  auto inner = call.into_inner();
  inner.next();  // the name
  if (auto list = inner.next(); list && list->as_rule() == types::Rule::function_arguments) {
    for (const types::Pair& a : list->into_inner()) args.push_back(unwrap_lone_operand(a));
  }
  return args;
}

namespace {

errors::Result<std::string> evaluate_substr(const std::vector<types::Pair>& args,
                                            std::size_t line, const std::string& line_text,
                                            state::State& state) {
  // SUBSTR takes two or three arguments; the arity error reports 2 as the expected count.
  if (args.size() < 2 || args.size() > 3) {
    return fail(errors::InvalidFunctionArity{line_text, "SUBSTR", line, 2, args.size()});
  }
  auto text = evaluate_string(args[0], state);
  if (!text) return text;
  // Length and positions count characters, and byte offsets are found only at the end, so
  // multi-byte UTF-8 text is never cut inside a character.
  const std::size_t len = text::char_count(*text);
  auto start = eval_index_arg(args[1], state, line, line_text);
  if (!start) return fail(std::move(start.error()));
  // The start is used as a 0-based character offset clamped to the length. The count is compared
  // with len - s, so s + count is formed only when it stays below len. With "héllo", start 1 and
  // count 10, len is 5, s is 1 and e is 5, giving "éllo". Start 9 clamps to 5 and gives an empty
  // text.
  const std::uint64_t s = std::min<std::uint64_t>(*start, len);
  std::uint64_t e = len;
  if (args.size() == 3) {
    auto count = eval_index_arg(args[2], state, line, line_text);
    if (!count) return fail(std::move(count.error()));
    e = (*count >= len - s) ? len : s + *count;
  }
  const std::size_t b0 = text::byte_offset_of_char(*text, static_cast<std::size_t>(s));
  // b1 is counted from b0 onward, so only the e - s selected characters are walked a second time.
  const std::size_t b1 = b0 + text::byte_offset_of_char(std::string_view(*text).substr(b0),
                                                  static_cast<std::size_t>(e - s));
  return text->substr(b0, b1 - b0);
}

}  // namespace

// The line text is read once and used for both functions' errors. to_upper makes the name match
// case-insensitive.
errors::Result<std::string> evaluate_string_function(const types::Pair& node, state::State& state) {
  const std::size_t line = node_line(node);
  const std::string line_text = state.line_text(line);
  const std::string name = text::to_upper(function_name_text(node));
  const std::vector<types::Pair> args = call_arguments(node);
  if (name == "SPRINT") return evaluate_sprint(args, line, line_text, state);
  if (name == "SUBSTR") return evaluate_substr(args, line, line_text, state);
  return fail(errors::ParsingError::with_context(
      line, line_text, "string function", cat({"'", name, "' is not a string-valued function"})));
}

}  // namespace kelvane::interpret_rules
