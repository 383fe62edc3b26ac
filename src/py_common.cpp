/*
 * Helpers for the Python bindings: they map C++ exceptions and OS error codes to Python errors or
 * text, build str and list objects from UTF-8, and name an object's type. keep_alive holds a
 * Python object from a shared_ptr that may die on any thread; its deleter only queues the object,
 * and release_kept, run with the GIL held, drops the queued references.
 */
#include "py_common.hpp"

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

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

PyObject* text_to_py(std::string_view s) {
  // Invalid UTF-8 bytes become U+FFFD rather than raising.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* str_list_to_py(const std::vector<std::string>& v) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = text_to_py(v[i]);
    if (s == nullptr) return nullptr;
    // PyList_SetItem steals s, so no decref is owed for it here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

namespace {

// Objects whose last keeper went away, possibly on a thread without the GIL
// or after the interpreter finished: never destroyed, as workers may end
// after the module and the interpreter.
struct KeptObjects {
  std::mutex mutex;
  std::vector<PyObject*> released;
};
KeptObjects& kept_objects() {
  // Allocated and never deleted, so the queue outlives static destruction and deleters that run
  // late still find it.
  static auto* kept = new KeptObjects();
  return *kept;
}

}  // namespace

std::shared_ptr<const void> keep_alive(PyObject* o) {
  Py_INCREF(o);
  return std::shared_ptr<const void>(static_cast<const void*>(o), [](const void* p) {
    KeptObjects& kept = kept_objects();
    std::lock_guard lock(kept.mutex);
    // The object is queued instead of decref'd, because Py_DECREF needs the GIL and this thread
    // may not hold it.
    kept.released.push_back(static_cast<PyObject*>(const_cast<void*>(p)));
  });
}

void release_kept() {
  std::vector<PyObject*> done;
  {
    KeptObjects& kept = kept_objects();
    std::lock_guard lock(kept.mutex);
    if (kept.released.empty()) return;
    // The queue is swapped out under the lock so that Py_DECREF can run finalizers that drop other
    // kept objects; their deleters lock the same mutex, and holding it here would deadlock.
    done.swap(kept.released);
  }
  for (PyObject* o : done) Py_DECREF(o);
}

std::string type_name(PyObject* o) {
  PyRef name(PyType_GetName(Py_TYPE(o)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    // A failed name lookup is cleared, and the caller gets "?" with no error pending.
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace kelvane::lib
