#include "line_driver/plan.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <exception>
#include <memory>
#include <optional>

#include "line_driver/decode.hpp"
#include "line_driver/line_parse.hpp"
#include "line_driver/lines.hpp"
#include "runtime/pool.hpp"
#include "line_driver/quick.hpp"
#include "language/parser.hpp"
#include "base/containers.hpp"
#include "base/limits.hpp"
#include "base/text.hpp"
#include "runtime/threads.hpp"

// The first two passes of an in-memory run: every line decoded into its
// kind, then the refused lines parsed in chunks into the plan the run follows.
namespace kelvane::line_driver {

using errors::fail;
using errors::ParsingError;
using state::State;
using types::Rule;

namespace {

bool contains_goto_letters(std::string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i)
    if (text::equals_upper(s.substr(i, 4), "GOTO")) return true;
  return false;
}

LineKind kind_of(const DecodeResult& r) {
  if (r.is_blank()) return LineKind::Blank;
  return r.needs_grammar() ? LineKind::Grammar : LineKind::Decoded;
}

// The kind of a line the quick decoder did not take, and `exec` kWordLine
// when the word decoder takes it; the words it makes of the line are added
// to `words`.
LineKind sort_other_line(std::string_view line, std::size_t line_no, std::size_t& words,
                         std::uint32_t& exec) {
  const DecodeResult r = classify_line(line, line_no);
  if (const DecodeResult::Decoded* d = r.decoded()) {
    words += d->words.size();
    exec = kWordLine;
  }
  return kind_of(r);
}

// Decodes the lines [begin, end) into their kinds, the quick decoder's
// counting pass first; the number of words.
std::size_t decode_kinds(const LineTable& lines, std::size_t begin, std::size_t end,
                         std::vector<LineKind>& kinds, std::vector<std::uint32_t>& exec) {
  std::size_t total = 0;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t words = 0;
    switch (quick_classify(lines[i], words)) {
      case QuickForm::Blank:
        kinds[i] = LineKind::Blank;
        break;
      case QuickForm::Quick:
        kinds[i] = LineKind::Decoded;
        total += words;
        break;
      case QuickForm::Other:
        kinds[i] = sort_other_line(lines[i], i + 1, total, exec[i]);
        break;
    }
  }
  return total;
}

// The same, the quick lines decoded into cells that `kept` keeps; the
// number of words.
std::size_t decode_and_keep(const LineTable& lines, std::size_t begin, std::size_t end,
                            std::vector<LineKind>& kinds, std::vector<std::uint32_t>& exec,
                            KeptCells::Chunk& kept) {
  kept.starts.resize(end - begin + 1);
  // a cell takes two bytes of its line or more (a letter or ";" and what
  // follows) but the comment, one a line; a line the decoder leaves may
  // have written as many before it gave up, into room no line keeps
  std::size_t room = 0;
  for (std::size_t i = begin; i < end; ++i)
    room += std::min(lines[i].size() / 2 + 1, kMaxQuickCells);
  kept.cells = std::make_unique_for_overwrite<QuickCell[]>(room);
  QuickCell* const cells = kept.cells.get();
  std::uint32_t* const starts = kept.starts.data();
  std::size_t total = 0;
  std::size_t used = 0;
  for (std::size_t i = begin; i < end; ++i) {
    starts[i - begin] = static_cast<std::uint32_t>(used);
    std::size_t count = 0;
    switch (quick_decode(lines[i], cells + used, count)) {
      case QuickForm::Blank:
        kinds[i] = LineKind::Blank;
        break;
      case QuickForm::Quick:
        kinds[i] = LineKind::Decoded;
        for (std::size_t c = used; c < used + count; ++c) {
          const std::uint8_t slot = cells[c].slot;
          total += static_cast<std::size_t>(slot != quick_slot::kBlockNumber &&
                                            slot != quick_slot::kComment);
        }
        used += count;
        break;
      case QuickForm::Other:
        kinds[i] = sort_other_line(lines[i], i + 1, total, exec[i]);
        break;
    }
  }
  starts[end - begin] = static_cast<std::uint32_t>(used);
  return total;
}

