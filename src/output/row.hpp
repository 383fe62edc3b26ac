#pragma once
// The output of one block: its cells (CellMap), its variable changes and
// source line (Row), and the cells a line writes without a Value per cell
// (StagedRow).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/column_names.hpp"
#include "language/value.hpp"

namespace kelvane::output {

using types::Value;
using types::ValueKind;

struct Cell {
  std::string_view name;  // a process-lifetime text (intern_column or a literal)
  Value value;
};

// The cells of one row, in first-insertion order, at most one per name.
// Lookups are linear scans from the front (rows hold few cells).
class CellMap {
 public:
  // Replaces the value of an existing cell in place (returning the old value),
  // or appends a new cell (the first insertion reserves room for 8 cells).
  std::optional<Value> insert(std::string_view name, Value value);
  // Like insert, for a number or a text, with no old value given back: the
  // value is made in its cell (the cells of nearly every line).
  void put_number(std::string_view name, double value);
  void put_text(std::string_view name, std::string_view text);
  // Removes the first cell of that name, keeping the order of the others.
  std::optional<Value> remove(std::string_view name);

  const Value* get(std::string_view name) const noexcept {
    for (const Cell& c : cells_)
      if (same_column(c.name, name)) return &c.value;
    return nullptr;
  }
  Value* get(std::string_view name) noexcept {
    for (Cell& c : cells_)
      if (same_column(c.name, name)) return &c.value;
    return nullptr;
  }
  bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }

  std::size_t size() const noexcept { return cells_.size(); }
  bool empty() const noexcept { return cells_.empty(); }
  std::size_t capacity() const noexcept { return cells_.capacity(); }
  void clear() noexcept { cells_.clear(); }  // keeps the reserved room

  const Cell& operator[](std::size_t i) const { return cells_[i]; }
  Cell& operator[](std::size_t i) { return cells_[i]; }
  auto begin() const noexcept { return cells_.begin(); }
  auto end() const noexcept { return cells_.end(); }
  auto begin() noexcept { return cells_.begin(); }
  auto end() noexcept { return cells_.end(); }
  const std::vector<Cell>& cells() const noexcept { return cells_; }

 private:
  Cell* find(std::string_view name) noexcept {
    for (Cell& c : cells_)
      if (same_column(c.name, name)) return &c;
    return nullptr;
  }
  // The first cell of a row takes room for 8.
  void reserve_first() {
    if (cells_.empty() && cells_.capacity() < 8) cells_.reserve(8);
  }

  std::vector<Cell> cells_;
};

// The output of one block.
struct Row {
  CellMap cells;
  // The user-variable assignments of the block, in the order they were made.
  std::vector<std::pair<std::string, double>> variables;
  // 1-based source line of the block; 0 in a fresh or reset row.
  std::size_t line = 0;

  // Drops every cell and variable entry, line 0, keeps the reserved room.
  void reset_for_reuse() noexcept {
    cells.clear();
    variables.clear();
    line = 0;
  }
  bool has_content() const noexcept { return !cells.empty() || !variables.empty(); }
};

// What a row occupies of a row channel's weight budget (make_channel): one,
// and one more for every variable change it carries, since a DEF of a large
// array records one per element in a single row.
inline std::size_t channel_weight(const Row& row) noexcept { return 1 + row.variables.size(); }

// The cells of a line written straight into a batch's columns, without a
// Value per cell: numbers and texts, at most one per name (a later one
// replaces the earlier in its place), in first-insertion order, as a CellMap
// would hold them. Kept by the collector and used again line after line.
class StagedRow {
 public:
  struct Cell {
    std::string_view name;  // a process-lifetime text
    double number = 0.0;
    // a text: a view that outlives the row, or, with no data, a slice of the
    // row's own copies
    const char* text_data = nullptr;
    std::uint32_t text_begin = 0;
    std::uint32_t text_size = 0;
    bool is_text = false;
  };

  void put_number(std::string_view name, double value) {
    Cell& c = slot(name);
    c.is_text = false;
    c.number = value;
  }
  // A text that outlives the row (a slice of the program).
  void put_text(std::string_view name, std::string_view text) {
    Cell& c = slot(name);
    c.is_text = true;
    c.text_data = text.data();
    c.text_size = static_cast<std::uint32_t>(text.size());
  }
  // A text the row keeps a copy of.
  void put_text_copy(std::string_view name, std::string_view text) {
    Cell& c = slot(name);
    c.is_text = true;
    c.text_data = nullptr;
    c.text_begin = static_cast<std::uint32_t>(copies_.size());
    c.text_size = static_cast<std::uint32_t>(text.size());
    copies_.append(text);
  }
  std::string_view text_of(const Cell& c) const noexcept {
    if (c.text_data != nullptr) return {c.text_data, c.text_size};
    return {copies_.data() + c.text_begin, c.text_size};
  }

  bool empty() const noexcept { return cells_.empty(); }
  std::size_t size() const noexcept { return cells_.size(); }
  void clear() noexcept {
    cells_.clear();
    copies_.clear();
  }
  auto begin() const noexcept { return cells_.begin(); }
  auto end() const noexcept { return cells_.end(); }

 private:
  Cell& slot(std::string_view name) {
    for (Cell& c : cells_)
      if (same_column(c.name, name)) return c;
    if (cells_.empty() && cells_.capacity() < 8) cells_.reserve(8);
    return cells_.emplace_back(Cell{name});
  }
  std::vector<Cell> cells_;
  std::string copies_;
};

}  // namespace kelvane::output
