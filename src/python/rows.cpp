#include "python/rows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/errors.hpp"
#include "output/forward_fill.hpp"
#include "output/number_text.hpp"
#include "output/output.hpp"
#include "language/value.hpp"
#include "python/iterator.hpp"
#include "python/outcome.hpp"

namespace kelvane::lib {

using output::Receiver;
using output::Row;
using state::FinalState;
using types::Value;
using worker::Outcome;
using worker::WorkerHandle;

namespace {

// ---------------------------------------------------------------------------
// Cell conversion

enum class CellClass : std::uint8_t { M, N, Text, Number };

CellClass classify_column(std::string_view name) {
  if (name == "M") return CellClass::M;
  if (name == "N") return CellClass::N;
  if (output::is_string_column(name)) return CellClass::Text;
  return CellClass::Number;
}

PyObject* cell_to_py(CellClass cls, const Value& value) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&value))
    return str_list_to_py(*list);
  if (const auto* s = std::get_if<std::string>(&value)) {
    switch (cls) {
      case CellClass::M: {
        PyRef item(text_to_py(*s));
        if (!item) return nullptr;
        PyObject* list = PyList_New(1);
        if (list != nullptr) PyList_SetItem(list, 0, item.release());
        return list;
      }
      case CellClass::N: {
        if (auto i = output::parse_int_or_truncated(*s)) return PyLong_FromLongLong(*i);
        Py_RETURN_NONE;
      }
      case CellClass::Text:
        return text_to_py(*s);
      case CellClass::Number: {
        if (auto f = output::parse_float(*s)) return PyFloat_FromDouble(*f);
        Py_RETURN_NONE;
      }
    }
  }
  double x = std::get<double>(value);
  switch (cls) {
    case CellClass::M: {
      PyRef item(text_to_py(errors::float_text(x)));
      if (!item) return nullptr;
      PyObject* list = PyList_New(1);
      if (list != nullptr) PyList_SetItem(list, 0, item.release());
      return list;
    }
    case CellClass::N:
      return PyLong_FromLongLong(output::truncate_to_int(x));
    case CellClass::Text:
      return text_to_py(errors::float_text(x));
    case CellClass::Number:
      break;
  }
  return PyFloat_FromDouble(x);
}

// Whether cell_to_py makes a list of the value (the M column's, or a list).
bool makes_list(CellClass cls, const Value& value) {
  return cls == CellClass::M || std::holds_alternative<std::vector<std::string>>(value);
}

// ---------------------------------------------------------------------------
// Column keys of row dicts, made once per column name and iterator

constexpr std::size_t kNotCarried = SIZE_MAX;

struct ColumnKey {
  std::string name;
  PyObject* key = nullptr;  // owned
  CellClass cls = CellClass::Number;
  bool forward_filled = true;
  std::size_t carried_at = kNotCarried;  // its place among the carried values, once it has one
};

// Whether two texts are equal: the column names compared are a few bytes.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// One key per column text: rows may carry different copies of the same name
// (an interned one, a literal), and they are one column. The address of the
// name only serves as a shortcut to the key of its text: a small table of
// the addresses seen last, which every cell of every row goes through.
class KeyCache {
 public:
  ~KeyCache() {
    for (auto& [k, v] : by_text_) Py_XDECREF(v->key);
  }
  // The key of a column name; nullptr with an exception set on failure.
  ColumnKey* get(std::string_view name) {
    Recent& recent = recent_[recent_slot(name)];
    if (recent.data == name.data() && recent.size == name.size() &&
        same_text(recent.key->name, name))
      return recent.key;
    ColumnKey* key = by_text(name);
    if (key != nullptr) recent = Recent{name.data(), name.size(), key};
    return key;
  }

