/*
 * Drives one fuzz input against the package's two iterator functions. A CallPlan is turned into a
 * Python call whose iterator goes into one of two run slots. Choice bytes then pick actions: steps
 * under timed interrupts, property reads, batch exports, capsule takes, drops and pickling. Every
 * result is checked against the expected types and the run's End state, and any mismatch is
 * reported through finding(). Budgets on calls, time and items bound the work, kept batches and
 * capsules are held in bounded oldest-first queues, and finish() drains every run at the end.
 */
#include "python_runs.hpp"

#include <algorithm>
#include <string_view>

#include "base/limits.hpp"

namespace kelvane::fuzz::py {

namespace {

// The order is the call order: values[i] pairs with entry i, and the first `positional` entries
// are passed by position, so this list must follow the function's own parameter order.
constexpr const char* kRowParameters[] = {
    "input", "initial_state", "axis_identifiers", "extra_axes", "iteration_limit", "forward_fill",
    "include_variables", "axis_index_map", "allow_undefined_variables", "input_is_path",
    "flatten_tolerance"};
// Differs from the row list: batch_size is second, disable_forward_fill replaces forward_fill, and
// include_line_numbers is added.
constexpr const char* kBatchParameters[] = {
    "input", "batch_size", "initial_state", "axis_identifiers", "extra_axes", "iteration_limit",
    "disable_forward_fill", "axis_index_map", "allow_undefined_variables", "input_is_path",
    "flatten_tolerance", "include_line_numbers", "include_variables"};

// Bounds of one input's work: items handed out, next() calls and the time
// spent in them, all runs together; batches and capsules kept at a time. An
// item may be a batch of half a million rows, which an endless program
// hands out for as long as it is asked, a little faster than a next()
// waits before its interrupt: the time bounds those.
constexpr std::size_t kMaxItems = 2000;
// Counts every next() made on either run, whether it yields an item or not; spent() stops all
// further steps once it is reached.
constexpr std::size_t kMaxCalls = 4000;
// Compared with step_time_, the sum of time spent inside next() calls, including any wait for the
// watchdog.
constexpr auto kMaxStepTime = std::chrono::seconds(2);
// on_item evicts the oldest kept batch when this many are held.
constexpr std::size_t kKeptBatches = 6;
// Each export adds two capsules (schema, then array), so this holds about four exports.
constexpr std::size_t kKeptCapsules = 8;

// Returns a null pointer for an unknown name or for a parameter past the end of values; values may
// be shorter than the list when the plan was filled without value().
const PyRef* find_value(const CallPlan& p, std::string_view parameter) {
  const auto params = parameters(p.batches);
  for (std::size_t i = 0; i < params.size() && i < p.values.size(); ++i)
    if (parameter == params[i]) return &p.values[i];
  return nullptr;
}

// Only the Py_True object itself counts, so a given 1 or any other truthy object reads as false.
bool given_true(const CallPlan& p, std::string_view parameter) {
  const PyRef* v = find_value(p, parameter);
  return v != nullptr && v->get() == Py_True;
}

// The batch size a started run took.
std::size_t batch_size(const CallPlan& p) {
  // An absent parameter, an empty PyRef or None means the package default was used.
  const PyRef* v = find_value(p, "batch_size");
  if (v == nullptr || !*v || v->get() == Py_None) return limits::kDefaultBatchSize;
  // Accepts anything with __index__ (True gives 1); a negative size makes the unsigned conversion
  // set OverflowError, which the check below reports.
  PyRef index(PyNumber_Index(v->get()));
  const unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
  // A run that started must have had a size that converts; a failed conversion here leaves n at 0
  // and an error set.
  if (PyErr_Occurred()) finding("the batch size of a started run does not convert again");
  return static_cast<std::size_t>(n);
}

// The arguments as the plan gives them, then the call.
PyRef call(const CallPlan& p) {
  const auto params = parameters(p.batches);
  PyRef args(PyList_New(0));
  PyRef kwargs(PyDict_New());
  if (!args || !kwargs) finding("building a call");
  // one argument too many: all by position; no input: the rest by name, so
  // that no other argument takes the input's place
  const std::size_t positional = p.oddity == 3 ? params.size() : p.oddity == 4 ? 0 : p.positional;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A parameter past the end of values, or with an empty value, becomes None when given by
    // position, which keeps later positional arguments in their place, and is left out when given
    // by name.
    PyObject* v = i < p.values.size() ? p.values[i].get() : nullptr;
    if (i == 0 && p.oddity == 5) v = p.oddity_value.get();
    if (i == 0 && p.oddity == 4) continue;
    if (i < positional) {
      if (PyList_Append(args.get(), v != nullptr ? v : Py_None) < 0) finding("building a call");
    } else if (v != nullptr) {
      if (PyDict_SetItemString(kwargs.get(), params[i], v) < 0) finding("building a call");
    }
  }
  bool form_ok = true;
  switch (p.oddity) {
    case 1:  // the input by name as well
      // With no positional arguments the input is not in args yet, so it is added there before
      // also being given by name.
      if (PyList_Size(args.get()) == 0) form_ok = PyList_Append(args.get(), p.values[0].get()) == 0;
      form_ok = form_ok && PyDict_SetItemString(kwargs.get(), "input", p.values[0].get()) == 0;
      break;
    // A keyword no parameter has.
    case 2: form_ok = PyDict_SetItemString(kwargs.get(), "bogus", Py_True) == 0; break;
    case 3: form_ok = PyList_Append(args.get(), Py_None) == 0; break;
    default: break;
  }
  if (!form_ok) finding("building a call");
  // PyObject_Call takes a tuple, so the list built by appending is converted.
  PyRef tuple(PyList_AsTuple(args.get()));
  if (!tuple) finding("building a call");
  PyObject* fn = p.batches ? names().nc_to_batches : names().nc_to_rows;
  if (tracing()) {
    // repr of an argument can itself raise; that error is cleared and a fixed text is shown
    // instead.
    PyRef shown(PyUnicode_FromFormat("%R %R", tuple.get(), kwargs.get()));
    const char* s = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
    if (s == nullptr) PyErr_Clear();
    trace("call with %s", s != nullptr ? s : "(arguments that cannot be shown)");
  }
  // A refused call returns an empty PyRef with the exception still set; start() classifies it.
  return PyRef(PyObject_Call(fn, tuple.get(), kwargs.get()));
}

// tp_name includes the module prefix and must match exactly, so a subclass of the expected type
// fails.
bool is_type(PyObject* o, std::string_view name) { return name == Py_TYPE(o)->tp_name; }

// A row item as the stub describes it: (line, row) or (line, row, variables).
void check_row(PyObject* item, bool with_variables) {
  // The tuple size follows include_variables: 3 with variables, 2 without.
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != (with_variables ? 3 : 2))
    finding(with_variables ? "a row item that is not (line, row, variables)"
                           : "a row item that is not (line, row)");
  PyObject* line = PyTuple_GET_ITEM(item, 0);
  // PyLong_AsLongLong gives -1 for an int too large to convert, which also fails the check against
  // 1.
  if (!PyLong_CheckExact(line) || PyLong_AsLongLong(line) < 1) finding("a row's line is not an int of 1 or more");
  PyObject* row = PyTuple_GET_ITEM(item, 1);
  if (!PyDict_CheckExact(row)) finding("a row that is not a dict");
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(row, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) finding("a row's column name that is not a str");
    // The checks are exact: a bool cell passes neither PyLong_CheckExact nor the float or str
    // checks, so it is a finding. A column named M must hold a list.
    if (PyList_CheckExact(value)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(value, i))) finding("a list cell with an item that is not a str");
    } else if (PyUnicode_CompareWithASCIIString(key, "M") == 0) {
      finding("an M cell that is not a list");
    } else if (value != Py_None && !PyFloat_CheckExact(value) && !PyLong_CheckExact(value) &&
               !PyUnicode_CheckExact(value)) {
      finding("a cell that is none of None, float, int, str and list");
    }
  }
  if (!with_variables) return;
  PyObject* variables = PyTuple_GET_ITEM(item, 2);
  if (!PyDict_CheckExact(variables)) finding("a row's variables that are not a dict");
  pos = 0;
  // Exact float only, so an int value such as 3 is a finding.
  while (PyDict_Next(variables, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || !PyFloat_CheckExact(value)) finding("a variable that is not str to float");
}

