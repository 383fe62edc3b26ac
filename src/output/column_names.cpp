/*
 * Interns column names into one locked set that is never freed, so equal names yield one pointer
 * for same_column's fast path, and tells text columns from numeric ones.
 */
#include "output/column_names.hpp"

#include <mutex>
#include <unordered_set>

#include "language/modal_groups.hpp"

namespace kelvane::output {

namespace {

struct InternPool {
  std::mutex mutex;
  std::unordered_set<std::string_view> names;
};

InternPool& intern_pool() {
  // never destroyed: names stay valid while worker threads outlive main
  static InternPool* pool = new InternPool();
  return *pool;
}

}  // namespace

std::string_view intern_column(std::string_view name) {
  InternPool& pool = intern_pool();
  std::lock_guard lock(pool.mutex);
  // A name seen before returns its stored view, so its pointer matches every earlier result for
  // that name.
  if (auto it = pool.names.find(name); it != pool.names.end()) return *it;
  char* copy = new char[name.size() + 1];  // never freed: lives for the process
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  std::string_view stored(copy, name.size());
  pool.names.insert(stored);
  return stored;
}

bool is_string_column(std::string_view name) {
  // Only names of six or more characters starting "gg" are asked of the group table.
  if (name.size() >= 6 && name[0] == 'g' && name[1] == 'g') return modal_groups::is_group_column(name);
  return name == "T" || name == "comment" || name == "non_returning_function_call";
}

}  // namespace kelvane::output
