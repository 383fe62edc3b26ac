#pragma once
// What one input of fuzz_python does with the package: the call that starts
// a run, with the arguments the input chose, then the actions on the runs
// and what they handed out, each result checked against what the package
// promises (the stub python/kelvane/_internal.pyi).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "python_arrow.hpp"
#include "python_session.hpp"

namespace kelvane::fuzz::py {

// The parameters of each function, in their order.
std::span<const char* const> parameters(bool batches);

// A call of nc_to_rows or nc_to_batches.
struct CallPlan {
  bool batches = false;
  std::vector<PyRef> values;   // by parameter; an empty one is not given
  std::size_t positional = 0;  // the leading parameters given by position
  // 0, or a mistake in the call's form: 1 input by position and by name,
  // 2 an unknown keyword, 3 one argument too many, 4 no input, 5 an input
  // of the wrong type (the `oddity_value`)
  unsigned oddity = 0;
  PyRef oddity_value;
  bool expect_success = true;  // the call must start a run (else it must be refused)
  PyRef program;               // the program as a str, for a plain call of a second run

  PyRef& value(std::string_view parameter);
};

// The choices of the actions: bytes in order, then zeros.
class Choices {
 public:
  explicit Choices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The runs of one input and what they handed out.
class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Calls as `plan` says; the run, if it starts, goes to `slot` (0 or 1),
  // replacing the one there.
  void start(std::size_t slot, const CallPlan& plan);
  // The actions the choices pick, until they are used up; then every run
  // to its end, its properties and its batches' exports.
  void act(Choices& choices, const CallPlan& plan);
  // Every run to its end, then its properties; the batches kept are
  // exported and their structures taken and read.
  void finish();

 private:
  enum class End : std::uint8_t { Running, Exhausted, Failed, Interrupted };
  struct Run {
    PyRef it;
    bool batches = false;
    bool include_variables = false;
    BatchShape shape;
    End end = End::Running;
  };
  struct Kept {
    PyRef batch;
    BatchShape shape;
  };
  struct Capsule {
    PyRef capsule;
    std::shared_ptr<const std::vector<std::string>> formats;
  };

  Run& run(std::uint8_t pick) { return runs_[pick & 1]; }
  // One next(), interrupted only when it waits too long.
  void step(Run& r);
  // Whether the input has made all the next() calls it may.
  bool spent() const;
  // One next(), interrupted `after` from its start by `by`.
  void step_interrupted(Run& r, std::chrono::milliseconds after, InterruptBy by);
  void on_item(Run& r, PyObject* item);
  void drain(Run& r);
  void properties(Run& r, unsigned how);
  void export_kept(std::size_t pick, unsigned how);
  void keep_export(Export&& e);
  void take_capsule(std::size_t pick, unsigned how, bool drop);
  void act_once(std::uint8_t op, Choices& c, const CallPlan& plan);

  std::array<Run, 2> runs_;
  std::vector<Kept> batches_;
  std::vector<Capsule> capsules_;
  std::vector<PyRef> errors_;  // NcErrors raised, for pickling
  Taken taken_;
  std::size_t items_ = 0;  // items every next() gave, all runs together
  std::size_t calls_ = 0;  // next() calls
  std::chrono::steady_clock::duration step_time_{};  // spent in them
};

}  // namespace kelvane::fuzz::py
