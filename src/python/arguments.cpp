#include "python/arguments.hpp"

#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/program_file.hpp"
#include "base/text.hpp"

namespace kelvane::lib {

namespace {

// Prefixes the pending TypeError or OverflowError with the parameter name.
void name_argument_error(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // only the plain conversion errors are renamed; a UnicodeEncodeError (a
  // str holding lone surrogates) stays as it is
  if (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_ValueError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
  if (text) {
    PyErr_Format(type, "argument '%s': %U", param, text.get());
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  } else {
    // str() failed: its own error wins over the conversion's. It is most
    // often a Ctrl-C, since str() runs the pending signal handlers first,
    // and an interrupt must not turn into an argument error.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
}

bool is_absent(PyObject* o) { return o == nullptr || o == Py_None; }

// The UTF-8 text of a str; a str that has none (lone surrogates) fails
// naming the argument.
// The UTF-8 text of a str, as the str holds it (valid while the str lives).
bool utf8_view_of(PyObject* str, const char* param, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) {
    name_argument_error(param);
    return false;
  }
  out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

bool utf8_of(PyObject* str, const char* param, std::string& out) {
  std::string_view view;
  if (!utf8_view_of(str, param, view)) return false;
  out.assign(view);
  return true;
}

bool check_str(PyObject* o, const char* param) {
  if (PyUnicode_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got '%s'", param, type_name(o).c_str());
  return false;
}

bool to_text(PyObject* o, const char* param, std::string& out) {
  return check_str(o, param) && utf8_of(o, param, out);
}

bool to_opt_text(PyObject* o, const char* param, std::optional<std::string>& out) {
  if (is_absent(o)) return true;
  std::string s;
  if (!to_text(o, param, s)) return false;
  out = std::move(s);
  return true;
}

bool to_opt_text_list(PyObject* o, const char* param, std::optional<std::vector<std::string>>& out) {
  if (is_absent(o)) return true;
  if (PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence of str",
                 param);
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of str, got '%s'", param,
                 type_name(o).c_str());
    return false;
  }
  PyRef seq(PySequence_Fast(o, ""));
  if (!seq) {
    name_argument_error(param);
    return false;
  }
  Py_ssize_t n = PySequence_Size(seq.get());
  std::vector<std::string> v;
  v.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef owned(PySequence_GetItem(seq.get(), i));
    PyObject* item = owned.get();
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected str, got '%s'", param, i,
                   type_name(item).c_str());
      return false;
    }
    if (!utf8_of(item, param, v.emplace_back())) return false;
  }
  out = std::move(v);
  return true;
}

bool to_unsigned(PyObject* o, const char* param, std::size_t& out) {
  if (is_absent(o)) return true;
  if (PyFloat_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int, got '%s'", param, type_name(o).c_str());
    return false;
  }
  PyRef index(PyNumber_Index(o));
  if (!index) {
    name_argument_error(param);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    name_argument_error(param);
    return false;
  }
  out = static_cast<std::size_t>(v);
  return true;
}

bool to_bool(PyObject* o, const char* param, bool& out) {
  if (is_absent(o)) return true;
  if (!PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got '%s'", param, type_name(o).c_str());
    return false;
  }
  out = o == Py_True;
  return true;
}

bool to_opt_float(PyObject* o, const char* param, std::optional<double>& out) {
  if (is_absent(o)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected float, got '%s'", param, type_name(o).c_str());
    return false;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    name_argument_error(param);
    return false;
  }
  out = v;
  return true;
}

bool to_opt_index_map(PyObject* o, const char* param,
                      std::optional<std::vector<std::pair<std::string, std::size_t>>>& out) {
  if (is_absent(o)) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected dict, got '%s'", param, type_name(o).c_str());
    return false;
  }
  std::vector<std::pair<std::string, std::size_t>> v;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': key expected str, got '%s'", param,
                   type_name(key).c_str());
      return false;
    }
    if (!to_text(key, param, k)) return false;
    if (value == Py_None) {
      PyErr_Format(PyExc_TypeError, "argument '%s': value expected int, got 'NoneType'", param);
      return false;
    }
    std::size_t index = 0;
    if (!to_unsigned(value, param, index)) return false;
    v.emplace_back(std::move(k), index);
  }
  out = std::move(v);
  return true;
}

// One keyword: the converter of its value into the field it fills.
struct Param {
  const char* keyword;
  bool (*convert)(PyObject* value, const char* keyword, CallArgs& out);
};

bool to_input(PyObject* o, const char* param, CallArgs& a) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got '%s'", param, type_name(o).c_str());
    return false;
  }
  a.input = o;
  return true;
}

