#include "python_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/threads.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVANE_FUZZ_ASAN 1
#endif
#endif

extern "C" PyObject* PyInit__internal(void);

namespace kelvane::fuzz::py {

namespace {

// The built-in module's own name; the package finds it as kelvane._internal.
constexpr const char* kBuiltinName = "_kelvane_fuzz_internal";

Names g_names;
PyObject* g_expected = nullptr;  // the tuple of the exception classes a call may raise
void* g_sigint_action = nullptr;  // the interpreter's C handler of SIGINT

// The C-level handler of a signal, as an address.
void* current_action(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return (now.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(now.sa_sigaction)
                                          : reinterpret_cast<void*>(now.sa_handler);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "==fuzz_python: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

void check_status(PyStatus status, const char* what) {
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "==fuzz_python: %s: %s\n", what, status.err_msg ? status.err_msg : "?");
    std::abort();
  }
}

// Python's small-object allocator hides a freed object from AddressSanitizer
// until its arena goes; objects come from malloc under the sanitizer (and
// whenever PYTHONMALLOC=malloc asks for it, as it does for the module's tests).
bool objects_from_malloc() {
#ifdef KELVANE_FUZZ_ASAN
  return true;
#else
  const char* v = std::getenv("PYTHONMALLOC");
  return v != nullptr && std::strcmp(v, "malloc") == 0;
#endif
}

PyObject* attribute(PyObject* module, const char* name) {
  PyObject* o = PyObject_GetAttrString(module, name);
  if (o == nullptr) die(name);
  return o;  // kept for the life of the process
}

void put_on_path(const char* dir) {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyRef entry(PyUnicode_DecodeFSDefault(dir));
  if (path == nullptr || !entry || PyList_Insert(path, 0, entry.get()) < 0) die("sys.path");
}

PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

std::string describe(PyObject* exc) {
  std::string out = Py_TYPE(exc)->tp_name;
  PyRef text(PyObject_Str(exc));
  const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return out;
  }
  return out + ": " + s;
}

}  // namespace

bool tracing() {
  static const bool on = std::getenv("KELVANE_FUZZ_TRACE") != nullptr;
  return on;
}

