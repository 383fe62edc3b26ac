/*
 * Wraps a batch run's channels and worker thread in a Python iterator. Each `next()` waits, with
 * the GIL released, for the next Table on the batch channel and hands it over as an ArrowBatch.
 * Once that channel ends, `take_outcome` reads the run's outcome and its variable events and joins
 * the worker; a null return with no error set then ends iteration. The `state`, `variable_names`
 * and `variable_events` getters read what that stored. `new_batch_iterator` is the only way to
 * make one, as the type cannot be instantiated from Python.
 */
#include "python/batches.hpp"

#include <optional>

#include "output/output.hpp"
#include "python/arrow_batch.hpp"
#include "python/iterator.hpp"
#include "python/outcome.hpp"

namespace kelvane::lib {

using output::Receiver;
using output::Table;
using output::VariableEvents;
using state::FinalState;
using worker::Outcome;
using worker::WorkerHandle;

namespace {

// Each optional is emptied once its part of the run is done, so later calls skip that part.
struct BatchIterCore {
  // Reset when it ends or is interrupted; from then on `next()` goes straight to the outcome.
  std::optional<Receiver<Table>> batch_rx;
  std::optional<Receiver<Outcome>> result_rx;
  // Present only with `include_variables`; otherwise take_outcome neither waits for events nor
  // fills `variable_events`.
  std::optional<Receiver<VariableEvents>> events_rx;
  std::optional<WorkerHandle> worker;
  // Filled by take_outcome; the getters return None while it is empty.
  std::optional<FinalState> final_state;
  std::optional<VariableEvents> variable_events;
  bool interrupted = false;  // a signal handler raised while it waited: the run is gone
};

using BatchIterObject = IterObject<BatchIterCore>;

// After exhaustion each call reaches take_outcome again, finds everything already reset and
// returns true, so `next()` keeps raising StopIteration.
PyObject* batch_iter_next_impl(BatchIterObject* self, BatchIterCore& core) {
  // Null once the module is gone; raise_err_info then falls back to RuntimeError.
  const ModuleState* ms = type_module_state(reinterpret_cast<PyObject*>(self));
  if (core.batch_rx) {
    std::optional<Table> table;
    // Any result other than Value or Interrupted means the channel ended without a table.
    const Wait got = recv_without_gil(*core.batch_rx, table);
    if (got == Wait::Value)
      return table_to_arrow_batch(reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(self))), std::move(*table));
    core.batch_rx.reset();
    if (got == Wait::Interrupted) {
      // Ctrl-C: the receivers close, the worker is let go and stops, later
      // calls fail
      core.result_rx.reset();
      core.events_rx.reset();
      core.worker.reset();  // detached
      core.interrupted = true;
      // The exception raised by the signal handler stays set.
      return nullptr;
    }
  }
  // Null with an error set is the run's failure; null without one is StopIteration.
  take_outcome(ms, core.result_rx, core.worker, core.interrupted, core.final_state, &core.events_rx,
               &core.variable_events);
  return nullptr;
}

PyObject* batch_iter_variable_names(PyObject* obj, void*) {
  auto* self = reinterpret_cast<BatchIterObject*>(obj);
  if (!iter_check(self)) return nullptr;
  // Empty until take_outcome has stored the events, so also None for a run without
  // `include_variables`.
  if (!self->core->variable_events) Py_RETURN_NONE;
  return str_list_to_py(self->core->variable_events->names);
}

PyObject* batch_iter_variable_events(PyObject* obj, void*) {
  auto* self = reinterpret_cast<BatchIterObject*>(obj);
  if (!iter_check(self)) return nullptr;
  if (!self->core->variable_events) Py_RETURN_NONE;
  try {
    // Each access builds a new ArrowBatch from `to_table()`.
    return table_to_arrow_batch(reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(self))),
                                self->core->variable_events->to_table());
  } catch (const std::exception& e) {
    // For example, std::bad_alloc becomes MemoryError.
    raise_from_cpp(e);
    return nullptr;
  }
}

const char kVariableNamesDoc[] =
    "The variable names `name_id` indexes into (in first-seen order).\n"
    "`None` unless `include_variables` was set; available once exhausted.";

const char kVariableEventsDoc[] =
    "The sparse variable-change events (`include_variables=True`) as an\n"
    "Arrow record batch with columns `row_idx` (Int64, the output-row\n"
    "index the change is seen at), `name_id` (Int64, index into\n"
    "`variable_names`) and `value` (Float64). `None` when the iterator was\n"
    "created without `include_variables`. Available once exhausted.\n"
    "A polars DataFrame wraps it without copying: `pl.DataFrame(it.variable_events)`.";

// All three attributes are read-only: no setters.
PyGetSetDef batch_iter_getset[] = {
    {"state", iter_state<BatchIterObject>, nullptr, kStateDoc, nullptr},
    {"variable_names", batch_iter_variable_names, nullptr, kVariableNamesDoc, nullptr},
    {"variable_events", batch_iter_variable_events, nullptr, kVariableEventsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kBatchIterDoc[] =
    "Iterator over columnar batches: `next()` returns an Arrow record batch\n"
    "(an `ArrowBatch`) for up to `batch_size` output rows, built column by\n"
    "column while the interpreter runs on a worker thread behind a bounded\n"
    "channel, so memory stays bounded by the batch size. The batch builder\n"
    "carries the forward-fill state and the growing canonical column set\n"
    "across batches, so concatenating the batches reconstructs the table of\n"
    "the whole program.";

PyType_Slot batch_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc<BatchIterObject>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next<BatchIterObject, batch_iter_next_impl>)},
    {Py_tp_getset, batch_iter_getset},
    {Py_tp_doc, const_cast<char*>(kBatchIterDoc)},
    {0, nullptr},
};

}  // namespace

// Instances come only from new_batch_iterator, and the type cannot be changed from Python.
PyType_Spec batch_iter_spec = {
    "_internal.NcBatchIterator", sizeof(BatchIterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    batch_iter_slots,
};


PyObject* new_batch_iterator(const ModuleState* ms, worker::BatchRun&& run,
                             bool include_variables) {
  auto* obj = PyObject_New(BatchIterObject, reinterpret_cast<PyTypeObject*>(ms->batch_iter_type));
  if (obj == nullptr) return nullptr;
  // The process stamp makes `next()` in a forked child fail with kOtherProcess.
  obj->busy = false;
  obj->process = process_generation();
  // Deleted by iter_dealloc, but only in the process that made it.
  obj->core = new BatchIterCore();
  obj->core->batch_rx.emplace(std::move(run.tables));
  obj->core->result_rx.emplace(std::move(run.outcome));
  // Without `include_variables` the events receiver stays in `run`.
  if (include_variables) obj->core->events_rx.emplace(std::move(run.events));
  obj->core->worker.emplace(std::move(run.worker));
  return reinterpret_cast<PyObject*>(obj);
}

}  // namespace kelvane::lib
