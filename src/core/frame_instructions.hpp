#pragma once
// Frame instructions (TRANS, ATRANS, ROT, AROT): what they do to the
// programmable frame's translation and rotation.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "language/errors.hpp"
#include "language/parse_tree.hpp"

namespace kelvane::interpret_rules {

using errors::Result;
using errors::Status;
using state::State;
using types::Pair;

using RotationMatrix = state::Matrix3;

// One `frame_op` node: TRANS, ATRANS, ROT, AROT, and the unsupported frame
// keywords. Keeps the machine position of every positioned axis.
Status interpret_frame_op(const Pair& node, State& state);

// What a frame instruction does to the translation and the rotation (the
// middle step of the frame change: positions are re-derived by the caller).
// `keyword` is upper case; `arguments` are the `assignment` children.
Status apply_frame_instruction(std::string_view keyword, std::span<const Pair> arguments,
                               std::size_t line, std::string_view line_text, State& state);

// TRANS/ATRANS arguments as (axis name, value), without moving any axis.
Result<std::vector<std::pair<std::string, double>>> frame_assignments(
    std::span<const Pair> arguments, State& state);
// ROT/AROT arguments as a rotation matrix.
Result<RotationMatrix> rotation_assignments(std::span<const Pair> arguments, State& state,
                                            std::size_t line, std::string_view line_text);

}  // namespace kelvane::interpret_rules