void trace(const char* format, ...) {
  if (!tracing()) return;
  std::va_list args;
  va_start(args, format);
  std::fputs("  trace: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

void user_interrupt() {
  std::fprintf(stderr, "==fuzz_python: interrupted; exiting\n");
  std::_Exit(0);
}

void start_interpreter() {
  static bool started = false;
  if (started) return;
  started = true;

  PyPreConfig pre;
  PyPreConfig_InitIsolatedConfig(&pre);
  if (objects_from_malloc()) pre.allocator = PYMEM_ALLOCATOR_MALLOC;
  check_status(Py_PreInitialize(&pre), "pre-initialisation");
  if (PyImport_AppendInittab(kBuiltinName, PyInit__internal) < 0) die("inittab");

  // A process started in the background by a shell without job control
  // (a script's `&`, and whatever that starts in turn) inherits SIGINT
  // ignored. The interpreter then leaves it ignored and installs no
  // KeyboardInterrupt handler, so that no interrupt of the target is ever
  // taken and a run that does not end by itself hangs the input. The
  // target's interrupts need the default, as an interactive python has it.
  signal(SIGINT, SIG_DFL);

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 1;  // SIGINT raises KeyboardInterrupt, as in python
  config.site_import = 0;              // the standard library and the source tree only
  config.write_bytecode = 0;           // nothing written into the source tree
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check_status(status, "initialisation");
  g_sigint_action = current_action(SIGINT);

  put_on_path(KELVANE_FUZZ_DIR);
  put_on_path(KELVANE_PYTHON_PACKAGE_DIR);
  PyRef builtin(PyImport_ImportModule(kBuiltinName));
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (!builtin || PyDict_SetItemString(modules, "kelvane._internal", builtin.get()) < 0)
    die("the built-in module");
  PyObject* package = PyImport_ImportModule("kelvane");
  if (package == nullptr) die("import kelvane");
  PyObject* values = PyImport_ImportModule("python_values");
  if (values == nullptr) die("import python_values");

  g_names.nc_to_rows = attribute(package, "nc_to_rows");
  g_names.nc_to_batches = attribute(package, "nc_to_batches");
  g_names.nc_error = attribute(package, "NcError");
  g_names.valid = attribute(values, "VALID");
  g_names.invalid = attribute(values, "INVALID");
  g_names.value = attribute(values, "value");
  g_names.from_input = attribute(values, "FROM_INPUT");
  g_names.text_subclass = attribute(values, "Text");
  g_names.check_state = attribute(values, "check_state");
  g_names.check_error = attribute(values, "check_error");
  g_names.roundtrip_error = attribute(values, "roundtrip_error");
  g_names.pickle_refused = attribute(values, "pickle_refused");
  g_names.collect = attribute(values, "collect");
  g_names.unraisable = attribute(values, "UNRAISABLE");
  g_names.reentry = attribute(values, "REENTRY");
  g_names.report = attribute(values, "report");
  g_names.check_signals = attribute(values, "check_signals");

  g_expected = PyTuple_Pack(9, g_names.nc_error, PyExc_ValueError, PyExc_TypeError,
                            PyExc_OverflowError, PyExc_KeyboardInterrupt, PyExc_RuntimeError,
                            PyExc_OSError, PyExc_StopIteration, PyExc_MemoryError);
  if (g_expected == nullptr) die("the expected exceptions");
  PyRef frozen(PyObject_CallNoArgs(attribute(values, "freeze")));
  if (!frozen) die("freezing what start-up made");
}

const Names& names() { return g_names; }

void finding(std::string_view what, PyObject* exception) {
  std::fprintf(stderr, "==fuzz_python: finding: %.*s\n", static_cast<int>(what.size()), what.data());
  PyRef pending(PyErr_Occurred() ? fetch_exception() : nullptr);
  PyObject* exc = exception != nullptr ? exception : pending.get();
  if (exc != nullptr) {
    PyRef printed(PyObject_CallOneArg(g_names.report, exc));
    if (!printed) PyErr_Print();
  }
  std::fflush(stderr);
  std::abort();
}

PyRef take_pending() { return PyRef(PyErr_Occurred() ? fetch_exception() : nullptr); }

Caught take_error(std::string_view during) {
  if (!PyErr_Occurred()) return Caught{};
  return take_error(during, PyRef(fetch_exception()));
}

Caught take_error(std::string_view during, PyRef exception) {
  Caught c;
  if (!exception) return c;
  c.exception = std::move(exception);
  PyObject* exc = c.exception.get();
  c.text = describe(exc);
  if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt)) {
    c.kind = Raised::Interrupt;
  } else if (PyErr_GivenExceptionMatches(exc, g_names.nc_error)) {
    c.kind = Raised::NcError;
  } else if (PyErr_GivenExceptionMatches(exc, g_expected)) {
    // a C++ exception caught at the module's boundary is a fault of the
    // module, however the boundary words it
    if (PyErr_GivenExceptionMatches(exc, PyExc_RuntimeError) &&
        (c.text.find("internal error: ") != std::string::npos ||
         c.text.find("interpreter thread failed: ") != std::string::npos))
      finding(std::string(during) + ": " + c.text, exc);
    c.kind = Raised::Refused;
  } else {
    finding(std::string(during) + ": unexpected " + c.text, exc);
  }
  return c;
}

void check_call(PyObject* fn, std::string_view what, PyObject* a, PyObject* b) {
  PyRef r(a == nullptr   ? PyObject_CallNoArgs(fn)
          : b == nullptr ? PyObject_CallOneArg(fn, a)
                         : PyObject_CallFunctionObjArgs(fn, a, b, nullptr));
  if (!r) finding(what);
}

// ---------------------------------------------------------------------------
// Interrupts

namespace {

// Delivers what was armed at its deadline from a thread of its own, which
// looks every millisecond or two: the interrupts are meant for a next() that
// waits for a worker, and one that comes late only meets a later wait. The
// signal that re-enters the iterator is followed by the usual interrupt of a
// next() that waits too long.
class Watchdog {
 public:
  Watchdog() : main_(pthread_self()), main_tid_(static_cast<int>(gettid())) {
    std::thread t([this] { watch(); });
    pthread_setname_np(t.native_handle(), "fuzz-watchdog");
    t.detach();
  }

