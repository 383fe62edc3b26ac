#pragma once
// The operators of expressions, each applied in one place with its error
// rule: the tree's expressions, the decoded lines' expressions (read as they
// go or run as compiled steps) and the compiled conditions all apply them
// here. Inline: the decoded lines' arithmetic is on the hot path.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvane::interpret_rules::operators {

// The binary operators of numbers: + - * / DIV MOD.
enum class Arithmetic : std::uint8_t { Add, Sub, Mul, Div, IntDiv, Mod };

// The error of an operator that refuses its operands: its context and message.
struct Refusal {
  std::string_view context;
  std::string_view message;
};
inline constexpr Refusal kIntDivByZero{"integer division", "Integer division (DIV) by zero"};

// l op r; nothing when the operator refuses its operands (DIV by zero,
// whose error is kIntDivByZero). / by zero is IEEE's (an infinity or NaN),
// MOD keeps the sign of l.
[[gnu::always_inline]] inline std::optional<double> apply(Arithmetic op, double l, double r) {
  switch (op) {
    case Arithmetic::Add: return l + r;
    case Arithmetic::Sub: return l - r;
    case Arithmetic::Mul: return l * r;
    case Arithmetic::Div: return l / r;
    case Arithmetic::IntDiv:
      if (r == 0.0) return std::nullopt;
      return std::trunc(l / r);
    case Arithmetic::Mod: return std::fmod(l, r);
  }
  return std::nullopt;
}

// The four operators that never refuse their operands, for the callers that
// know which they apply.
[[gnu::always_inline]] inline double apply_total(Arithmetic op, double l, double r) {
  return *apply(op, l, r);
}

// The operator of a character of the decoded expressions: + - * /.
[[gnu::always_inline]] inline Arithmetic arithmetic_of(char op) {
  return op == '*'   ? Arithmetic::Mul
         : op == '/' ? Arithmetic::Div
         : op == '+' ? Arithmetic::Add
                     : Arithmetic::Sub;
}

// The prefixes: - and NOT (1 for 0, else 0).
[[gnu::always_inline]] inline double negate(double v) { return -v; }
[[gnu::always_inline]] inline double logical_not(double v) { return v == 0.0 ? 1.0 : 0.0; }

// AND, XOR, OR on the truth of the operands (any number but 0 is true).
enum class Logic : std::uint8_t { And, Xor, Or };
inline double apply(Logic op, double l, double r) {
  const bool a = l != 0.0;
  const bool b = r != 0.0;
  bool res;
  if (op == Logic::And) res = a && b;
  else if (op == Logic::Xor) res = a != b;
  else res = a || b;
  return res ? 1.0 : 0.0;
}

// B_AND, B_XOR, B_OR on operands that are integers (bit_operand_value).
enum class Bits : std::uint8_t { And, Xor, Or };
inline double apply(Bits op, std::int64_t a, std::int64_t b) {
  if (op == Bits::And) return static_cast<double>(a & b);
  if (op == Bits::Xor) return static_cast<double>(a ^ b);
  return static_cast<double>(a | b);
}
// A bit operator's operand as a signed 64-bit integer: a finite whole number
// of magnitude below 2^53; nothing for any other (the bit operators' error).
inline std::optional<std::int64_t> bit_operand_value(double value) {
  if (std::isfinite(value) && std::fabs(value) < 9007199254740992.0 && value == std::trunc(value))
    return static_cast<std::int64_t>(value);
  return std::nullopt;
}

// Equality with a relative tolerance of 1e-12 of the larger magnitude.
inline bool approximately_equal(double a, double b) {
  if (a == b) return true;
  const double scale = std::fmax(std::fabs(a), std::fabs(b));
  return std::fabs(a - b) <= scale * 1e-12;
}

// Whether the relation `op` ("==", "<>", "<=", ">=", "<", ">") holds between
// a and b, equality read as approximately_equal; nothing for another text.
inline std::optional<bool> relation_holds(std::string_view op, double a, double b) {
  // the operator by its characters
  if (op.empty() || op.size() > 2) return std::nullopt;
  const char c0 = op[0];
  const char c1 = op.size() == 2 ? op[1] : '\0';
  const bool eq = approximately_equal(a, b);
  if (c0 == '=' && c1 == '=') return eq;
  if (c0 == '<' && c1 == '>') return !eq;
  if (c0 == '<' && c1 == '=') return a <= b || eq;
  if (c0 == '>' && c1 == '=') return a >= b || eq;
  if (c0 == '<' && c1 == '\0') return a < b && !eq;
  if (c0 == '>' && c1 == '\0') return a > b && !eq;
  return std::nullopt;
}

}  // namespace kelvane::interpret_rules::operators
