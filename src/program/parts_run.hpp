#pragma once
// A large program with structures and without jumps, run part after part:
// the parts its structure scan cuts between its structures, each parsed as
// a tree of its own, so that the run holds the trees of a part or two
// rather than the tree of the whole program.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"
#include "runtime/options.hpp"

namespace kelvane::parts_run {


// Whether the program may run in parts, if it has structures: the tree
// executor's run of a program (not an initial-state one, whose jump targets
// are all kept), large enough for parts, with a second core to parse the
// next part on.
bool may_run_in_parts(std::string_view program, const state::State& state,
                      const runtime::PathOptions& options, std::size_t threads);

// Runs the parts that `cuts` make of the program in turn, as the tree
// executor runs the program's list of blocks. Every part is parsed before
// the first runs (a program that does not parse makes no row); the first
// parts' trees are kept, the others parsed again each while the part before
// it runs. Nothing, and no row made, when the program holds the letters
// GOTO (a jump could reach from one part into another) or a part does not
// parse on its own: the program is then parsed whole.
std::optional<errors::Result<interpret_rules::Flow>> run_in_parts(
    std::string_view program, std::span<const std::size_t> cuts, output::OutputRows& rows,
    state::State& state);

}  // namespace kelvane::parts_run