// Indexed by End's underlying value, so these texts must stay in End's declaration order.
const char* end_text(std::uint8_t end) {
  static constexpr const char* kTexts[] = {"running", "exhausted", "failed", "interrupted"};
  return kTexts[end];
}

}  // namespace

// Returns a view of the static arrays; indices into it match CallPlan::values.
std::span<const char* const> parameters(bool batches) {
  if (batches) return kBatchParameters;
  return kRowParameters;
}

// Grows values to one slot per parameter before the search, so the returned slot exists; an
// unknown name is reported as a finding.
PyRef& CallPlan::value(std::string_view parameter) {
  const auto params = parameters(batches);
  values.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i)
    if (parameter == params[i]) return values[i];
  finding("no parameter " + std::string(parameter));
}

// Everything Python holds goes first: what a consumer took out of the
// capsules must outlive the runs, the batches and the capsules.
Session::~Session() {
  for (Run& r : runs_) r.it = PyRef();
  batches_.clear();
  capsules_.clear();
  errors_.clear();
  taken_.release_all();
}

void Session::start(std::size_t slot, const CallPlan& plan) {
  // Only the low bit of slot is used, so any value picks one of the two runs.
  Run& r = runs_[slot & 1];
  // Done before the call, so the slot holds no iterator even when the new call is refused; step()
  // and properties() then skip it.
  r.it = PyRef();  // a run replaced mid-way is dropped
  PyRef it = call(plan);
  const char* fn = plan.batches ? "nc_to_batches" : "nc_to_rows";
  trace("%s into slot %zu (%zu by position, oddity %u, %s): %s", fn, slot & 1, plan.positional,
        plan.oddity, plan.expect_success ? "must start" : "must be refused",
        it ? "started" : "refused");
  if (it) {
    // A successful return must leave no error pending.
    if (PyErr_Occurred()) finding(std::string(fn) + " returned an iterator with an exception set");
    if (!plan.expect_success) finding(std::string(fn) + " accepted a call it should refuse");
    if (!is_type(it.get(), plan.batches ? "_internal.NcBatchIterator" : "_internal.NcRowIterator"))
      finding(std::string(fn) + " returned a " + Py_TYPE(it.get())->tp_name);
    // Resets end state, flags and shape left by any earlier run in this slot.
    r = Run{};
    r.it = std::move(it);
    r.batches = plan.batches;
    r.include_variables = given_true(plan, "include_variables");
    if (plan.batches) {
      // The shape is kept with each batch so a later export knows the row limit and whether line
      // numbers were asked for.
      r.shape.max_rows = batch_size(plan);
      r.shape.line_numbers = given_true(plan, "include_line_numbers");
    }
    return;
  }
  // start() arms no interrupt, so a KeyboardInterrupt here comes from the user and ends the
  // process; NcError is accepted only from next().
  const Caught c = take_error(fn);
  if (c.kind == Raised::None) finding(std::string(fn) + " returned NULL without an exception");
  if (c.kind == Raised::Interrupt) user_interrupt();
  if (c.kind == Raised::NcError) finding(std::string(fn) + " raised NcError before any next()", c.exception.get());
  if (plan.expect_success) finding(std::string(fn) + " refused valid arguments: " + c.text, c.exception.get());
  // a refusal names an argument's type, its range or its value (a file that
  // cannot be read is a value error too)
  PyObject* exc = c.exception.get();
  // Only TypeError, ValueError or OverflowError (or their subclasses) count as a refusal;
  // RuntimeError, OSError, MemoryError and others are findings here.
  if (!PyErr_GivenExceptionMatches(exc, PyExc_TypeError) && !PyErr_GivenExceptionMatches(exc, PyExc_ValueError) &&
      !PyErr_GivenExceptionMatches(exc, PyExc_OverflowError))
    finding(std::string(fn) + " refused a call with " + c.text, exc);
}

