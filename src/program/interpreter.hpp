#pragma once
// Program entry: runs one NC program text on an interpreter state into a row
// collector.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "language/errors.hpp"
#include "runtime/options.hpp"

namespace kelvane::state { struct State; struct SourceText; }
namespace kelvane::output { struct OutputRows; }

namespace kelvane::interpreter {

using runtime::PathOptions;

// The path a program takes: the line driver, or a whole-program parse run by
// the recursive executor or the frame-stack executor.
enum class Path { Lines, Tree, FrameStack };
// The one choice of it, from the program's pre-scan and the run's options:
// the line driver for a program without structure blocks unless NC_STAGE1 is
// off, else the frame-stack executor when NC_VM is "1", else the recursive one.
Path choose_path(bool has_structure, const runtime::PathOptions& options);

// Runs a whole program: stores the text in the state, pre-scans its
// structures, and runs it on the path choose_path gives. A jump left
// unresolved becomes JumpTargetNotFound. The last row is not flushed (that is
// OutputRows::finish). Without options, the environment's at the call.
errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows);
errors::Status interpret_file(std::string_view source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options);
// The same for a text the state may share: it is not copied.
errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows);
errors::Status interpret_file(state::SourceText source, state::State& state,
                              output::OutputRows& rows, const runtime::PathOptions& options);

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
