#pragma once
// Column names: the process-wide copies cells name their columns by, the
// comparison that takes the pointer fast path for them, and which columns
// hold text.
#include <cstring>
#include <string_view>

#include <tsl/robin_map.h>

#include "base/fx_hash.hpp"

namespace kelvane::output {

// The process-wide copy of a column name: equal names always give the same
// view (same pointer), valid for the life of the process. Thread-safe.
std::string_view intern_column(std::string_view name);

// Column names compare by content; interned names (and the same literal) hit
// the pointer fast path.
inline bool same_column(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.data() == b.data() || a.empty()) return true;
  return a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Text columns: the 60 group columns, "T", "comment", "non_returning_function_call".
bool is_string_column(std::string_view name);

// A table keyed by column name.
using kelvane::base::FxHash;
using kelvane::base::NameEq;
template <typename V>
using FxMap = tsl::robin_map<std::string_view, V, base::FxHash, base::NameEq>;

}  // namespace kelvane::output
