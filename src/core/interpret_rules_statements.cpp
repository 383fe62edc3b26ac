/*
 * Turns one parsed NC block into cells of the current output row and a Flow that says whether the
 * program goes on. interpret_block first offers the block to any installed BlockShortcuts.
 * Otherwise BlockRun::open starts a row, each child goes either to interpret_control_at or to
 * BlockRun::apply, and BlockRun::close finishes the block frame. interpret_statement hands each
 * statement to the writer for assignments, G and M words, tool selections or named calls, which
 * fill cells and may update the state. ShortcutsInForce installs a shortcut set on the state for
 * one scope and then puts the previous set back.
 */
#include <array>
#include <string>
#include <vector>

#include "core/interpret_rules_internal.hpp"
#include "core/assignments.hpp"
#include "core/block_shortcuts.hpp"
#include "core/blocks.hpp"
#include "core/error_context.hpp"
#include "core/expressions.hpp"
#include "core/flow.hpp"
#include "core/frame_instructions.hpp"
#include "core/words.hpp"
#include "language/modal_groups.hpp"
#include "base/text.hpp"

// Blocks and their statements: block numbers, G and M words, tool
// selections, assignments written as cells, and named calls.
namespace kelvane::interpret_rules {

using errors::fail;
using output::CellMap;
using types::Value;

// Strips every leading M or m, then every leading zero, so "M02", "M002" and "MM2" all reduce to
// "2". End is signalled for 2, 17 and 30 only, and a bare "M" or "M0" reduces to an empty text
// that is not an end.
bool is_end_of_program_m_code(std::string_view text) {
  while (!text.empty() && (text.front() == 'M' || text.front() == 'm')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  return text == "2" || text == "17" || text == "30";
}

// True for a name of at least three characters whose first is an ASCII letter, whose second is an
// ASCII digit, and where some later one is an ASCII letter. "Y20X" qualifies; "Y20" and "YX2" do
// not. interpret_named_call uses it to warn that such a name runs as a subprogram call.
bool looks_like_axis_word_typo(std::string_view name) {
  // counted in characters: the first two must be ASCII, the rest decoded
  std::size_t i = 0, n = 0;
  bool first_letter = false, second_digit = false, later_letter = false;
  while (i < name.size()) {
    const text::Utf8Char c = text::decode_utf8(name, i);
    const bool letter = (c.code >= 'a' && c.code <= 'z') || (c.code >= 'A' && c.code <= 'Z');
    const bool digit = c.code >= '0' && c.code <= '9';
    if (n == 0) first_letter = letter;
    else if (n == 1) second_digit = digit;
    else if (letter) later_letter = true;
    ++n;
    i += c.len;
  }
  return n >= 3 && first_letter && second_digit && later_letter;
}

// The M cell holds a list of upper-cased M words in block order: the first word creates it and
// later ones append. A sixth word fails with TooManyMCommands, which quotes the block's source
// line, or no_line when the state has no text for that line. An M cell that is not a list is
// reported as a ParseError.
errors::Status insert_m_key(CellMap& cells, std::string_view text, std::size_t line,
                            const state::State& state, std::string_view no_line) {
  const text::UpperBuf word(text);
  const std::string_view m_col = columns().m;
  Value* cell = cells.get(m_col);
  if (!cell) {
    cells.insert(m_col, Value(std::vector<std::string>{std::string(word.view())}));
    return {};
  }
  auto* list = std::get_if<std::vector<std::string>>(cell);
  if (!list) return fail(errors::ParseError{"M command key 'M' is not a list"});
  if (list->size() >= 5) {
    const std::optional<std::string_view> line_text = state.get_line(line);
    return fail(errors::TooManyMCommands{std::string(line_text ? *line_text : no_line),
                                         "Too many M commands in a single block", line});
  }
  list->emplace_back(word.view());
  return {};
}

// The word is trimmed and upper-cased before classify_g_command looks up its modal group, and an
// unknown word fails with the line's text. apply_g_word updates the state before the command is
// returned, so the caller only has to write the cell.
errors::Result<GCommand> interpret_g_command(const types::Pair& node, state::State& state) {
  const text::UpperBuf text(text::trim(node.as_str()));
  const std::string_view t = text.view();
  auto group = modal_groups::classify_g_command(t);
  if (!group) {
    const std::size_t line = node_line(node);
    return fail(errors::UnknownGCommand{state.line_text(line), std::string(t), line});
  }
  apply_g_word(group->column, t, state);
  return GCommand{group->column, std::string(t)};
}

// A block_number with a child writes that child's text; without one, the trimmed text of the whole
// node is written.
void interpret_block_number(const types::Pair& node, output::OutputRows& rows) {
  auto digits = first_child(node);
  RowCells cells{rows.cells()};
  write_block_number(cells, digits ? digits->as_str() : text::trim(node.as_str()));
}

namespace {

// Names that interpret_named_call refuses as calls. Matching is case-insensitive against the whole
// trimmed name, so the order of the entries does not matter.
constexpr std::array<std::string_view, 11> kFrameKeywords{
    "AMIRROR", "AROTS", "AROT", "ASCALE", "ATRANS", "CROTS", "MIRROR", "ROTS", "ROT", "SCALE",
    "TRANS"};

errors::Status write_assignment(const AssignmentResult& result, std::size_t line,
                                output::OutputRows& rows, state::State& state) {
  if (!result.second) return {};  // a text value writes no cell
  RowCells cells{rows.cells()};
  // The cell key is resolve_output_key's mapping of the variable name, which need not be the name
  // itself.
  write_assigned(result.first, state.resolve_output_key(result.first), *result.second, line, rows,
                 cells, state);
  return {};
}

// Decides what a name standing alone in a block means. Any text with "(" goes straight to the call
// cell. Otherwise a frame keyword fails, and a name that classify_g_command knows writes its
// upper-cased form into that group's cell. Any remaining name becomes a call, preceded by a
// warning when it looks like mistyped axis words.
errors::Status interpret_named_call(const types::Pair& call, output::OutputRows& rows,
                                    state::State& state) {
  // the cell shows the call as written, blanks after a bare name included
  const std::string_view text = call.as_str();
  const std::size_t paren = text.find('(');
  if (paren != std::string_view::npos) {
    rows.cells().insert(columns().call, Value(std::string(text)));
    return {};
  }
  const std::string_view name = text::trim(text);
  for (std::string_view kw : kFrameKeywords) {
    if (text::iequals(name, kw)) {
      const std::size_t line = node_line(call);
      return fail(errors::UnsupportedStatement{
          state.line_text(line),
          cat({"The frame instruction ", name, " after another statement"}),
          "Frame instructions must be programmed in a separate NC block (manual 3.12.2.1).",
          line});
    }
  }
  const text::UpperBuf upper_name(name);
  // This check comes before the typo warning, so a known G word written this way lands in its
  // group's cell, not in the call cell.
  if (auto group = modal_groups::classify_g_command(upper_name.view())) {
    rows.cells().insert(group->column, Value(std::string(upper_name.view())));
    return {};
  }
  if (looks_like_axis_word_typo(name)) {
    std::string msg = cat({"Warning: '", name, "' (line "});
    append_int(msg, static_cast<std::int64_t>(node_line(call)));
    msg += ") is interpreted as a subprogram call; did you mean one or more axis words (e.g. Y20)?";
    text::write_warning_line(std::move(msg));
  }
  rows.cells().insert(columns().call, Value(std::string(text)));
  return {};
}

// A G word, plain or after a block number of its own: its group's cell.
errors::Status write_g_command(const types::Pair& node, output::OutputRows& rows,
                               state::State& state) {
  types::Pair g = node;
  // A numbered G word carries the G word as its first child; a missing child is reported as an
  // unexpected rule.
  if (node.as_rule() == types::Rule::g_command_numbered) {
    auto inner = first_child(node);
    if (!inner) {
      return fail(unexpected_rule_error(
          node, "interpret_statement",
          "Unexpected rule in interpret_statement: g_command_numbered", state));
    }
    g = *inner;
  }
  auto cmd = interpret_g_command(g, state);
  if (!cmd) return fail(std::move(cmd.error()));
  rows.cells().insert(cmd->column, Value(std::move(cmd->text)));
  return {};
}

// An M word into the "M" cell; End for an end-of-program word.
errors::Result<Flow> write_m_command(const types::Pair& node, output::OutputRows& rows,
                                     const state::State& state) {
  // Trailing blanks are dropped and the text is upper-cased before it is stored, so "m30 " is
  // stored as "M30" and is tested for an end in that form.
  const text::UpperBuf text(text::trim_end(node.as_str()));
  const std::size_t line = node_line(node);
  auto st = insert_m_key(rows.cells(), text.view(), line, state, state::kNoLineText);
  if (!st) return fail(std::move(st.error()));
  // The word is already in the cell when End is decided, so an end-of-program word still appears
  // in the row.
  return is_end_of_program_m_code(text.view()) ? Flow::end() : Flow::cont();
}

// T="name": the tool's text into the "T" cell.
errors::Status write_tool_selection(const types::Pair& node, output::OutputRows& rows) {
  // The tool name joins its parts: a string_value adds its inner child's text (nothing when it has
  // none), and a bare string adds its own text. Any other part fails; no state reaches this
  // function, so the error carries a fixed placeholder for its context.
  std::string tool;
  for (const types::Pair& part : node.into_inner()) {
    if (part.as_rule() == types::Rule::string_value) {
      if (auto s = first_child(part)) tool += s->as_str();
    } else if (part.as_rule() == types::Rule::string) {
      tool += part.as_str();
    } else {
      return fail(errors::UnexpectedRule{
          "interpret_tool_selection", "(state not available)",
          cat({"Unexpected rule in interpret_tool_selection: ", types::rule_name(part.as_rule())}),
          node_line(part), part.as_rule()});
    }
  }
  rows.cells().insert(columns().t, Value(std::move(tool)));
  return {};
}

// A statement that ends nothing: Continue once it is applied.
errors::Result<Flow> continued(errors::Status st) {
  if (!st) return fail(std::move(st.error()));
  return Flow::cont();
}

// A block part that ends nothing, once it is applied.
errors::Result<std::optional<Flow>> applied(errors::Status st) {
  if (!st) return fail(std::move(st.error()));
  return Flow::cont();
}

}  // namespace

// A statement holds one child whose rule picks the handler, and axis words share
// interpret_assignment with assignments. Only the M branch can return End; every other branch
// either fails or continues.
errors::Result<Flow> interpret_statement(const types::Pair& statement, output::OutputRows& rows,
                                         state::State& state) {
  auto child = first_child(statement);
  if (!child) {
    return fail(unexpected_rule_error(statement, "interpret_statement",
                                      "Unexpected rule in interpret_statement: statement", state));
  }
  switch (child->as_rule()) {
    case types::Rule::axis_word:
    case types::Rule::assignment: {
      auto result = interpret_assignment(*child, state);
      if (!result) return fail(std::move(result.error()));
      return continued(write_assignment(*result, node_line(*child), rows, state));
    }
    case types::Rule::g_command_numbered:
    case types::Rule::g_command:
      return continued(write_g_command(*child, rows, state));
    case types::Rule::m_command:
      return write_m_command(*child, rows, state);
    case types::Rule::tool_selection:
      return continued(write_tool_selection(*child, rows));
    case types::Rule::non_returning_function_call:
      return continued(interpret_named_call(*child, rows, state));
    default:
      return fail(unexpected_rule_error(
          *child, "interpret_statement",
          cat({"Unexpected rule in interpret_statement: ", types::rule_name(child->as_rule())}),
          state));
  }
}

// ---------------------------------------------------------------------------
// Blocks

errors::Result<BlockRun> BlockRun::open(const types::Pair& block, output::OutputRows& rows) {
  // The output row for the block's line is opened before any part is applied, and ran_statement
  // starts false.
  const std::size_t line = node_line(block);
  if (auto st = rows.open_row(line); !st) return fail(std::move(st.error()));
  return BlockRun{line, false};
}

errors::Result<std::optional<Flow>> BlockRun::apply(const types::Pair& child,
                                                    output::OutputRows& rows,
                                                    state::State& state) {
  // An empty optional means this switch has no case for the rule, and the caller reports it. Label
  // definitions are accepted and have no effect here.
  switch (child.as_rule()) {
    case types::Rule::block_number:
      interpret_block_number(child, rows);
      return Flow::cont();
    case types::Rule::label_def:
      return Flow::cont();
    case types::Rule::statement: {
      auto f = interpret_statement(child, rows, state);
      if (!f) return fail(std::move(f.error()));
      // Set only after a statement succeeds; close reads it to decide whether the block frame is
      // finished.
      ran_statement = true;
      return std::move(*f);
    }
    case types::Rule::definition:
      return applied(interpret_definition(child, rows, state));
    case types::Rule::frame_op:
      return applied(interpret_frame_op(child, state));
    case types::Rule::comment:
      write_comment_cell(rows, child.as_str());
      return Flow::cont();
    default:
      return std::optional<Flow>();
  }
}

// A block holding only a number, label, comment, definition or frame op never reaches
// finish_block_frame.
errors::Status BlockRun::close(output::OutputRows& rows, const state::State& state) const {
  if (!ran_statement) return {};
  return state.finish_block_frame(rows.cells(), line);
}

// Installs shortcuts on the state for this object's lifetime, and the destructor restores the
// pointer that was installed before, so nested scopes unwind in order. A null pointer turns
// shortcuts off inside the scope, because both try_ functions test for null.
ShortcutsInForce::ShortcutsInForce(state::State& state, BlockShortcuts* shortcuts)
    : state_(state), saved_(state.shortcuts) {
  state.shortcuts = shortcuts;
}
ShortcutsInForce::~ShortcutsInForce() { state_.shortcuts = saved_; }

std::optional<errors::Result<bool>> try_condition_shortcut(const types::Pair& condition,
                                                           state::State& state) {
  // Empty when no shortcut set is installed; otherwise the set's own result for the condition.
  if (state.shortcuts == nullptr) return std::nullopt;
  return state.shortcuts->evaluate_condition(condition, state);
}

std::optional<errors::Result<Flow>> try_block_shortcut(const types::Pair& block,
                                                       output::OutputRows& rows,
                                                       state::State& state) {
  // Empty when no shortcut set is installed; otherwise whatever the set's run_block gives for this
  // block.
  if (state.shortcuts == nullptr) return std::nullopt;
  return state.shortcuts->run_block(block, rows, state);
}

namespace {

// A block that no shortcut takes, its parts walked by the lent handle.
errors::Result<Flow> interpret_block_nodes(types::Pair& block, output::OutputRows& rows,
                                           state::State& state) {
  // The row is opened first. A control child's resulting Flow replaces the running one; a block
  // part sets the Flow to End when it ends and leaves it alone otherwise. Parts after an end word
  // are still applied. An unrecognised part fails with its rule's name, and any error returns
  // before close runs.
  auto run = BlockRun::open(block, rows);
  if (!run) return fail(std::move(run.error()));
  Flow flow = Flow::cont();
  const std::uint32_t end = block.children_end();
  std::uint32_t i = block.children_begin();
  const HandleBack back(block);
  // child is not a copy: it is block itself, and each move_to points that one handle at the next
  // child. That is why the child range is read before the first move.
  types::Pair& child = block;  // moved to each child in turn
  for (; i < end; i = block.next_sibling(i)) {
    child.move_to(i);
    if (child.as_rule() == types::Rule::control) {
      auto f = interpret_control_at(child, rows, state);
      if (!f) return f;
      flow = std::move(*f);
      continue;
    }
    auto part = run->apply(child, rows, state);
    if (!part) return fail(std::move(part.error()));
    if (!*part) {
      return fail(annotate_error(
          child, "block interpretation",
          cat({"Unexpected rule: ", types::rule_name(child.as_rule())}), state));
    }
    if ((*part)->is_end()) flow = Flow::end();
  }
  if (auto st = run->close(rows, state); !st) return fail(std::move(st.error()));
  return flow;
}

}  // namespace

// A shortcut gets the block first. Otherwise the walk uses a local copy of the handle, so the
// caller's const node is never moved.
errors::Result<Flow> interpret_block(const types::Pair& block, output::OutputRows& rows,
                                     state::State& state) {
  if (auto quick = try_block_shortcut(block, rows, state)) return std::move(*quick);
  types::Pair handle = block;
  return interpret_block_nodes(handle, rows, state);
}

// Same order as interpret_block, but the walk moves the caller's own handle instead of a copy.
errors::Result<Flow> interpret_block_at(types::Pair& block, output::OutputRows& rows,
                                        state::State& state) {
  if (auto quick = try_block_shortcut(block, rows, state)) return std::move(*quick);
  return interpret_block_nodes(block, rows, state);
}

}  // namespace kelvane::interpret_rules
