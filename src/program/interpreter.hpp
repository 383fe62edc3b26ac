#pragma once
// Program entry: runs one NC program text on an interpreter state into a row
// collector.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "language/errors.hpp"
#include "program/run_plan.hpp"
#include "runtime/options.hpp"

namespace kelvane::state { struct State; struct SourceText; }
namespace kelvane::output { struct OutputRows; }

namespace kelvane::interpreter {

using runtime::PathOptions;

// Runs a whole program: stores the text in the state, makes the run's plan
// (run_plan.hpp) and runs the program on it. A jump left unresolved becomes
// JumpTargetNotFound. The last row is not flushed (that is
// OutputRows::finish). Without options, the environment's at the call.
// `writer` is what the caller allows of a thread for the batches, if its
// rows go to batches; rows.batches_on_own_thread is set from the plan.
errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows);
errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options,
                              WriterThread writer = WriterThread::Off);
// The same for a text the state may share: it is not copied.
errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows);
errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options,
                              WriterThread writer = WriterThread::Off);

// Runs the initial-state program: as interpret_file, with every jump target
// it defines recorded for the hints of the main program's jumps, and its last
// row closed.
errors::Status interpret_initial_state(std::string_view source, state::State& state,
                                       output::OutputRows& rows);
errors::Status interpret_initial_state(std::string_view source, state::State& state,
                                       output::OutputRows& rows, const runtime::PathOptions& options);

// Installs the path flattener into `rows` when a tolerance is given.
errors::Status install_flattener(output::OutputRows& rows, const state::State& state,
                                 std::optional<double> tolerance);

}  // namespace kelvane::interpreter
