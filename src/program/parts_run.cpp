#include "program/parts_run.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "runtime/threads.hpp"
#include "core/block_shortcuts.hpp"
#include "core/interpret_rules.hpp"
#include "core/jumps.hpp"
#include "language/parser.hpp"
#include "line_driver/execute.hpp"
#include "runtime/pool.hpp"

namespace kelvane::parts_run {

using interpret_rules::Flow;
using Range = std::pair<std::size_t, std::size_t>;

namespace {


// Part k of the program, parsed as a tree of its own.
std::optional<types::Pairs> parse_part(std::string_view program, std::span<const Range> ranges,
                                       std::size_t k) {
  return types::NCParser::parse_part(program, ranges[k], k == 0, k + 1 == ranges.size(),
                                     &line_driver::skimmable_line);
}

// A part parsed on a thread of its own while the part before it runs. When
// no thread can be made, take() gives nothing and the part is parsed when it
// runs.
class ParseAhead {
 public:
  ParseAhead(std::string_view program, std::span<const Range> ranges, std::size_t k) : part_(k) {
    thread_ = runtime::start_thread({runtime::kParseThreadName}, [this, program, ranges, k] {
      try {
        tree_ = parse_part(program, ranges, k);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  std::size_t part() const { return part_; }
  std::optional<types::Pairs> take() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(tree_);
  }

 private:
  std::size_t part_;
  std::optional<types::Pairs> tree_;
  std::exception_ptr failure_;
  runtime::Thread thread_;  // joined first as the part goes
};

}  // namespace

bool may_run_in_parts(std::string_view program, const state::State& state,
                      const runtime::PathOptions& options, std::size_t threads) {
  return options.stage1 && !options.frame_stack && !state.record_all_jump_targets &&
         threads >= 2 && program.size() >= 2 * limits::kRunPartBytes &&
         program.size() >= limits::kParallelParseMinBytes &&
         program.size() <= limits::kMaxParseBytes;
}

std::optional<Parts> make_parts(std::string_view program, std::span<const std::size_t> cuts) {
  if (interpret_rules::holds_goto_letters(program)) return std::nullopt;
  auto ranges = types::NCParser::part_ranges(program, cuts);
  if (!ranges || ranges->size() < 2) return std::nullopt;
  const std::size_t n = ranges->size();

  // only the first trees are kept, the others' tokens written into lists
  // that go from part to part
  std::vector<std::optional<types::Pairs>> held(n);
  std::vector<char> parsed(n, 0);
  std::mutex scratch_lock;
  std::vector<types::TokenBuffer> scratch;
  runtime::for_each_on_pool(n, [&](std::size_t k) {
    if (k < limits::kHeldParts) {
      held[k] = parse_part(program, *ranges, k);
      parsed[k] = held[k].has_value();
      return;
    }
    types::TokenBuffer tokens;
    {
      const std::lock_guard<std::mutex> hold(scratch_lock);
      if (!scratch.empty()) {
        tokens = std::move(scratch.back());
        scratch.pop_back();
      }
    }
    parsed[k] = types::NCParser::part_parses(program, (*ranges)[k], k == 0, k + 1 == n,
                                             &line_driver::skimmable_line, tokens);
    const std::lock_guard<std::mutex> hold(scratch_lock);
    scratch.push_back(std::move(tokens));
  });
  scratch.clear();
  if (std::find(parsed.begin(), parsed.end(), 0) != parsed.end()) return std::nullopt;
  return Parts{std::move(*ranges), std::move(held)};
}

errors::Result<Flow> run_in_parts(std::string_view program, Parts parts, output::OutputRows& rows,
                                  state::State& state) {
  const std::span<const Range> ranges = parts.ranges;
  const std::size_t n = ranges.size();
  std::vector<std::optional<types::Pairs>>& held = parts.held;

  std::optional<ParseAhead> ahead;
  std::size_t lines_before = 0;  // the program's lines before part k
  std::size_t counted_to = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t begin = ranges[k].first;
    lines_before += static_cast<std::size_t>(
        std::count(program.begin() + static_cast<std::ptrdiff_t>(counted_to),
                   program.begin() + static_cast<std::ptrdiff_t>(begin), '\n'));
    counted_to = begin;

    std::optional<types::Pairs> part = std::move(held[k]);
    if (!part && ahead && ahead->part() == k) part = ahead->take();
    if (!part) part = parse_part(program, ranges, k);
    ahead.reset();
    if (k + 1 < n && !held[k + 1]) ahead.emplace(program, ranges, k + 1);
    // the part parsed when the parts were made, and parses alike again
    if (!part) {
      return errors::fail(errors::ParseError{
          "Part " + std::to_string(k + 1) + " of the program failed to parse again"});
    }

    // the last part's tree goes: no jump reads its keys, and they would hold it
    state.tree_jump_keys = {};
    // the decoded blocks are kept by tree and token, and a tree's place may
    // be a freed one's
    line_driver::DecodedBlocks decoded;
    const interpret_rules::ShortcutsInForce shortcuts(state, &decoded);
    const types::Pair blocks = part->peek()->with_line_offset(lines_before);
    part.reset();
    auto flow = interpret_rules::interpret_blocks(blocks, rows, state);
    if (!flow || !flow->is_continue()) return flow;
  }
  return Flow::cont();
}

}  // namespace kelvane::parts_run
