#include "output/batch_builder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/limits.hpp"
#include "output/forward_fill.hpp"
#include "language/modal_groups.hpp"
#include "runtime/cancel.hpp"

namespace kelvane::output {

Table VariableEvents::to_table() const {
  auto ints = [](std::string name, const std::vector<std::uint32_t>& in) {
    ColumnData c;
    c.name = std::move(name);
    c.kind = ColumnKind::Int;
    c.length = static_cast<std::int64_t>(in.size());
    c.i64.assign(in.begin(), in.end());
    return c;
  };
  ColumnData values;
  values.name = "value";
  values.kind = ColumnKind::Float;
  values.length = static_cast<std::int64_t>(value.size());
  values.f64 = value;
  Table t;
  t.columns.push_back(ints("row_idx", row_idx));
  t.columns.push_back(ints("name_id", name_id));
  t.columns.push_back(std::move(values));
  return t;
}

namespace {

// Canonical position class of a column name; names of the same class are
// ordered byte-wise (only the class of "other" names holds more than one).
constexpr std::string_view kFixedAxes[] = {"X", "Y", "Z", "A", "B", "C", "D", "E", "F",
                                           "S", "U", "V", "RA1", "RA2", "RA3", "RA4", "RA5", "RA6"};
constexpr std::string_view kTrailing[] = {"I",     "J",         "K", "CR", "TURN",
                                          "PW",    "SD",        "PL", "dwell", "flattened",
                                          "T",     "M",         "non_returning_function_call",
                                          "comment"};
constexpr std::size_t kRankAxes = 61;
constexpr std::size_t kRankOther = kRankAxes + std::size(kFixedAxes);
constexpr std::size_t kRankTrailing = kRankOther + 1;

std::size_t canonical_rank(std::string_view name) {
  if (name == "N") return 0;
  if (auto g = modal_groups::group_column_rank(name)) return 1 + *g;
  for (std::size_t i = 0; i < std::size(kFixedAxes); ++i)
    if (kFixedAxes[i] == name) return kRankAxes + i;
  for (std::size_t i = 0; i < std::size(kTrailing); ++i)
    if (kTrailing[i] == name) return kRankTrailing + i;
  return kRankOther;
}

void canonical_order(std::vector<std::string_view>& names) {
  std::vector<std::pair<std::size_t, std::string_view>> ranked;
  ranked.reserve(names.size());
  for (std::string_view n : names) ranked.emplace_back(canonical_rank(n), n);
  std::sort(ranked.begin(), ranked.end());  // string_view compares byte-wise
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = ranked[i].second;
}

}  // namespace

std::uint32_t BatchBuilder::writer_for(std::string_view name, std::size_t row) {
  if (auto it = writer_of.find(name); it != writer_of.end()) return it->second;
  const std::string_view stored = intern_column(name);
  const auto id = static_cast<std::uint32_t>(writers.size());
  writers.emplace_back(stored, column_kind_of(stored),
                       !disable_forward_fill && is_forward_filled_column(stored));
  writers.back().bound_texts(text_bound, check_rows_.get());
  if (first_room != 0) writers.back().reserve(first_room);
  writer_of.emplace(stored, id);
  new_writers_.emplace_back(id, row);
  columns.push_back(stored);
  canonical_order(columns);
  return id;
}

std::size_t BatchBuilder::carried_rows() const {
  std::size_t most = ColumnWriter::kNone;
  for (const ColumnWriter& w : writers) most = std::min(most, w.carried_rows());
  return most;
}

// The texts near the bound, checked entry by entry: the texts carried
// forward are written out, and the batch is cut before the first row a
// column refused, if any.
bool BatchBuilder::settle_texts(std::size_t end) {
  for (ColumnWriter& w : writers) w.fill_carried(end);
  std::size_t cut = ColumnWriter::kNone;
  for (const ColumnWriter& w : writers) {
    if (w.refused_row() < cut) {
      cut = w.refused_row();
      cut_column_ = w.name();
    }
  }
  if (cut == ColumnWriter::kNone) {
    *check_rows_ = carried_rows();
    return true;
  }
  cut_row_ = cut;
  for (ColumnWriter& w : writers) w.cut_to(cut);
  if (line_numbers) line_numbers->cut_to(cut);
  // a column first written from the cut on starts with the next batch
  for (const auto& [id, first] : new_writers_) {
    if (first < cut) continue;
    writers[id].cut_to(0);
    left_out_.push_back(id);
  }
  *check_rows_ = carried_rows();
  return false;
}

void BatchBuilder::put_line_number_at(std::size_t row, std::size_t line) {
  if (!line_numbers) {
    line_numbers.emplace("line_no", ColumnKind::Int, false);
    if (first_room != 0) line_numbers->reserve(first_room);
  }
  line_numbers->put_int(row, static_cast<std::int64_t>(line));
}

bool BatchBuilder::add_row(const Row& row) {
  for (const Cell& cell : row.cells) recent_writer(cell.name).put(rows, cell.value);
  if (include_line_numbers) put_line_number(row.line);
  if (!holds(rows + 1)) [[unlikely]] return false;
  ++rows;
  return true;
}

namespace {
// The integer of a text of 1 to 18 decimal digits (a block number), which
// the Int column reads from it; -1 for any other text. Up to eight digits
// are read at once, as the bytes of one word.
std::int64_t block_digits(std::string_view s) {
  const std::size_t n = s.size();
  if (n - 1 >= 18) return -1;  // (none wraps round)
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (n > 8) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = static_cast<unsigned char>(p[i] - '0');
      if (d > 9) return -1;
      v = v * 10 + d;
    }
    return v;
  }
  // the text's bytes, its first in the lowest (overlapping reads)
  std::uint64_t v;
  if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    v = lo | (std::uint64_t{hi} << (8 * (n - 4)));
  } else {
    v = p[0] | (std::uint64_t{p[n / 2]} << (8 * (n / 2))) | (std::uint64_t{p[n - 1]} << (8 * (n - 1)));
  }
  // eight digits, '0's before the text's
  constexpr std::uint64_t kZeros = 0x3030303030303030ull;
  const std::size_t pad = 8 * (8 - n);
  if (pad != 0) v = (v << pad) | (kZeros >> (64 - pad));
  // a byte below '0' borrows into its high bit, one above '9' carries into
  // it, one of 0x80 or more has it; the lowest such byte is told so
  if (((v | (v - kZeros) | (v + 0x4646464646464646ull)) & 0x8080808080808080ull) != 0) return -1;
  // pairs, then fours, then all eight digits
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return static_cast<std::int64_t>(((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}
}  // namespace

[[gnu::always_inline]] inline bool BatchBuilder::write_staged(const StagedRow& staged,
                                                              std::size_t line) {
  for (const StagedRow::Cell& cell : staged) {
    ColumnWriter& w = recent_writer(cell.name);
    if (!cell.is_text) {
      w.put_number(rows, cell.number);
      continue;
    }
    const std::string_view text = staged.text_of(cell);
    // a block number's digits go into "N" as the integer the column reads
    // from them, without the column's reading of any text
    if (w.kind() == ColumnKind::Int) {
      if (const std::int64_t v = block_digits(text); v >= 0) {
        w.put_int(rows, v);
        continue;
      }
    }
    w.put_text(rows, text);
  }
  if (include_line_numbers) put_line_number(line);
  if (!holds(rows + 1)) [[unlikely]] return false;
  ++rows;
  return true;
}

bool BatchBuilder::add_staged(const StagedRow& staged, std::size_t line) {
  return write_staged(staged, line);
}

Table BatchBuilder::take_table() {
  if (!pool) pool = std::make_shared<BufferPool>(limits::kRecycledBatchBytes);
  Table table;
  table.recycle = pool;
  table.columns.reserve(columns.size() + 1);
  if (line_numbers) table.columns.push_back(line_numbers->take(rows, pool.get()));
  for (std::string_view name : columns) {
    const std::uint32_t id = writer_of.find(name)->second;
    if (std::find(left_out_.begin(), left_out_.end(), id) != left_out_.end()) continue;
    table.columns.push_back(writers[id].take(rows, pool.get()));
  }
  rows = 0;
  new_writers_.clear();
  left_out_.clear();
  *check_rows_ = carried_rows();
  return table;
}

Status BatchStreamSink::take_row(Row& r) {
  if (Status st = record_variables(r); !st) return st;
  // a row without cells is no row of the batch; its variable changes
  // belong to the next row that has cells
  if (r.cells.empty()) return {};
  // the row index saturates rather than wrapping past 2^32 rows
  if (rows_seen != std::numeric_limits<std::uint32_t>::max()) ++rows_seen;
  // a row whose texts the batch cannot hold goes into the next one
  while (!builder.add_row(r)) [[unlikely]]
    if (Status st = cut_before(r.line); !st) return st;
  if (builder.rows >= batch_size) return emit();
  return {};
}

Status BatchStreamSink::take_staged(const StagedRow& staged, const Row& r) {
  if (Status st = record_variables(r); !st) return st;
  if (staged.empty()) return {};
  if (rows_seen != std::numeric_limits<std::uint32_t>::max()) ++rows_seen;
  while (!builder.write_staged(staged, r.line)) [[unlikely]]
    if (Status st = cut_before(r.line); !st) return st;
  if (builder.rows >= batch_size) return emit();
  return {};
}

Status BatchStreamSink::cut_before(std::size_t line) {
  if (builder.rows == 0) {
    const std::string column(builder.cut_column());
    const std::string most =
        std::to_string(builder.text_bound) + (column == "M" ? " bytes or items" : " bytes");
    return errors::fail(errors::ParsingError::with_context(
        line, text_of(line), "batch column",
        "the row's texts in column '" + column + "' take more than " + most +
            ", the most one column of a batch holds (Arrow's 32-bit offsets)"));
  }
  if (on_cut) on_cut();
  return emit();
}

// The run fails at the row whose changes go past the bound, none of them
// recorded.
Status BatchStreamSink::record_variable_events(const Row& r) {
  if (r.variables.size() > max_variable_events - std::min(max_variable_events, events.value.size())) {
    const std::string most = std::to_string(max_variable_events);
    return errors::fail(errors::ParsingError::with_context(
        r.line, text_of(r.line), "variable events",
        "the run records more than " + most + " variable changes, the most that include_variables keeps for "
        "variable_events; run it without include_variables"));
  }
  // a DEF of a large array brings millions of changes in one row: the run
  // stops within them once nobody receives its batches (other rows are
  // checked where the run checks for its consumer)
  constexpr std::size_t kCheckEvery = 0x10000;
  const runtime::CancelProbe cancel = r.variables.size() > kCheckEvery ? tables_tx.cancel_probe() : runtime::CancelProbe();
  std::size_t k = 0;
  for (const auto& [name, value] : r.variables) {
    if (++k % kCheckEvery == 0 && cancel.cancelled()) throw runtime::RunCancelled();
    std::uint32_t id;
    if (auto it = name_ids.find(name); it != name_ids.end()) {
      id = it->second;
    } else {
      id = static_cast<std::uint32_t>(events.names.size());
      events.names.push_back(name);
      name_ids.emplace(name, id);
    }
    events.row_idx.push_back(rows_seen);
    events.name_id.push_back(id);
    events.value.push_back(value);
  }
  return {};
}

Status BatchStreamSink::emit() {
  if (builder.rows == 0) return {};
  if (!tables_tx.send(builder.take_table())) throw runtime::RunCancelled();
  return {};
}

}  // namespace kelvane::output