// The watchdog fires only if this next() waits longer than kWaitLimit.
void Session::step(Run& r) { step_interrupted(r, kWaitLimit, InterruptBy::Call); }

void Session::step_interrupted(Run& r, std::chrono::milliseconds after, InterruptBy by) {
  // A step on an empty slot or after the budget is spent does nothing and is not counted.
  if (!r.it || spent()) return;
  ++calls_;
  const auto started = std::chrono::steady_clock::now();
  PyObject* it = r.it.get();
  // Stores the iterator where the re-entry signal handler looks for it; it is cleared again right
  // after the call.
  if (by == InterruptBy::Reentry) set_reentry_target(it);
  arm_interrupt(after, by);
  // tp_iternext is called directly, so a quiet end (null with no exception) becomes Raised::None.
  // A raised StopIteration instead reaches the Refused case below and is reported.
  PyRef item(Py_TYPE(it)->tp_iternext(it));
  if (item && PyErr_Occurred()) finding("next() returned an item with an exception set");
  // what next() raised waits while the handlers of the signals delivered
  // meanwhile run: they must not run inside the look at the exception
  PyRef raised = take_pending();
  if (by == InterruptBy::Reentry) set_reentry_target(nullptr);
  // disarm_interrupt also runs the handlers of pending signals, which is why the exception was
  // taken out first.
  const bool interrupted = disarm_interrupt();
  step_time_ += std::chrono::steady_clock::now() - started;
  const Caught c = take_error("next()", std::move(raised));
  // Captured before r.end changes, so the messages below name the state the run was in before this
  // call.
  const std::string state = end_text(static_cast<std::uint8_t>(r.end));
  trace("next() of a %s run: %s%s", state.c_str(),
        item ? "an item" : c.kind == Raised::None ? "StopIteration" : c.text.c_str(),
        interrupted ? " (interrupt delivered)" : "");
  if (item) {
    // Once a run has ended in any way, it must never yield again.
    if (r.end != End::Running) finding("next() gave an item after the run was " + state);
    on_item(r, item.get());
    return;
  }
  switch (c.kind) {
    case Raised::None:  // StopIteration
      // After an interrupt, every later call must raise the RuntimeError handled below. A Failed
      // run keeps Failed rather than becoming Exhausted.
      if (r.end == End::Interrupted) finding("next() after an interrupted run ended quietly");
      if (r.end == End::Running) r.end = End::Exhausted;
      return;
    case Raised::Interrupt:
      // A KeyboardInterrupt the watchdog did not deliver comes from the user.
      if (!interrupted) user_interrupt();
      if (r.end != End::Running) finding("next() raised KeyboardInterrupt after the run was " + state);
      r.end = End::Interrupted;
      return;
    case Raised::NcError:
      if (r.end != End::Running) finding("next() raised NcError after the run was " + state, c.exception.get());
      check_call(names().check_error, "the attributes of an NcError", c.exception.get());
      // At most four errors are kept, for the pickling action.
      if (errors_.size() < 4) errors_.push_back(PyRef::borrow(c.exception.get()));
      r.end = End::Failed;
      return;
    case Raised::Refused:
      // This is accepted only on a run already marked Interrupted, and only when the message
      // contains "interrupted"; the state stays Interrupted.
      if (PyErr_GivenExceptionMatches(c.exception.get(), PyExc_RuntimeError)) {
        // the only RuntimeError of next(): every call after an interrupt
        if (r.end != End::Interrupted || c.text.find("interrupted") == std::string::npos)
          finding("next() raised " + c.text + " when the run was " + state, c.exception.get());
        return;
      }
      // MemoryError is the one other refusal allowed, and only while the run is still running; it
      // ends the run as Failed.
      if (!PyErr_GivenExceptionMatches(c.exception.get(), PyExc_MemoryError) || r.end != End::Running)
        finding("next() raised " + c.text + " when the run was " + state, c.exception.get());
      r.end = End::Failed;
      return;
  }
}

