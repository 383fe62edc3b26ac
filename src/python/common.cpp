#include "python/common.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace kelvane::lib {

void raise_from_cpp(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
    PyErr_NoMemory();
  } else {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  }
}

PyObject* text_to_py(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* str_list_to_py(const std::vector<std::string>& v) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = text_to_py(v[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

namespace {

std::atomic<unsigned> fork_count{0};

void count_fork() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned process_generation() noexcept {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, count_fork);
    return true;
  }();
  (void)registered;
  return fork_count.load(std::memory_order_relaxed);
}

namespace {

// Objects whose last keeper went away, possibly on a thread without the GIL
// or after the interpreter finished: never destroyed, as workers may end
// after the module and the interpreter.
struct KeptObjects {
  std::mutex mutex;
  std::vector<PyObject*> released;
  // A call of release_kept is queued with the interpreter, which runs it on
  // the main thread soon: a run's text goes when its worker ends, not at the
  // next call into the module.
  bool release_queued = false;
  // Until Python's exit begins: afterwards the interpreter takes no calls.
  bool interpreter_running = true;
};
KeptObjects& kept_objects() {
  static auto* kept = new KeptObjects();
  return *kept;
}

int release_queued_objects(void*) {
  release_kept();
  return 0;
}

}  // namespace

std::shared_ptr<const void> keep_alive(PyObject* o) {
  Py_INCREF(o);
  return std::shared_ptr<const void>(static_cast<const void*>(o), [](const void* p) {
    KeptObjects& kept = kept_objects();
    std::lock_guard lock(kept.mutex);
    try {
      kept.released.push_back(static_cast<PyObject*>(const_cast<void*>(p)));
    } catch (const std::bad_alloc&) {
      // no room to note it when memory is gone: the object is kept for good
      // rather than the process ended (a deleter cannot fail)
      return;
    }
    // queued under the lock, so that exit cannot begin in between
    if (kept.interpreter_running && !kept.release_queued)
      kept.release_queued = Py_AddPendingCall(release_queued_objects, nullptr) == 0;
  });
}

void release_kept() {
  std::vector<PyObject*> done;
  {
    KeptObjects& kept = kept_objects();
    std::lock_guard lock(kept.mutex);
    kept.release_queued = false;
    if (kept.released.empty()) return;
    done.swap(kept.released);
  }
  for (PyObject* o : done) Py_DECREF(o);
}

void stop_releasing_at_exit() {
  KeptObjects& kept = kept_objects();
  std::lock_guard lock(kept.mutex);
  kept.interpreter_running = false;
}

std::string type_name(PyObject* o) {
  PyRef name(PyType_GetName(Py_TYPE(o)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace kelvane::lib
