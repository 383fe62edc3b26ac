#include "line_driver/execute.hpp"

#include "line_driver/line_parse.hpp"
#include "line_driver/scan.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/assignments.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/variables.hpp"
#include "core/words.hpp"
#include "base/limits.hpp"
#include "language/modal_groups.hpp"
#include "base/text.hpp"

namespace kelvane::line_driver {

using errors::fail;
using errors::ParsingError;
using output::OutputRows;
using state::State;
using types::Value;

namespace {

using interpret_rules::columns;

// Where a decoded line's cells go: the row's cells, or a staged row that is
// written straight into the batch when the line is done.
struct MapCells : interpret_rules::RowCells {
  // the row keeps its own copy of every text
  void text_copy(std::string_view name, std::string_view t) { text(name, t); }
};
struct StagedCells {
  output::StagedRow& cells;
  void number(std::string_view name, double v) { cells.put_number(name, v); }
  void text(std::string_view name, std::string_view t) { cells.put_text(name, t); }
  void text_copy(std::string_view name, std::string_view t) { cells.put_text_copy(name, t); }
};

// A decoded value assigned to `target` (its output key's column, or the
// upper-case name of a variable), in the order of the grammar path and
// through its rules: the increment, the store (axis position or variable),
// then the cell, or the address warning and the variable change.
template <typename Cells>
[[gnu::always_inline]] inline errors::Status assign_to(
    std::string_view target, const std::optional<state::OutputKey>& key, double value,
    bool incremental, std::size_t line, OutputRows& rows, Cells& cells, State& state) {
  if (incremental) value = interpret_rules::incremented_position(target, value, state);
  if (auto st = interpret_rules::store_number(target, key, value, line, state); !st) return st;
  interpret_rules::write_assigned(target, key, value, line, rows, cells, state);
  return {};
}

// A decoded value assigned to `name` (as written).
template <typename Cells>
errors::Status assign(std::string_view name, double value, bool incremental, std::size_t line,
                      OutputRows& rows, Cells& cells, State& state) {
  const auto key = state.resolve_output_key(name);
  if (key) return assign_to(key->column, key, value, incremental, line, rows, cells, state);
  const text::UpperBuf upper(name);
  return assign_to(upper.view(), key, value, incremental, line, rows, cells, state);
}

// A variable (as written) read as in the grammar's expressions: a defined
// one directly, any other through the variable rules (an error, or the value
// an undefined variable is allowed to have).
errors::Result<double> read_variable(std::string_view name, std::size_t line, State& state) {
  const text::UpperBuf upper(name);
  return interpret_rules::read_number_variable(upper.view(), line, state);
}

// The same, a name the program reads often found as it is written (see
// SymbolTable::find_spelled).
errors::Result<double> read_spelled_variable(std::string_view name, std::size_t line,
                                             State& state) {
  if (const double* value = state.symbol_table.find_spelled(name)) return *value;
  return read_variable(name, line, state);
}

// The value of a product; its variable is read as in an expression.
errors::Result<double> product_value(const Word::Product& w, std::size_t line, State& state) {
  if (!w.var) return w.factor;
  auto value = read_spelled_variable(*w.var, line, state);
  if (!value) return fail(std::move(value.error()));
  return *value * w.factor;
}

// The variables of an expression, read by read_variable; the first error stops it.
struct ExprContext {
  State& state;
  std::size_t line;
  std::optional<ParsingError> error;
};

std::optional<double> read_expr_variable(void* context, std::string_view name) {
  ExprContext& c = *static_cast<ExprContext*>(context);
  auto value = read_spelled_variable(name, c.line, c.state);
  if (!value) {
    c.error = std::move(value.error());
    return std::nullopt;
  }
  return *value;
}

// An operator step on the values on top of an expression's stack: a
// negation of the top one, or + - * / of the top two, which give way to
// their result.
[[gnu::always_inline]] inline void apply_operator(ExprOp op, double* values, std::size_t& top) {
  namespace ops = interpret_rules::operators;
  using A = ops::Arithmetic;
  auto binary = [&](A a) {
    --top;
    values[top - 1] = ops::apply_total(a, values[top - 1], values[top]);
  };
  switch (op) {
    case ExprOp::Negate: values[top - 1] = ops::negate(values[top - 1]); break;
    case ExprOp::Add: binary(A::Add); break;
    case ExprOp::Sub: binary(A::Sub); break;
    case ExprOp::Mul: binary(A::Mul); break;
    case ExprOp::Div: binary(A::Div); break;
    case ExprOp::Number:
    case ExprOp::Variable: break;  // operands, not operators
  }
}

// The value of compiled steps, the variables read in their order: a
// variable the table does not hold is given by `missing(name)` (a value, an
// error that stops the evaluation, or nothing to give it up).
template <typename Missing>
std::optional<errors::Result<double>> run_steps(const ExprProgram& program, State& state,
                                                Missing&& missing) {
  double stack[16];
  std::vector<double> more;  // a longer expression's values
  double* values = stack;
  if (program.steps.size() > std::size(stack)) {
    more.resize(program.steps.size());
    values = more.data();
  }
  std::size_t top = 0;
  for (const ExprStep& step : program.steps) {
    switch (step.op) {
      case ExprStep::Op::Number: values[top++] = step.number; break;
      case ExprStep::Op::Variable: {
        const double* value = state.symbol_table.find_value(step.name);
        if (value != nullptr) {
          values[top++] = *value;
          break;
        }
        std::optional<errors::Result<double>> v = missing(step.name);
        if (!v) return std::nullopt;
        if (!*v) return std::move(*v);
        values[top++] = **v;
        break;
      }
      default: apply_operator(step.op, values, top); break;
    }
  }
  return values[0];
}

// The value of the steps the decoder wrote down for an expression, the
// variables read in their order: the numbers are read again from the text,
// which the decoder has read once.
errors::Result<double> decoded_steps_value(const Word::Expr& w, std::size_t line, State& state) {
  double values[Word::kSteps];
  std::size_t top = 0;
  for (std::size_t i = 0; i < w.step_count; ++i) {
    const Word::Step step = w.steps[i];
    switch (step.op) {
      case ExprOp::Number: {
        std::size_t at = step.at;
        values[top++] = scan_number(w.text, at).value_or(0.0);
        break;
      }
      case ExprOp::Variable: {
        const std::string_view name = w.text.substr(step.at, step.length);
        if (const double* held = state.symbol_table.find_spelled(name)) {
          values[top++] = *held;
          break;
        }
        auto value = read_variable(name, line, state);
        if (!value) return fail(std::move(value.error()));
        values[top++] = *value;
        break;
      }
      default: apply_operator(step.op, values, top); break;
    }
  }
  return values[0];
}

errors::Result<double> expr_value(const Word::Expr& w, std::size_t line, State& state) {
  if (w.step_count != 0) return decoded_steps_value(w, line, state);
  if (w.program != nullptr && !w.program->steps.empty()) {
    // a variable the table does not hold is read as the grammar reads it
    return *run_steps(*w.program, state, [&](const std::string& name) {
      return std::optional<errors::Result<double>>(
          interpret_rules::read_scalar_variable(name, line, state.line_text(line), state));
    });
  }
  ExprContext context{state, line, std::nullopt};
  if (auto v = evaluate_expr_text(w.text, &read_expr_variable, &context)) return *v;
  if (context.error) return fail(std::move(*context.error));
  return fail(errors::ParseError{"the expression '" + std::string(w.text) + "' could not be read"});
}

}  // namespace

bool lone_variable_is_text(const DecodeResult::Decoded& line, std::span<const Word> chunk_words,
                           const State& state) {
  if (state.string_table.empty()) return false;
  auto is_text = [&](std::string_view name) {
    const text::UpperBuf upper(name);
    return state.string_table.find(upper.view()) != state.string_table.end();
  };
  for (std::size_t i = line.words.begin; i < line.words.end; ++i) {
    const auto* e = std::get_if<Word::Expr>(&chunk_words[i].v);
    if (e != nullptr && !e->lone.empty() && (is_text(e->lone) || is_text(e->name))) return true;
  }
  return false;
}

namespace {

// What in a line keeps its cells from being staged: what closing its row
// rewrites or warns about (a dwell; the first G91), an M word (its list cell).
struct StageBlockers {
  bool always = false;     // an M word or a dwell
  bool until_g91 = false;  // a word of the G90/G91 group, until G91 was warned of
};
StageBlockers stage_blockers(const DecodeResult::Decoded& line, std::span<const Word> chunk_words) {
  StageBlockers b;
  for (std::size_t i = line.words.begin; i < line.words.end; ++i) {
    const Word& word = chunk_words[i];
    if (std::holds_alternative<Word::MCode>(word.v)) b.always = true;
    if (const auto* g = std::get_if<Word::GCommand>(&word.v)) {
      if (g->group == modal_groups::kWaitColumn) b.always = true;
      if (g->group == modal_groups::kMeasureModeColumn) b.until_g91 = true;
    }
  }
  return b;
}

// Whether the line's cells may be staged: nothing in it that keeps them
// from it, no rotation.
bool can_stage_line(StageBlockers b, const OutputRows& rows, const State& state) {
  return !state.rotation_active && !b.always && !(b.until_g91 && !rows.warned_g91);
}

template <typename Cells>
errors::Result<Flow> write_line(const DecodeResult::Decoded& line, std::span<const Word> chunk_words,
                                OutputRows& rows, Cells& cells, State& state) {
  const std::size_t line_no = line.line_no;
  Flow flow = Flow::cont();
  // the block number first: no word of a decoded line with one writes N
  if (line.block_number) interpret_rules::write_block_number(cells, *line.block_number);
  for (std::size_t i = line.words.begin; i < line.words.end; ++i) {
    const Word& word = chunk_words[i];
    errors::Status st = std::visit(
        [&](const auto& w) -> errors::Status {
          using W = std::remove_cvref_t<decltype(w)>;
          if constexpr (std::is_same_v<W, Word::Number>) {
            return assign(w.name, w.value, false, line_no, rows, cells, state);
          } else if constexpr (std::is_same_v<W, Word::Product>) {
            auto value = product_value(w, line_no, state);
            if (!value) return fail(std::move(value.error()));
            return assign(w.name, *value, w.incremental, line_no, rows, cells, state);
          } else if constexpr (std::is_same_v<W, Word::Expr>) {
            auto value = expr_value(w, line_no, state);
            if (!value) return fail(std::move(value.error()));
            return assign(w.name, *value, false, line_no, rows, cells, state);
          } else if constexpr (std::is_same_v<W, Word::Call>) {
            // the call as written, blanks after a bare name included
            cells.text(columns().call, w.text);
            return {};
          } else if constexpr (std::is_same_v<W, Word::GCommand>) {
            const text::UpperBuf upper(w.text);
            const std::string_view u = upper.view();
            interpret_rules::apply_g_word(w.group, u, state);
            if (u == w.text) cells.text(w.group, w.text);
            else cells.text_copy(w.group, u);
            return {};
          } else {
            static_assert(std::is_same_v<W, Word::MCode>);
            if constexpr (std::is_same_v<Cells, MapCells>) {
              if (auto st = interpret_rules::insert_m_key(cells.cells, w.text, line_no, state,
                                                          std::string_view());
                  !st)
                return st;
              if (interpret_rules::is_end_of_program_m_code(w.text)) flow = Flow::end();
            }
            return {};  // a staged line holds no M word (can_stage_line)
          }
        },
        word.v);
    if (!st) return fail(std::move(st.error()));
  }

  // the comment last of what the line writes, then the frame's arc centres,
  // as the grammar path writes them
  if (line.comment) cells.text(columns().comment, *line.comment);
  if constexpr (std::is_same_v<Cells, MapCells>) {
    if (auto st = state.finish_block_frame(cells.cells, line_no); !st) return fail(std::move(st.error()));
  }
  return flow;
}

// execute_decoded, what keeps the line's cells from being staged given (a
// kept block's, found once).
template <typename Blockers>
errors::Result<Flow> run_decoded(const DecodeResult::Decoded& line,
                                 std::span<const Word> chunk_words, OutputRows& rows,
                                 State& state, Blockers&& blockers) {
  if (!line.has_content) return Flow::cont();
  if (auto st = rows.open_row(line.line_no); !st) return fail(std::move(st.error()));
  if (rows.can_stage() && can_stage_line(blockers(), rows, state)) {
    StagedCells cells{*rows.stage_cells()};
    return write_line(line, chunk_words, rows, cells, state);
  }
  MapCells cells{{rows.cells()}};
  return write_line(line, chunk_words, rows, cells, state);
}

}  // namespace

errors::Result<Flow> execute_decoded(const DecodeResult::Decoded& line,
                                     std::span<const Word> chunk_words, OutputRows& rows,
                                     State& state) {
  return run_decoded(line, chunk_words, rows, state,
                     [&] { return stage_blockers(line, chunk_words); });
}

namespace {

// The blocks of this thread's run as the decoder took them, by their node:
// a loop's body runs its blocks again on every pass, decoded once. A block
// the decoder refuses is remembered as refused. The words borrow the tree's
// text, so the blocks are forgotten when a run starts.
struct DecodedBlock {
  const types::ParseTree* tree = nullptr;
  std::uint32_t token = 0;
  bool taken = false;
  std::uint32_t runs = 0;  // up to 2: the block runs again, its expressions are compiled
  DecodeResult::Decoded line;
  StageBlockers blockers;  // found once
  std::vector<Word> words;
  std::vector<ExprProgram> programs;  // the steps of its expressions, once compiled
};

// Writes down the steps of a block's expressions that the decoder did not
// (too long), which the words then run.
void compile_expressions(DecodedBlock& slot) {
  std::size_t n = 0;
  for (const Word& w : slot.words) {
    const auto* e = std::get_if<Word::Expr>(&w.v);
    n += e != nullptr && e->step_count == 0;
  }
  slot.programs.clear();
  slot.programs.reserve(n);  // the words point into it: it never grows
  for (Word& w : slot.words) {
    if (auto* e = std::get_if<Word::Expr>(&w.v); e != nullptr && e->step_count == 0) {
      slot.programs.push_back(compile_expr_text(e->text));
      e->program = &slot.programs.back();
    }
  }
}
constexpr std::size_t kDecodedBlocks = 1024;  // a power of two

// The conditions of a parsed program compiled on their first evaluation,
// kept by node as the decoded blocks are: a loop's condition is read once
// for all its passes.
struct CompiledConditionSlot {
  const types::ParseTree* tree = nullptr;
  std::uint32_t token = 0;
  bool compiled = false;  // on its second evaluation: one read once is read from its text
  bool usable = false;  // false: the tree's to evaluate
  CompiledCondition condition;  // its room kept for the next condition in the slot
};

// A variable of a condition read from its text: a value the table holds, or
// nothing to leave the condition to the tree.
std::optional<double> read_held_variable(void* context, std::string_view name) {
  const double* value = static_cast<State*>(context)->symbol_table.find_spelled(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}
constexpr std::size_t kCompiledConditions = 256;  // a power of two

}  // namespace

// The two caches of a run, which DecodedBlocks empties for each.
struct DecodedCaches {
  std::vector<DecodedBlock> blocks;
  std::vector<CompiledConditionSlot> conditions;
};

namespace {

// The caches the runs that ended left for the next ones, so that a run does
// not make its slots anew. Not thread-local: a thread-local with a
// destructor registers it on its first use, and a thread whose first use
// comes when memory is gone ends the process.
struct SpareCaches {
  std::mutex mutex;
  std::vector<std::unique_ptr<DecodedCaches>> caches;
};
constexpr std::size_t kSpareCaches = 32;  // the most kept; more are let go

SpareCaches& spare_caches() {
  // never destroyed: a run on a thread of its own may end after exit began;
  // its room taken at once: a run that ends gives its caches back without
  // allocating, also when memory is gone
  static SpareCaches* const spare = [] {
    auto made = std::make_unique<SpareCaches>();
    made->caches.reserve(kSpareCaches);
    return made.release();
  }();
  return *spare;
}

std::unique_ptr<DecodedCaches> take_caches() {
  SpareCaches& spare = spare_caches();
  {
    const std::lock_guard<std::mutex> hold(spare.mutex);
    if (!spare.caches.empty()) {
      std::unique_ptr<DecodedCaches> caches = std::move(spare.caches.back());
      spare.caches.pop_back();
      return caches;
    }
  }
  return std::make_unique<DecodedCaches>();
}

}  // namespace

bool skimmable_line(std::string_view line) {
  return decodes_to_block(line);
}

DecodedBlocks::DecodedBlocks() : caches_(take_caches()) {
  DecodedCaches& caches = *caches_;
  for (DecodedBlock& b : caches.blocks) b.tree = nullptr;
  for (CompiledConditionSlot& c : caches.conditions) c.tree = nullptr;
  if (caches.blocks.empty()) caches.blocks.resize(kDecodedBlocks);
  if (caches.conditions.empty()) caches.conditions.resize(kCompiledConditions);
}

DecodedBlocks::~DecodedBlocks() {
  SpareCaches& spare = spare_caches();
  const std::lock_guard<std::mutex> hold(spare.mutex);
  if (spare.caches.size() < kSpareCaches) spare.caches.push_back(std::move(caches_));
}

std::optional<errors::Result<bool>> DecodedBlocks::evaluate_condition(const types::Pair& condition,
                                                                     State& state) {
  std::vector<CompiledConditionSlot>& conditions = caches_->conditions;
  const types::ParseTree* tree = condition.tree().get();
  const std::uint32_t token = condition.token_index();
  CompiledConditionSlot& slot =
      conditions[(token * 0x9E3779B1u) >> 24 & (kCompiledConditions - 1)];
  if (slot.tree != tree || slot.token != token) {
    slot.tree = tree;
    slot.token = token;
    slot.compiled = false;
    // a condition outside a loop is read once: its steps would not repay
    const std::optional<bool> holds =
        evaluate_condition_text(condition.as_str(), &read_held_variable, &state);
    if (!holds) return std::nullopt;
    return errors::Result<bool>(*holds);
  }
  if (!slot.compiled) {
    slot.compiled = true;
    slot.usable = compile_condition_text(condition.as_str(), slot.condition);
  }
  if (!slot.usable) return std::nullopt;
  // a variable the table does not hold (undefined, a text) is the tree's to read
  auto give_up = [](const std::string&) { return std::optional<errors::Result<double>>(); };
  const CompiledCondition& c = slot.condition;
  std::optional<errors::Result<double>> left = run_steps(c.sides[0], state, give_up);
  if (!left) return std::nullopt;
  double l = **left;
  for (std::size_t i = 0; i < c.relations.size(); ++i) {
    std::optional<errors::Result<double>> right = run_steps(c.sides[i + 1], state, give_up);
    if (!right) return std::nullopt;
    const std::optional<bool> holds = interpret_rules::relation_holds(c.relations[i], l, **right);
    if (!holds) return std::nullopt;
    l = *holds ? 1.0 : 0.0;
  }
  return errors::Result<bool>(l != 0.0);
}

std::optional<errors::Result<Flow>> DecodedBlocks::run_block(const types::Pair& block,
                                                             OutputRows& rows, State& state) {
  std::vector<DecodedBlock>& blocks = caches_->blocks;
  const types::ParseTree* tree = block.tree().get();
  const std::uint32_t token = block.token_index();
  DecodedBlock& slot = blocks[(token * 0x9E3779B1u) >> 22 & (kDecodedBlocks - 1)];
  if (slot.tree != tree || slot.token != token) {
    slot.tree = nullptr;  // until the block is decoded
    slot.words.clear();
    slot.programs.clear();
    slot.runs = 0;
    const std::string_view text = block.as_str();
    // a block over several lines (a structure with its body) is the tree's
    const bool one_line = std::memchr(text.data(), '\n', text.size()) == nullptr &&
                          std::memchr(text.data(), '\r', text.size()) == nullptr;
    DecodeResult r = one_line ? decode_line(text, interpret_rules::node_line(block), slot.words)
                              : DecodeResult{DecodeResult::NeedsGrammar{}};
    DecodeResult::Decoded* d = std::get_if<DecodeResult::Decoded>(&r.v);
    // a blank block still closes the row before it: the tree's to run
    slot.taken = d != nullptr && d->has_content;
    if (slot.taken) {
      slot.line = std::move(*d);
      slot.blockers = stage_blockers(slot.line, slot.words);
    }
    slot.tree = tree;
    slot.token = token;
  }
  if (!slot.taken) return std::nullopt;
  if (needs_grammar_to_run(slot.line, slot.words, state))
    return run_line_by_grammar(block.as_str(), interpret_rules::node_line(block) - 1, rows, state);
  if (slot.runs < 2 && ++slot.runs == 2) compile_expressions(slot);
  return run_decoded(slot.line, slot.words, rows, state, [&] { return slot.blockers; });
}

}  // namespace kelvane::line_driver
