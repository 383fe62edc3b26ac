/*
 * Runs a DEF statement. interpret_definition walks its children in order, and each data_type child
 * decides whether the variables after it are STRING or numeric. Plain variables get an empty
 * string or 0.0, and arrays go to declare_array. Initialized variables go through
 * interpret_assignment and are then checked against the declared type, and SET/REP lists fill
 * leading array elements. test_definable refuses axis names and block addresses for the defined
 * names.
 */
#include <optional>
#include <string>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/assignments.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/variables.hpp"
#include "base/text.hpp"

// DEF: declarations of numeric and STRING variables and of arrays, with
// their initial values (one value, or a SET/REP list for an array).
namespace kelvane::interpret_rules {

using errors::fail;

namespace {

Status test_definable(const std::string& name, const Pair& node, State& state) {
  if (state.is_axis(name)) {
    const std::size_t line = node_line(node);
    return fail(errors::AxisUsedAsVariable{name, line_text_of(state, line), line});
  }
  if (State::is_block_address(name)) {
    const std::size_t line = node_line(node);
    return fail(errors::ReservedNameUsedAsVariable{name, line_text_of(state, line), line});
  }
  return {};
}

// The name an assignment inside DEF is about to define, when it can be read
// without side effects.
std::optional<std::string> definition_target_name(const Pair& assignment, State& state) {
  // Each case reads the name the way interpret_assignment would; any failure yields nothing, and
  // the assignment then reports its own error.
  auto target = assignment.into_inner().next();
  if (!target) return std::nullopt;
  switch (target->as_rule()) {
    case Rule::variable: {
      auto n = interpret_variable(*target, state);
      if (!n) return std::nullopt;
      return std::move(*n);
    }
    case Rule::variable_single_char:
      return text::to_upper(text::trim(target->as_str(), kBlanks));
    case Rule::variable_array: {
      auto first = target->into_inner().next();
      if (!first) return std::nullopt;
      // Only the array's identifier is read, not its subscripts, so no subscript expression is
      // evaluated here.
      auto n = interpret_identifier(*first);
      if (!n) return std::nullopt;
      return std::move(*n);
    }
    default:
      return std::nullopt;
  }
}

Result<std::vector<std::optional<double>>> interpret_value_array(const Pair& list, State& state) {
  std::vector<std::optional<double>> values;
  for (Pair child : list.into_inner()) {
    switch (child.as_rule()) {
      case Rule::value_none:
        // An empty entry keeps its place, so values stay aligned with the keys built for them, and
        // that element is left as it was.
        values.emplace_back(std::nullopt);
        break;
      case Rule::expression: {
        auto v = evaluate_expression(child, state);
        if (!v) return fail(v.error());
        values.emplace_back(*v);
        break;
      }
      default:
        return fail(unexpected_rule("interpret_value_array",
                                    "Unexpected rule in interpret_value_array: ", child, state));
    }
  }
  return values;
}

Status interpret_assignment_multi(const Pair& node, OutputRows& rows, State& state) {
  auto parts = two_children(node);
  if (!parts) return fail(std::move(parts.error()));
  auto ref = array_ref((*parts)[0], state);
  if (!ref) return fail(std::move(ref.error()));
  auto values = interpret_value_array((*parts)[1], state);
  if (!values) return fail(values.error());
  // only the keys that take a value are made: the array may be far larger
  auto keys = leading_element_keys(*ref, values->size());
  if (!keys) return fail(keys.error());
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (!(*values)[i]) continue;
    // element_room is checked for each element actually written, before its store.
    if (auto st = element_room((*keys)[i], node_line(node), state); !st) return st;
    state.symbol_table[(*keys)[i]] = *(*values)[i];
  }
  // Rows are recorded only after every value has been stored.
  for (std::size_t i = 0; i < values->size(); ++i) {
    if ((*values)[i]) rows.record_variable_change((*keys)[i], *(*values)[i]);
  }
  return {};
}

// A plain variable of a DEF: an empty STRING or a numeric 0.0.
Status define_variable(const Pair& item, bool is_string, OutputRows& rows, State& state) {
  auto n = interpret_variable(item, state);
  if (!n) return fail(n.error());
  if (auto st = test_definable(*n, item, state); !st) return st;
  // A STRING starts empty through store_string; a numeric variable is set to 0.0 directly and
  // recorded.
  if (is_string) {
    if (auto st = store_string(*n, std::string(), node_line(item), state); !st) return st;
  } else {
    state.symbol_table[*n] = 0.0;
    rows.record_variable_change(*n, 0.0);
  }
  return {};
}

// A variable of a DEF with its initial value, which must be of the DEF's type.
Status define_initialized(const Pair& item, bool is_string, OutputRows& rows, State& state) {
  // The name is checked before the assignment runs, so an axis or block address is refused before
  // its value is evaluated or stored; the second check after the assignment covers targets this
  // read could not name.
  if (auto pre = definition_target_name(item, state)) {
    if (auto st = test_definable(*pre, item, state); !st) return st;
  }
  auto r = interpret_assignment(item, state);
  if (!r) return fail(r.error());
  if (auto st = test_definable(r->first, item, state); !st) return st;
  // The result's number decides the type: a number into a DEF STRING, or a string into a numeric
  // DEF, is refused.
  if (r->second && is_string) {
    return fail(annotate_error(
        item, "interpret_definition",
        fmt("DEF STRING variable '{}' initialized with a number", r->first), state));
  }
  if (!r->second && !is_string) {
    return fail(annotate_error(
        item, "interpret_definition",
        fmt("numeric variable '{}' initialized with a string (declare it DEF STRING[n])",
            r->first),
        state));
  }
  // Only numeric values are recorded here; a string was already stored by the assignment.
  if (r->second) rows.record_variable_change(r->first, *r->second);
  return {};
}

}  // namespace

Status interpret_definition(const Pair& node, OutputRows& rows, State& state) {
  bool is_string = false;
  for (Pair item : node.into_inner()) {
    switch (item.as_rule()) {
      case Rule::data_type: {
        const std::string t = text::to_upper(item.as_str());
        // The match ignores case, so "string[10]" selects STRING; the choice holds for every later
        // item until the next data_type.
        is_string = t.size() >= 6 && t.starts_with("STRING");
        break;
      }
      case Rule::variable:
        if (auto st = define_variable(item, is_string, rows, state); !st) return st;
        break;
      case Rule::variable_array:
        if (auto st = declare_array(item, rows, state); !st) return st;
        break;
      case Rule::assignment:
        if (auto st = define_initialized(item, is_string, rows, state); !st) return st;
        break;
      case Rule::assignment_multi:
        if (auto st = interpret_assignment_multi(item, rows, state); !st) return st;
        break;
      default:
        return fail(unexpected_rule("interpret_definition",
                                    "Unexpected rule in interpret_definition: ", item, state));
    }
  }
  return {};
}

}  // namespace kelvane::interpret_rules