bool Session::spent() const { return calls_ >= kMaxCalls || step_time_ >= kMaxStepTime; }

void Session::on_item(Run& r, PyObject* item) {
  // Counted before the checks, across both runs; only drain() consults this count.
  ++items_;
  if (!r.batches) {
    check_row(item, r.include_variables);
    return;
  }
  if (!is_type(item, "_internal.ArrowBatch")) finding(std::string("a batch that is a ") + Py_TYPE(item)->tp_name);
  // Oldest first out: with six kept, the first one is erased before the new one is added.
  if (batches_.size() == kKeptBatches) batches_.erase(batches_.begin());
  // The run's shape is copied in, so the batch's later exports still follow its run after that
  // slot is replaced.
  batches_.push_back(Kept{PyRef::borrow(item), r.shape});
}

void Session::drain(Run& r) {
  while (r.it && r.end == End::Running && items_ < kMaxItems && !spent()) step(r);
  // Checks what an ended run does next: quiet end again, or the RuntimeError after an interrupt.
  // It does nothing once the budget is spent.
  step(r);  // once more after the end
}

void Session::properties(Run& r, unsigned how) {
  if (!r.it) return;
  PyRef state(PyObject_GetAttrString(r.it.get(), "state"));
  if (!state) finding("reading state");
  if (PyErr_Occurred()) finding("state came with an exception set");
  // state must pass the Python layout check only after exhaustion, and must be None in every other
  // state.
  if (r.end == End::Exhausted) {
    check_call(names().check_state, "the final state's layout", state.get());
  } else if (state.get() != Py_None) {
    finding(std::string("state is not None while the run is ") + end_text(static_cast<std::uint8_t>(r.end)));
  }
  if (!r.batches) return;
  // Variable results exist only when include_variables was given and the run is exhausted; for
  // example, a run still running with it given must show None for both.
  const bool available = r.include_variables && r.end == End::Exhausted;
  PyRef names_list(PyObject_GetAttrString(r.it.get(), "variable_names"));
  if (!names_list || PyErr_Occurred()) finding("reading variable_names");
  if (available ? !PyList_CheckExact(names_list.get()) : names_list.get() != Py_None)
    finding(std::string("variable_names is ") + Py_TYPE(names_list.get())->tp_name + " when the run is " +
            end_text(static_cast<std::uint8_t>(r.end)) +
            (r.include_variables ? " with include_variables" : " without include_variables"));
  PyRef events(PyObject_GetAttrString(r.it.get(), "variable_events"));
  if (!events || PyErr_Occurred()) finding("reading variable_events");
  if (!available) {
    if (events.get() != Py_None) finding("variable_events is not None");
    return;
  }
  if (!is_type(events.get(), "_internal.ArrowBatch")) finding("variable_events is not an ArrowBatch");
  // The events batch is exported with a fresh shape that has only variable_events set; nothing is
  // kept if export_batch yields no export.
  BatchShape shape;
  shape.variable_events = true;
  if (auto e = export_batch(events.get(), shape, how)) keep_export(std::move(*e));
}

