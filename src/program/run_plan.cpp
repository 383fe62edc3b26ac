#include "program/run_plan.hpp"

#include <algorithm>
#include <utility>

#include "base/limits.hpp"
#include "core/state.hpp"
#include "language/structure_scan.hpp"
#include "line_driver/survey.hpp"

namespace kelvane::interpreter {

errors::Result<RunPlan> make_run_plan(std::string_view program, const state::State& state,
                                      const runtime::PathOptions& options,
                                      const RunContext& context) {
  RunPlan plan;
  plan.skim = options.stage1;
  plan.share = runtime::RunShare(context.threads);
  const std::size_t threads = plan.share.threads();

  // a large program is parsed in parts at once, cut between its structures
  if (threads >= 2 && options.stage1 && program.size() >= limits::kParallelParseMinBytes)
    plan.parse_parts = std::min(2 * threads, program.size() / (limits::kParallelParseMinBytes / 2));
  // a program that may run in parts is cut into parts of a few MB, so that
  // its run holds the trees of only a few
  const bool in_parts = parts_run::may_run_in_parts(program, state, options, threads);
  if (in_parts) plan.parse_parts = std::max(plan.parse_parts, program.size() / limits::kRunPartBytes);

  // a program large enough to stream, or a large one whose run in memory
  // would sort its lines again, is surveyed in one pass, which finds its
  // structure lines among the few lines the quick decoder leaves; one that
  // opens a structure near its start is not (survey_unless_structured)
  std::optional<line_driver::ProgramSurvey> survey;
  const bool may_stream = line_driver::may_stream(program, state, options);
  if (options.stage1 && (may_stream || line_driver::surveys_in_memory(program, threads)))
    survey = line_driver::survey_unless_structured(program, threads, !may_stream);
  auto scanned = survey ? structure_scan::check_keyword_lines(program, survey->keyword_lines(),
                                                              plan.parse_parts, &plan.cuts)
                        : structure_scan::check_structures(program, threads >= 2, plan.parse_parts,
                                                           &plan.cuts);
  if (!scanned) return errors::fail(std::move(scanned.error()));
  const bool has_structure = *scanned;

  if (!has_structure && options.stage1) {
    plan.path = Path::Lines;
    auto lines =
        line_driver::choose_line_path(program, std::move(survey), state, threads, may_stream);
    if (!lines) return errors::fail(std::move(lines.error()));
    plan.lines = std::move(*lines);
    return plan;
  }
  survey.reset();
  plan.path = options.frame_stack ? Path::FrameStack : Path::Tree;
  plan.batches_on_own_thread =
      context.batches && (context.writer == WriterThread::On ||
                          (context.writer == WriterThread::WhereItPays && threads >= 3));
  // the parts behind the first are checked while the first run, where their
  // batches can be held back until the check ends (written on the run's
  // thread)
  if (in_parts) {
    plan.parts = parts_run::make_parts(program, plan.cuts,
                                       context.batches && !plan.batches_on_own_thread);
    if (plan.parts) plan.parts->frame_stack = plan.path == Path::FrameStack;
  }
  return plan;
}

}  // namespace kelvane::interpreter
