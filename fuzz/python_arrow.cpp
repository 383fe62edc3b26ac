/*
 * Checks what a Python batch hands out through __arrow_c_array__, and plays the consumers that
 * then take it. export_batch calls the method in one of five ways picked by `how`, checks the
 * schema and struct array in the two returned capsules, and returns the capsules with the column
 * formats. Taken::take moves a structure or one child out of a capsule, releases it in place, or
 * asks for it under a wrong name. Taken::release checks a moved structure again, then calls its
 * release callback. Every buffer is read through touch so the sanitizer sees memory freed too
 * early, and each broken rule ends the run through finding or fault.
 */
#include "python_arrow.hpp"

#include <bit>
#include <cstring>
#include <set>
#include <string_view>

#include "base/text.hpp"

namespace kelvane::fuzz::py {

namespace {

// The capsule names of the Arrow PyCapsule interface: export_batch requires them, and take uses
// the schema name to tell the two capsules apart.
constexpr char kSchemaName[] = "arrow_schema";
constexpr char kArrayName[] = "arrow_array";

[[noreturn]] void fault(const std::string& what) { finding("Arrow export: " + what); }

// Where the reads of touch() go, so that the compiler keeps them.
volatile unsigned char g_sink;

// Reads every byte of a buffer, so that the sanitizer checks it is still
// there.
void touch(const void* p, std::size_t bytes) {
  // Bytes are summed with unsigned wrap-around; only the reads matter, so the sum's value means
  // nothing and goes to the volatile sink to keep the loop from being dropped.
  const auto* b = static_cast<const unsigned char*>(p);
  unsigned char sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) sum = static_cast<unsigned char>(sum + b[i]);
  g_sink = static_cast<unsigned char>(g_sink + sum);
}

// Bits are least significant first, so i = 10 reads byte 1, bit 2; a null bitmap means every slot
// is valid.
bool is_set(const std::uint8_t* bitmap, std::int64_t i) {
  return bitmap == nullptr || ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
}

// The validity bitmap agrees with the null count.
void check_validity(const ArrowArray& a, const std::string& where) {
  const auto* bitmap = static_cast<const std::uint8_t*>(a.buffers[0]);
  // Checked before the bitmap, so that a bitmap-free array may only claim zero nulls.
  if (a.null_count < 0 || a.null_count > a.length) fault(where + ": null count out of range");
  if (bitmap == nullptr) {
    if (a.null_count != 0) fault(where + ": nulls without a validity bitmap");
    return;
  }
  // One bit per value, rounded up to whole bytes: a length of 10 reads 2 bytes.
  touch(bitmap, static_cast<std::size_t>((a.length + 7) / 8));
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < a.length; ++i) nulls += is_set(bitmap, i) ? 0 : 1;
  if (nulls != a.null_count)
    fault(where + ": null count " + std::to_string(a.null_count) + ", bitmap says " +
          std::to_string(nulls));
}

// Offsets of `length` values within `limit` bytes or items, in order.
const std::int32_t* check_offsets(const ArrowArray& a, const std::string& where) {
  // The offsets are buffers[1] and hold length + 1 entries, the last being the end of the final
  // value; only a non-negative start and non-decreasing order are checked.
  const auto* offsets = static_cast<const std::int32_t*>(a.buffers[1]);
  if (offsets == nullptr) fault(where + ": no offsets");
  touch(offsets, static_cast<std::size_t>(a.length + 1) * sizeof(std::int32_t));
  if (offsets[0] < 0) fault(where + ": negative offset");
  for (std::int64_t i = 0; i < a.length; ++i)
    if (offsets[i + 1] < offsets[i]) fault(where + ": offsets out of order");
  return offsets;
}

