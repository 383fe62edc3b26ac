#pragma once
// Streaming: a program without control statements run line by line.
#include <string_view>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"

namespace kelvane::line_driver {

using interpret_rules::Flow;

// Runs a program that holds no control statement line by line, decoding
// ahead on a thread of its own when the pool has two or more threads.
errors::Result<Flow> stream_lines(std::string_view program, output::OutputRows& rows,
                                  state::State& state);

}  // namespace kelvane::line_driver