  void arm(std::chrono::milliseconds after, InterruptBy by) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    fired_ = false;
    by_ = by;
    deadline_ = std::chrono::steady_clock::now() + after;
    if (after.count() <= 0) deliver();
  }

  // Whether an interrupt was delivered.
  bool disarm() {
    bool fired;
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      fired = fired_;
    }
    // a signal sent to this thread is taken at the latest as a system call returns
    if (fired) sched_yield();
    return fired;
  }

 private:
  // Under the mutex. An interrupt stays armed after it is delivered: one
  // that a call still waiting has not taken after kUntaken is said once on
  // standard error, with the main thread's signals, and libFuzzer's time
  // limit then ends the input as a hang. It is not delivered again: a lost
  // interrupt is what the target looks for.
  void deliver() {
    if (fired_) {
      std::fprintf(stderr, "==fuzz_python: an interrupt (%s) not taken within %lld s\n",
                   by_ == InterruptBy::Call ? "by a call" : "by SIGINT",
                   static_cast<long long>(kUntaken.count()));
      describe_main_thread();
      armed_ = false;
      return;
    }
    switch (by_) {
      case InterruptBy::Call: PyErr_SetInterrupt(); break;
      case InterruptBy::Signal: pthread_kill(main_, SIGINT); break;
      case InterruptBy::Reentry:
        pthread_kill(main_, kReentrySignal);
        by_ = InterruptBy::Call;
        deadline_ = std::chrono::steady_clock::now() + kWaitLimit;
        return;
    }
    fired_ = true;
    deadline_ = std::chrono::steady_clock::now() + kUntaken;
  }

  // What the kernel says of the main thread's signals, and SIGINT's C
  // handler: for the triage of an interrupt that is not taken.
  void describe_main_thread() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", main_tid_);
    if (FILE* f = std::fopen(path, "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "Sig", 3) == 0 || std::strncmp(line, "ShdPnd", 6) == 0 ||
            std::strncmp(line, "State", 5) == 0)
          std::fprintf(stderr, "==fuzz_python:   main thread %s", line);
      std::fclose(f);
    }
    std::fprintf(stderr, "==fuzz_python:   SIGINT's C handler %s\n",
                 current_action(SIGINT) == g_sigint_action ? "is the interpreter's" : "was replaced");
  }

  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
      std::lock_guard lock(mutex_);
      if (armed_ && std::chrono::steady_clock::now() >= deadline_) deliver();
    }
  }

  static constexpr std::chrono::seconds kUntaken{10};
  const pthread_t main_;
  const int main_tid_;
  std::mutex mutex_;
  bool armed_ = false;
  bool fired_ = false;  // a KeyboardInterrupt is on its way
  InterruptBy by_ = InterruptBy::Call;
  std::chrono::steady_clock::time_point deadline_;
};

Watchdog& watchdog() {
  static auto* w = new Watchdog();  // its thread outlives every input
  return *w;
}

}  // namespace

void arm_interrupt(std::chrono::milliseconds after, InterruptBy by) { watchdog().arm(after, by); }

bool disarm_interrupt() {
  const bool fired = watchdog().disarm();
  // the handlers of the signals delivered: a KeyboardInterrupt the call it
  // was meant for did not wait for, a re-entry that came after the call
  if (PyErr_CheckSignals() < 0) {
    const Caught c = take_error("the handler of a delivered signal");
    if (c.kind != Raised::Interrupt || !fired) finding("a delivered signal raised " + c.text, c.exception.get());
  }
  return fired;
}

void set_reentry_target(PyObject* it) {
  if (PyList_SetItem(g_names.reentry, 0, Py_NewRef(it != nullptr ? it : Py_None)) < 0)
    finding("setting the iterator a signal handler re-enters");
}

// ---------------------------------------------------------------------------
// Paths

namespace {

void set_env(const char* name, const char* value) {
  const char* now = std::getenv(name);
  if (value == nullptr) {
    if (now != nullptr) unsetenv(name);
  } else if (now == nullptr || std::strcmp(now, value) != 0) {
    setenv(name, value, 1);
  }
}

}  // namespace

