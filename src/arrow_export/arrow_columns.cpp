// A table taken over as a batch its exports share.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "arrow_export/arrow_export.hpp"
#include "base/limits.hpp"

namespace kelvane::arrow_export {

std::expected<std::shared_ptr<const output::Table>, ExportError> table_to_batch_data(
    output::Table&& table) {
  for (const ArrowColumn& col : table.columns) {
    // texts past the 32-bit offsets: never in a batch the builder made (a
    // column's writer refuses the entry whose texts would pass them, and the
    // batch is cut before that row, output/output_columns.hpp); a guard
    // against a column made some other way
    if (col.chars.size() > limits::kMaxArrowOffset ||
        static_cast<std::uint64_t>(col.item_count) > limits::kMaxArrowOffset)
      return std::unexpected(ExportError{"Invalid argument error: the texts of column '" + col.name +
                                         "' exceed the " + std::to_string(limits::kMaxArrowOffset) +
                                         " bytes of 32-bit offsets"});
    if (col.length != table.columns.front().length)
      return std::unexpected(ExportError{
          "Invalid argument error: all columns in a record batch must have the same length"});
  }
  return std::make_shared<const output::Table>(std::move(table));
}

}  // namespace kelvane::arrow_export