// A Utf8 array: its texts are read, and must be UTF-8.
void check_strings(const ArrowArray& a, const std::string& where) {
  if (a.n_buffers != 3 || a.n_children != 0) fault(where + ": not a Utf8 layout");
  check_validity(a, where);
  const std::int32_t* offsets = check_offsets(a, where);
  const char* chars = static_cast<const char*>(a.buffers[2]);
  if (chars == nullptr) fault(where + ": no character buffer");
  // With a non-negative start and ordered offsets, offsets[length] bytes cover every value:
  // offsets {0,3,3,7} read 7 bytes for values of 3, 0 and 4 bytes.
  touch(chars, static_cast<std::size_t>(offsets[a.length]));
  const auto* bitmap = static_cast<const std::uint8_t*>(a.buffers[0]);
  for (std::int64_t i = 0; i < a.length; ++i) {
    // A null slot's bytes are read above but its text is not required to be UTF-8.
    if (!is_set(bitmap, i)) continue;
    const std::string_view text(chars + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    if (!text::valid_utf8(text)) fault(where + ": a text that is not UTF-8");
  }
}

// One column of a batch: `length` values in the layout of `format`.
void check_column(const ArrowArray& a, std::string_view format, std::int64_t length,
                  const std::string& where) {
  if (a.release == nullptr) fault(where + ": a released child");
  if (a.length != length || a.offset != 0) fault(where + ": length or offset differs from the batch");
  // Both formats are 8-byte fixed width (float64 and int64), so the data buffer must hold length *
  // 8 bytes.
  if (format == "g" || format == "l") {
    if (a.n_buffers != 2 || a.n_children != 0) fault(where + ": not a fixed-width layout");
    check_validity(a, where);
    if (a.buffers[1] == nullptr) fault(where + ": no data buffer");
    touch(a.buffers[1], static_cast<std::size_t>(length) * 8);
  } else if (format == "u") {
    check_strings(a, where);
  } else if (format == "+l") {
    if (a.n_buffers != 2 || a.n_children != 1 || a.children == nullptr) fault(where + ": not a list layout");
    check_validity(a, where);
    const std::int32_t* offsets = check_offsets(a, where);
    const ArrowArray& items = *a.children[0];
    if (items.release == nullptr) fault(where + ": released list items");
    if (items.length < offsets[length] || items.offset != 0 || items.null_count != 0)
      fault(where + ": list items do not cover the offsets");
    check_strings(items, where + " items");
  } else {
    fault(where + ": unexpected format '" + std::string(format) + "'");
  }
}

// The children of a batch's struct array, by the formats of its schema. A
// consumer may move a child out before it takes the parent: such a child is
// marked released, and is skipped where `moved_children_allowed`.
void check_struct_array(const ArrowArray& a, const std::vector<std::string>& formats,
                        bool moved_children_allowed = false) {
  // A struct array carries only a validity buffer, and here no nulls and no offset.
  if (a.n_buffers != 1 || a.null_count != 0 || a.offset != 0 || a.length < 0)
    fault("the struct array's header");
  if (a.n_children != static_cast<std::int64_t>(formats.size()) ||
      (a.n_children > 0 && a.children == nullptr))
    fault("the struct array's children differ from its schema's");
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // A child moved out earlier has its release cleared and no longer owns its buffers, so it is
    // skipped rather than read.
    if (moved_children_allowed && a.children[i]->release == nullptr) continue;
    check_column(*a.children[i], formats[i], a.length, "column " + std::to_string(i));
  }
}

// The schema of a batch; the formats of its fields.
std::vector<std::string> check_schema(const ArrowSchema& s, const BatchShape& shape) {
  // The batch schema must be the struct format "+s" with no dictionary.
  if (s.release == nullptr || s.format == nullptr || std::string_view(s.format) != "+s")
    fault("the schema is not a struct");
  if (s.n_children < 0 || (s.n_children > 0 && s.children == nullptr) || s.dictionary != nullptr)
    fault("the schema's children");
  std::vector<std::string> formats;
  std::vector<std::string_view> field_names;
  std::set<std::string_view> seen;
  for (std::int64_t i = 0; i < s.n_children; ++i) {
    const ArrowSchema& f = *s.children[i];
    if (f.format == nullptr || f.name == nullptr || f.release == nullptr) fault("a field without format or name");
    // The set holds views into the schema's own names, which live as long as the schema does; a
    // second insert of a name means two fields share it.
    if (!seen.insert(f.name).second) fault(std::string("two fields named '") + f.name + "'");
    const std::string_view format(f.format);
    if (format == "+l" && (f.n_children != 1 || std::string_view(f.children[0]->format) != "u"))
      fault("a list field whose items are not Utf8");
    formats.emplace_back(format);
    field_names.push_back(f.name);
  }
  // With line numbers, the first field must be line_no in int64 format "l".
  if (shape.line_numbers && (formats.empty() || field_names[0] != "line_no" || formats[0] != "l"))
    fault("the batch of a run with include_line_numbers does not lead with line_no");
  // A variable_events batch must have exactly these three fields, in this order.
  if (shape.variable_events &&
      field_names != std::vector<std::string_view>{"row_idx", "name_id", "value"})
    fault("the fields of variable_events");
  return formats;
}

