#pragma once
// The parser of the NC grammar: a text, or a program cut into parts, into a
// parse tree or the failure that stopped it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "language/parse_failure.hpp"
#include "language/parse_tree.hpp"
#include "language/rule.hpp"

namespace kelvane::types {

// The deepest nesting a parse accepts, in levels: each parenthesis, array
// index, function argument list and structure body around a point adds one.
// The bound is the same for a whole program and for a line parsed alone; a
// deeper text fails with a custom failure that names it.
inline constexpr std::uint32_t kMaxNesting = limits::kMaxNesting;

using ParseResult = std::expected<Pairs, ParseFailure>;

// The parser of the NC grammar.
struct NCParser {
  // Runs `rule` from the start of `input` (which must outlive the result).
  // Start rules `file`, `single_line`, `sparse_lines` give one top-level node.
  // The lines `skim` takes are not parsed into their words (see LineSkimmer);
  // a parse that fails is made again without it, so that its error is the
  // grammar's own.
  static ParseResult parse(Rule rule, std::string_view input, LineSkimmer skim = nullptr);

  // Runs job(k) for every k in [0, n) and returns once all are done; the
  // jobs may run at the same time.
  using PartRunner = void (*)(std::size_t n, const std::function<void(std::size_t)>& job);
  // The rule `file` over `input`, the text cut into parts at the line ends
  // `cuts` (ascending offsets of "\n"): `run` parses the parts' blocks each on
  // its own, and they are joined into the tree the parse in one piece gives.
  // Where a part does not parse whole on its own (a cut inside a structure,
  // a text in quotes that runs on behind its part) the text is parsed in one
  // piece.
  static ParseResult parse_file(std::string_view input, LineSkimmer skim,
                                std::span<const std::size_t> cuts, PartRunner run);

  // The byte ranges of the parts that `cuts` make of `input`, as parse_file
  // cuts it; nothing when a cut is not a line end in order.
  static std::optional<std::vector<std::pair<std::size_t, std::size_t>>> part_ranges(
      std::string_view input, std::span<const std::size_t> cuts);
  // One part of those ranges parsed on its own, as a tree of its own: a
  // `blocks` node over the part's blocks, which are the blocks parse_file
  // gives for the part. Positions are the input's; the tree's lines are the
  // part's, line 1 at its start (a node's line in the program adds the lines
  // before the part). Nothing where parse_file would parse the text in one
  // piece because of this part.
  static std::optional<Pairs> parse_part(std::string_view input,
                                         std::pair<std::size_t, std::size_t> range, bool first,
                                         bool last, LineSkimmer skim);
  // Whether parse_part gives a tree for the part. A part whose every line is
  // one the skimmer takes, an empty or comment line, or a structure line of
  // the plainest shape (ELSE, ENDIF, ENDWHILE, ENDLOOP, LOOP, REPEAT alone;
  // IF, WHILE or UNTIL, one blank and a condition without brackets, texts or
  // jumps), its structures few deep, is told so line by line: only its
  // conditions meet the grammar, each distinct one once. Any other is
  // parsed, its tokens written into `scratch` and left there: a list whose
  // pages an earlier part touched takes the next part's without a page fault.
  static bool part_parses(std::string_view input, std::pair<std::size_t, std::size_t> range,
                          bool first, bool last, LineSkimmer skim, TokenBuffer& scratch);
};

}  // namespace kelvane::types