void Session::keep_export(Export&& e) {
  // The schema and array capsules of one export share one formats list, so each keeps it alive
  // whichever is dropped first.
  auto formats = std::make_shared<const std::vector<std::string>>(std::move(e.formats));
  for (PyRef* capsule : {&e.schema, &e.array}) {
    // Eviction is one capsule at a time, so with the queue full an export's schema can stay while
    // an older pair loses its array.
    if (capsules_.size() == kKeptCapsules) capsules_.erase(capsules_.begin());
    capsules_.push_back(Capsule{std::move(*capsule), formats});
  }
}

void Session::export_kept(std::size_t pick, unsigned how) {
  if (batches_.empty()) return;
  // Any pick byte selects a batch: pick 7 with three kept gives index 1.
  const Kept& k = batches_[pick % batches_.size()];
  if (auto e = export_batch(k.batch.get(), k.shape, how)) keep_export(std::move(*e));
}

void Session::take_capsule(std::size_t pick, unsigned how, bool drop) {
  if (capsules_.empty()) return;
  const std::size_t at = pick % capsules_.size();
  taken_.take(capsules_[at].capsule.get(), *capsules_[at].formats, how);
  // The capsule is erased only after taken_ has taken it.
  if (drop) capsules_.erase(capsules_.begin() + static_cast<std::ptrdiff_t>(at));
}

void Session::act(Choices& c, const CallPlan& plan) {
  while (!c.empty()) act_once(c.byte(), c, plan);
  finish();
}

