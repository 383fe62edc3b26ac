/*
 * Evaluates numeric expressions from the flat child list of an expression node. ExprWalk gathers
 * the child token indices once and keeps a cursor that every level advances. eval_level instances
 * chain the binary levels from multiplication (tightest) out to OR, each calling the next tighter
 * one for its operands, with eval_unary and interpret_primary at the bottom. evaluate_expression
 * then joins those results with relational operators and refuses leftover children. ExprWalk notes
 * the loosest operator present, so eval_or starts at the lowest level it needs.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/block_shortcuts.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/variables.hpp"

// Expressions: the operator levels from the relations down to the unary
// prefixes, and the operands (literals, variables, array elements, calls).
namespace kelvane::interpret_rules {

using errors::fail;
using errors::float_text;

errors::Result<std::int64_t> bit_operand(double value, const types::Pair& op,
                                         const state::State& state) {
  // The integer check is operators::bit_operand_value's; the error names the operator as written.
  if (auto integer = operators::bit_operand_value(value)) return *integer;
  return fail(annotate_error(
      op, "bit-by-bit operator",
      cat({op.as_str(), " requires integer operands (manual 4.1.3.2: types CHAR/INT), got ",
           float_text(value)}),
      state));
}

namespace {

// The flat child list of one expression with its shared cursor.
struct ExprWalk {
  // References: a walk must not outlive the expression node or the state it was built from.
  const types::Pair& expr;
  state::State& state;
  // token indices of the children; small lists stay on the stack
  std::array<std::uint32_t, 24> inline_nodes;  // written before they are read
  std::vector<std::uint32_t> heap_nodes;
  // Points into inline_nodes or heap_nodes, fixed at the end of construction; count is the number
  // of children and cursor the next one to read.
  const std::uint32_t* nodes = nullptr;
  std::size_t count = 0;
  std::size_t cursor = 0;
  // the loosest kind of binary operator among the children: the levels
  // above it would only hand their operand through
  enum class Loosest : std::uint8_t { None, Multiplicative, Additive, Other } loosest = Loosest::None;

  // one handle for the operands: moved to each in turn, never shared anew
  types::Pair handle;

  ExprWalk(const types::Pair& e, state::State& s) : expr(e), state(s), handle(e) {
    const auto& tokens = e.tree()->tokens;
    const std::uint32_t begin = e.token_index() + 1;
    const std::uint32_t end = tokens[e.token_index()].next;
    std::size_t n = 0;
    // Children are visited through each token's next link, so nested nodes are skipped. Example:
    // for a + b * c the operators raise loosest to Additive; any bit, logic or other rule sets
    // Other.
    for (std::uint32_t i = begin; i < end; i = tokens[i].next) {
      switch (tokens[i].rule) {
        case types::Rule::primary:
        case types::Rule::neg:
        case types::Rule::not_op:
        case types::Rule::relational_operator:
          break;
        case types::Rule::op_mul:
        case types::Rule::op_div:
        case types::Rule::op_int_div:
        case types::Rule::op_mod:
          if (loosest < Loosest::Multiplicative) loosest = Loosest::Multiplicative;
          break;
        case types::Rule::op_add:
        case types::Rule::op_sub:
          if (loosest < Loosest::Additive) loosest = Loosest::Additive;
          break;
        default:
          loosest = Loosest::Other;
          break;
      }
      if (n < inline_nodes.size()) {
        inline_nodes[n] = i;
      } else {
        // Past 24 children the 24 stored inline are first copied to the heap, so the list stays in
        // one array.
        if (heap_nodes.empty()) heap_nodes.assign(inline_nodes.begin(), inline_nodes.end());
        heap_nodes.push_back(i);
      }
      ++n;
    }
    count = n;
    nodes = heap_nodes.empty() ? inline_nodes.data() : heap_nodes.data();
  }

  bool at_end() const { return cursor >= count; }
  types::Rule rule_at(std::size_t i) const {
    const auto& tokens = expr.tree()->tokens;
    return tokens[nodes[i]].rule;
  }
  // A fresh handle onto child i, sharing the expression's tree and line offset.
  types::Pair pair_at(std::size_t i) const { return pair_at_token(nodes[i]); }
  types::Pair pair_at_token(std::uint32_t token) const {
    return types::Pair(expr.tree(), token, expr.line_offset());
  }
};

errors::Result<double> eval_or(ExprWalk& w);

// The value of the operand under the `primary` node at token `primary`,
// read by the walk's handle moved to the operand (no handle made per node).
errors::Result<double> interpret_primary(ExprWalk& w, std::uint32_t primary) {
  const types::TokenBuffer& tokens = w.expr.tree()->tokens;
  const std::uint32_t at = primary + 1;
  // The operand is the token right after primary; a next link at or before it means primary has no
  // child.
  if (tokens[primary].next <= at) {
    return fail(annotate_error(w.pair_at_token(primary), "interpret_primary",
                               "Expected inner pair, found none", w.state));
  }
  state::State& state = w.state;
  // The walk's one handle is moved here and passed to the callees; a nested expression builds its
  // own ExprWalk with its own handle.
  types::Pair& child = w.handle;
  child.move_to(at);
  switch (tokens[at].rule) {
    case types::Rule::expression:
      return evaluate_expression(child, state);
    case types::Rule::variable: {
      // a defined variable is read by its name as written
      const std::uint32_t name = at + 1;
      // Fast path: a name token is looked up by its spelling through find_spelled; otherwise the
      // name is interpreted and read through read_number_variable.
      if (name < tokens[at].next && (tokens[name].rule == types::Rule::identifier ||
                                     tokens[name].rule == types::Rule::nc_variable)) {
        const std::string_view text = w.expr.as_str_at(name);
        if (const double* value = state.symbol_table.find_spelled(text)) return *value;
      }
      auto written = interpret_variable(child, state);
      if (!written) return fail(std::move(written.error()));
      return read_number_variable(*written, node_line(child), state);
    }
    case types::Rule::variable_array: {
      if (auto sysvar = actual_position_sysvar_name(child)) {
        bool handled = false;
        auto v = read_actual_position(child, *sysvar, state, handled);
        // When read_actual_position did not handle the reference and gave no error, the ordinary
        // array-key read below runs.
        if (handled || !v) return v;
      }
      auto key = interpret_variable_array_key(child, state);
      if (!key) return fail(std::move(key.error()));
      // A stored element is returned directly; otherwise read_array_element decides, with the line
      // text for its errors.
      if (const double* value = state.symbol_table.find_value(*key)) return *value;
      const std::size_t line = node_line(child);
      return read_array_element(*key, line, state.line_text(line), state);
    }
    case types::Rule::value: {
      const std::string_view text = child.as_str();
      if (auto v = parse_literal(text)) return *v;
      return fail(annotate_error(child, "numeric literal",
                                 cat({"'", text, "' is not a valid number"}), state));
    }
    case types::Rule::arith_fun:
      return evaluate_function(child, state);
    default:
      return fail(unexpected_rule_error(
          child, "interpret_primary",
          cat({"Unexpected rule in interpret_primary: ", types::rule_name(child.as_rule())}),
          state));
  }
}

errors::Result<double> eval_unary(ExprWalk& w) {
  // the prefixes stay in the walk's list: applied from the one nearest the
  // operand back to the first
  const std::size_t first_prefix = w.cursor;
  while (!w.at_end()) {
    const types::Rule r = w.rule_at(w.cursor);
    if (r != types::Rule::neg && r != types::Rule::not_op) break;
    ++w.cursor;
  }
  const std::size_t operand = w.cursor;
  if (w.at_end()) {
    if (w.count == 0) {
      return fail(errors::ParsingError::with_context(0, state::kNoLineText, "evaluate_unary",
                                                     "Expected an operand at end of expression"));
    }
    return fail(annotate_error(w.pair_at(w.count - 1), "evaluate_unary",
                               "Expected an operand at end of expression", w.state));
  }
  if (w.rule_at(operand) != types::Rule::primary) {
    const types::Pair node = w.pair_at(operand);
    return fail(unexpected_rule_error(
        node, "evaluate_unary",
        cat({"Expected an operand, found ", types::rule_name(node.as_rule())}), w.state));
  }
  ++w.cursor;
  auto value = interpret_primary(w, w.nodes[operand]);
  if (!value) return value;
  double v = *value;
  // Prefixes apply from the operand outward: for - NOT x, NOT is applied first and then the
  // negation.
  for (std::size_t i = operand; i-- > first_prefix;) {
    if (w.rule_at(i) == types::Rule::neg) v = operators::negate(v);
    else v = operators::logical_not(v);
  }
  return v;
}

using LevelFn = errors::Result<double> (*)(ExprWalk&);
// One operator of a level applied to its operands; the operator's node is
// at `op_index` of the walk, for its errors.
using ApplyFn = errors::Result<double> (*)(types::Rule op, double l, double r,
                                           std::size_t op_index, ExprWalk& w);

// One level of binary operators, left-associative: operands of the next
// tighter level joined by this level's operators. Both operands are always
// evaluated.
template <bool (*IsOp)(types::Rule), LevelFn Next, ApplyFn Apply>
errors::Result<double> eval_level(ExprWalk& w) {
  // Left-associative: 8 - 3 - 2 is (8 - 3) - 2 = 3. An error in either operand or in Apply stops
  // the level at once.
  auto left = Next(w);
  if (!left) return left;
  double l = *left;
  while (!w.at_end() && IsOp(w.rule_at(w.cursor))) {
    const types::Rule op = w.rule_at(w.cursor);
    const std::size_t op_index = w.cursor++;
    auto right = Next(w);
    if (!right) return right;
    auto value = Apply(op, l, *right, op_index, w);
    if (!value) return value;
    l = *value;
  }
  return l;
}

bool is_multiplicative(types::Rule r) {
  return r == types::Rule::op_mul || r == types::Rule::op_div || r == types::Rule::op_int_div ||
         r == types::Rule::op_mod;
}

errors::Result<double> multiply(types::Rule op, double l, double r, std::size_t op_index,
                                ExprWalk& w) {
  const operators::Arithmetic a = op == types::Rule::op_mul       ? operators::Arithmetic::Mul
                                  : op == types::Rule::op_div     ? operators::Arithmetic::Div
                                  : op == types::Rule::op_int_div ? operators::Arithmetic::IntDiv
                                                                  : operators::Arithmetic::Mod;
  // Any refusal from operators::apply is reported with the integer-division-by-zero text.
  if (auto v = operators::apply(a, l, r)) return *v;
  constexpr operators::Refusal refusal = operators::kIntDivByZero;
  return fail(annotate_error(w.pair_at(op_index), refusal.context, refusal.message, w.state));
}

bool is_additive(types::Rule r) { return r == types::Rule::op_add || r == types::Rule::op_sub; }

errors::Result<double> add(types::Rule op, double l, double r, std::size_t, ExprWalk&) {
  // apply_total gives a value for every pair of operands, so the additive level has no error path.
  return operators::apply_total(
      op == types::Rule::op_add ? operators::Arithmetic::Add : operators::Arithmetic::Sub, l, r);
}

template <types::Rule Op>
bool is(types::Rule r) {
  return r == Op;
}

// B_AND, B_XOR, B_OR on operands that must be integers.
errors::Result<double> combine_bits(types::Rule op, double l, double r, std::size_t op_index,
                                    ExprWalk& w) {
  // Both operands must pass the integer check before combining, so 2.5 B_AND 1 is refused.
  const types::Pair node = w.pair_at(op_index);
  auto a = bit_operand(l, node, w.state);
  if (!a) return fail(std::move(a.error()));
  auto b = bit_operand(r, node, w.state);
  if (!b) return fail(std::move(b.error()));
  const operators::Bits bits = op == types::Rule::op_b_and   ? operators::Bits::And
                               : op == types::Rule::op_b_xor ? operators::Bits::Xor
                                                             : operators::Bits::Or;
  return operators::apply(bits, *a, *b);
}

// AND, XOR, OR on the truth of the operands.
errors::Result<double> combine_truths(types::Rule op, double l, double r, std::size_t,
                                      ExprWalk&) {
  const operators::Logic logic = op == types::Rule::op_and   ? operators::Logic::And
                                : op == types::Rule::op_xor ? operators::Logic::Xor
                                                            : operators::Logic::Or;
  return operators::apply(logic, l, r);
}

// Each level takes the next tighter one as its operand reader, giving this order, tightest first:
// prefixes, multiplicative, additive, B_AND, B_XOR, B_OR, AND, XOR, OR; relations in
// evaluate_expression are looser still.
constexpr LevelFn kMul = &eval_level<&is_multiplicative, &eval_unary, &multiply>;
constexpr LevelFn kAdd = &eval_level<&is_additive, kMul, &add>;
constexpr LevelFn kBAnd = &eval_level<&is<types::Rule::op_b_and>, kAdd, &combine_bits>;
constexpr LevelFn kBXor = &eval_level<&is<types::Rule::op_b_xor>, kBAnd, &combine_bits>;
constexpr LevelFn kBOr = &eval_level<&is<types::Rule::op_b_or>, kBXor, &combine_bits>;
constexpr LevelFn kAnd = &eval_level<&is<types::Rule::op_and>, kBOr, &combine_truths>;
constexpr LevelFn kXor = &eval_level<&is<types::Rule::op_xor>, kAnd, &combine_truths>;
constexpr LevelFn kOr = &eval_level<&is<types::Rule::op_or>, kXor, &combine_truths>;

errors::Result<double> eval_or(ExprWalk& w) {
  // Levels looser than the loosest operator present would only pass their operand through, so they
  // are skipped; Other runs the full chain from OR.
  switch (w.loosest) {
    case ExprWalk::Loosest::None: return eval_unary(w);
    case ExprWalk::Loosest::Multiplicative: return kMul(w);
    case ExprWalk::Loosest::Additive: return kAdd(w);
    default: return kOr(w);
  }
}

}  // namespace

errors::Result<double> evaluate_expression(const types::Pair& expression, state::State& state) {
  ExprWalk w(expression, state);
  auto left = eval_or(w);
  if (!left) return left;
  double l = *left;
  // Relations chain left to right, and each result of 1.0 or 0.0 becomes the next left operand, so
  // a < b < c compares the truth of a < b with c.
  while (!w.at_end() && w.rule_at(w.cursor) == types::Rule::relational_operator) {
    const types::Pair op = w.pair_at(w.cursor);
    ++w.cursor;
    auto right = eval_or(w);
    if (!right) return right;
    const double a = l, b = *right;
    const std::string_view t = op.as_str();
    const std::optional<bool> res = relation_holds(t, a, b);
    // A relation text that relation_holds does not know ends with UnexpectedOperator.
    if (!res) return fail(errors::UnexpectedOperator{std::string(t)});
    l = *res ? 1.0 : 0.0;
  }
  // Any child the levels could not consume is refused here rather than ignored.
  if (!w.at_end()) {
    const types::Pair node = w.pair_at(w.cursor);
    return fail(unexpected_rule_error(
        node, "evaluate_expression",
        cat({"Unexpected trailing rule in expression: ", types::rule_name(node.as_rule())}),
        state));
  }
  return l;
}

errors::Result<bool> evaluate_condition(const types::Pair& condition, state::State& state) {
  // When the shortcut applies, its result is returned without walking the expression.
  if (auto quick = try_condition_shortcut(condition, state)) return std::move(*quick);
  auto inner = condition.into_inner();
  auto expr = inner.next();
  // A condition must wrap exactly one expression.
  if (!expr || inner.next()) return fail(errors::InvalidCondition{});
  auto v = evaluate_expression(*expr, state);
  if (!v) return fail(std::move(v.error()));
  // Any nonzero value is true, NaN included, since NaN compares unequal to 0.0.
  return *v != 0.0;
}
}  // namespace kelvane::interpret_rules