// Notes the lines a string literal over several lines holds (they go to the
// grammar with the line that opens it) and counts the kinds.
void finish_survey(const LineTable& lines, LineKinds& survey) {
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    LineKind& kind = survey.kinds[i];
    if (inside) {
      survey.continuation.push_back(i);
      kind = LineKind::Grammar;
    }
    if (kind != LineKind::Blank) ++survey.non_blank;
    if (kind == LineKind::Grammar) {
      const std::string_view line = lines[i];
      inside = ends_inside_string(line, inside);
      ++survey.needs_grammar;
      if (!survey.has_goto && contains_goto_letters(line)) survey.has_goto = true;
    }
  }
}

}  // namespace

namespace {

// The lines sorted in chunks, `job(survey, k, begin, end)` sorting chunk k
// of the lines [begin, end) and giving its words: in parallel for a large
// program.
template <typename Job>
LineKinds sort_in_chunks(const LineTable& lines, std::size_t byte_length,
                         std::size_t threads, bool keep, Job job) {
  LineKinds survey;
  survey.kinds.resize(lines.size());
  survey.exec.resize(lines.size(), kSkipLine);
  const bool parallel = byte_length >= limits::kParallelDecodeMinBytes && threads >= 2;
  const std::size_t chunk_lines =
      parallel ? std::max(lines.size() / (8 * threads), limits::kMinChunkLines)
               : std::max<std::size_t>(lines.size(), 1);
  const std::size_t nchunks = (lines.size() + chunk_lines - 1) / chunk_lines;
  if (keep) survey.kept = KeptCells(chunk_lines, nchunks);
  std::vector<std::size_t> words(nchunks, 0);
  auto one = [&](std::size_t k) {
    const std::size_t begin = k * chunk_lines;
    words[k] = job(survey, k, begin, std::min(begin + chunk_lines, lines.size()));
  };
  if (parallel) {
    runtime::for_each_on_pool(nchunks, one);
    survey.chunks = std::max<std::size_t>(nchunks, 1);
  } else {
    for (std::size_t k = 0; k < nchunks; ++k) one(k);
  }
  for (const std::size_t w : words) survey.total_words += w;
  finish_survey(lines, survey);
  return survey;
}

}  // namespace

// A string literal that runs over a line end holds the lines up to its
// closing quote: they go to the grammar with the line that opens it (and are
// noted as continuation lines). Large programs are decoded in parallel
// chunks.
LineKinds survey_lines(const LineTable& lines, std::size_t byte_length,
                       std::size_t threads) {
  return sort_in_chunks(lines, byte_length, threads, false,
                        [&](LineKinds& survey, std::size_t, std::size_t begin, std::size_t end) {
                          return decode_kinds(lines, begin, end, survey.kinds, survey.exec);
                        });
}

LineKinds decode_lines_kept(const LineTable& lines, std::size_t byte_length,
                            std::size_t threads) {
  return sort_in_chunks(lines, byte_length, threads, true,
                        [&](LineKinds& survey, std::size_t k, std::size_t begin, std::size_t end) {
                          return decode_and_keep(lines, begin, end, survey.kinds, survey.exec,
                                                 survey.kept.chunk(k));
                        });
}