void choose_path(Path path, bool small_sparse_chunks) {
  set_env("NC_STAGE1", path == Path::Grammar || path == Path::FrameStack ? "0" : nullptr);
  set_env("NC_VM", path == Path::FrameStack ? "1" : nullptr);
  set_env("NC_STREAM_MIN_BYTES", path == Path::Streaming ? "0" : nullptr);
  set_env("NC_SPARSE_CHUNK_LINES", small_sparse_chunks ? "2" : nullptr);
  set_env("NC_SPARSE_HELD_TOKENS", small_sparse_chunks ? "16" : nullptr);
}

// ---------------------------------------------------------------------------
// Threads

namespace {

// The threads of the process by id, with their names.
template <typename Fn>
void each_thread(Fn fn) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    char name[32] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // it ended meanwhile
    const ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n <= 0) continue;
    if (name[n - 1] == '\n') name[n - 1] = '\0';
    fn(std::atoi(e->d_name), std::string_view(name));
  }
  closedir(dir);
}

std::string g_main_name;      // a thread starts with its maker's name
std::set<int> g_main_named;   // threads of that name at the input's start

std::string main_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A run's worker: named so, or a thread of the main thread's name that was
// not there when the input started (a worker before it has named itself).
std::size_t running_workers() {
  std::size_t n = 0;
  each_thread([&](int tid, std::string_view name) {
    if (name == runtime::kWorkerThreadName || (name == g_main_name && !g_main_named.contains(tid))) ++n;
  });
  return n;
}

void wait_for_workers() {
  constexpr auto kLimit = std::chrono::seconds(30);
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(20);
  while (running_workers() > 0) {
    if (std::chrono::steady_clock::now() - start > kLimit)
      finding("a run's worker thread did not end within 30 s of its iterator being dropped");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  trace("the workers ended %lld ms after the input's last call",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
}

}  // namespace

void start_of_input() {
  watchdog();  // made before the snapshot: its thread is no worker
  if (g_main_name.empty()) g_main_name = main_thread_name();
  g_main_named.clear();
  each_thread([](int tid, std::string_view name) {
    if (name == g_main_name) g_main_named.insert(tid);
  });
}

namespace {

// The main thread still takes SIGINT and the re-entry signal, and SIGINT
// still reaches the interpreter's handler.
void check_main_thread_signals() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : {SIGINT, kReentrySignal})
    if (sigismember(&blocked, sig) == 1)
      finding(std::string("the main thread blocks ") + strsignal(sig) + " after the input");
  if (current_action(SIGINT) != g_sigint_action) finding("SIGINT's C handler was replaced");
}

}  // namespace

void end_of_input() {
  // The input's objects in reference cycles are young: collecting the two
  // younger generations frees them at a fraction of a full collection's
  // cost, which traverses every module's objects on every input. A worker
  // still running a while later may belong to an iterator an older
  // generation holds, so a full collection follows then.
  PyRef young(PyObject_CallFunction(g_names.collect, "i", 1));
  if (!young) finding("gc.collect(1)");
  for (auto pause = std::chrono::microseconds(20);
       running_workers() > 0 && pause < std::chrono::milliseconds(50); pause *= 2)
    std::this_thread::sleep_for(pause);
  if (running_workers() > 0) {
    PyRef done(PyObject_CallNoArgs(g_names.collect));
    if (!done) finding("gc.collect()");
  }
  // an exception a destructor could not raise (a capsule's, an iterator's)
  if (PyList_Size(g_names.unraisable) > 0) {
    PyRef first(PyObject_Str(PyList_GetItem(g_names.unraisable, 0)));
    const char* text = first ? PyUnicode_AsUTF8(first.get()) : nullptr;
    finding(std::string("an exception could not be raised: ") + (text != nullptr ? text : "?"));
  }
  wait_for_workers();
  check_call(g_names.check_signals, "the signal handlers at the end of the input");
  check_main_thread_signals();
  // the references of the runs that ended, which the workers queued
  if (Py_MakePendingCalls() < 0 || PyErr_CheckSignals() < 0) {
    const Caught c = take_error("the end of the input");
    if (c.kind == Raised::Interrupt) user_interrupt();
    finding("the end of the input raised " + c.text, c.exception.get());
  }
}

}  // namespace kelvane::fuzz::py
