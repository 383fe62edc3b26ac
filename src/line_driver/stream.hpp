#pragma once
// Streaming: a program without control statements run line by line.
#include <cstddef>
#include <string_view>

#include "core/flow.hpp"
#include "output/output.hpp"
#include "core/state.hpp"
#include "language/errors.hpp"

namespace kelvane::line_driver {

using interpret_rules::Flow;

// Runs a program that holds no control statement line by line, decoding
// ahead on threads of its own when the run's share of the pool, `threads`,
// is two or more.
errors::Result<Flow> stream_lines(std::string_view program, output::OutputRows& rows,
                                  state::State& state, std::size_t threads);

}  // namespace kelvane::line_driver