// The ranges' kinds, their Other lines sorted by the word decoder, range by
// range on the pool.
LineKinds survey_lines(const LineTable& lines, const ProgramSurvey& ranges) {
  LineKinds survey;
  survey.kinds.resize(lines.size());
  survey.exec.resize(lines.size(), kSkipLine);
  std::vector<std::size_t> firsts;  // each range's first line
  std::size_t line = 0;
  for (const RangeSurvey& r : ranges.ranges) {
    firsts.push_back(line);
    line += r.kinds.size();
  }
  std::vector<std::size_t> words(ranges.ranges.size(), 0);
  runtime::for_each_on_pool(ranges.ranges.size(), [&](std::size_t k) {
    const RangeSurvey& r = ranges.ranges[k];
    words[k] = r.quick_words;
    LineKind* const kinds = survey.kinds.data() + firsts[k];
    std::uint32_t* const exec = survey.exec.data() + firsts[k];
    r.kinds.unpack(kinds);
    // the Other lines: those the survey noted, or all of them found again
    auto sort = [&](std::size_t i) {
      const std::size_t at = firsts[k] + i;
      kinds[i] = sort_other_line(lines[at], at + 1, words[k], exec[i]);
    };
    if (!r.more_others) {
      for (const auto& [start, i] : r.others) sort(i);
    } else {
      for (std::size_t i = 0; i < r.kinds.size(); ++i)
        if (kinds[i] == LineKind::Other) sort(i);
    }
  });
  for (const std::size_t w : words) survey.total_words += w;
  survey.chunks = std::max<std::size_t>(ranges.ranges.size(), 1);
  finish_survey(lines, survey);
  return survey;
}

namespace {

// The refused lines [first, end) in a text that keeps every line in its
// place, the others left empty. A refused line keeps its own line end, so that
// a string literal over several lines keeps its text and a carriage return at
// the end of a line stays apart from the line end that follows.
void write_sparse_text(std::string_view program, const LineTable& lines,
                       std::span<const LineKind> kinds, std::size_t first, std::size_t end,
                       std::string& sparse) {
  // the refused lines' text and one line end for each other line
  std::size_t size = 2;
  for (std::size_t i = first; i < end; ++i)
    size += kinds[i] == LineKind::Grammar ? lines[i].size() + 2 : 1;
  sparse.reserve(size);
  for (std::size_t i = first; i < end; ++i) {
    if (kinds[i] != LineKind::Grammar) {
      sparse += '\n';
      continue;
    }
    const std::string_view line = lines[i];
    const std::size_t start = lines.start(i);
    const std::size_t stop = lines.terminated_end(i);
    sparse.append(program.substr(start, stop - start));
    if (stop == start + line.size()) {
      // the last line, without a line end
      if (!line.empty() && line.back() == '\r') sparse += '\r';
      sparse += '\n';
    }
  }
}

// A failed parse of the refused lines, explained from the program's own text
// as the whole-program parse does (the lines of a string literal over several
// lines together).
ParsingError sparse_parse_error(std::string_view program, const LineTable& lines,
                                const std::vector<std::size_t>& continuation,
                                const types::ParseFailure& f, const State& state) {
  auto continues = [&](std::size_t i) {
    return std::binary_search(continuation.begin(), continuation.end(), i);
  };
  std::size_t last = std::clamp<std::size_t>(f.line, 1, lines.size()) - 1;
  std::size_t first = last;
  while (first > 0 && continues(first)) --first;
  while (last + 1 < lines.size() && continues(last + 1)) ++last;
  return line_parse_error(program, lines.start(first), lines.terminated_end(last), first, f, state);
}

// The refused lines are parsed in chunks of whole lines (a string literal
// over several lines stays in one), in parallel for large programs. The trees
// are held up to a number of tokens (sixteen bytes each, one per node, some
// fifteen per refused line; PathOptions gives both sizes); a chunk beyond it
// is parsed again when one of its lines runs, the last few such chunks held
// (limits::kReparsedChunksHeld).

// A chunk's text and its tree, which borrows the text: Pairs of the tree
// hold both.
struct HeldTree {
  std::string text;
  std::shared_ptr<const types::ParseTree> tree;
};

}  // namespace

using ChunkParse = std::expected<std::shared_ptr<const types::ParseTree>, types::ParseFailure>;

