/*
 * A row's cells kept in a vector and searched front to back with same_column; insert replaces a
 * matching cell's value or appends one, and both return the value replaced or removed.
 */
#include "core/row.hpp"

namespace kelvane::inline core::output {

std::optional<Value> CellMap::insert(std::string_view name, Value value) {
  for (Cell& c : cells_) {
    if (same_column(c.name, name)) {
      Value old = std::exchange(c.value, std::move(value));
      return old;
    }
  }
  // The first cell reserves eight places, so a row of up to eight cells never reallocates.
  if (cells_.empty() && cells_.capacity() < 8) cells_.reserve(8);
  cells_.push_back(Cell{name, std::move(value)});
  return std::nullopt;
}

std::optional<Value> CellMap::remove(std::string_view name) {
  for (auto it = cells_.begin(); it != cells_.end(); ++it) {
    if (same_column(it->name, name)) {
      Value old = std::move(it->value);
      cells_.erase(it);
      return old;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::core::output
