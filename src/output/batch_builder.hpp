#pragma once
// The batches of a run: the builder that writes rows into the columns of
// the batch being built (BatchBuilder), the sink that sends each full batch
// and the run's variable changes (BatchStreamSink), and those changes as a
// table of their own (VariableEvents).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/robin_map.h>

#include "base/limits.hpp"
#include "output/channel.hpp"
#include "output/column_names.hpp"
#include "output/output_columns.hpp"
#include "output/row.hpp"
#include "language/errors.hpp"

namespace kelvane::output {

using errors::Status;

// The sparse variable-change events of a run: entry i of the first three
// lists is one assignment, names[name_id[i]] its variable.
struct VariableEvents {
  std::vector<std::uint32_t> row_idx;
  std::vector<std::uint32_t> name_id;
  std::vector<double> value;
  std::vector<std::string> names;  // in first-assignment order

  // Columns "row_idx" (Int), "name_id" (Int), "value" (Float), every entry present.
  Table to_table() const;
};

// The columns of a run's batches: their writers persist across batches, so
// that a column keeps its place and its forward-filled value.
struct BatchBuilder {
  std::vector<std::string_view> columns;  // canonical column list of the last batch; only grows
  std::vector<ColumnWriter> writers;      // one per column, in the order they first came
  FxMap<std::uint32_t> writer_of;         // column name -> index into writers
  std::optional<ColumnWriter> line_numbers;
  std::size_t rows = 0;  // rows of the batch being built
  // the rows a new column's first batch takes room for at once: the batch
  // size, up to a bound (the room is only address space until written)
  std::size_t first_room = 0;
  bool disable_forward_fill = false;
  bool include_line_numbers = false;
  // the text bytes (and list items) one column of a batch holds: the end of
  // Arrow's 32-bit offsets (tests make it small); set before the first row
  std::size_t text_bound = limits::kMaxArrowOffset;
  // the buffers of released batches, for the next ones (made with the first
  // batch taken; the batches hold it weakly, so it goes with the builder)
  std::shared_ptr<BufferPool> pool;

  // Writes the cells of one row as the next row of the batch. False, with
  // nothing of the row left in the batch, when its texts would pass the
  // bound of a column's texts: the batch is complete without it.
  bool add_row(const Row& row);
  // The same for a staged row of source line `line`.
  bool add_staged(const StagedRow& staged, std::size_t line);
  // The batch built so far as a table, "line_no" first when asked for; the
  // next batch starts empty.
  Table take_table();
  // The index in `writers` of a column's writer, made when the column is new
  // (entry `row` of the batch being its first).
  std::uint32_t writer_index(std::string_view name, std::size_t row) { return writer_for(name, row); }
  // The source line of the row being written, when line numbers are included.
  void put_line_number(std::size_t line) { put_line_number_at(rows, line); }
  // The same for entry `row` of the batch.
  void put_line_number_at(std::size_t row, std::size_t line);

  // Whether the texts of the batch, its first `end` entries written, stay
  // within the bound. If not, the entries of the first row that would pass
  // it (cut_row()) and of the rows after it are taken out of every column:
  // the batch is complete before that row, which is written again into the
  // next. One comparison while the texts are far from the bound.
  bool holds(std::size_t end) { return end <= *check_rows_ || settle_texts(end); }
  // After holds() failed: the first row taken out, and a column that could
  // not hold it.
  std::size_t cut_row() const noexcept { return cut_row_; }
  std::string_view cut_column() const noexcept { return cut_column_; }

 private:
  friend struct BatchStreamSink;
  // add_staged, inline where a sink takes a staged row
  bool write_staged(const StagedRow& staged, std::size_t line);
  std::uint32_t writer_for(std::string_view name, std::size_t row);
  ColumnWriter& recent_writer(std::string_view name) {
    const auto address = reinterpret_cast<std::uintptr_t>(name.data());
    Recent& r = recent_[(address * 0x9E3779B97F4A7C15ull) >> 58];
    if (r.data != name.data() || r.size != name.size())
      r = Recent{name.data(), name.size(), writer_for(name, rows)};
    return writers[r.id];
  }
  bool settle_texts(std::size_t end);
  std::size_t carried_rows() const;

