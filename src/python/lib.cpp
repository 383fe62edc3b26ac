// The Python module `_internal`: the entry functions nc_to_rows and
// nc_to_batches and the module's definition. The iterators, the arguments,
// the run's outcome and the Arrow batches are parts of their own (python/*.cpp).
#include "runtime/threads.hpp"
#include "python/arguments.hpp"
#include "python/batches.hpp"
#include "python/common.hpp"
#include "python/program_file.hpp"
#include "python/rows.hpp"
#include "worker/worker.hpp"

namespace kelvane::lib {
namespace {

// Always returns nullptr, so callers can return its result directly.
PyObject* make_spawn_error(int code) {
  std::string text = os_error_text(code);
  PyErr_Format(PyExc_ValueError, "failed to spawn interpreter thread: %s", text.c_str());
  return nullptr;
}

// The keywords of each function, in their order; the argument table in
// arguments.cpp converts them.
constexpr const char* kNcToRowsKeywords[] = {
    "input", "initial_state", "axis_identifiers", "extra_axes", "iteration_limit", "forward_fill",
    "include_variables", "axis_index_map", "allow_undefined_variables", "input_is_path",
    "flatten_tolerance"};
// Differs from nc_to_rows: `batch_size` follows `input`, and `disable_forward_fill` replaces
// `forward_fill`.
constexpr const char* kNcToBatchesKeywords[] = {
    "input", "batch_size", "initial_state", "axis_identifiers", "extra_axes", "iteration_limit",
    "disable_forward_fill", "axis_index_map", "allow_undefined_variables", "input_is_path",
    "flatten_tolerance", "include_line_numbers", "include_variables"};

// The calling thread's exception state, made before the call can throw:
// made on a first exception when memory is gone, it would end the process.
bool caller_ready_to_throw() {
  // Failure is reported as MemoryError instead of by a throw.
  if (runtime::make_thread_ready_to_throw()) return true;
  PyErr_NoMemory();
  return false;
}

// Arguments are parsed, the program loaded and the worker started, in that order; only then is an
// iterator made over the run.
PyObject* nc_to_rows(PyObject* module, PyObject* args, PyObject* kwargs) {
  // Drops the references noted by runs that ended since the module was last entered.
  release_kept();
  // Checked before the try block so that its first throw finds the thread ready.
  if (!caller_ready_to_throw()) return nullptr;
  try {
    CallArgs a;
    // Returns false with the Python error already set, as does load_program.
    if (!parse_arguments("nc_to_rows", kNcToRowsKeywords, args, kwargs, a)) return nullptr;
    if (!load_program(a)) return nullptr;
    auto run = worker::start_row_run(std::move(a.run), a.include_variables);
    // The failure code becomes the text of a ValueError.
    if (!run) return make_spawn_error(run.error());
    return new_row_iterator(module_state(module), std::move(*run), a.forward_fill,
                            a.include_variables);
  } catch (const std::exception& e) {
    // Covers throws from parsing, loading and starting alike.
    raise_from_cpp(e);
    return nullptr;
  }
}

PyObject* nc_to_batches(PyObject* module, PyObject* args, PyObject* kwargs) {
  release_kept();
  if (!caller_ready_to_throw()) return nullptr;
  try {
    CallArgs a;
    if (!parse_arguments("nc_to_batches", kNcToBatchesKeywords, args, kwargs, a)) return nullptr;
    // Checked before the program is loaded or a thread started, so `batch_size=0` raises
    // ValueError with no worker spawned.
    if (a.batch.batch_size == 0) {
      PyErr_SetString(PyExc_ValueError, "batch_size must be greater than 0");
      return nullptr;
    }
    if (!load_program(a)) return nullptr;
    // The batch settings carry the flag, so the worker knows whether to collect variable events.
    a.batch.include_variables = a.include_variables;
    auto run = worker::start_batch_run(std::move(a.run), a.batch);
    if (!run) return make_spawn_error(run.error());
    return new_batch_iterator(module_state(module), std::move(*run), a.include_variables);
  } catch (const std::exception& e) {
    raise_from_cpp(e);
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Module definition

const char kNcToRowsDoc[] =
    "nc_to_rows(input, initial_state=None, axis_identifiers=None, extra_axes=None, "
    "iteration_limit=10000, forward_fill=True, include_variables=False, axis_index_map=None, "
    "allow_undefined_variables=False, input_is_path=False, flatten_tolerance=None)\n"
    "--\n"
    "\n"
    "Interpret an NC program lazily: returns an iterator of\n"
    "`(line_no, row_dict)` — or `(line_no, row_dict, variables_dict)` when\n"
    "`include_variables` is set — produced by the interpreter running on a\n"
    "worker thread. Rows are forward-filled like the batch DataFrame\n"
    "unless `forward_fill` is false.";

// The text before the `--` line becomes the function's signature in `inspect`.
const char kNcToBatchesDoc[] =
    "nc_to_batches(input, batch_size=500000, initial_state=None, axis_identifiers=None, "
    "extra_axes=None, iteration_limit=10000, disable_forward_fill=False, axis_index_map=None, "
    "allow_undefined_variables=False, input_is_path=False, flatten_tolerance=None, "
    "include_line_numbers=False, include_variables=False)\n"
    "--\n"
    "\n"
    "Interpret an NC program lazily into columnar batches: returns an iterator\n"
    "of Arrow record batches, handed over without copying through the Arrow\n"
    "PyCapsule interface, each covering up to `batch_size` output rows and\n"
    "built column by column on a worker thread. Wrapping each batch as a\n"
    "DataFrame and concatenating them reconstructs the table of the whole\n"
    "program.";

// Cast through a plain function pointer because these functions also take the keyword dict.
PyMethodDef module_functions[] = {
    {"nc_to_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nc_to_rows)),
     METH_VARARGS | METH_KEYWORDS, kNcToRowsDoc},
    {"nc_to_batches", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nc_to_batches)),
     METH_VARARGS | METH_KEYWORDS, kNcToBatchesDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The attributes named here are set by raise_err_info.
const char kNcErrorDoc[] =
    "NC parse/interpret error. Subclasses ValueError (so `except ValueError` still catches "
    "it) and carries the error's source location as data: the `line`, `column`, `context`, "
    "and `line_text` attributes (each an int / str, or None when not applicable), plus a "
    "stable `kind` string discriminating the error class (e.g. 'unexpected_axis', "
    "'undefined_variable') for branching without matching the message. `str(err)` is the "
    "full formatted message as before.";

// NoArgs signature: the module and an unused argument.
PyObject* at_exit(PyObject*, PyObject*) {
  stop_releasing_at_exit();
  Py_RETURN_NONE;
}

// Not added to the module; registered only with `atexit`.
PyMethodDef at_exit_def = {"_stop_releasing", at_exit, METH_NOARGS, nullptr};

// Python's exit tells the module that the interpreter takes no more calls
// from the workers that are still running.
int register_at_exit() {
  // Each failure leaves the Python error set and returns -1, which fails the import.
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook(PyCFunction_New(&at_exit_def, nullptr));
  if (!hook) return -1;
  // The "O" format passes the hook as the single argument of `atexit.register`.
  PyRef done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return done ? 0 : -1;
}

// Adds the functions, both iterator types and NcError, then registers the exit hook; any -1 fails
// the import with the error set.
int module_exec(PyObject* module) {
  // Guards the module_state call below, which needs a real module.
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'",
                 type_name(module).c_str());
    return -1;
  }
  ModuleState* ms = module_state(module);
  if (ms == nullptr) return -1;
  if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
  // Made from the module so that type_module_state can later find the state through an instance's
  // type.
  ms->row_iter_type = PyType_FromModuleAndSpec(module, &row_iter_spec, nullptr);
  if (ms->row_iter_type == nullptr) return -1;
  // The module gets its own reference; the state keeps the one released in module_clear.
  if (PyModule_AddObjectRef(module, "NcRowIterator", ms->row_iter_type) < 0) return -1;
  ms->batch_iter_type = PyType_FromModuleAndSpec(module, &batch_iter_spec, nullptr);
  if (ms->batch_iter_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "NcBatchIterator", ms->batch_iter_type) < 0) return -1;
  // NcError derives from ValueError, so `except ValueError` also catches it.
  ms->nc_error = PyErr_NewExceptionWithDoc("_internal.NcError", kNcErrorDoc, PyExc_ValueError,
                                           nullptr);
  if (ms->nc_error == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "NcError", ms->nc_error) < 0) return -1;
  // Registered last, once every other step has succeeded.
  return register_at_exit();
}