 private:
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    ColumnKey* key = nullptr;
  };
  static constexpr std::size_t kRecentBits = 7;

  static std::size_t recent_slot(std::string_view name) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(name.data());
    return static_cast<std::size_t>(((address + name.size()) * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - kRecentBits));
  }

  ColumnKey* by_text(std::string_view name) {
    if (auto it = by_text_.find(name); it != by_text_.end()) return it->second.get();
    auto entry = std::make_unique<ColumnKey>();
    entry->name = std::string(name);
    entry->key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
    if (entry->key == nullptr) return nullptr;
    PyUnicode_InternInPlace(&entry->key);
    entry->cls = classify_column(name);
    entry->forward_filled = output::is_forward_filled_column(name);
    ColumnKey* out = entry.get();
    by_text_.emplace(std::string_view(out->name), std::move(entry));  // views the entry's own text
    return out;
  }

  output::FxMap<std::unique_ptr<ColumnKey>> by_text_;
  std::array<Recent, std::size_t{1} << kRecentBits> recent_{};
};

// The value a forward-filled column carries, and its Python form once made.
// The rule is forward fill's (output/forward_fill.hpp): a column keeps the
// first value of a run of equal ones, in the order the columns first came;
// its place is kept by the column's key rather than looked up by name.
struct CarriedValue {
  ColumnKey* column;
  Value value;
  PyObject* obj = nullptr;   // owned; kept only for immutable objects
  bool in_template = false;  // the template dict holds obj (or a list's place)
  bool is_list = false;      // made anew for every row: a list is mutable
  bool stale = false;        // listed in RowIterCore::stale
};

// ---------------------------------------------------------------------------
// NcRowIterator

struct RowIterCore {
  std::optional<Receiver<Row>> row_rx;
  // rows taken from the channel in one go, and not yet turned into items
  std::deque<Row> received;
  // rows turned into items, handed back to the worker a few at a time
  std::shared_ptr<output::RowReturns> returns;
  std::vector<Row> done;
  std::optional<Receiver<Outcome>> result_rx;
  std::optional<WorkerHandle> worker;
  std::vector<CarriedValue> carried;  // in the order the columns first came
  // The carried values whose Python form the template lacks, in the order
  // they changed (new columns in their carried order): what is left of a row
  // that failed is made with the next one.
  std::vector<std::size_t> stale;
  std::optional<FinalState> final_state;
  bool interrupted = false;  // a signal handler raised while it waited: the run is gone
  bool forward_fill = true;
  bool include_variables = false;
  KeyCache keys;
  std::vector<ColumnKey*> row_keys;  // the keys of the row being built, by cell
  // The carried values as a dict, in their order: every forward-filled row
  // starts as a copy of it, which is cheaper than setting each key anew.
  PyObject* carried_dict = nullptr;  // owned
  std::size_t carried_lists = 0;     // carried values that are lists

  // Keeps a row turned into an item for the worker to fill again. A row too
  // heavy to be kept is freed here and now: held among the rows handed back
  // together, 64 rows of a DEF of a large array each would stay alive.
  void hand_back(Row&& row) {
    if (!returns || !output::RowReturns::keeps(row)) {
      Row gone = std::move(row);
      return;
    }
    done.push_back(std::move(row));
    if (done.size() >= kHandBackRows) returns->give_back(done);
  }
  static constexpr std::size_t kHandBackRows = 64;

  ~RowIterCore() {
    for (auto& c : carried) Py_XDECREF(c.obj);
    Py_XDECREF(carried_dict);
  }
};

using RowIterObject = IterObject<RowIterCore>;

// Rows that wait before the worker wakes a waiting next(): a run that makes
// rows about as fast as they are taken would otherwise cost two thread
// switches a row.
constexpr std::size_t kWakeRows = 64;

// Replaces `carried` by `value` unless they are equal (as Values compare);
// whether it did. Numbers and texts, nearly every cell, skip the variant's
// general comparison and assignment.
bool replace_if_different(Value& carried, const Value& value) {
  if (const double* x = std::get_if<double>(&value)) {
    if (double* old = std::get_if<double>(&carried)) {
      if (*old == *x) return false;
      *old = *x;
      return true;
    }
  } else if (const std::string* t = std::get_if<std::string>(&value)) {
    if (std::string* old = std::get_if<std::string>(&carried)) {
      if (*old == *t) return false;
      *old = *t;
      return true;
    }
  }
  if (carried == value) return false;
  carried = value;
  return true;
}