// A chunk parsed on a thread of its own while the one before it runs.
struct ParseAhead {
  std::size_t chunk;
  // written by the thread before it ends: the parse, or what it threw
  std::optional<ChunkParse> result;
  std::exception_ptr failure;
  runtime::Thread thread;

  // The parse of chunk `k` by `parse` on a thread of its own; null when no
  // thread can be made (the chunk is then parsed when it runs).
  template <typename Parse>
  static std::unique_ptr<ParseAhead> start(std::size_t k, Parse parse) {
    auto ahead = std::make_unique<ParseAhead>(k);
    ParseAhead* const self = ahead.get();
    self->thread = runtime::start_thread({runtime::kParseThreadName}, [self, parse] {
      try {
        self->result = parse();
      } catch (...) {
        self->failure = std::current_exception();
      }
    });
    if (!self->thread) return nullptr;
    return ahead;
  }
  explicit ParseAhead(std::size_t k) : chunk(k) {}
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  ChunkParse take() {
    thread.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
};

// Out of line, where ParseAhead is complete: the run knows it only by name.
Plan::Plan() = default;
Plan::Plan(Plan&&) = default;
Plan& Plan::operator=(Plan&&) = default;
Plan::~Plan() = default;

namespace {

// Parses a chunk's refused lines; its tree, or the failure.
ChunkParse parse_chunk(std::string_view program, const LineTable& lines,
                       std::span<const LineKind> kinds, std::size_t first, std::size_t end,
                       std::optional<types::Pair>& top) {
  auto held = std::make_shared<HeldTree>();
  write_sparse_text(program, lines, kinds, first, end, held->text);
  auto parsed = types::NCParser::parse(Rule::sparse_lines, held->text);
  if (!parsed) {
    types::ParseFailure f = std::move(parsed.error());
    types::offset_failure_lines(f, first);
    return std::unexpected(std::move(f));
  }
  top = parsed->next();
  if (!top) return std::shared_ptr<const types::ParseTree>();
  held->tree = top->tree();
  const types::ParseTree* tree = held->tree.get();
  return std::shared_ptr<const types::ParseTree>(std::move(held), tree);
}

// The jump keys of a decoded line, block number first (the words are not
// needed: the line is only sorted).
template <typename F>
void decoded_line_keys(std::string_view line, std::size_t index, F&& f) {
  const DecodeResult r = classify_line(line, index + 1);
  const DecodeResult::Decoded* d = r.decoded();
  if (!d) return;
  if (d->block_number) f(interpret_rules::block_number_jump_key(*d->block_number));
  if (d->label) f(interpret_rules::label_jump_key(*d->label));
}

// Whether a jump statement of the tree may land behind its line: any but
// GOTOF, which searches forward only (its keyword is the only one whose
// fifth letter is F).
bool may_jump_back(const types::ParseTree& tree) {
  const types::TokenBuffer& tokens = tree.tokens;
  const std::string_view input = tree.input;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].rule != Rule::goto_kw) [[likely]]
      continue;
    const std::size_t fifth = tokens[i].pos + std::size_t{4};
    if (fifth >= input.size() || (input[fifth] | 0x20) != 'f') return true;
  }
  return false;
}

