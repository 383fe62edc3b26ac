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

  StagedRow() = default;
  StagedRow(const StagedRow&) = default;
  StagedRow& operator=(const StagedRow&) = default;
  // (a row moved from holds no cell)
  StagedRow(StagedRow&& o) noexcept
      : cells_(std::move(o.cells_)),
        copies_(std::move(o.copies_)),
        count_(std::exchange(o.count_, 0)),
        names_(std::exchange(o.names_, 0)) {}
  StagedRow& operator=(StagedRow&& o) noexcept {
    cells_ = std::move(o.cells_);
    copies_ = std::move(o.copies_);
    count_ = std::exchange(o.count_, 0);
    names_ = std::exchange(o.names_, 0);
    return *this;
  }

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

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  void clear() noexcept {
    count_ = 0;
    copies_.clear();
    names_ = 0;
  }
  const Cell* begin() const noexcept { return cells_.data(); }
  const Cell* end() const noexcept { return cells_.data() + count_; }

 private:
  // A name's bit among the row's names: equal names (by content) share it,
  // so a name whose bit is clear has no cell yet.
  static std::uint64_t name_bit(std::string_view name) noexcept {
    const std::size_t first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
    return std::uint64_t{1} << ((first * 5 + name.size()) & 63);
  }
  // The cell of a name: a new name, told by its bit alone, takes the next
  // cell without a look at the others. (A cell's fields but its name are
  // those of an earlier row until a put sets them.)
  [[gnu::always_inline]] Cell& slot(std::string_view name) {
    const std::uint64_t bit = name_bit(name);
    if ((names_ & bit) != 0) [[unlikely]] {
      for (std::size_t i = 0; i < count_; ++i)
        if (same_column(cells_[i].name, name)) return cells_[i];
    }
    names_ |= bit;
    if (count_ == cells_.size()) [[unlikely]] grow();
    Cell& c = cells_[count_++];
    c.name = name;
    return c;
  }
  // Room for more cells: 8 for a row's first.
  [[gnu::noinline]] void grow() { cells_.resize(cells_.empty() ? 8 : 2 * cells_.size()); }

  std::vector<Cell> cells_;  // the first count_ are the row's cells, the others room
  std::string copies_;
  std::size_t count_ = 0;
  std::uint64_t names_ = 0;  // the bits of the row's names
};

}  // namespace kelvane::output
