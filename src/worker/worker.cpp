#include "worker/worker.hpp"

#include <exception>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "program/interpreter.hpp"
#include "line_driver/line_driver.hpp"

namespace kelvane::worker {

using output::Receiver;
using output::Row;
using output::Sender;
using output::Table;
using output::VariableEvents;

errors::Result<state::FinalState> run_program(RunConfig& cfg, runtime::CancelProbe cancel,
                                              const std::function<output::OutputRows()>& make_rows,
                                              const std::function<void()>& drop_senders) {
  const runtime::PathOptions& path = cfg.path;
  return run_program(cfg, std::move(cancel), make_rows, drop_senders,
                     [&path](state::SourceText text, state::State& st, output::OutputRows& rows) {
                       // a thread of its own for the batches where it pays: the run's plan says
                       return interpreter::interpret_file(std::move(text), st, rows, path,
                                                          interpreter::WriterThread::WhereItPays);
                     });
}

errors::Result<state::FinalState> run_program(RunConfig& cfg, runtime::CancelProbe cancel,
                                              const std::function<output::OutputRows()>& make_rows,
                                              const std::function<void()>& drop_senders,
                                              const MainRun& main_run) {
  // the run's parallel work stops with its consumer
  const runtime::CancelProbe run_cancel = cancel;
  const runtime::RunCancelScope cancel_scope(run_cancel);
  auto built = state::build_state(std::move(cfg.axis_identifiers), std::move(cfg.extra_axes),
                                  cfg.iteration_limit, std::move(cfg.axis_index_map),
                                  cfg.allow_undefined_variables);
  if (!built) {
    drop_senders();
    return errors::fail(std::move(built.error()));
  }
  state::State& st = *built;
  if (cfg.initial_state) {
    // its rows are never used: they are dropped as they are made
    output::OutputRows collector = output::OutputRows::discarding(std::move(cancel));
    errors::Status r = interpreter::interpret_initial_state(*cfg.initial_state, st, collector, cfg.path);
    if (!r) {
      drop_senders();
      return errors::fail(std::move(r.error()));
    }
    cfg.initial_state.reset();
  }
  output::OutputRows rows = make_rows();
  // the collector's errors carry their line's text, read from the program
  // the state holds: set before the run's first row, the same to its end
  rows.set_line_text([&st](std::size_t line) { return st.line_text(line); });
  if (errors::Status r = interpreter::install_flattener(rows, st, cfg.flatten_tolerance); !r)
    return errors::fail(std::move(r.error()));
  // the state shares the program text, which the run lets go when done
  state::SourceText text = std::exchange(cfg.program, state::SourceText{});
  if (errors::Status r = main_run(std::move(text), st, rows); !r)
    return errors::fail(std::move(r.error()));
  {
    auto finished = rows.finish();
    if (!finished) return errors::fail(std::move(finished.error()));
  }
  return st.final_state();
}

namespace {

// The worker's last step: the outcome, unless the consumer is gone. `run`
// owns the data senders, so the data channels are closed before the outcome
// is sent. Some memory is kept back through the run for the outcome: a run
// that ended for want of memory still tells its consumer so.
template <typename Run>
void send_outcome(Sender<Outcome>& outcome_tx, Run run) {
  std::unique_ptr<char[]> kept_back(new (std::nothrow) char[limits::kOutcomeReserveBytes]);
  std::optional<Outcome> outcome;
  bool out_of_memory = false;
  std::exception_ptr failure;
  try {
    errors::Result<state::FinalState> result = run();
    if (result) {
      outcome.emplace(std::move(*result));
    } else {
      outcome.emplace(ErrInfo::from_error(result.error()));
    }
  } catch (const runtime::RunCancelled&) {
    // the consumer is gone: nobody is left to tell
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
    failure = std::current_exception();
  }
  kept_back.reset();
  try {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome.emplace(WorkerFailure{e.what(), false});
      }
    }
    if (out_of_memory) outcome.emplace(WorkerFailure{"out of memory", true});
    if (outcome) outcome_tx.send(std::move(*outcome));
  } catch (const std::bad_alloc&) {
    // not even the outcome's words fit: it goes as a failure for want of
    // memory, which allocates nothing but its place in the channel
    try {
      outcome_tx.send(WorkerFailure{"out of memory", true});
    } catch (const std::bad_alloc&) {
    }
  }
  outcome_tx.close();
}

}  // namespace

std::expected<RowRun, int> start_row_run(RunConfig cfg, bool include_variables) {
  auto [rows_tx, rows_rx] = output::make_channel<Row>(limits::kRowChannelCapacity, limits::kRowChannelWeight);
  auto [outcome_tx, outcome_rx] = output::make_channel<Outcome>(1);
  auto returns = std::make_shared<output::RowReturns>();
  auto job = std::make_shared<std::tuple<RunConfig, Sender<Row>, Sender<Outcome>>>(
      std::move(cfg), std::move(rows_tx), std::move(outcome_tx));
  auto worker = spawn([job, include_variables, returns]() mutable {
    auto& [cfg, rows_tx, outcome_tx] = *job;
    send_outcome(outcome_tx, [&] {
      Sender<Row> tx = std::move(rows_tx);
      return run_program(
          cfg, tx.cancel_probe(),
          [&] {
            auto rows = output::OutputRows::streaming(std::move(tx), std::move(returns));
            // Variable changes are recorded only for a consumer that shows
            // them: a DEF records one per element, and rows holding nothing
            // else would fill the row channel for nobody.
            rows.track_variables = include_variables;
            return rows;
          },
          [&] { tx.close(); });
    });
    job.reset();  // the program text and the senders go before the thread ends
  });
  if (!worker) return std::unexpected(worker.error());
  return RowRun{std::move(rows_rx), std::move(returns), std::move(outcome_rx), std::move(*worker)};
}

std::expected<BatchRun, int> start_batch_run(RunConfig cfg, BatchConfig bc) {
  auto [tables_tx, tables_rx] = output::make_channel<Table>(limits::kTableChannelCapacity);
  auto [outcome_tx, outcome_rx] = output::make_channel<Outcome>(1);
  auto [events_tx, events_rx] = output::make_unbounded_channel<VariableEvents>();
  auto job = std::make_shared<
      std::tuple<RunConfig, BatchConfig, Sender<Table>, Sender<VariableEvents>, Sender<Outcome>>>(
      std::move(cfg), bc, std::move(tables_tx), std::move(events_tx), std::move(outcome_tx));
  auto worker = spawn([job]() mutable {
    auto& [cfg, bc, tables_tx, events_tx, outcome_tx] = *job;
    send_outcome(outcome_tx, [&] {
      Sender<Table> ttx = std::move(tables_tx);
      Sender<VariableEvents> etx = std::move(events_tx);
      return run_program(
          cfg, ttx.cancel_probe(),
          [&] {
            auto rows = output::OutputRows::batch_stream_with_line_numbers(
                std::move(ttx), bc.batch_size, bc.disable_forward_fill, bc.include_variables,
                std::move(etx), bc.include_line_numbers);
            auto& sink = std::get<output::BatchStreamSink>(rows.sink.v);
            sink.max_variable_events = bc.max_variable_events;
            sink.builder.text_bound = bc.max_column_text;
            return rows;
          },
          [&] {
            etx.close();
            ttx.close();
          });
    });
    job.reset();
  });
  if (!worker) return std::unexpected(worker.error());
  return BatchRun{std::move(tables_rx), std::move(outcome_rx), std::move(events_rx),
                  std::move(*worker)};
}

}  // namespace kelvane::worker