template <typename T>
T* pointer(PyObject* capsule, const char* name) {
  // A capsule read under the wrong name yields null, which is a finding here.
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (p == nullptr) finding(std::string("the pointer of a capsule '") + name + "'");
  return p;
}

}  // namespace

std::optional<Export> export_batch(PyObject* batch, const BatchShape& shape, unsigned how) {
  PyRef method(PyObject_GetAttrString(batch, "__arrow_c_array__"));
  if (!method) finding("a batch without __arrow_c_array__");
  PyRef result;
  // Cases 0 to 2 (no argument, None, a requested_schema keyword whose value is the method itself)
  // must succeed; cases 3 and 4 (an unknown keyword, two positionals) must be refused.
  switch (how % 5) {
    case 0: result = PyRef(PyObject_CallNoArgs(method.get())); break;
    case 1: result = PyRef(PyObject_CallOneArg(method.get(), Py_None)); break;
    case 2: {  // a requested schema is ignored, whatever it is
      PyRef kwargs(Py_BuildValue("{s:O}", "requested_schema", method.get()));
      PyRef args(PyTuple_New(0));
      result = PyRef(PyObject_Call(method.get(), args.get(), kwargs.get()));
      break;
    }
    case 3: {  // refused: an unknown keyword
      PyRef kwargs(Py_BuildValue("{s:O}", "schema", Py_None));
      PyRef args(PyTuple_New(0));
      result = PyRef(PyObject_Call(method.get(), args.get(), kwargs.get()));
      break;
    }
    default:  // refused: too many arguments
      result = PyRef(PyObject_CallFunctionObjArgs(method.get(), Py_None, Py_None, nullptr));
      break;
  }
  if (!result) {
    const Caught c = take_error("__arrow_c_array__");
    // A failure is accepted only when the call was one meant to be refused and the raised error is
    // classified as a refusal.
    if (how % 5 < 3 || c.kind != Raised::Refused)
      finding("__arrow_c_array__ failed: " + c.text, c.exception.get());
    return std::nullopt;
  }
  if (PyErr_Occurred()) finding("__arrow_c_array__ returned a value with an exception set");
  // Reaching here on case 3 or 4 means a call that should have been refused returned a value.
  if (how % 5 >= 3) finding("__arrow_c_array__ took arguments it should refuse");
  if (!PyTuple_Check(result.get()) || PyTuple_Size(result.get()) != 2)
    finding("__arrow_c_array__ did not return a pair");
  Export e;
  e.schema = PyRef::borrow(PyTuple_GetItem(result.get(), 0));
  e.array = PyRef::borrow(PyTuple_GetItem(result.get(), 1));
  if (!PyCapsule_IsValid(e.schema.get(), kSchemaName) || !PyCapsule_IsValid(e.array.get(), kArrayName))
    finding("__arrow_c_array__ did not return the capsules arrow_schema and arrow_array");
  const ArrowSchema& schema = *pointer<ArrowSchema>(e.schema.get(), kSchemaName);
  const ArrowArray& array = *pointer<ArrowArray>(e.array.get(), kArrayName);
  e.formats = check_schema(schema, shape);
  check_struct_array(array, e.formats);
  // Checked after the structure, so the length is known to be non-negative; the default max_rows
  // of SIZE_MAX never trips.
  if (static_cast<std::uint64_t>(array.length) > shape.max_rows)
    fault("a batch of " + std::to_string(array.length) + " rows, beyond the batch size " +
          std::to_string(shape.max_rows));
  return e;
}