// Parses and plans one chunk: how its lines run, the keys its jumps name and
// the keys of its blocks (when the program has jumps). The tree is kept while
// the held tokens stay within `budget`.
void plan_chunk(std::string_view program, const LineTable& lines, Plan& plan,
                SparseChunk& chunk, bool has_goto, std::atomic<std::size_t>& held,
                std::size_t budget) {
  std::optional<types::Pair> top;
  std::shared_ptr<const types::ParseTree> tree;
  if (chunk.has_grammar) {
    auto parsed = parse_chunk(program, lines, plan.kinds, chunk.first, chunk.end, top);
    if (!parsed) {
      chunk.failure = std::move(parsed.error());
      return;
    }
    if (!*parsed) {
      chunk.no_program = true;
      return;
    }
    tree = std::move(*parsed);
  }
  std::optional<types::Pairs> blocks;
  if (top) blocks = top->with_line_offset(chunk.first).into_inner();
  std::size_t covered_until = chunk.first;  // lines before it belong to the last grammar block
  for (std::size_t i = chunk.first; i < chunk.end; ++i) {
    const LineKind kind = plan.kinds[i];
    if (kind == LineKind::Blank || i < covered_until) {
      plan.exec[i] = kSkipLine;
    } else if (kind == LineKind::Decoded) {
      // the survey marked the word decoder's lines
      if (plan.exec[i] != kWordLine) plan.exec[i] = kDecodedLine;
    } else {
      std::optional<types::Pair> block;
      if (blocks) {
        if (auto next = blocks->peek();
            next && next->as_rule() == Rule::block && next->line_col().first == i + 1) {
          block = blocks->next();
        }
      }
      if (!block) {
        chunk.missing_block = i;
        return;
      }
      const std::string_view text = block->as_str();
      covered_until = i + 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      if (has_goto) {
        interpret_rules::for_each_carried_jump_key(
            *block, [&](std::string key) { chunk.keys.emplace_back(i, std::move(key)); });
      }
      plan.exec[i] = kGrammarLine + block->token_index();
    }
  }
  if (!tree) return;
  if (has_goto) {
    chunk.named = interpret_rules::named_jump_keys(*tree);
    chunk.jumps_back = !chunk.named.empty() && may_jump_back(*tree);
  }
  const std::size_t tokens = tree->tokens.size();
  if (held.fetch_add(tokens) + tokens <= budget) chunk.tree = std::move(tree);
  else held.fetch_sub(tokens);
}

// The chunks of the lines: `chunk_lines` lines each, a string literal over
// several lines kept in one.
std::vector<SparseChunk> chunk_lines_of(std::span<const LineKind> kinds,
                                        const std::vector<std::size_t>& continuation,
                                        std::size_t chunk_lines) {
  std::vector<SparseChunk> chunks;
  const std::size_t n = kinds.size();
  chunk_lines = std::max<std::size_t>(chunk_lines, 1);
  std::size_t first = 0;
  while (first < n) {
    std::size_t end = first + std::min(chunk_lines, n - first);
    while (end < n && std::binary_search(continuation.begin(), continuation.end(), end)) ++end;
    SparseChunk& c = chunks.emplace_back();
    c.first = first;
    c.end = end;
    for (std::size_t i = first; i < end && !c.has_grammar; ++i)
      c.has_grammar = kinds[i] == LineKind::Grammar;
    first = end;
  }
  return chunks;
}

}  // namespace

