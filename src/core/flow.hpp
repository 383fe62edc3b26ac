#pragma once
// The flow of control between the rules: what a statement, a block or a
// block list hands back to whatever runs it (go on, jump, or end the
// program), and the jump request that travels outward until a block list
// places it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/state.hpp"
#include "language/errors.hpp"

namespace kelvane::interpret_rules {

using errors::ParsingError;
using state::State;

// Where a jump destination is searched within one block list.
enum class JumpDirection : std::uint8_t {
  Backward = 0,  // GOTOB: the last block carrying the key at or before the jumping block
  Forward = 1,   // GOTOF: the first block carrying the key after the jumping block
  Both = 2,      // GOTO, GOTOC: forward first, then backward
};

// A pending jump, travelling outward until a block list places it.
struct JumpRequest {
  std::string key;        // jump key of the destination ("N:10", "LABEL:LOOP1")
  std::string target;     // the destination as written, trimmed
  std::size_t line = 0;   // 1-based line of the jump statement
  JumpDirection direction = JumpDirection::Both;

  // The jump-not-found error (alarm 14080), with the hint built from the
  // program-wide set of known targets; the line's text is read from the
  // state's source then (a jump that lands needs none).
  ParsingError into_not_found_error(const State& state) const;
};

// The outcome of a statement, a block or a block list.
struct Flow {
  struct Continue {};
  struct Jump {
    JumpRequest request;
  };
  struct End {};
  std::variant<Continue, Jump, End> v;

  Flow() : v(Continue{}) {}
  Flow(Continue c) : v(c) {}           // implicit by design
  Flow(Jump j) : v(std::move(j)) {}    // implicit by design
  Flow(End e) : v(e) {}                // implicit by design
  Flow(JumpRequest r) : v(Jump{std::move(r)}) {}  // implicit by design

  static Flow cont() { return Flow(Continue{}); }
  static Flow end() { return Flow(End{}); }
  static Flow jump(JumpRequest r) { return Flow(Jump{std::move(r)}); }

  bool is_continue() const { return std::holds_alternative<Continue>(v); }
  bool is_jump() const { return std::holds_alternative<Jump>(v); }
  bool is_end() const { return std::holds_alternative<End>(v); }
  // The request of a Flow::Jump, else null.
  JumpRequest* jump_request() {
    auto* j = std::get_if<Jump>(&v);
    return j ? &j->request : nullptr;
  }
  const JumpRequest* jump_request() const {
    auto* j = std::get_if<Jump>(&v);
    return j ? &j->request : nullptr;
  }
};

}  // namespace kelvane::interpret_rules