void Taken::take(PyObject* capsule, const std::vector<std::string>& formats, unsigned how) {
  // Any capsule that is not valid under the schema name is handled as the array.
  const bool is_schema = PyCapsule_IsValid(capsule, kSchemaName) != 0;
  const char* name = is_schema ? kSchemaName : kArrayName;
  // how % 5 picks the mode, and in case 2 how / 5 picks the child: how = 12 gives case 2, i = 2,
  // which is child 2 of three or child 0 of two.
  switch (how % 5) {
    case 0:  // left to the capsule's destructor
      return;
    case 1: {  // moved out whole, as pyarrow and polars import it
      Held h;
      if (is_schema) {
        ArrowSchema* s = pointer<ArrowSchema>(capsule, name);
        // An Arrow move: a bitwise copy takes ownership, and clearing the source's release marks
        // it released, so the capsule's destructor leaves its buffers alone.
        h.schema = std::make_unique<ArrowSchema>(*s);
        s->release = nullptr;
      } else {
        ArrowArray* a = pointer<ArrowArray>(capsule, name);
        h.array = std::make_unique<ArrowArray>(*a);
        a->release = nullptr;
        // A whole batch keeps its children's formats, so it can be checked again at release after
        // the schema is gone.
        h.format = "+s";
        h.formats = formats;
      }
      held_.push_back(std::move(h));
      return;
    }
    case 2: {  // one child moved out; the rest goes with the capsule
      Held h;
      const std::size_t i = how / 5;
      if (is_schema) {
        ArrowSchema* s = pointer<ArrowSchema>(capsule, name);
        // An already released structure, or one with no children, gives nothing to take.
        if (s->release == nullptr || s->n_children == 0) return;
        ArrowSchema* child = s->children[i % static_cast<std::size_t>(s->n_children)];
        if (child->release == nullptr) return;
        h.schema = std::make_unique<ArrowSchema>(*child);
        child->release = nullptr;
      } else {
        ArrowArray* a = pointer<ArrowArray>(capsule, name);
        if (a->release == nullptr || a->n_children == 0) return;
        const std::size_t at = i % static_cast<std::size_t>(a->n_children);
        ArrowArray* child = a->children[at];
        if (child->release == nullptr) return;
        h.array = std::make_unique<ArrowArray>(*child);
        child->release = nullptr;
        h.format = formats.at(at);
      }
      held_.push_back(std::move(h));
      return;
    }
    case 3: {  // released in place; the capsule then frees the shell
      if (is_schema) {
        ArrowSchema* s = pointer<ArrowSchema>(capsule, name);
        if (s->release == nullptr) return;
        // The Arrow contract makes a release callback clear its own release field; a callback that
        // leaves it set is a fault.
        s->release(s);
        if (s->release != nullptr) fault("a schema's release did not mark it released");
      } else {
        ArrowArray* a = pointer<ArrowArray>(capsule, name);
        if (a->release == nullptr) return;
        a->release(a);
        if (a->release != nullptr) fault("an array's release did not mark it released");
      }
      return;
    }
    default: {  // a consumer that expects another interface is refused
      // A wrong name must return null with an exception that take_error classes as a refusal; a
      // pointer handed out is a finding.
      if (PyCapsule_GetPointer(capsule, "arrow_array_stream") != nullptr)
        finding("a capsule gave its pointer under another name");
      const Caught c = take_error("PyCapsule_GetPointer under another name");
      if (c.kind != Raised::Refused) finding("PyCapsule_GetPointer raised " + c.text, c.exception.get());
      return;
    }
  }
}

void Taken::release(std::size_t pick) {
  if (held_.empty()) return;
  // pick is reduced modulo the count, so any value selects an entry.
  const std::size_t at = pick % held_.size();
  Held h = std::move(held_[at]);
  // The entry leaves held_ before its callbacks run, so it is released once even if a check fails.
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(at));
  if (h.schema && h.schema->release != nullptr) {
    // The format string is read, terminator included, to catch a schema whose memory went with the
    // capsule.
    touch(h.schema->format, std::strlen(h.schema->format) + 1);
    h.schema->release(h.schema.get());
    if (h.schema->release != nullptr) fault("a moved schema's release did not mark it released");
  }
  if (h.array && h.array->release != nullptr) {
    // A whole batch may lack children moved out of it before it was taken, so those are skipped; a
    // single column is checked at its own length.
    if (h.format == "+s")
      check_struct_array(*h.array, h.formats, true);
    else
      check_column(*h.array, h.format, h.array->length, "a moved column");
    h.array->release(h.array.get());
    if (h.array->release != nullptr) fault("a moved array's release did not mark it released");
  }
}

// Releases from the front until none remain; the destructor calls this, so every structure still
// held gets released.
void Taken::release_all() {
  while (!held_.empty()) release(0);
}

}  // namespace kelvane::fuzz::py
