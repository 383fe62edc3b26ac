#pragma once
// What the parts of the flattener share among themselves: the columns they
// read and write, interned once, and typed cell reads. Not for the other
// modules.
#include <string>
#include <string_view>
#include <variant>

#include "language/modal_groups.hpp"
#include "output/output.hpp"
#include "language/value.hpp"

namespace kelvane::flatten::detail {

// Column names the flattener writes or reads, interned once.
struct Names {
  std::string_view motion = output::intern_column(modal_groups::kMotionColumn);
  std::string_view plane = output::intern_column(modal_groups::kPlaneColumn);
  std::string_view flattened = output::intern_column("flattened");
  std::string_view cr = output::intern_column("CR");
  std::string_view turn = output::intern_column("TURN");
  std::string_view sd = output::intern_column("SD");
  std::string_view pw = output::intern_column("PW");
  std::string_view x = output::intern_column("X");
  std::string_view y = output::intern_column("Y");
  std::string_view z = output::intern_column("Z");
  std::string_view i = output::intern_column("I");
  std::string_view j = output::intern_column("J");
  std::string_view k = output::intern_column("K");
};
const Names& names();

// The number in a cell, if the cell is there and holds one.
inline const double* float_cell(const output::CellMap& cells, std::string_view name) {
  const types::Value* v = cells.get(name);
  return v ? std::get_if<double>(v) : nullptr;
}

// The text in a cell, if the cell is there and holds one.
inline const std::string* text_cell(const output::CellMap& cells, std::string_view name) {
  const types::Value* v = cells.get(name);
  return v ? std::get_if<std::string>(v) : nullptr;
}

}  // namespace kelvane::flatten::detail
