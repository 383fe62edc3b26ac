#include "program/parts_run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/limits.hpp"
#include "base/text.hpp"
#include "runtime/threads.hpp"
#include "core/block_shortcuts.hpp"
#include "core/interpret_rules.hpp"
#include "core/jumps.hpp"
#include "core/vm.hpp"
#include "language/parse_explain.hpp"
#include "language/parser.hpp"
#include "line_driver/execute.hpp"
#include "output/channel.hpp"
#include "runtime/cancel.hpp"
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

// The end of the parts' check, told to whoever waits for it: whether every
// part parsed on its own.
class CheckEnd {
 public:
  void tell(bool passed) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      passed_ = passed;
      over_ = true;
    }
    over_now_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    over_now_.wait(lock, [&] { return over_; });
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable over_now_;
  bool over_ = false;
  bool passed_ = false;
};

// A part parsed on a thread of its own while the part before it runs. When
// no thread can be made, take() gives nothing and the part is parsed when it
// runs. Given a check's end, the parse waits for it: the check has the
// machine first, and the part is not parsed when the check finds that a
// part does not parse on its own (the parts are then cut anew).
class ParseAhead {
 public:
  ParseAhead(std::string_view program, std::span<const Range> ranges, std::size_t k,
             std::shared_ptr<CheckEnd> after = nullptr)
      : part_(k) {
    thread_ = runtime::start_thread(
        {runtime::kParseThreadName}, [this, program, ranges, k, after = std::move(after)] {
          try {
            if (!after || after->wait()) tree_ = parse_part(program, ranges, k);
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

// Parts [from, to) parsed on the pool: the trees of the first kHeldParts
// kept in `held`, the others' tokens written into lists that go from part
// to part. Whether every one parses on its own.
bool parse_parts(std::string_view program, std::span<const Range> ranges, std::size_t from,
                 std::size_t to, std::vector<std::optional<types::Pairs>>& held) {
  const std::size_t n = ranges.size();
  std::vector<char> parsed(to - from, 0);
  std::mutex scratch_lock;
  std::vector<types::TokenBuffer> scratch;
  runtime::for_each_on_pool(to - from, [&](std::size_t i) {
    const std::size_t k = from + i;
    if (k < limits::kHeldParts) {
      held[k] = parse_part(program, ranges, k);
      parsed[i] = held[k].has_value();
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
    parsed[i] = types::NCParser::part_parses(program, ranges[k], k == 0, k + 1 == n,
                                             &line_driver::skimmable_line, tokens);
    const std::lock_guard<std::mutex> hold(scratch_lock);
    scratch.push_back(std::move(tokens));
  });
  return std::find(parsed.begin(), parsed.end(), 0) == parsed.end();
}

// The error of the whole program's parse, as its run parsed whole gives it.
errors::ParsingError whole_parse_error(std::string_view program, const state::State& state,
                                       std::size_t part) {
  auto parsed = types::NCParser::parse(types::Rule::file, program, &line_driver::skimmable_line);
  if (parsed) {
    // the parts behind the held ones parse in one piece where the whole does
    return errors::ParseError{"Part " + std::to_string(part + 1) +
                              " of the program failed to parse again"};
  }
  const types::ParseFailure& failure = parsed.error();
  return errors::ParseContext{failure.column, state.line_text(failure.line),
                              "initial file parsing", parse_explain::describe_parse_error(failure),
                              failure.line};
}

}  // namespace

// The check of the parts behind the held ones, on a thread of its own while
// the held parts run. Their batches are held back meanwhile in a channel of
// the check's own: once the check is over, the check's thread passes them
// on to the run's channel as they come, or drops them when the run is to
// end in the whole program's parse error, until the hold ends.
class PartsCheck {
 public:
  PartsCheck(std::string_view program, std::vector<Range> ranges, std::size_t from)
      : program_(program), ranges_(std::move(ranges)), from_(from) {
    thread_ = runtime::start_thread({runtime::kParseThreadName}, [this] {
      check();
      pass_batches();
    });
    if (!thread_) check();  // no thread to spare: checked before anything runs
  }
  PartsCheck(const PartsCheck&) = delete;
  PartsCheck& operator=(const PartsCheck&) = delete;
  ~PartsCheck() {
    end_hold();
    thread_.join();
    if (!settled_ && sink_ != nullptr) sink_->tables_tx = std::move(tx_);
  }

  // Holds back the batches `sink` sends from here on while the check goes
  // on: the run's first batch waits in its send until the check ends, so
  // that it reaches the caller no sooner, and the check has the machine
  // meanwhile; the rest of the run's part then runs as the next part is
  // parsed. False, holding nothing, once the check is over: the run then
  // settles it before it runs.
  bool hold(output::BatchStreamSink& sink) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return false;
    // the channel's one place taken by an empty batch, which the check's
    // thread drops before the others
    auto [tx, rx] = output::make_channel<output::Table>(1);
    tx.send(output::Table{});
    tx_ = std::exchange(sink.tables_tx, std::move(tx));
    rx_ = std::move(rx);
    sink_ = &sink;
    return true;
  }

  // Waits for the check's end and ends the hold: the sink sends to the run's
  // channel again. Whether every part parsed on its own; when not, the
  // parts behind the held ones in one piece are take_rest()'s.
  bool settle() {
    end_hold();
    thread_.join();
    settled_ = true;
    if (sink_ != nullptr) sink_->tables_tx = std::move(tx_);
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_) throw runtime::RunCancelled();
    return passed_;
  }

  // The tree of the parts behind the held ones parsed in one piece, as the
  // whole program's parse takes them, when a part did not parse on its own;
  // nothing when they do not parse so either.
  std::optional<types::Pairs> take_rest() { return std::move(rest_); }

  // False once the check has found that the run ends in the whole program's
  // parse error: the held parts, which may run long (or forever: a FOR
  // whose body sets its counter back), stop then, for nothing of theirs goes.
  std::shared_ptr<const std::atomic<bool>> go_on() const { return go_on_; }
  bool stopped_the_run() const { return !go_on_->load(); }

  // The check's end, for work that waits for it.
  std::shared_ptr<CheckEnd> end() const { return end_; }

 private:
  void check() {
    bool ok = false;
    std::optional<types::Pairs> rest;
    try {
      std::vector<std::optional<types::Pairs>> none(ranges_.size());
      ok = parse_parts(program_, ranges_, from_, ranges_.size(), none);
      if (!ok) {
        const Range whole_rest{ranges_[from_].first, program_.size()};
        rest = types::NCParser::parse_part(program_, whole_rest, false, true,
                                           &line_driver::skimmable_line);
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    passed_ = ok;
    rest_ = std::move(rest);
    done_ = true;
    if (!ok && !rest_) go_on_->store(false);
    end_->tell(ok && failure_ == nullptr);
  }

  // The batches held back, once the check is over: they go on as they come
  // when the run goes on behind the held parts (every part parsed, or the
  // parts behind them parse in one piece), or are dropped once the caller
  // is gone; else the whole program's parse error is the run's, and they are
  // dropped as they come. Either way the run never waits on a full channel
  // no one empties, and nothing piles up here.
  void pass_batches() {
    bool pass_on = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      hold_ends_.wait(lock, [&] { return sink_ != nullptr || hold_ended_; });
      if (sink_ == nullptr) return;
      pass_on = failure_ == nullptr && (passed_ || rest_.has_value());
    }
    (void)rx_.recv();  // the empty batch that held the channel's place
    while (auto table = rx_.recv()) {
      if (pass_on && !cancelled_ && !tx_.send(std::move(*table))) cancelled_ = true;
    }
  }

  // No hold begins from here on, and one that began ends: the batches go to
  // the run's channel again once the check's thread is done with them.
  void end_hold() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      hold_ended_ = true;
    }
    hold_ends_.notify_one();
    if (!settled_ && sink_ != nullptr) sink_->tables_tx = output::Sender<output::Table>();
  }

  std::string_view program_;
  std::vector<Range> ranges_;
  std::size_t from_;
  std::mutex mutex_;
  std::condition_variable hold_ends_;  // a hold begins, or none will
  bool done_ = false;
  bool passed_ = false;
  bool hold_ended_ = false;
  bool cancelled_ = false;
  bool settled_ = false;
  std::exception_ptr failure_;
  std::optional<types::Pairs> rest_;          // the parts behind the held ones, in one piece
  std::shared_ptr<std::atomic<bool>> go_on_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<CheckEnd> end_ = std::make_shared<CheckEnd>();
  output::BatchStreamSink* sink_ = nullptr;  // the sink whose batches are held back
  output::Sender<output::Table> tx_;          // the run's channel, while they are
  output::Receiver<output::Table> rx_;        // the batches held back
  runtime::Thread thread_;                    // joined first as the check goes
};


bool may_run_in_parts(std::string_view program, const state::State& state,
                      const runtime::PathOptions& options, std::size_t threads) {
  return options.stage1 && !state.record_all_jump_targets &&
         threads >= 2 && program.size() >= 2 * limits::kRunPartBytes &&
         program.size() >= limits::kParallelParseMinBytes &&
         program.size() <= limits::kMaxParseBytes;
}

std::optional<Parts> make_parts(std::string_view program, std::span<const std::size_t> cuts,
                                bool check_while_running) {
  if (interpret_rules::holds_goto_letters(program)) return std::nullopt;
  auto ranges = types::NCParser::part_ranges(program, cuts);
  if (!ranges || ranges->size() < 2) return std::nullopt;
  const std::size_t n = ranges->size();
  // the parts parsed here: every one, or the held ones while the others'
  // check goes on as they run
  const std::size_t parsed_here = check_while_running ? std::min(limits::kHeldParts, n) : n;
  std::vector<std::optional<types::Pairs>> held(n);
  if (!parse_parts(program, *ranges, 0, parsed_here, held)) return std::nullopt;
  Parts parts{std::move(*ranges), std::move(held), nullptr};
  if (parsed_here < n) parts.check = std::make_shared<PartsCheck>(program, parts.ranges, parsed_here);
  return parts;
}

errors::Result<Flow> run_in_parts(std::string_view program, Parts parts, output::OutputRows& rows,
                                  state::State& state) {
  std::vector<Range>& ranges = parts.ranges;
  std::vector<std::optional<types::Pairs>>& held = parts.held;
  std::shared_ptr<PartsCheck> check = std::move(parts.check);
  const bool frame_stack = parts.frame_stack;
  const std::size_t held_count = std::min(limits::kHeldParts, ranges.size());
  // the held parts' batches wait for the check where this thread sends them
  bool holding = false;
  std::optional<text::WarningHold> warnings;  // the held parts' warnings, held as their batches
  // the consumer's probe, while the held parts also stop for the check
  std::optional<runtime::CancelProbe> consumer;
  if (check && !rows.batches_on_own_thread) {
    auto* sink = std::get_if<output::BatchStreamSink>(&rows.sink.v);
    if (sink != nullptr && check->hold(*sink)) {
      warnings.emplace();
      holding = true;
      consumer = rows.cancel;
      rows.cancel = consumer->until(check->go_on());
    }
  }

  std::optional<ParseAhead> ahead;
  // The check's end: the batches held back go on; when a part did not parse
  // on its own, the parts behind the held ones are one part, parsed in one
  // piece as the whole program's parse takes them, or the whole program's
  // parse error is the run's.
  auto settle = [&]() -> errors::Status {
    if (consumer) {
      rows.cancel = std::move(*consumer);
      consumer.reset();
    }
    const bool passed = check->settle();
    if (!passed) {
      ahead.reset();  // a part of the old cuts
      std::optional<types::Pairs> tree = check->take_rest();
      if (!tree) {
        check.reset();
        warnings.reset();
        return errors::fail(whole_parse_error(program, state, held_count));
      }
      const Range rest{ranges[held_count].first, program.size()};
      ranges.resize(held_count + 1);
      ranges.back() = rest;
      held.resize(held_count + 1);
      held.back() = std::move(tree);
    }
    check.reset();
    if (warnings) warnings->release();
    return {};
  };

  std::size_t lines_before = 0;  // the program's lines before part k
  std::size_t counted_to = 0;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    // rows that cannot be held back wait for the check before any runs
    if (check && (k == held_count || !holding)) {
      if (auto settled = settle(); !settled) return errors::fail(std::move(settled.error()));
    }
    const std::size_t n = ranges.size();
    const std::size_t begin = ranges[k].first;
    lines_before += text::count_line_feeds(program.substr(counted_to, begin - counted_to));
    counted_to = begin;

    std::optional<types::Pairs> part = std::move(held[k]);
    if (!part && ahead && ahead->part() == k) part = ahead->take();
    if (!part) part = parse_part(program, ranges, k);
    ahead.reset();
    // while the check goes on, the next part's parse waits for its end
    if (k + 1 < n && !held[k + 1]) {
      ahead.emplace(program, ranges, k + 1, check ? check->end() : nullptr);
    }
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
    errors::Result<Flow> flow = Flow::cont();
    try {
      flow = frame_stack ? interpret_rules::vm::run(blocks, rows, state)
                         : interpret_rules::interpret_blocks(blocks, rows, state);
    } catch (const runtime::RunCancelled&) {
      // held parts stopped by the check end in the whole program's parse
      // error; a run whose consumer is gone ends as such runs do
      if (!check || !check->stopped_the_run() || (consumer && consumer->cancelled())) throw;
      if (auto settled = settle(); !settled) return errors::fail(std::move(settled.error()));
      throw;
    }
    if (!flow || !flow->is_continue()) {
      // a run that ends among the held parts ends as the check says
      if (check) {
        if (auto settled = settle(); !settled) return errors::fail(std::move(settled.error()));
      }
      return flow;
    }
  }
  return Flow::cont();
}

}  // namespace kelvane::parts_run