  // The rows the batch surely holds within the bound: the writers lower it
  // when a row is refused or a longer text is carried forward; settle_texts
  // and a new batch raise it. Held apart, so that the writers find it when
  // the builder moves to the writer thread.
  std::unique_ptr<std::size_t> check_rows_ = std::make_unique<std::size_t>(ColumnWriter::kNone);
  // the writers made for the batch being built, with their first entry
  std::vector<std::pair<std::uint32_t, std::size_t>> new_writers_;
  // those whose first entry came after the cut: the batch goes without them
  std::vector<std::uint32_t> left_out_;
  std::size_t cut_row_ = 0;
  std::string_view cut_column_;
  // The writers of recently seen name texts, by the text's address: cells
  // name their column with a few process-lifetime texts, so almost every
  // cell finds its writer here without hashing its name.
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint32_t id = 0;
  };
  std::array<Recent, 64> recent_{};
};

// The standard hash of a variable name: the Fx hash leaves the low bits of
// names such as "A[123456]" and "A[123457]" alike, and an open table picks
// its buckets by them.
struct VariableNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The text of a line of the run's program, by its 1-based number: the errors
// the collector makes at a row's line carry it. The collector knows rows and
// their lines, not the program they come from; the run gives it this when it
// starts. It may be read on the writer thread: it reads only what stays as
// it is through the run.
using LineText = std::function<std::string(std::size_t line)>;

struct BatchStreamSink {
  Sender<Table> tables_tx;
  BatchBuilder builder;
  Sender<VariableEvents> events_tx;
  VariableEvents events;
  // variable name -> its index in events.names: an open table, whose
  // millions of short names (a DEF's "A[123456]") sit in its own array
  // rather than in a node each
  tsl::robin_map<std::string, std::uint32_t, VariableNameHash, base::NameEq> name_ids;
  std::size_t batch_size = 1;
  std::uint32_t rows_seen = 0;
  bool include_variables = false;
  // the variable changes the run may record; one more fails it
  std::size_t max_variable_events = limits::kMaxVariableEvents;
  // told when a batch is cut short, before it is sent (cut_before)
  std::function<void()> on_cut;
  // the text of a line, for the errors made at a row's line (none: they
  // carry no text)
  LineText line_text;

  // Records the row's variable changes and writes its cells as the next
  // row, sending the batch once it is full, or before the row when the
  // batch cannot hold its texts (cut_before).
  Status take_row(Row& row);
  // The same for a row whose cells are staged (its variable changes and
  // line in `row`).
  Status take_staged(const StagedRow& staged, const Row& row);
  // Counts the row whose cells were written straight into the builder's
  // columns (entry `builder.rows` of each), sending the batch once it is full.
  Status take_direct() { return take_direct_rows(1); }
  // The same for `count` such rows (entries `builder.rows` on).
  Status take_direct_rows(std::size_t count) {
    constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
    rows_seen = count >= kMost - rows_seen ? kMost : rows_seen + static_cast<std::uint32_t>(count);
    builder.rows += count;
    if (builder.rows >= batch_size) return emit();
    return {};
  }
  // Sends the batch built so far as one Table (blocking while three wait
  // unread). Nothing when it holds no row. Throws RunCancelled when the
  // receiver is gone.
  Status emit();
  // Sends the batch built so far, complete before the row of source line
  // `line` whose texts it cannot hold (BatchBuilder::holds); the run fails
  // at that line when the batch holds no row, the row's texts alone passing
  // the bound.
  Status cut_before(std::size_t line);

 private:
  std::string text_of(std::size_t line) const {
    return line_text && line != 0 ? line_text(line) : std::string();
  }
  Status record_variables(const Row& row) {
    if (include_variables && !row.variables.empty()) return record_variable_events(row);
    return {};
  }
  Status record_variable_events(const Row& row);
};

}  // namespace kelvane::output
