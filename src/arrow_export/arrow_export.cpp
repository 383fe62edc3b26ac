// The ArrowSchema and ArrowArray structures of a batch and their release
// callbacks.
#include "arrow_export/arrow_export.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvane::arrow_export {

using output::Table;

namespace {

// A non-null pointer for empty buffers: consumers may read a data buffer's
// address even when it holds nothing.
alignas(64) const std::uint64_t kEmptyBuffer[8] = {};

// Empty vectors may give a null data(), so any zero-size or null buffer is replaced by
// kEmptyBuffer; for example, a Float column of no rows still hands out a non-null data address.
const void* buffer_ptr(const void* p, std::size_t size) {
  return size == 0 || p == nullptr ? static_cast<const void*>(kEmptyBuffer) : p;
}

// Owns the strings whose c_str() the schema points at, and its child schemas, so format and name
// stay valid until release_schema deletes this.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
};

void init_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                 std::vector<ArrowSchema*> children) {
  // The children vector moves into the private part, so out->children points at heap memory that
  // lives as long as the schema; with no children it is nullptr and n_children is 0.
  auto* priv = new SchemaPrivate{std::move(format), std::move(name), std::move(children)};
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = priv;
}

// Every array holds the batch, so the buffers live as long as any array or
// child the consumer still has.
struct ArrayPrivate {
  std::shared_ptr<const Table> data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

void init_array(ArrowArray* out, const std::shared_ptr<const Table>& data, int64_t length,
                int64_t null_count, std::vector<const void*> buffers,
                std::vector<ArrowArray*> children) {
  // Each array, child or parent, copies the shared_ptr, so one array a consumer keeps alone still
  // keeps the table's buffers alive. n_buffers is the count given: 2 for numbers and lists, 3 for
  // texts, 1 for the struct.
  auto* priv = new ArrayPrivate{data, std::move(buffers), std::move(children)};
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffers.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->buffers.data();
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = priv;
}

// Float maps to float64 "g", Int to int64 "l", Str to utf8 "u" and List to a list "+l"; a kind
// outside the switch falls back to "g".
const char* arrow_format(output::ColumnKind kind) {
  switch (kind) {
    case output::ColumnKind::Float: return "g";
    case output::ColumnKind::Int: return "l";
    case output::ColumnKind::Str: return "u";
    case output::ColumnKind::List: return "+l";
  }
  return "g";
}

ArrowSchema* field_schema(const ArrowColumn& col) {
  std::vector<ArrowSchema*> children;
  // A list's items are texts: one child field "item" of format "u", not marked nullable, which
  // matches the items array exported with no nulls.
  if (col.kind == output::ColumnKind::List) {
    auto* item = new ArrowSchema{};
    init_schema(item, "u", "item", 0, {});
    children.push_back(item);
  }
  auto* field = new ArrowSchema{};
  init_schema(field, arrow_format(col.kind), col.name, ARROW_FLAG_NULLABLE, std::move(children));
  return field;
}

ArrowArray* column_array(const std::shared_ptr<const Table>& data, const ArrowColumn& col) {
  // With no nulls the validity buffer is left out, which the format reads as every slot valid.
  const void* validity = col.null_count == 0 ? nullptr : col.validity.data();
  auto* child = new ArrowArray{};
  switch (col.kind) {
    case output::ColumnKind::Float:
      init_array(child, data, col.length, col.null_count,
                 {validity, buffer_ptr(col.f64.data(), col.f64.size())}, {});
      break;
    case output::ColumnKind::Int:
      init_array(child, data, col.length, col.null_count,
                 {validity, buffer_ptr(col.i64.data(), col.i64.size())}, {});
      break;
    case output::ColumnKind::Str:
      init_array(child, data, col.length, col.null_count,
                 {validity, col.offsets.data(), buffer_ptr(col.chars.data(), col.chars.size())},
                 {});
      break;
    case output::ColumnKind::List: {
      // The list's items form their own array: item_count texts with item_offsets into chars,
      // while the outer array's offsets index those items rather than bytes.
      auto* items = new ArrowArray{};
      init_array(items, data, col.item_count, 0,
                 {nullptr, col.item_offsets.data(), buffer_ptr(col.chars.data(), col.chars.size())},
                 {});
      init_array(child, data, col.length, col.null_count, {validity, col.offsets.data()}, {items});
      break;
    }
  }
  return child;
}

}  // namespace

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  // The children were allocated by field_schema, so each is released first (skipped when already
  // released) and then deleted.
  for (ArrowSchema* child : priv->children) {
    if (child->release != nullptr) child->release(child);  // a moved-out child is marked released
    delete child;
  }
  delete priv;
  // Clearing release marks the schema released, so a second call returns at once.
  schema->release = nullptr;
  schema->private_data = nullptr;
}

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  // As with schemas, each child array made by column_array is released unless already released,
  // then freed.
  for (ArrowArray* child : priv->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete priv;
  array->release = nullptr;
  array->private_data = nullptr;
}

void export_schema(const Table& data, ArrowSchema* out) {
  std::vector<ArrowSchema*> fields;
  fields.reserve(data.columns.size());
  for (const ArrowColumn& col : data.columns) fields.push_back(field_schema(col));
  init_schema(out, "+s", "", 0, std::move(fields));
}

void export_array(const std::shared_ptr<const Table>& data, ArrowArray* out) {
  std::vector<ArrowArray*> children;
  children.reserve(data->columns.size());
  for (const ArrowColumn& col : data->columns) children.push_back(column_array(data, col));
  // The struct array holds num_rows rows, no nulls, and one null validity buffer.
  init_array(out, data, static_cast<int64_t>(data->num_rows()), 0, {nullptr}, std::move(children));
}

void export_batch(const std::shared_ptr<const Table>& data, ArrowSchema* schema,
                  ArrowArray* array) {
  export_schema(*data, schema);
  // Should export_array throw, the schema made just before is released again before the exception
  // goes on.
  try {
    export_array(data, array);
  } catch (...) {
    release_schema(schema);
    throw;
  }
}

}  // namespace kelvane::arrow_export