// The plan of the lines: the sparse parse in chunks, the jump table of the
// keys the jumps name. An error of the parse is the whole text's first.
errors::Result<Plan> plan_lines(std::string_view program, const LineTable& lines,
                                LineKinds&& survey, const State& state,
                                const runtime::PathOptions& options, std::size_t threads) {
  Plan plan;
  plan.exec = std::move(survey.exec);
  plan.exec.resize(lines.size(), kSkipLine);
  plan.kinds = std::move(survey.kinds);
  plan.kept = std::move(survey.kept);
  // a text too large for one parse fails as one
  const std::size_t chunk_lines = program.size() > limits::kMaxParseBytes
                                      ? lines.size()
                                      : options.sparse_chunk_lines;
  plan.chunks = chunk_lines_of(plan.kinds, survey.continuation, chunk_lines);
  const std::size_t budget = options.held_sparse_tokens;
  std::atomic<std::size_t> held{0};
  const bool has_goto = survey.has_goto;
  auto job = [&](std::size_t k) {
    plan_chunk(program, lines, plan, plan.chunks[k], has_goto, held, budget);
  };
  const bool parallel = program.size() >= limits::kParallelDecodeMinBytes && threads >= 2 &&
                        plan.chunks.size() > 1;
  if (parallel) {
    runtime::for_each_on_pool(plan.chunks.size(), job);
  } else {
    for (std::size_t k = 0; k < plan.chunks.size(); ++k) job(k);
  }
  for (const SparseChunk& c : plan.chunks)
    if (c.failure)
      return fail(sparse_parse_error(program, lines, survey.continuation, *c.failure, state));
  for (const SparseChunk& c : plan.chunks)
    if (c.no_program) return fail(errors::ParseError{"The sparse parse produced no program"});
  plan.forward_only = std::none_of(plan.chunks.begin(), plan.chunks.end(),
                                   [](const SparseChunk& c) { return c.jumps_back; });
  for (const SparseChunk& c : plan.chunks) {
    if (c.missing_block) {
      return fail(errors::ParseError{"Line " + std::to_string(*c.missing_block + 1) +
                                     " produced no block in the sparse parse"});
    }
  }

  // the keys the jump statements name, in a compact set: only they are
  // looked up in the table and in the scope
  interpret_rules::JumpTable named;
  std::size_t named_keys = 0;
  for (const SparseChunk& c : plan.chunks) named_keys += c.named.size();
  named.reserve(named_keys);
  for (SparseChunk& c : plan.chunks) {
    for (const std::string& key : c.named) named.add_key(key);
    base::let_go(c.named);
  }
  // a decoded line is decoded again for its keys only when a jump could name
  // one of them: a block number when some jump names one, a label only on a
  // line with a colon
  bool names_numbers = false;
  bool names_labels = false;
  named.for_each_key([&](const std::string& key) {
    names_numbers = names_numbers || key.starts_with("N:");
    names_labels = names_labels || key.starts_with("LABEL:");
  });
  // the named keys of each chunk's lines, found in parallel, then added to
  // the table in the order of the lines
  std::vector<std::vector<std::pair<std::size_t, std::string>>> found(plan.chunks.size());
  auto find_keys = [&](std::size_t k) {
    SparseChunk& c = plan.chunks[k];
    std::vector<std::pair<std::size_t, std::string>>& out = found[k];
    std::size_t next_key = 0;
    for (std::size_t i = c.first; i < c.end; ++i) {
      const std::uint32_t e = plan.exec[i];
      if (decoded_as_it_runs(e)) {
        const std::string_view line = lines[i];
        if (!names_numbers && (!names_labels || line.find(':') == std::string_view::npos))
          continue;
        decoded_line_keys(line, i, [&](std::string key) {
          if (named.contains(key)) out.emplace_back(i, std::move(key));
        });
      } else if (e >= kGrammarLine) {
        for (; next_key < c.keys.size() && c.keys[next_key].first == i; ++next_key) {
          std::string& key = c.keys[next_key].second;
          if (named.contains(key)) out.emplace_back(i, std::move(key));
        }
      }
    }
    base::let_go(c.keys);
  };
  if (named.empty()) {
    for (SparseChunk& c : plan.chunks) base::let_go(c.keys);
  } else if (parallel) {
    runtime::for_each_on_pool(plan.chunks.size(), find_keys);
  } else {
    for (std::size_t k = 0; k < plan.chunks.size(); ++k) find_keys(k);
  }
  std::size_t table_keys = 0;
  for (const auto& keys : found) table_keys += keys.size();
  plan.table.reserve(std::min(table_keys, named.size()));
  for (auto& keys : found) {
    for (auto& [i, key] : keys) plan.table.add(std::move(key), i);
    base::let_go(keys);
  }
  return plan;
}