void Session::act_once(std::uint8_t op, Choices& c, const CallPlan& plan) {
  trace("action %u", op % 16);
  // Only the low four bits choose the action; an op of 15 reaches the default case.
  switch (op % 16) {
    case 0: {  // a few next()
      Run& r = run(c.byte());
      // Between 1 and 32 steps, from the next byte.
      for (unsigned k = 1 + c.byte() % 32; k > 0; --k) step(r);
      return;
    }
    case 1: drain(run(c.byte())); return;
    case 2: {
      const std::uint8_t b = c.byte();
      // The low bit picks the run; the remaining bits choose how the events batch is exported.
      properties(run(b), b >> 1);
      return;
    }
    case 3: {
      const std::uint8_t pick = c.byte();
      export_kept(pick, c.byte());
      return;
    }
    case 4: {
      const std::uint8_t pick = c.byte();
      const std::uint8_t how = c.byte();
      // The low bit of how decides whether the capsule is dropped after the take; the rest is
      // passed on.
      take_capsule(pick, how >> 1, (how & 1) != 0);
      return;
    }
    case 5:  // a batch dropped, its exports may live on
      if (const std::uint8_t pick = c.byte(); !batches_.empty())
        batches_.erase(batches_.begin() + static_cast<std::ptrdiff_t>(pick % batches_.size()));
      return;
    case 6: run(c.byte()).it = PyRef(); return;  // dropped mid-run: its worker must stop
    case 7: {  // interrupted or re-entered while it waits, at once or a little later
      const std::uint8_t b = c.byte();
      // Bit 0 picks the run, bit 1 a delay of 1 to 40 ms instead of none, and bits 2 and up mod 3
      // the way. For example, 0x0A gives run 0, delayed, (10 >> 2) % 3 = 2, so Reentry.
      const auto after = (b & 2) != 0 ? std::chrono::milliseconds(1 + c.byte() % 40) : std::chrono::milliseconds(0);
      static constexpr InterruptBy kBy[] = {InterruptBy::Call, InterruptBy::Signal, InterruptBy::Reentry};
      step_interrupted(run(b), after, kBy[(b >> 2) % 3]);
      return;
    }
    case 8:
      if (const std::uint8_t b = c.byte(); !errors_.empty()) {
        // The pickle protocol is b % 6, from 0 to 5; bits 3 and up choose the kept error.
        PyRef protocol(PyLong_FromLong(b % 6));
        check_call(names().roundtrip_error, "an NcError through pickle", errors_[(b >> 3) % errors_.size()].get(),
                   protocol.get());
      }
      return;
    case 9: {  // a second run while the first is open: the same call or a plain one
      const std::uint8_t b = c.byte();
      // Bit 0 picks the slot. With bit 1 set the input's own plan is repeated; otherwise a call
      // with only the program by position, with bit 2 choosing batches, and that call must
      // succeed.
      if ((b & 2) != 0) {
        start(b, plan);
      } else {
        CallPlan simple;
        simple.batches = (b & 4) != 0;
        simple.values.push_back(PyRef::borrow(plan.program.get()));
        simple.positional = 1;
        start(b, simple);
      }
      return;
    }
    case 10: check_call(names().collect, "gc.collect()"); return;
    case 11:
      if (Run& r = run(c.byte()); r.it) {
        PyRef same(PyObject_GetIter(r.it.get()));
        // iter() of an iterator must return that same object.
        if (same.get() != r.it.get()) finding("iter() of an iterator is not the iterator");
      }
      return;
    case 12: taken_.release(c.byte()); return;
    case 13: {  // runs and batches are not for pickling
      const std::uint8_t b = c.byte();
      // Bit 0 with batches kept targets the newest batch; otherwise bit 1 picks a run, whose
      // iterator may be empty and is then skipped.
      PyObject* target = (b & 1) != 0 && !batches_.empty() ? batches_.back().batch.get() : run(b >> 1).it.get();
      if (target != nullptr) check_call(names().pickle_refused, "pickling a run or a batch", target);
      return;
    }
    case 14: {  // both runs in turn
      // Between 1 and 16 rounds, alternating the two slots; an empty or spent run makes its step a
      // no-op.
      for (unsigned k = 1 + c.byte() % 16; k > 0; --k) {
        step(runs_[0]);
        step(runs_[1]);
      }
      return;
    }
    default:  // a capsule dropped: its destructor frees what was not taken
      if (const std::uint8_t pick = c.byte(); !capsules_.empty())
        capsules_.erase(capsules_.begin() + static_cast<std::ptrdiff_t>(pick % capsules_.size()));
      return;
  }
}

void Session::finish() {
  for (Run& r : runs_) {
    // Each run is drained and then has its properties checked with export variant 0.
    drain(r);
    properties(r, 0);
  }
  // These exports add capsules and may evict older ones, so the next loop sees at most
  // kKeptCapsules.
  for (std::size_t i = 0; i < batches_.size(); ++i) export_kept(i, 0);
  // Every third capsule is taken with variant 1 and kept rather than dropped.
  for (std::size_t i = 0; i < capsules_.size(); i += 3) take_capsule(i, 1, false);
}

}  // namespace kelvane::fuzz::py
