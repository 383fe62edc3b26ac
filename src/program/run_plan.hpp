#pragma once
// The plan of a run: every choice of the path a program takes through the
// system, made once before anything runs, from the program's pre-scan and
// what the run's caller settles. The executors, the line driver and the
// batch writer follow it and choose nothing again.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "language/errors.hpp"
#include "line_driver/line_driver.hpp"
#include "program/parts_run.hpp"
#include "runtime/options.hpp"
#include "runtime/pool.hpp"

namespace kelvane::state { struct State; }

namespace kelvane::interpreter {

// The path a program takes: the line driver, or a whole-program parse run by
// the recursive executor or the frame-stack executor.
enum class Path { Lines, Tree, FrameStack };

// What the run's caller allows of a thread that writes its batches: none;
// one where it pays, beside the executor and the parse each on a core of
// its own (three pool threads or more); or one whatever the cores.
enum class WriterThread { Off, WhereItPays, On };

// What the run's caller settles besides its options.
struct RunContext {
  // of the process's pool offered to the run; it takes its share of them
  // (runtime::RunShare) by the runs in flight
  std::size_t threads = runtime::pool_threads();
  bool batches = false;  // its rows go to batches without a filter stage
  WriterThread writer = WriterThread::Off;
};

struct RunPlan {
  // the line driver for a program without structure blocks unless NC_STAGE1
  // is off, else the frame-stack executor when NC_VM is "1", else the
  // recursive one
  Path path = Path::Tree;
  // the lines the word decoder takes run from their text on every path
  // (NC_STAGE1): the whole-program parse skims them, the executors ask the
  // run's decoded blocks before walking one
  bool skim = true;
  // the parts a large program is parsed in at once, and the line ends its
  // structure check cut it at
  std::size_t parse_parts = 1;
  std::vector<std::size_t> cuts;
  // on the line driver: streamed or in memory, with the program's survey and
  // what its streaming pre-check found
  std::optional<line_driver::LinePath> lines;
  // on the recursive executor, a large program run part by part: its parts,
  // every one parsed
  std::optional<parts_run::Parts> parts;
  // the batches are written on a thread of their own (the quick lane of the
  // line driver writes its rows straight into them, at less cost)
  bool batches_on_own_thread = false;
  // the run's share of the pool, counted in flight for as long as the plan
  // lives; every parallel part of the run follows its threads
  runtime::RunShare share;
};

// Makes the plan of a run of `program`, the state's source: its structure
// check (which reads the survey of a program large enough to stream), the
// streaming pre-check of a program for the line driver, the parse of the
// parts of one that runs in parts. A program whose structures do not match,
// or whose pre-check finds a line that does not parse, fails here, before
// any row.
errors::Result<RunPlan> make_run_plan(std::string_view program, const state::State& state,
                                      const runtime::PathOptions& options,
                                      const RunContext& context);

}  // namespace kelvane::interpreter
