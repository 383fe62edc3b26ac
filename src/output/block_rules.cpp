#include "output/block_rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "language/modal_groups.hpp"

namespace kelvane::output {

namespace {

// The code a group column of the row holds, when it holds one.
const std::string* group_code(const CellMap& cells, std::string_view column) {
  const Value* code = cells.get(column);
  return code == nullptr ? nullptr : std::get_if<std::string>(code);
}

// G4 moves its F value (else its S value) into the cell "dwell".
void rewrite_dwell(CellMap& cells) {
  const std::string* code = group_code(cells, modal_groups::kWaitColumn);
  if (code == nullptr || *code != "G4") return;
  std::optional<Value> f = cells.remove("F");
  std::optional<Value> s = cells.remove("S");
  std::optional<Value>& dwell = f ? f : s;
  if (!dwell) return;
  static const std::string_view kDwell = intern_column("dwell");
  cells.insert(kDwell, std::move(*dwell));
}

void warn_g91_once(const Row& row, bool& warned_g91) {
  if (warned_g91) return;
  const std::string* code = group_code(row.cells, modal_groups::kMeasureModeColumn);
  if (code == nullptr || *code != "G91") return;
  text::write_warning_line(text::warning_prefix(row.line) +
                           "G91 incremental dimensioning is not interpreted - axis values are "
                           "emitted as absolute positions and will be wrong from this block on");
  warned_g91 = true;
}

}  // namespace

void close_block(Row& row, bool& warned_g91) {
  rewrite_dwell(row.cells);
  warn_g91_once(row, warned_g91);
}

}  // namespace kelvane::output
