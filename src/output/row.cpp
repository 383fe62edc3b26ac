/*
 * Puts, replaces and removes a row's cells by name, scanning front to back with same_column: a
 * found cell gets its new value in place and keeps its position, while a new name is appended
 * after reserve_first.
 */
#include "output/row.hpp"

namespace kelvane::output {

std::optional<Value> CellMap::insert(std::string_view name, Value value) {
  for (Cell& c : cells_) {
    if (same_column(c.name, name)) {
      Value old = std::exchange(c.value, std::move(value));
      return old;
    }
  }
  reserve_first();
  cells_.emplace_back(name, std::move(value));
  return std::nullopt;
}

void CellMap::put_number(std::string_view name, double value) {
  if (Cell* c = find(name)) {
    c->value = value;
    return;
  }
  reserve_first();
  cells_.emplace_back(name, value);  // the value made in its cell
}

void CellMap::put_text(std::string_view name, std::string_view text) {
  if (Cell* c = find(name)) {
    // A cell that already holds a text reuses that string's buffer; a cell holding any other kind
    // of value becomes a new string.
    if (auto* s = std::get_if<std::string>(&c->value)) s->assign(text);
    else c->value.emplace<std::string>(text);
    return;
  }
  reserve_first();
  cells_.emplace_back(name, std::string(text));
}

std::optional<Value> CellMap::remove(std::string_view name) {
  for (auto it = cells_.begin(); it != cells_.end(); ++it) {
    if (same_column(it->name, name)) {
      Value old = std::move(it->value);
      // Erasing shifts the later cells forward, so the others keep their insertion order.
      cells_.erase(it);
      return old;
    }
  }
  return std::nullopt;
}

}  // namespace kelvane::output
