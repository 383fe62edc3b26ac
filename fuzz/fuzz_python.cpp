// The Python layer as users call it, in an embedded interpreter: nc_to_rows
// or nc_to_batches with arguments valid and not, by position and by name,
// the program as a str or as a file; then next(), the properties, the Arrow
// exports of the batches and the release of their structures, interrupts,
// pickled errors, a second run and dropped iterators, in the order the input
// chooses. An unexpected exception, a result that breaks what the package
// promises, a crash, a sanitizer report or a leak is a finding.
//
// An input ending in a byte of text (a line end, a printable ASCII
// character) is a plain program, read as the other targets read it (an
// optional option byte, an optional initial-state program before a NUL
// byte): it runs as rows and as small batches, both to the end. Any other
// last byte starts the choices, read backwards from the end: the function,
// how the program is given, the path, each argument, then the actions; the
// program is what stays in front.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "harness.hpp"
#include "python_runs.hpp"
#include "python_session.hpp"

namespace py = kelvane::fuzz::py;
using py::PyRef;

namespace {

// The input's choices, read from its end; the program is what stays in front.
class Tail {
 public:
  Tail(const std::uint8_t* data, std::size_t size) : data_(data), end_(size) {}
  std::uint8_t byte() { return end_ == 0 ? 0 : data_[--end_]; }
  unsigned u16() {
    const unsigned low = byte();
    return low | static_cast<unsigned>(byte()) << 8;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, end_);
    end_ -= n;
    return {data_ + end_, n};
  }
  std::string_view rest() const { return {reinterpret_cast<const char*>(data_), end_}; }

 private:
  const std::uint8_t* data_;
  std::size_t end_;
};

// Where the program files of the inputs go: a directory of this process's,
// removed at exit.
struct Files {
  std::string dir;
  std::string program;    // rewritten for every input that gives a file
  std::string directory;  // a directory given as the program
  std::string missing;    // never made
};

Files& files() {
  static Files* f = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelvane-fuzz-python-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new Files{pattern, pattern + "/program.nc", pattern + "/a-directory", pattern + "/missing.nc"};
    mkdir(made->directory.c_str(), 0700);
    std::atexit([] {
      unlink(files().program.c_str());
      rmdir(files().directory.c_str());
      rmdir(files().dir.c_str());
    });
    return made;
  }();
  return *f;
}

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) py::finding("cannot write the program file " + path);
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) py::finding("cannot write the program file " + path);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
}

PyRef text(std::string_view bytes, const char* errors = "replace") {
  PyRef s(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), errors));
  if (!s) py::finding("decoding a program");
  return s;
}

// How the program reaches the call.
enum class Delivery : std::uint8_t {
  Text,          // a str, invalid bytes replaced
  EscapedText,   // a str, invalid bytes as lone surrogates (refused)
  TextSubclass,  // an instance of a str subclass
  File,          // a file, input_is_path=True
  EmptyFile,
  MissingFile,   // refused, as the two below
  Directory,
  NulInPath,
};

Delivery delivery_of(std::uint8_t b) {
  switch (b % 4) {
    case 0:
    case 1: return Delivery::Text;
    case 2: return Delivery::File;
    default: break;
  }
  static constexpr Delivery kOthers[] = {Delivery::EscapedText, Delivery::TextSubclass,
                                         Delivery::EmptyFile,   Delivery::MissingFile,
                                         Delivery::Directory,   Delivery::NulInPath};
  return kOthers[(b >> 2) % 6];
}

bool is_path(Delivery d) { return d >= Delivery::File; }