// Carries a forward-filled cell's value; a new or changed value is listed
// as stale, for the template to take.
void carry(RowIterCore& core, ColumnKey& column, const Value& value) {
  std::size_t at = column.carried_at;
  if (at == kNotCarried) {
    core.stale.reserve(core.stale.size() + 1);  // room first: the lists stay in step
    core.carried.push_back(CarriedValue{&column, value});
    at = column.carried_at = core.carried.size() - 1;
  } else {
    CarriedValue& c = core.carried[at];
    if (!replace_if_different(c.value, value)) return;
    Py_CLEAR(c.obj);
    if (c.stale) return;
  }
  core.carried[at].stale = true;
  core.stale.push_back(at);
}

// Brings the template up to date with the carried values: changed values
// replace theirs in place, new ones come last, so that its order stays the
// carried order.
bool refresh_template(RowIterCore& core) {
  if (core.carried_dict == nullptr && (core.carried_dict = PyDict_New()) == nullptr) return false;
  std::size_t done = 0;
  for (; done < core.stale.size(); ++done) {
    CarriedValue& c = core.carried[core.stale[done]];
    PyRef fresh(cell_to_py(c.column->cls, c.value));
    if (!fresh) break;
    const bool is_list = makes_list(c.column->cls, c.value);
    if (is_list != c.is_list) {
      if (is_list) ++core.carried_lists;
      else --core.carried_lists;
      c.is_list = is_list;
    }
    if (PyDict_SetItem(core.carried_dict, c.column->key, fresh.get()) < 0) break;
    c.in_template = true;
    c.stale = false;
    if (!is_list) c.obj = fresh.release();
  }
  core.stale.erase(core.stale.begin(), core.stale.begin() + static_cast<std::ptrdiff_t>(done));
  return core.stale.empty();
}

