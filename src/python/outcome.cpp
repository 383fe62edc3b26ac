/*
 * Turns a run's end into Python values and errors. take_outcome waits, with the GIL released, for
 * the outcome and then for the variable events, joins the worker, and stores the final state and
 * events in the caller's optionals. An ErrInfo outcome becomes NcError with location attributes,
 * and a WorkerFailure becomes MemoryError or RuntimeError. Each receiver and the worker are reset
 * once used, so a repeated call does only what remains. final_state_to_py builds the dict the
 * `state` getters return.
 */
#include "python/outcome.hpp"

#include <string>
#include <variant>

namespace kelvane::lib {

using output::Receiver;
using output::VariableEvents;
using state::FinalState;
using worker::ErrInfo;
using worker::Outcome;
using worker::WorkerFailure;
using worker::WorkerHandle;

namespace {

// None when empty; otherwise a Python int.
PyObject* opt_size_to_py(const std::optional<std::size_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromSize_t(*v);
}
// Invalid UTF-8 bytes are replaced rather than failing the conversion.
PyObject* opt_text_to_py(const std::optional<std::string>& v) {
  if (!v) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(v->data(), static_cast<Py_ssize_t>(v->size()), "replace");
}

// Sets the exception of an ErrInfo: NcError(message) with its attributes.
void raise_err_info(const ModuleState* ms, const ErrInfo& info) {
  // With no NcError left, the message is kept as a plain RuntimeError.
  if (ms == nullptr || ms->nc_error == nullptr) {
    // the module was torn down while the iterator lived on
    PyErr_Format(PyExc_RuntimeError, "%s", info.message.c_str());
    return;
  }
  PyRef msg(PyUnicode_DecodeUTF8(info.message.data(),
                                 static_cast<Py_ssize_t>(info.message.size()), "replace"));
  // A failure here leaves the decoding or constructor error set in its place.
  if (!msg) return;
  // Built from the message alone, so `str(err)` is exactly the message.
  PyRef exc(PyObject_CallFunctionObjArgs(ms->nc_error, msg.get(), nullptr));
  if (!exc) return;
  // Takes ownership of `value`; a failed attribute is dropped and cleared, so it never replaces
  // the NcError.
  auto set = [&](const char* name, PyObject* value) {
    if (value == nullptr || PyObject_SetAttrString(exc.get(), name, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
  };
  set("kind", PyUnicode_FromStringAndSize(info.kind.data(),
                                          static_cast<Py_ssize_t>(info.kind.size())));
  // Without a location all four attributes are None; column, context and line_text can each be
  // missing on their own.
  const auto& loc = info.location;
  set("line", loc ? PyLong_FromSize_t(loc->line) : Py_NewRef(Py_None));
  set("column", loc ? opt_size_to_py(loc->column) : Py_NewRef(Py_None));
  set("context", loc ? opt_text_to_py(loc->context) : Py_NewRef(Py_None));
  set("line_text", loc ? opt_text_to_py(loc->line_text) : Py_NewRef(Py_None));
  PyErr_SetObject(ms->nc_error, exc.get());
}

// `out_of_memory` becomes MemoryError; anything else is a RuntimeError carrying the worker's text.
void raise_worker_failure(const WorkerFailure& f) {
  if (f.out_of_memory) {
    PyErr_NoMemory();
  } else {
    PyErr_Format(PyExc_RuntimeError, "interpreter thread failed: %s", f.what.c_str());
  }
}

// Keys go through text_to_py; the first failure returns null with the error set, and PyRef frees
// the partial dict.
template <typename Map, typename Conv>
PyObject* map_to_dict(const Map& map, Conv conv) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : map) {
    PyRef key(text_to_py(k));
    if (!key) return nullptr;
    PyRef value(conv(v));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

// Keys are `axes`, `symbol_table`, `translation`, `rotation` and `string_table`; `rotation` is a
// 3×3 list of lists, indexed `[i][j]` as in `fs.rotation`.
PyObject* final_state_to_py(const FinalState& fs) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Owns `value`, so a null from a converter makes `put` fail with the converter's error still
  // set.
  auto put = [&](const char* key, PyObject* value) {
    PyRef v(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  auto f = [](double x) { return PyFloat_FromDouble(x); };
  if (!put("axes", map_to_dict(fs.axes, f))) return nullptr;
  if (!put("symbol_table", map_to_dict(fs.symbol_table, f))) return nullptr;
  if (!put("translation", map_to_dict(fs.translation, f))) return nullptr;
  PyRef rotation(PyList_New(3));
  if (!rotation) return nullptr;
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* row = PyList_New(3);
    if (row == nullptr) return nullptr;
    // Placed in the outer list before it is filled, so a later failure frees it together with
    // `rotation`.
    PyList_SetItem(rotation.get(), i, row);
    for (Py_ssize_t j = 0; j < 3; ++j) {
      PyObject* x = PyFloat_FromDouble(fs.rotation[i][j]);
      if (x == nullptr) return nullptr;
      PyList_SetItem(row, j, x);
    }
  }
  if (!put("rotation", rotation.release())) return nullptr;
  if (!put("string_table", map_to_dict(fs.string_table, [](const std::string& s) {
             return text_to_py(s);
           })))
    return nullptr;
  return dict.release();
}

// The GIL is released while waiting, so other Python threads keep running during the join.
void join_without_gil(WorkerHandle& w) {
  Py_BEGIN_ALLOW_THREADS
  w.join();
  Py_END_ALLOW_THREADS
}

// Returns true when the run ended normally. Returns false with an error set, either the run's
// error or the signal handler's exception. `events_rx` and `events` may both be null when the
// caller collects no events.
bool take_outcome(const ModuleState* ms, std::optional<Receiver<Outcome>>& result_rx,
                  std::optional<WorkerHandle>& worker, bool& interrupted,
                  std::optional<FinalState>& final_state,
                  std::optional<Receiver<VariableEvents>>* events_rx,
                  std::optional<VariableEvents>* events) {
  // On interruption the receivers are closed and the worker is detached, never joined; the
  // caller's later `next()` fails with kInterrupted.
  auto abandon = [&] {
    result_rx.reset();
    if (events_rx) events_rx->reset();
    worker.reset();  // detached
    interrupted = true;
    return false;
  };
  if (result_rx) {
    std::optional<Outcome> outcome;
    if (recv_without_gil(*result_rx, outcome) == Wait::Interrupted) return abandon();
    result_rx.reset();
    // A closed channel with no outcome falls through to the events and the join.
    if (outcome) {
      if (auto* fs = std::get_if<FinalState>(&*outcome)) {
        final_state = std::move(*fs);
      } else {
        // On failure the events are not read: their channel is closed and the worker joined before
        // the error is raised.
        if (events_rx) events_rx->reset();
        if (worker) {
          join_without_gil(*worker);
          worker.reset();
        }
        if (auto* info = std::get_if<ErrInfo>(&*outcome))
          raise_err_info(ms, *info);
        else
          raise_worker_failure(std::get<WorkerFailure>(*outcome));
        return false;
      }
    }
  }
  // The pointer is null when no events are collected; the optional is empty once they were read.
  if (events_rx && *events_rx) {
    std::optional<VariableEvents> received;
    if (recv_without_gil(**events_rx, received) == Wait::Interrupted) return abandon();
    events_rx->reset();
    // `events` is written only when `events_rx` was given.
    if (received) *events = std::move(*received);
  }
  // Joined last, after both channels have delivered, so the worker has nothing left to send.
  if (worker) {
    join_without_gil(*worker);
    worker.reset();
  }
  return true;
}


}  // namespace kelvane::lib
