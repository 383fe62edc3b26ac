#pragma once
// The interpreter fuzz_python runs the package in: CPython embedded with
// kelvane._internal linked in as a built-in module, the package imported
// from the source tree, and what every input needs around its calls: the
// classification of the exceptions they raise (an unexpected one is a
// finding), interrupts delivered while next() waits, the execution path
// picked through the environment, and the wait for the runs' workers.
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "python/common.hpp"

namespace kelvane::fuzz::py {

using lib::PyRef;

// The objects of the package and of python_values.py the target calls.
struct Names {
  PyObject* nc_to_rows = nullptr;
  PyObject* nc_to_batches = nullptr;
  PyObject* nc_error = nullptr;
  PyObject* valid = nullptr;    // parameter name -> values a call accepts
  PyObject* invalid = nullptr;  // parameter name -> values a call refuses
  PyObject* value = nullptr;    // value(table, name, index)
  PyObject* from_input = nullptr;
  PyObject* text_subclass = nullptr;
  PyObject* check_state = nullptr;
  PyObject* check_error = nullptr;
  PyObject* roundtrip_error = nullptr;
  PyObject* pickle_refused = nullptr;
  PyObject* collect = nullptr;
  PyObject* unraisable = nullptr;  // a list of what could not be raised
  PyObject* reentry = nullptr;     // [the iterator the signal handler re-enters, or None]
  PyObject* report = nullptr;
  PyObject* check_signals = nullptr;
};

// Starts the interpreter once, with its signal handlers, and imports the
// package and python_values.py.
void start_interpreter();
const Names& names();

// A finding: `what`, the traceback of `exception` (else of the pending
// exception, if there is one), then abort() so that libFuzzer saves the
// input.
[[noreturn]] void finding(std::string_view what, PyObject* exception = nullptr);

// Writes a line on standard error when KELVANE_FUZZ_TRACE is set: what an
// input does, for the triage of a finding.
[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...);
bool tracing();

// libFuzzer leaves SIGINT to the interpreter's handler: a KeyboardInterrupt
// that no interrupt of the target's raised is the user's Ctrl-C, which ends
// the process as libFuzzer would.
[[noreturn]] void user_interrupt();

// What a call raised.
enum class Raised {
  None,       // nothing pending
  NcError,    // the run's error
  Interrupt,  // KeyboardInterrupt
  Refused,    // another expected exception: an argument, a file, memory
};
struct Caught {
  Raised kind = Raised::None;
  PyRef exception;  // none for Raised::None
  std::string text; // "TypeError: ..."
};
// Takes the pending exception of a call made `during` something. One
// outside the expected set (SystemError among others) is a finding, and so
// is a RuntimeError that reports a C++ exception escaping the module.
Caught take_error(std::string_view during);
// The same for an exception taken earlier with take_pending (none: nothing
// was raised).
Caught take_error(std::string_view during, PyRef exception);
// The pending exception, cleared, so that it can wait while other Python
// code runs.
PyRef take_pending();

// Calls python_values.`fn` with the arguments given (none, one or two) and
// makes any exception a finding.
void check_call(PyObject* fn, std::string_view what, PyObject* a = nullptr, PyObject* b = nullptr);

// How long a next() may wait for its worker (a loop that computes without
// output) before it is interrupted, which ends the run.
inline constexpr auto kWaitLimit = std::chrono::milliseconds(250);
// The signal whose handler (python_values.py) uses the iterator whose next()
// it interrupts, and starts and ends a run of its own.
inline constexpr int kReentrySignal = SIGUSR2;

// How something reaches the main thread while next() waits.
enum class InterruptBy : unsigned char {
  Call,     // PyErr_SetInterrupt: KeyboardInterrupt
  Signal,   // SIGINT to the main thread: KeyboardInterrupt
  Reentry,  // kReentrySignal, then after kWaitLimit an interrupt as by Call
};
// Arms a delivery `after` from now (zero: at once, from this thread).
void arm_interrupt(std::chrono::milliseconds after, InterruptBy by);
// Disarms it; whether a KeyboardInterrupt was delivered. The handlers of
// the signals delivered run here when the call they were meant for did not
// wait for them; their KeyboardInterrupt is cleared.
bool disarm_interrupt();
// The iterator the handler of kReentrySignal uses; none with nullptr.
void set_reentry_target(PyObject* it);

// The execution path of the runs that start from now, as the environment
// chooses it (NC_STAGE1, NC_VM, NC_STREAM_MIN_BYTES, NC_SPARSE_*).
enum class Path : unsigned char { LineDriver, Streaming, Grammar, FrameStack };
void choose_path(Path path, bool small_sparse_chunks);

// Notes the threads there are before an input's first run, so that
// end_of_input can tell a worker that has not named itself yet from them.
void start_of_input();

// Ends an input whose objects the caller has dropped: collects garbage,
// waits until no run's worker thread is left (one that does not end is a
// finding: a dropped iterator must let its worker go), then runs the
// module's queued releases.
void end_of_input();

}  // namespace kelvane::fuzz::py
