// The line driver on about 100 MB of generated simple motion lines: the word
// decoder alone and whole runs (rows streamed to a draining consumer thread),
// in memory and streaming, with one pool thread and with the whole pool.
//
// The pool size is fixed per process (RAYON_NUM_THREADS is read once), so the
// program runs itself once per thread setting: `bench_line_driver` alone
// starts the children, `bench_line_driver --child` measures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "decode_all.hpp"
#include "line_driver/line_driver.hpp"
#include "line_driver/lines.hpp"
#include "output/output.hpp"
#include "core/state.hpp"

using namespace kelvane;

namespace {

// Builds lines of eight forms chosen by i % 8 until the text passes target_bytes. The forms mix
// full blocks, bare coordinates, a retract with a comment, an arc, a spindle word and a lone Y.
// The first setup line is not counted in `lines`.
std::string generate(std::size_t target_bytes, std::size_t& lines) {
  std::string s;
  s.reserve(target_bytes + 4096);
  lines = 0;
  s += "G90 G17 G1 F1000\n";
  // 160 bytes holds the longest form. snprintf returns the length written, which is appended
  // directly.
  char buf[160];
  for (std::size_t i = 0; s.size() < target_bytes; ++i) {
    const double x = static_cast<double>(i % 2000) * 0.125;
    // For example, i = 3 gives y = (21 % 1500)*0.25 - 100 = -94.75, and z = -0.15.
    const double y = static_cast<double>((i * 7) % 1500) * 0.25 - 100.0;
    const double z = -static_cast<double>(i % 40) * 0.05;
    int n;
    switch (i % 8) {
      case 0: n = std::snprintf(buf, sizeof buf, "N%zu G1 X%.3f Y%.3f Z%.3f F1200\n", i, x, y, z); break;
      case 1: n = std::snprintf(buf, sizeof buf, "X%.3f Y%.3f\n", x, y); break;
      case 2: n = std::snprintf(buf, sizeof buf, "G0 Z%.2f ;retract\n", z + 5.0); break;
      case 3: n = std::snprintf(buf, sizeof buf, "G2 X%.3f Y%.3f I1.5 J-0.5\n", x, y); break;
      case 4: n = std::snprintf(buf, sizeof buf, "X%.3f Y%.3f Z%.3f\n", x, y, z); break;
      case 5: n = std::snprintf(buf, sizeof buf, "G1 X%.3f S8000 M3\n", x); break;
      case 6: n = std::snprintf(buf, sizeof buf, "Y%.3f\n", y); break;
      default: n = std::snprintf(buf, sizeof buf, "X%.3f Y%.3f\n", y, x); break;
    }
    s.append(buf, static_cast<std::size_t>(n));
    ++lines;
  }
  return s;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One whole run with rows streamed over the row channel to a consumer thread.
double run_once(const std::string& program, bool streaming, std::size_t& rows_seen) {
  ::setenv("NC_STREAM_MIN_BYTES", streaming ? "0" : "18446744073709551615", 1);
  // A fresh state is built for each run, so repeated runs do not share modal or variable state.
  auto st = state::build_state(std::nullopt, std::nullopt, 10000, std::nullopt, false);
  if (!st) std::abort();
  state::State state = std::move(*st);
  // A bounded row channel. The consumer thread only counts rows, and its loop ends once recv
  // yields nothing.
  auto [tx, rx] = output::make_channel<output::Row>(limits::kRowChannelCapacity);
  std::size_t count = 0;
  std::thread consumer([&rx, &count] {
    while (auto row = rx.recv()) ++count;
  });
  // Timing starts after the state is built and the consumer thread is started.
  const auto t0 = std::chrono::steady_clock::now();
  state.set_input(std::string_view(program));
  auto rows = output::OutputRows::streaming(std::move(tx));
  // The options are read after the setenv above, so the streaming threshold just set is in the
  // environment when they are read.
  const runtime::PathOptions options = runtime::PathOptions::from_environment();
  auto path = line_driver::choose_line_path(state.source_text(), state, options);
  // A failed path choice is turned into a failed Flow result, so a single check below handles both
  // failures.
  auto flow = path ? line_driver::interpret_lines(state.source_text(), rows, state, *path, options)
                   : errors::Result<interpret_rules::Flow>(errors::fail(std::move(path.error())));
  if (!flow) {
    std::fprintf(stderr, "run failed: %s\n", flow.error().message().c_str());
    std::abort();
  }
  auto finished = rows.finish();
  // The time stops after finish but before join, so rows still being drained by the consumer fall
  // outside it.
  const double t = seconds(t0);
  consumer.join();
  rows_seen = count;
  return t;
}

int child() {
  std::size_t lines = 0;
  // 100 << 20 bytes is 104857600, printed as about 104.9 decimal MB.
  const std::string program = generate(100u << 20, lines);
  const double mb = static_cast<double>(program.size()) / 1e6;
  std::printf("pool threads %zu, program %.1f MB, %zu lines\n", runtime::pool_threads(), mb,
              lines);

  {
    const auto t0 = std::chrono::steady_clock::now();
    // Splitting and decoding are timed together. The table's lines are copied into a vector of
    // views because decode_all_lines takes a span.
    const line_driver::LineTable table = line_driver::LineTable::split(program);
    std::vector<std::string_view> split(table.size());
    for (std::size_t i = 0; i < split.size(); ++i) split[i] = table[i];
    const auto decoded = line_driver::decode_all_lines(split, program.size());
    const double t = seconds(t0);
    std::size_t words = 0;
    for (const auto& c : decoded.chunks) words += c.words.size();
    std::printf("  split+decode          %7.3f s  %8.1f MB/s  (%zu chunks, %zu words)\n", t, mb / t,
                decoded.chunks.size(), words);
  }
  // In-memory and streamed runs, each the best of two.
  for (bool streaming : {false, true}) {
    double best = 1e30;
    std::size_t rows = 0;
    for (int rep = 0; rep < 2; ++rep) best = std::min(best, run_once(program, streaming, rows));
    std::printf("  interpret_lines %-9s %6.3f s  %8.1f MB/s  (%zu rows)\n",
                streaming ? "streamed" : "in memory", best, mb / best, rows);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With --child the process measures; without it, it starts the measuring children.
  if (argc > 1 && std::string(argv[1]) == "--child") return child();
  const std::string self = argv[0];
  // The first child runs with a pool of one thread. The second, started only if the first returned
  // 0, has the variable removed so the pool takes its default size. The exit code is 1 if either
  // child fails.
  int rc = std::system(("RAYON_NUM_THREADS=1 '" + self + "' --child").c_str());
  if (rc == 0) rc = std::system(("env -u RAYON_NUM_THREADS '" + self + "' --child").c_str());
  return rc == 0 ? 0 : 1;
}