// Bytes that are no UTF-8, put into the program where the input says.
constexpr std::string_view kInvalidUtf8[] = {"\x80", "\xC3", "\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                             "\xC0\x80"};

struct Insertion {
  unsigned at;
  std::uint8_t kind;
};

// The program as a user's editor may have saved it: a byte-order mark, CRLF
// or CR line ends, bytes that are not UTF-8.
std::string shaped(std::string_view program, std::uint8_t form, const std::vector<Insertion>& insertions) {
  std::string out = (form & 1) != 0 ? "\xEF\xBB\xBF" : "";
  const unsigned ends = (form >> 1) & 3;
  for (char ch : program) {
    if (ch == '\n' && ends == 1)
      out += "\r\n";
    else if (ch == '\n' && ends == 2)
      out += '\r';
    else
      out += ch;
  }
  for (const Insertion& i : insertions)
    out.insert(i.at % (out.size() + 1), kInvalidUtf8[i.kind % std::size(kInvalidUtf8)]);
  return out;
}

std::size_t index_of(std::span<const char* const> params, std::string_view name) {
  const auto it = std::find_if(params.begin(), params.end(), [&](const char* p) { return name == p; });
  return static_cast<std::size_t>(it - params.begin());
}

PyRef table_value(PyObject* table, const char* parameter, unsigned index) {
  PyRef v(PyObject_CallFunction(py::names().value, "OsI", table, parameter, index));
  if (!v) py::finding(std::string("the values of ") + parameter);
  return v;
}

// The choices of an input that starts with them, as read from its end.
struct Header {
  bool batches = false;
  Delivery delivery = Delivery::Text;
  std::uint8_t form = 0;  // byte-order mark, line ends, invalid bytes (shaped())
  std::vector<Insertion> insertions;
  std::uint8_t path = 0;
  std::uint8_t positional = 0;
  std::uint8_t oddity = 0;
  std::vector<std::uint8_t> picks;  // by parameter; the input's is not read
  std::span<const std::uint8_t> actions;
  std::string_view program;
};

Header read_header(const std::uint8_t* data, std::size_t size) {
  Header h;
  Tail t(data, size - 1);
  h.batches = (data[size - 1] & 1) != 0;
  h.delivery = delivery_of(t.byte());
  h.form = t.byte();
  if ((h.form & 8) != 0) {
    for (unsigned n = 1 + t.byte() % 4; n > 0; --n) {
      const unsigned at = t.u16();
      h.insertions.push_back(Insertion{at, t.byte()});
    }
  }
  h.path = t.byte();
  h.positional = t.byte();
  h.oddity = t.byte();
  h.picks.resize(py::parameters(h.batches).size());
  for (std::size_t i = 1; i < h.picks.size(); ++i) h.picks[i] = t.byte();
  h.actions = t.take(t.byte() % 64);
  h.program = t.rest();
  return h;
}

// The arguments the picks choose: a pick below 128 leaves the parameter out,
// up to 247 picks a value it accepts, from 248 one it refuses. Whether every
// one is accepted. input_is_path follows the delivery unless refused.
bool pick_arguments(py::CallPlan& p, const std::vector<std::uint8_t>& picks) {
  const auto params = py::parameters(p.batches);
  p.values.resize(params.size());
  bool accepted = true;
  for (std::size_t i = 1; i < params.size(); ++i) {
    const std::string_view name = params[i];
    const std::uint8_t pick = picks[i];
    if (pick < 128) {
      // the iteration limit stays small unless the input picks one, so that
      // loops end quickly
      if (name == "iteration_limit") p.values[i] = PyRef(PyLong_FromLong(20));
      continue;
    }
    const bool refused = pick >= 248;
    accepted = accepted && !refused;
    if (name == "input_is_path" && !refused) continue;
    p.values[i] = table_value(refused ? py::names().invalid : py::names().valid, params[i],
                              refused ? pick - 248u : pick - 128u);
  }
  return accepted;
}

// The input argument, and input_is_path, as the delivery gives the program;
// whether a call can start a run with them.
bool give_input(py::CallPlan& p, Delivery delivery, const std::string& bytes, std::uint8_t path_pick) {
  const bool utf8 = kelvane::text::valid_utf8(bytes);
  PyRef& input = p.value("input");
  bool readable = true;
  switch (delivery) {
    case Delivery::Text: input = text(bytes); break;
    case Delivery::EscapedText:
      input = text(bytes, "surrogateescape");
      readable = utf8;
      break;
    case Delivery::TextSubclass:
      input = PyRef(PyObject_CallOneArg(py::names().text_subclass, p.program.get()));
      if (!input) py::finding("a str subclass");
      break;
    case Delivery::File:
      write_file(files().program, bytes);
      input = text(files().program);
      readable = utf8;
      break;
    case Delivery::EmptyFile:
      write_file(files().program, "");
      input = text(files().program);
      break;
    case Delivery::MissingFile: input = text(files().missing); readable = false; break;
    case Delivery::Directory: input = text(files().directory); readable = false; break;
    case Delivery::NulInPath:
      input = text(files().dir + std::string("/pro\0gram.nc", 12));
      readable = false;
      break;
  }
  if (path_pick < 248) {
    PyRef& input_is_path = p.value("input_is_path");
    if (is_path(delivery))
      input_is_path = PyRef::borrow(Py_True);
    else if (path_pick >= 128)
      input_is_path = PyRef::borrow((path_pick & 1) != 0 ? Py_False : Py_None);
  }
  return readable;
}

// The call of an input that starts with choices; its actions.
py::CallPlan controlled_plan(const std::uint8_t* data, std::size_t size, std::span<const std::uint8_t>& actions) {
  const Header h = read_header(data, size);
  actions = h.actions;
  py::choose_path(static_cast<py::Path>(h.path % 4), (h.path & 4) != 0);
  py::CallPlan p;
  p.batches = h.batches;
  const auto params = py::parameters(p.batches);
  p.positional = h.positional % (params.size() + 1);
  bool valid = pick_arguments(p, h.picks);

  std::string_view program = h.program;
  PyRef& initial_state = p.value("initial_state");
  if (initial_state.get() == py::names().from_input) {
    const std::size_t nul = program.find('\0');
    initial_state = text(nul == std::string_view::npos ? std::string_view() : program.substr(0, nul));
    if (nul != std::string_view::npos) program.remove_prefix(nul + 1);
  }
  const std::string bytes = shaped(program, h.form, h.insertions);
  p.program = text(bytes);
  valid = give_input(p, h.delivery, bytes, h.picks[index_of(params, "input_is_path")]) && valid;

  if (h.oddity >= 240) {
    p.oddity = 1 + (h.oddity - 240u) % 5;
    if (p.oddity == 5) p.oddity_value = table_value(py::names().invalid, "input", h.oddity);
    valid = false;
  }
  p.expect_success = valid;
  return p;
}

// A plain program: rows and small batches of it, both open at once, each
// to its end.
void run_plain(const std::uint8_t* data, std::size_t size) {
  const kelvane::fuzz::Input in = kelvane::fuzz::split_input(data, size);
  py::choose_path(static_cast<py::Path>(in.options & 3), false);
  const PyRef program = text(in.program);
  py::Session session;
  for (const bool batches : {false, true}) {
    py::CallPlan p;
    p.batches = batches;
    p.program = PyRef::borrow(program.get());
    p.value("input") = PyRef::borrow(program.get());
    p.positional = 1;
    if (in.initial_state) p.value("initial_state") = text(*in.initial_state);
    p.value("iteration_limit") = PyRef(PyLong_FromLong((in.options & 8) != 0 ? 0 : 30));
    if ((in.options & 4) != 0) p.value("allow_undefined_variables") = PyRef::borrow(Py_True);
    if ((in.options & 16) != 0) p.value("flatten_tolerance") = PyRef(PyFloat_FromDouble(0.05));
    if (batches) {
      p.value("batch_size") = PyRef(PyLong_FromSize_t(1 + size % 7));
      p.value("include_line_numbers") = PyRef::borrow(Py_True);
      p.value("include_variables") = PyRef::borrow(Py_True);
    }
    session.start(batches ? 1 : 0, p);
  }
  session.finish();
}

bool is_text_byte(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b < 0x7F); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  py::start_interpreter();
  files();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  py::start_of_input();
  if (size == 0 || is_text_byte(data[size - 1])) {
    run_plain(data, size);
  } else {
    std::span<const std::uint8_t> actions;
    const py::CallPlan plan = controlled_plan(data, size, actions);
    py::Session session;
    session.start(0, plan);
    py::Choices choices(actions);
    session.act(choices, plan);
  }
  py::end_of_input();
  return 0;
}