namespace {

// The tree of chunk `k`, parsed again when it is not held.
errors::Result<const std::shared_ptr<const types::ParseTree>*> chunk_tree(
    Plan& plan, std::size_t k, std::string_view program, const LineTable& lines) {
  SparseChunk& chunk = plan.chunks[k];
  if (!chunk.tree) {
    std::optional<types::Pair> top;
    ChunkParse parsed;
    if (plan.ahead && plan.ahead->chunk == k) {
      parsed = plan.ahead->take();
      plan.ahead.reset();
    } else {
      parsed = parse_chunk(program, lines, plan.kinds, chunk.first, chunk.end, top);
    }
    // the next chunk not held is parsed while this one runs
    if (!plan.ahead && k + 1 < plan.chunks.size() && !plan.chunks[k + 1].tree &&
        plan.chunks[k + 1].has_grammar) {
      const std::size_t first = plan.chunks[k + 1].first;
      const std::size_t end = plan.chunks[k + 1].end;
      const std::span<const LineKind> kinds = plan.kinds;
      // the lines outlive the plan, whose end waits for the thread
      const LineTable* const table = &lines;
      plan.ahead = ParseAhead::start(k + 1, [=] {
        std::optional<types::Pair> unused;
        return parse_chunk(program, *table, kinds, first, end, unused);
      });
    }
    if (!parsed || !*parsed) {
      return fail(errors::ParseError{"Lines " + std::to_string(chunk.first + 1) + " to " +
                                     std::to_string(chunk.end) + " failed to parse again"});
    }
    chunk.tree = std::move(*parsed);
    plan.reparsed.push_back(k);
    if (plan.reparsed.size() > limits::kReparsedChunksHeld) {
      plan.chunks[plan.reparsed.front()].tree.reset();
      plan.reparsed.erase(plan.reparsed.begin());
    }
  }
  return &chunk.tree;
}

// The chunk that holds line `i`.
std::size_t chunk_of(const Plan& plan, std::size_t i) {
  auto it = std::upper_bound(plan.chunks.begin(), plan.chunks.end(), i,
                             [](std::size_t line, const SparseChunk& c) { return line < c.first; });
  return static_cast<std::size_t>(it - plan.chunks.begin()) - 1;
}

}  // namespace

void release_passed_trees(Plan& plan, std::size_t i) {
  if (!plan.forward_only) return;
  for (; plan.passed < plan.chunks.size() && plan.chunks[plan.passed].end <= i; ++plan.passed)
    plan.chunks[plan.passed].tree.reset();
}

// The block of grammar line `i`.
errors::Result<types::Pair> grammar_block(Plan& plan, std::size_t i, std::size_t& chunk,
                                          std::string_view program,
                                          const LineTable& lines) {
  if (chunk >= plan.chunks.size() || i < plan.chunks[chunk].first || i >= plan.chunks[chunk].end)
    chunk = chunk_of(plan, i);
  auto tree = chunk_tree(plan, chunk, program, lines);
  if (!tree) return fail(std::move(tree.error()));
  return types::Pair(**tree, plan.exec[i] - kGrammarLine, plan.chunks[chunk].first);
}

// Every jump key of the lines, into `known`, as the table of all of them
// orders them: what the jump hints know of this program.
errors::Status note_all_jump_targets(Plan& plan, std::string_view program,
                                     const LineTable& lines,
                                     state::StrSet& known) {
  interpret_rules::JumpKeyTable table;
  std::size_t chunk = 0;
  for (std::size_t i = 0; i < plan.exec.size(); ++i) {
    const std::uint32_t e = plan.exec[i];
    if (e == kSkipLine) continue;
    if (decoded_as_it_runs(e)) {
      decoded_line_keys(lines[i], i, [&](std::string key) { table[std::move(key)].push_back(i); });
      continue;
    }
    auto block = grammar_block(plan, i, chunk, program, lines);
    if (!block) return fail(std::move(block.error()));
    const types::Pair one[1] = {*block};
    for (auto& [key, at] :
         interpret_rules::scan_jump_targets(std::span<const types::Pair>(one, 1))) {
      (void)at;
      table[key].push_back(i);
    }
  }
  for (const auto& entry : table) known.insert(entry.first);
  return {};
}

}  // namespace kelvane::line_driver