PyObject* build_row_dict(RowIterCore& core, Row& row) {
  if (row.cells.empty()) return PyDict_New();
  std::vector<ColumnKey*>& keys = core.row_keys;
  keys.clear();
  if (!core.forward_fill) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (auto& cell : row.cells) {
      const ColumnKey* key = core.keys.get(cell.name);
      if (key == nullptr) return nullptr;
      PyRef value(cell_to_py(key->cls, cell.value));
      if (!value || PyDict_SetItem(dict.get(), key->key, value.get()) < 0) return nullptr;
    }
    return dict.release();
  }
  for (auto& cell : row.cells) {
    ColumnKey* key = core.keys.get(cell.name);
    if (key == nullptr) return nullptr;
    keys.push_back(key);
    if (key->forward_filled) carry(core, *key, cell.value);
  }
  if (!refresh_template(core)) return nullptr;
  PyRef dict(PyDict_Copy(core.carried_dict));
  if (!dict) return nullptr;
  if (core.carried_lists > 0) {
    for (const CarriedValue& c : core.carried) {
      if (!c.is_list) continue;
      PyRef fresh(cell_to_py(c.column->cls, c.value));
      if (!fresh || PyDict_SetItem(dict.get(), c.column->key, fresh.get()) < 0) return nullptr;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ColumnKey* key = keys[i];
    if (key->forward_filled) continue;
    PyRef value(cell_to_py(key->cls, row.cells[i].value));
    if (!value || PyDict_SetItem(dict.get(), key->key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Starts loading the cells of the row after this one: the worker wrote
// them on another core, and waiting for each of their cache lines in turn
// costs more than building the row's dict.
void prefetch_cells(const Row& row) {
  const auto& cells = row.cells.cells();
  const char* p = reinterpret_cast<const char*>(cells.data());
  const std::size_t bytes = std::min<std::size_t>(cells.size() * sizeof(output::Cell), 512);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

PyObject* row_to_item(RowIterCore& core, Row& row) {
  PyRef line(PyLong_FromSize_t(row.line));
  if (!line) return nullptr;
  PyRef dict(build_row_dict(core, row));
  if (!dict) return nullptr;
  if (!core.include_variables) {
    PyObject* item = PyTuple_New(2);
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(item, 0, line.release());  // steals the references
    PyTuple_SetItem(item, 1, dict.release());
    return item;
  }
  PyRef vars(PyDict_New());
  if (!vars) return nullptr;
  for (const auto& [name, value] : row.variables) {
    PyRef k(text_to_py(name));
    PyRef v(PyFloat_FromDouble(value));
    if (!k || !v || PyDict_SetItem(vars.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(3, line.get(), dict.get(), vars.get());
}

PyObject* row_iter_next_impl(RowIterObject* self, RowIterCore& core) {
  const ModuleState* ms = type_module_state(reinterpret_cast<PyObject*>(self));
  // Interrupted by a signal handler that raises (Ctrl-C): the receivers
  // close, the worker is let go and stops, later calls fail.
  auto abandon = [&core] {
    core.received.clear();
    core.row_rx.reset();
    core.result_rx.reset();
    core.worker.reset();  // detached
    core.interrupted = true;
    return nullptr;
  };
  while (core.row_rx || !core.received.empty()) {
    if (core.received.empty()) {
      // every row waiting at once: one lock for all of them
      if (core.row_rx->try_recv_all(core.received) == 0) {
        std::optional<Row> row;
        const Wait got = recv_without_gil(*core.row_rx, row);
        if (got == Wait::Interrupted) return abandon();
        if (got == Wait::Closed) {
          core.row_rx.reset();
          break;
        }
        core.received.push_back(std::move(*row));
      }
    }
    Row row = std::move(core.received.front());
    core.received.pop_front();
    if (!core.received.empty()) prefetch_cells(core.received.front());
    if (row.cells.empty() && !core.include_variables) {
      core.hand_back(std::move(row));
      // rows that are skipped may keep coming for long without a wait
      if (PyErr_CheckSignals() < 0) return abandon();
      continue;
    }
    PyObject* item = row_to_item(core, row);
    core.hand_back(std::move(row));
    return item;
  }
  if (!take_outcome(ms, core.result_rx, core.worker, core.interrupted, core.final_state)) return nullptr;
  return nullptr;  // end of iteration
}


PyGetSetDef row_iter_getset[] = {
    {"state", iter_state<RowIterObject>, nullptr, kStateDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kRowIterDoc[] =
    "Iterator over interpreted rows: `next()` yields\n"
    "`(line_no, {column: value})` while the interpreter runs on a worker\n"
    "thread behind a bounded channel. Dropping the iterator hangs up the\n"
    "channel and aborts interpretation; note that in Python, breaking out\n"
    "of a loop only drops it when no other reference keeps it alive.";

PyType_Slot row_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc<RowIterObject>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next<RowIterObject, row_iter_next_impl>)},
    {Py_tp_getset, row_iter_getset},
    {Py_tp_doc, const_cast<char*>(kRowIterDoc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec row_iter_spec = {
    "_internal.NcRowIterator", sizeof(RowIterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    row_iter_slots,
};


PyObject* new_row_iterator(const ModuleState* ms, worker::RowRun&& run, bool forward_fill,
                           bool include_variables) {
  auto* obj = PyObject_New(RowIterObject, reinterpret_cast<PyTypeObject*>(ms->row_iter_type));
  if (obj == nullptr) return nullptr;  // the worker stops at its first send
  obj->busy = false;
  obj->process = process_generation();
  obj->core = new RowIterCore();
  obj->core->row_rx.emplace(std::move(run.rows));
  // next() waits for rows at most kSignalPoll at a time, and takes every row
  // waiting when it wakes
  obj->core->row_rx->wake_in_groups(kWakeRows);
  obj->core->returns = std::move(run.returns);
  obj->core->result_rx.emplace(std::move(run.outcome));
  obj->core->worker.emplace(std::move(run.worker));
  obj->core->forward_fill = forward_fill;
  obj->core->include_variables = include_variables;
  return reinterpret_cast<PyObject*>(obj);
}

}  // namespace kelvane::lib
