#pragma once
// Variables and arrays: the names of `variable` and `identifier` nodes, the
// keys of array elements, and the reads of scalar variables and elements
// that expressions make.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

// Upper-cased name of a `variable` node's child.
errors::Result<std::string> interpret_variable(const types::Pair& node, const state::State& state);

// Upper-cased text of an `identifier` or `nc_variable` node itself.
errors::Result<std::string> interpret_identifier(const types::Pair& node);

// Upper-cased when the name is an axis or a block address, else unchanged.
std::string normalize_reserved_case(std::string name, const state::State& state);

// The index values of an `indices` node (axis names mapped through
// axis_index_map). Values of 2147483647 and more are refused.
errors::Result<std::vector<double>> interpret_indices(const types::Pair& indices,
                                                      state::State& state);

// Every element key from the origin up to the addressed element, row-major,
// the addressed element's key last. Refused with a clear error when the list
// would exceed kMaxArrayElements keys. (DEF stores the elements of an array
// in the symbol table's dense blocks without building this list.)
errors::Result<std::vector<std::string>> interpret_variable_array(const types::Pair& node,
                                                                  state::State& state);

// Only the addressed element's key, e.g. "A[1,2]" (reads and assignments:
// the same key interpret_variable_array would put last, without building
// the whole list).
errors::Result<std::string> interpret_variable_array_key(const types::Pair& node,
                                                         state::State& state);

inline constexpr std::size_t kMaxArrayElements = limits::kMaxArrayElementKeys;

// "$AA_IW" or "$AA_IM" when the `variable_array` node names one of them.
std::optional<std::string_view> actual_position_sysvar_name(const types::Pair& node);

// Operand readers of expressions.
errors::Result<double> read_scalar_variable(const std::string& name, std::size_t line,
                                            std::string_view line_text, state::State& state);
// A scalar variable (upper case) as every engine's expressions read it: a
// defined one directly (no line text needed), any other through
// read_scalar_variable.
inline errors::Result<double> read_number_variable(std::string_view name, std::size_t line,
                                                   state::State& state) {
  if (const double* value = state.symbol_table.find_value(name)) return *value;
  return read_scalar_variable(std::string(name), line, state.line_text(line), state);
}
errors::Result<double> read_array_element(const std::string& key, std::size_t line,
                                          std::string_view line_text, state::State& state);

}  // namespace kelvane::interpret_rules