// Lets the garbage collector see the references the state holds; Py_VISIT skips an ArrowBatch type
// that was never made.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* ms = module_state(module);
  if (ms == nullptr) return 0;
  Py_VISIT(ms->row_iter_type);
  Py_VISIT(ms->batch_iter_type);
  Py_VISIT(ms->arrow_batch_type);
  Py_VISIT(ms->nc_error);
  return 0;
}

// Py_CLEAR leaves every field null, so a second clear is harmless and raise_err_info sees the
// missing NcError.
int module_clear(PyObject* module) {
  ModuleState* ms = module_state(module);
  if (ms == nullptr) return 0;
  Py_CLEAR(ms->row_iter_type);
  Py_CLEAR(ms->batch_iter_type);
  Py_CLEAR(ms->arrow_batch_type);
  Py_CLEAR(ms->nc_error);
  return 0;
}

// Freeing only drops the references the state holds.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

const char kModuleDoc[] = "Define the Python module";

// Multi-phase initialisation: all the setup runs in module_exec.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// No method table here: module_exec adds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_internal",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace kelvane::lib

// Returns the definition only; the interpreter creates the module and runs module_exec afterwards.
PyMODINIT_FUNC PyInit__internal(void) { return PyModuleDef_Init(&kelvane::lib::module_def); }

#if PY_VERSION_HEX >= 0x030F0000
// The export hook of newer CPython releases: the same module as a slot table.
static PyModuleDef_Slot kelvane_export_slots[] = {
    {Py_mod_name, const_cast<char*>("_internal")},
    {Py_mod_doc, const_cast<char*>(kelvane::lib::kModuleDoc)},
    {Py_mod_state_size, reinterpret_cast<void*>(sizeof(kelvane::lib::ModuleState))},
    {Py_mod_state_traverse, reinterpret_cast<void*>(kelvane::lib::module_traverse)},
    {Py_mod_state_clear, reinterpret_cast<void*>(kelvane::lib::module_clear)},
    {Py_mod_state_free, reinterpret_cast<void*>(kelvane::lib::module_free)},
    {Py_mod_exec, reinterpret_cast<void*>(kelvane::lib::module_exec)},
    {0, nullptr},
};

// Hands over the slot table above, describing the same state, hooks and exec step as module_def.
PyMODEXPORT_FUNC PyModExport__internal(void) { return kelvane_export_slots; }
#endif