// Every keyword of both functions.
constexpr Param kParams[] = {
    {"input", to_input},
    {"batch_size",
     [](PyObject* o, const char* k, CallArgs& a) { return to_unsigned(o, k, a.batch.batch_size); }},
    {"initial_state",
     [](PyObject* o, const char* k, CallArgs& a) { return to_opt_text(o, k, a.run.initial_state); }},
    {"axis_identifiers",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_opt_text_list(o, k, a.run.axis_identifiers);
     }},
    {"extra_axes",
     [](PyObject* o, const char* k, CallArgs& a) { return to_opt_text_list(o, k, a.run.extra_axes); }},
    {"iteration_limit",
     [](PyObject* o, const char* k, CallArgs& a) { return to_unsigned(o, k, a.run.iteration_limit); }},
    {"forward_fill", [](PyObject* o, const char* k, CallArgs& a) { return to_bool(o, k, a.forward_fill); }},
    {"disable_forward_fill",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_bool(o, k, a.batch.disable_forward_fill);
     }},
    {"include_variables",
     [](PyObject* o, const char* k, CallArgs& a) { return to_bool(o, k, a.include_variables); }},
    {"axis_index_map",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_opt_index_map(o, k, a.run.axis_index_map);
     }},
    {"allow_undefined_variables",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_bool(o, k, a.run.allow_undefined_variables);
     }},
    {"input_is_path", [](PyObject* o, const char* k, CallArgs& a) { return to_bool(o, k, a.input_is_path); }},
    {"flatten_tolerance",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_opt_float(o, k, a.run.flatten_tolerance);
     }},
    {"include_line_numbers",
     [](PyObject* o, const char* k, CallArgs& a) {
       return to_bool(o, k, a.batch.include_line_numbers);
     }},
};

const Param* find_param(std::string_view keyword) {
  for (const Param& p : kParams)
    if (keyword == p.keyword) return &p;
  return nullptr;
}

// PyArg_ParseTupleAndKeywords takes one output per keyword as C varargs;
// it is always handed this many and reads as many as the format names.
constexpr std::size_t kMaxKeywords = 14;

}  // namespace

bool parse_arguments(const char* function, std::span<const char* const> keywords,
                     PyObject* args, PyObject* kwargs, CallArgs& out) {
  if (keywords.empty() || keywords.size() > kMaxKeywords) {
    PyErr_Format(PyExc_SystemError, "%s: bad keyword list", function);
    return false;
  }
  const char* kwlist[kMaxKeywords + 1] = {};
  char format[kMaxKeywords + 2 + 64] = {};
  std::size_t f = 0;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    kwlist[i] = keywords[i];
    if (i == 1) format[f++] = '|';
    format[f++] = 'O';
  }
  format[f++] = ':';
  std::strncpy(format + f, function, sizeof format - f - 1);
  PyObject* v[kMaxKeywords] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &v[0],
                                   &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                                   &v[10], &v[11], &v[12], &v[13]))
    return false;
  // in keyword order, so that the first wrong argument is the one reported
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    const Param* p = find_param(keywords[i]);
    if (p == nullptr) {
      PyErr_Format(PyExc_SystemError, "%s: unknown keyword '%s'", function, keywords[i]);
      return false;
    }
    if (v[i] == nullptr) continue;  // not given: the default stays
    if (!p->convert(v[i], p->keyword, out)) return false;
  }
  return true;
}

namespace {

// A UTF-8 byte-order mark, which editors on Windows write at the start of a
// file: skipped, as Python's "utf-8-sig" codec does.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

}  // namespace

bool load_program(CallArgs& a) {
  PyObject* input = a.input;
  if (!a.input_is_path) {
    // the run reads the str's own text, which the str keeps while it lives
    std::string_view text;
    if (!check_str(input, "input") || !utf8_view_of(input, "input", text)) return false;
    a.run.program = state::SourceText{without_byte_order_mark(text), keep_alive(input)};
    return true;
  }
  std::string path;
  PyRef encoded(PyUnicode_EncodeFSDefault(input));
  if (!encoded) return false;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) < 0) return false;
  path.assign(bytes, static_cast<std::size_t>(size));
  // the file is read without the GIL; a read that blocks takes it back to
  // run the signal handlers when a signal interrupts it
  PyThreadState* released = PyEval_SaveThread();
  auto signals = [&released] {
    PyEval_RestoreThread(released);
    const bool go_on = PyErr_CheckSignals() == 0;
    released = PyEval_SaveThread();
    return go_on;
  };
  std::expected<std::string, FileReadError> text = read_program_file(path, signals);
  PyEval_RestoreThread(released);
  if (!text) {
    switch (text.error().kind) {
      case FileReadError::Kind::Interrupted:
        return false;  // the handler's exception is set
      case FileReadError::Kind::NoMemory:
        PyErr_NoMemory();
        return false;
      case FileReadError::Kind::Failed:
        PyErr_Format(PyExc_ValueError, "Error reading input file '%U': %s", input,
                     text.error().text.c_str());
        return false;
    }
  }
  auto own = std::make_shared<const std::string>(std::move(*text));
  a.run.program = state::SourceText{without_byte_order_mark(*own), own};
  return true;
}

}  // namespace kelvane::lib
