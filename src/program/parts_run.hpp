#pragma once
// A large program with structures and without jumps, run part after part:
// the parts its structure scan cuts between its structures, each parsed as
// a tree of its own, so that the run holds the trees of a part or two
// rather than the tree of the whole program.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"
#include "runtime/options.hpp"

namespace kelvane::parts_run {

// Whether the program may run in parts, if it has structures: a run of a
// program by either executor (not an initial-state one, whose jump targets
// are all kept), large enough for parts, with a second core to parse the
// next part on.
bool may_run_in_parts(std::string_view program, const state::State& state,
                      const runtime::PathOptions& options, std::size_t threads);

class PartsCheck;

// The parts of a program that runs in parts, each parsed once already, or
// the first ones parsed and the others' check still going.
struct Parts {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // of the program's bytes
  // the trees of the first parts, kept from that parse; the others are
  // parsed again, each while the part before it runs
  std::vector<std::optional<types::Pairs>> held;
  // the check of the parts behind the held ones, when it goes on while the
  // held parts run (their batches held back until it ends)
  std::shared_ptr<PartsCheck> check;
  // each part run by the frame-stack executor, else by the tree executor
  bool frame_stack = false;
};

// The parts that `cuts` make of the program, every one parsed on the pool.
// Nothing when the program holds the letters GOTO (a jump could reach from
// one part into another), the cuts make fewer than two parts, or a part does
// not parse on its own: the program is then parsed whole, which gives its
// error or its jumps. With `check_while_running`, only the held parts are
// parsed here; the others are checked while they run (run_in_parts), which
// holds back their batches until the check ends, and runs what it finds.
std::optional<Parts> make_parts(std::string_view program, std::span<const std::size_t> cuts,
                                bool check_while_running = false);

// Runs the parts in turn, as the executor runs the program's list of
// blocks. When the parts' check goes on as the held parts run (their rows
// go to batches, written on this thread), their batches wait in a channel of
// its own until the check ends; then they go on, or, when a part does not
// parse on its own, the program behind the held parts is parsed in one
// piece and run, as the program parsed whole would run, or the whole
// program's parse error is the run's and no batch goes.
errors::Result<interpret_rules::Flow> run_in_parts(std::string_view program, Parts parts,
                                                   output::OutputRows& rows, state::State& state);

}  // namespace kelvane::parts_run
