#pragma once
// The rows of a run's batches read back cell by cell, and the check that
// batches cut differently hold the rows of one reference run.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "output/output_columns.hpp"

namespace kelvane::test {

// A row as its non-null cells, each written as text.
using TextRow = std::map<std::string, std::string>;

// The rows of the batches in order.
inline std::vector<TextRow> rows_of(const std::vector<output::Table>& tables) {
  std::vector<TextRow> rows;
  for (const output::Table& t : tables) {
    const std::size_t first = rows.size();
    rows.resize(first + t.num_rows());
    for (const output::ColumnData& c : t.columns) {
      std::visit(
          [&](const auto& entries) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
              if (!entries[i]) continue;
              std::ostringstream s;
              s.precision(17);
              using T = std::decay_t<decltype(*entries[i])>;
              if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                for (const std::string& item : *entries[i]) s << '[' << item << ']';
              } else {
                s << *entries[i];
              }
              rows[first + i][c.name] = s.str();
            }
          },
          output::column_cells(c));
    }
  }
  return rows;
}

// The column names of a batch.
inline std::vector<std::string> names_of(const output::Table& t) {
  std::vector<std::string> names;
  for (const output::ColumnData& c : t.columns) names.push_back(c.name);
  return names;
}

// The batches hold the rows of the reference batches, and each holds the
// columns of the reference batches written up to its last row, in their
// order: a column first written after a batch is not in it. Every text
// column of every batch stays within `bound` bytes and items.
inline void expect_rows_of(const std::vector<output::Table>& got,
                           const std::vector<output::Table>& reference, std::size_t bound) {
  const std::vector<TextRow> want_rows = rows_of(reference);
  EXPECT_EQ(rows_of(got), want_rows);
  ASSERT_FALSE(reference.empty());
  const std::vector<std::string> all = names_of(reference.back());
  std::size_t end = 0;
  for (const output::Table& t : got) {
    end += t.num_rows();
    std::vector<std::string> written;
    for (const std::string& name : all) {
      bool seen = name == "line_no";
      for (std::size_t r = 0; r < end && r < want_rows.size() && !seen; ++r)
        seen = want_rows[r].contains(name);
      if (seen) written.push_back(name);
    }
    EXPECT_EQ(names_of(t), written) << "the batch ending at row " << end;
    for (const output::ColumnData& c : t.columns) {
      EXPECT_LE(c.chars.size(), bound) << c.name;
      EXPECT_LE(static_cast<std::size_t>(c.item_count), bound) << c.name;
    }
  }
}

}  // namespace kelvane::test
