/*
 * Checks how a Table is exported through the Arrow C data interface, and how its buffers are
 * released and recycled. sample_columns gives four 4-row columns with their expected format codes
 * and validity, and sample_batch turns them into shared batch data with table_to_batch_data.
 * Exported calls export_batch to fill a schema and an array, and at scope end runs whichever
 * release callbacks are still set. The release tests move children out by copying the struct and
 * nulling the original's release, as a consumer would, then count the batch's shared_ptr
 * references. The last two tests write batches through OutputRows into a channel to see buffers
 * reused, and exercise BufferPool's byte limit directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrow_export/arrow_export.hpp"
#include "output/output.hpp"

using namespace kelvane::arrow_export;
using namespace kelvane::output;

namespace {

using Texts = std::vector<std::string>;

// One column of the sample table and what its export must show.
struct ColumnCase {
  std::string name;
  Column column;
  // Arrow C format code the exported field must carry: "g" float64, "l" int64, "u" utf8, "+l"
  // list.
  std::string format;
  // False exactly where the column holds std::nullopt, so it also gives the expected null count.
  std::vector<bool> valid;  // per row
};

// Built fresh on each call, because sample_batch moves the columns out while the tests keep a copy
// to compare against. The list column covers a null row and an empty list.
std::vector<ColumnCase> sample_columns() {
  return {
      {"X", FloatColumn{1.5, std::nullopt, -2.0, std::nullopt}, "g", {true, false, true, false}},
      {"N", IntColumn{10, 20, 30, 40}, "l", {true, true, true, true}},
      {"T", StrColumn{"ab", std::nullopt, "", "cde"}, "u", {true, false, true, true}},
      {"M", ListColumn{Texts{"a", "bc"}, std::nullopt, Texts{}, Texts{"d"}}, "+l",
       {true, false, true, true}},
  };
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value; on failure the caller gets nullptr.
std::shared_ptr<const Table> sample_batch() {
  Table table;
  for (auto& c : sample_columns()) table.add(c.name, std::move(c.column));
  auto data = table_to_batch_data(std::move(table));
  EXPECT_TRUE(data.has_value());
  return data ? *data : nullptr;
}

// Copies n elements of buffer `index` as type T. The caller supplies n: length for value buffers,
// length + 1 for offset buffers.
template <typename T>
std::vector<T> buffer(const ArrowArray* a, int index, std::size_t n) {
  const auto* p = static_cast<const T*>(a->buffers[index]);
  return std::vector<T>(p, p + n);
}

// Arrow bitmaps are least-significant-bit first: row 10 is bit 2 of byte 1. A null bitmap pointer
// means every row is valid.
bool bit(const ArrowArray* a, std::size_t i) {
  const auto* bits = static_cast<const std::uint8_t*>(a->buffers[0]);
  return bits == nullptr || ((bits[i / 8] >> (i % 8)) & 1) != 0;
}

// Exported structures that are released at the end of a test if still live.
struct Exported {
  // Zero-initialised, so release stays null if export_batch never fills them and the destructor
  // does nothing.
  ArrowSchema schema{};
  ArrowArray array{};
  explicit Exported(const std::shared_ptr<const Table>& data) {
    export_batch(data, &schema, &array);
  }
  // Skips any structure that a test has already released or moved out, since each release callback
  // sets release to null.
  ~Exported() {
    if (schema.release != nullptr) schema.release(&schema);
    if (array.release != nullptr) array.release(&array);
  }
};

}  // namespace

// The top level is a struct ("+s") with an empty name and no flags. Each column field is nullable,
// but the list's "item" child has flags 0, so the items themselves are not nullable.
TEST(ArrowExport, SchemaHasOneNullableFieldPerColumnAndListsAnItemChild) {
  auto data = sample_batch();
  Exported e(data);
  const ArrowSchema& s = e.schema;
  EXPECT_STREQ(s.format, "+s");
  EXPECT_STREQ(s.name, "");
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.dictionary, nullptr);
  const auto cases = sample_columns();
  // ASSERT rather than EXPECT, because the loop below indexes s.children by the case count.
  ASSERT_EQ(s.n_children, static_cast<int64_t>(cases.size()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const ArrowSchema* field = s.children[k];
    EXPECT_STREQ(field->format, cases[k].format.c_str()) << cases[k].name;
    EXPECT_STREQ(field->name, cases[k].name.c_str());
    EXPECT_EQ(field->flags, ARROW_FLAG_NULLABLE) << cases[k].name;
    EXPECT_EQ(field->metadata, nullptr);
    ASSERT_NE(field->release, nullptr);
    if (cases[k].format == "+l") {
      ASSERT_EQ(field->n_children, 1) << cases[k].name;
      EXPECT_STREQ(field->children[0]->format, "u");
      EXPECT_STREQ(field->children[0]->name, "item");
      EXPECT_EQ(field->children[0]->flags, 0);
    } else {
      EXPECT_EQ(field->n_children, 0) << cases[k].name;
      EXPECT_EQ(field->children, nullptr);
    }
  }
}

// The top-level struct array has no nulls of its own. Each child reports a null count equal to the
// number of false entries in its case.
TEST(ArrowExport, ValidityBitmapsAndNullCountsFollowTheMissingEntries) {
  auto data = sample_batch();
  Exported e(data);
  const auto cases = sample_columns();
  EXPECT_EQ(e.array.length, 4);
  EXPECT_EQ(e.array.null_count, 0);
  ASSERT_EQ(e.array.n_children, static_cast<int64_t>(cases.size()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const ArrowArray* a = e.array.children[k];
    int64_t nulls = 0;
    for (std::size_t i = 0; i < cases[k].valid.size(); ++i) {
      EXPECT_EQ(bit(a, i), cases[k].valid[i]) << cases[k].name << " row " << i;
      nulls += cases[k].valid[i] ? 0 : 1;
    }
    EXPECT_EQ(a->length, 4) << cases[k].name;
    EXPECT_EQ(a->null_count, nulls) << cases[k].name;
    EXPECT_EQ(a->offset, 0);
    // a column without nulls hands out no bitmap at all
    EXPECT_EQ(a->buffers[0] == nullptr, nulls == 0) << cases[k].name;
  }
  // Buffer 1 of a primitive column holds the values; row 2 of X is -2.0.
  EXPECT_EQ(buffer<double>(e.array.children[0], 1, 4)[2], -2.0);
  EXPECT_EQ(buffer<std::int64_t>(e.array.children[1], 1, 4), (std::vector<std::int64_t>{10, 20, 30, 40}));
}

// Rows "ab", null, "", "cde" give offsets 0, 2, 2, 2, 5. The null row adds no bytes, just like the
// empty string, and the data buffer is the 5 bytes concatenated.
TEST(ArrowExport, TextAndListOffsets) {
  auto data = sample_batch();
  Exported e(data);
  const ArrowArray* text = e.array.children[2];
  ASSERT_EQ(text->n_buffers, 3);
  EXPECT_EQ(buffer<std::int32_t>(text, 1, 5), (std::vector<std::int32_t>{0, 2, 2, 2, 5}));
  EXPECT_EQ(std::string(static_cast<const char*>(text->buffers[2]), 5), "abcde");

  const ArrowArray* list = e.array.children[3];
  ASSERT_EQ(list->n_buffers, 2);
  ASSERT_EQ(list->n_children, 1);
  // row offsets count items; the items' offsets count bytes
  EXPECT_EQ(buffer<std::int32_t>(list, 1, 5), (std::vector<std::int32_t>{0, 2, 2, 2, 3}));
  const ArrowArray* items = list->children[0];
  EXPECT_EQ(items->length, 3);
  EXPECT_EQ(items->null_count, 0);
  EXPECT_EQ(buffer<std::int32_t>(items, 1, 4), (std::vector<std::int32_t>{0, 1, 3, 4}));
  EXPECT_EQ(std::string(static_cast<const char*>(items->buffers[2]), 4), "abcd");
}

// At length 0 the value and character buffers are still non-null, and the string offsets buffer
// still holds its single leading 0.
TEST(ArrowExport, EmptyColumnsHandOutNonNullDataBuffers) {
  Table table;
  table.add("X", FloatColumn{});
  table.add("T", StrColumn{});
  auto data = table_to_batch_data(std::move(table));
  ASSERT_TRUE(data.has_value());
  Exported e(*data);
  EXPECT_EQ(e.array.length, 0);
  EXPECT_NE(e.array.children[0]->buffers[1], nullptr);
  EXPECT_NE(e.array.children[1]->buffers[2], nullptr);
  EXPECT_EQ(buffer<std::int32_t>(e.array.children[1], 1, 1), (std::vector<std::int32_t>{0}));
}

// A mismatch in row count makes table_to_batch_data fail with this exact text instead of producing
// data.
TEST(ArrowExport, ColumnsOfDifferentLengthsAreRefused) {
  Table table;
  table.add("X", FloatColumn{1.0, 2.0});
  table.add("Y", FloatColumn{1.0});
  auto data = table_to_batch_data(std::move(table));
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().text,
            "Invalid argument error: all columns in a record batch must have the same length");
}

// Each exported structure holds a reference to the batch, so use_count rises. Releasing the two
// parents must release every child, bring the count back to `alone`, and null both release and
// private_data.
TEST(ArrowExport, ReleasingTheParentsReleasesEveryChild) {
  auto data = sample_batch();
  const long alone = data.use_count();
  {
    ArrowSchema schema{};
    ArrowArray array{};
    export_batch(data, &schema, &array);
    EXPECT_GT(data.use_count(), alone);  // every array holds the buffers
    schema.release(&schema);
    array.release(&array);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
    EXPECT_EQ(schema.private_data, nullptr);
    EXPECT_EQ(array.private_data, nullptr);
  }
  EXPECT_EQ(data.use_count(), alone);
}

// Copying a child and nulling the original's release is how a consumer takes it over. The parent's
// release then skips that child and frees the rest, leaving exactly one extra reference held by
// the moved child until it is released itself.
TEST(ArrowExport, AChildMovedOutOutlivesItsParentAndTheRestIsFreedWithIt) {
  auto data = sample_batch();
  const long alone = data.use_count();
  ArrowSchema schema{};
  ArrowArray array{};
  export_batch(data, &schema, &array);

  // a consumer moves the text column out and marks the original released
  ArrowArray text = *array.children[2];
  array.children[2]->release = nullptr;
  ArrowSchema text_field = *schema.children[2];
  schema.children[2]->release = nullptr;

  array.release(&array);  // the untaken children go with the parent
  schema.release(&schema);
  EXPECT_EQ(data.use_count(), alone + 1);  // only the moved child still holds the batch
  EXPECT_STREQ(text_field.name, "T");
  EXPECT_EQ(buffer<std::int32_t>(&text, 1, 5), (std::vector<std::int32_t>{0, 2, 2, 2, 5}));
  EXPECT_EQ(std::string(static_cast<const char*>(text.buffers[2]), 5), "abcde");

  text.release(&text);
  text_field.release(&text_field);
  EXPECT_EQ(text.release, nullptr);
  EXPECT_EQ(text_field.release, nullptr);
  EXPECT_EQ(data.use_count(), alone);
}

// Uses export_array without a schema. The moved list array must keep its items child alive, and
// still readable, after its former parent is released.
TEST(ArrowExport, AMovedListChildKeepsItsItemsChild) {
  auto data = sample_batch();
  const long alone = data.use_count();
  ArrowArray array{};
  export_array(data, &array);
  ArrowArray list = *array.children[3];
  array.children[3]->release = nullptr;
  array.release(&array);
  ASSERT_EQ(list.n_children, 1);
  EXPECT_EQ(std::string(static_cast<const char*>(list.children[0]->buffers[2]), 4), "abcd");
  list.release(&list);
  EXPECT_EQ(data.use_count(), alone);
}

// A batch released by its consumer hands its buffers back to the run: the
// next batch is written into them, not into fresh pages; once the run is
// gone, a released batch frees them.
TEST(ArrowExport, AReleasedBatchLendsItsBuffersToTheNextOne) {
  // Tables go out through tx and are read back here through rx.
  auto [tx, rx] = make_unbounded_channel<Table>();
  auto [etx, erx] = make_unbounded_channel<VariableEvents>();
  auto rows = std::make_unique<OutputRows>(
      OutputRows::batch_stream_with_line_numbers(std::move(tx), 1000, false, false, std::move(etx),
                                                 false));
  // Writes 1000 rows of X and T, flushing before each insert and once more at the end. It then
  // expects a table to be waiting on rx without blocking, and converts that table to batch data.
  auto batch_of = [&](double x) {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(rows->flush());
      rows->cells().insert(intern_column("X"), Value(x));
      rows->cells().insert(intern_column("T"), Value(std::string("T1")));
    }
    EXPECT_TRUE(rows->flush());
    auto table = rx.try_recv();
    EXPECT_TRUE(table.has_value());
    auto data = table_to_batch_data(std::move(*table));
    EXPECT_TRUE(data.has_value());
    return std::move(*data);
  };
  // Looks a column up by name. If it is absent it records a failure and returns the first column,
  // so callers never dereference a null pointer.
  auto column = [](const std::shared_ptr<const Table>& data, std::string_view name) {
    for (const ArrowColumn& c : data->columns)
      if (c.name == name) return &c;
    ADD_FAILURE() << name;
    return &data->columns.front();
  };
  auto first = batch_of(1.0);
  // These raw pointers are kept only to compare storage identity later; after the reset they are
  // never dereferenced.
  const double* first_values = column(first, "X")->f64.data();
  const char* first_texts = column(first, "T")->chars.data();
  first.reset();  // released: its buffers wait for the next batch to be taken

  // the second batch's buffers were made when the first was taken; the
  // third's when the second was, from the first's
  auto second = batch_of(2.0);
  auto third = batch_of(3.0);
  // Equal data pointers show that the third batch was written into the first batch's released
  // storage rather than into new allocations.
  EXPECT_EQ(column(third, "X")->f64.data(), first_values);
  EXPECT_EQ(column(third, "T")->chars.data(), first_texts);
  EXPECT_EQ(column(third, "X")->f64.front(), 3.0);
  EXPECT_EQ(column(third, "X")->length, 1000);
  // 1000 rows of "T1" at 2 bytes each give 2000 characters.
  EXPECT_EQ(column(third, "T")->chars.size(), 2000u);

  // The run is finished and destroyed before the remaining batches are released, which covers the
  // path where no run is left to take their buffers back.
  ASSERT_TRUE(rows->finish());
  rows.reset();
  // released after the run: its buffers are freed with it
  second.reset();
  third.reset();
}

// The pool holds at most 1000 bytes. A 200-double column (1600 bytes) is dropped at once, while 50
// doubles (400 bytes) plus 7 validity bytes are kept.
TEST(ArrowExport, TheBufferPoolKeepsNoMoreThanItsLimit) {
  BufferPool pool(1000);
  ColumnData big;
  big.kind = ColumnKind::Float;
  big.f64.resize(200);  // 1600 bytes: beyond the limit
  pool.give_back(std::move(big));
  EXPECT_EQ(pool.held_bytes(), 0u);
  ColumnData small;
  small.kind = ColumnKind::Float;
  small.f64.assign(50, 1.0);
  small.length = 50;
  small.null_count = 3;
  small.validity.assign(7, 0);
  pool.give_back(std::move(small));
  EXPECT_GT(pool.held_bytes(), 400u);
  // take hands back the stored vectors with their capacity but no contents, and with length and
  // null_count reset. The pool then holds nothing.
  ColumnData taken = pool.take(ColumnKind::Float);
  EXPECT_GE(taken.f64.capacity(), 50u);
  EXPECT_TRUE(taken.f64.empty());
  EXPECT_TRUE(taken.validity.empty());
  EXPECT_EQ(taken.length, 0);
  EXPECT_EQ(taken.null_count, 0);
  EXPECT_EQ(pool.held_bytes(), 0u);
  // With nothing pooled for Str, take returns a string whose capacity is the same as a
  // default-constructed one.
  EXPECT_EQ(pool.take(ColumnKind::Str).chars.capacity(), std::string().capacity());
}
