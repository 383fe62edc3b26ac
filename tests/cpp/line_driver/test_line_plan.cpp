// The plan of a run in memory: how each line runs, as every pass that sorts
// the lines leaves it, and the jump table of the lines the jumps name.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "line_driver/lines.hpp"
#include "line_driver/plan.hpp"
#include "line_driver/quick.hpp"
#include "line_driver/survey.hpp"
#include "line_driver/test_line_driver_fixture.hpp"
#include "runtime/pool.hpp"

namespace kelvane::test {
namespace {

using line_driver::kDecodedLine;
using line_driver::kGrammarLine;
using line_driver::kSkipLine;
using line_driver::kWordLine;
using line_driver::LineKind;
using line_driver::LineKinds;
using line_driver::LineTable;

const std::string kMixed =
    "N10 G1 X1 Y2 ; cut\n"
    "\n"
    "R1=R1+1\n"
    "X=R1 Y=2*R1\n"
    "LBL: G0 Z5\n"
    "MSG(\"two\nX1 Y2\") X1\n"
    "GOTOB LBL\n"
    "M3 M8 S1000\n"
    "IF R1>2 GOTOF END\n"
    "CR=2.5 X3\n";

// Every pass that sorts the lines marks the lines the word decoder takes
// (kWordLine) and no other, on one thread and in parallel chunks, and the
// plan runs them so: the quick decoder's lines as kDecodedLine, the line a
// string literal holds as the grammar's.
TEST(LinePlan, EveryPassMarksTheWordDecodersLines) {
  std::string large;
  while (large.size() < limits::kParallelDecodeMinBytes + 4096) large += kMixed;
  for (const std::string& program : {kMixed, large}) {
    const LineTable lines = LineTable::split(program);
    const std::string name = std::to_string(program.size()) + " bytes";
    const LineKinds own = line_driver::survey_lines(lines, program.size(), 1);
    ASSERT_EQ(own.exec.size(), lines.size()) << name;
    std::size_t marked = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::size_t words = 0;
      const bool word_line = own.kinds[i] == LineKind::Decoded &&
                             line_driver::quick_classify(lines[i], words) ==
                                 line_driver::QuickForm::Other;
      ASSERT_EQ(own.exec[i] == kWordLine, word_line) << name << " line " << i + 1;
      ASSERT_TRUE(own.exec[i] == kWordLine || own.exec[i] == kSkipLine) << name;
      marked += word_line;
    }
    EXPECT_GE(marked, 3u) << name;
    const std::size_t threads = std::max<std::size_t>(runtime::pool_threads(), 2);
    EXPECT_EQ(line_driver::survey_lines(lines, program.size(), threads).exec, own.exec) << name;
    EXPECT_EQ(line_driver::decode_lines_kept(lines, program.size(), threads).exec, own.exec)
        << name;
    EXPECT_EQ(line_driver::survey_lines(lines, line_driver::survey_program(program)).exec,
              own.exec)
        << name;

    const state::State state = make_state(Config{});
    auto plan = line_driver::plan_lines(
        program, lines, line_driver::survey_lines(lines, program.size(), threads), state, {},
        threads);
    ASSERT_TRUE(plan) << name << ": " << plan.error().message();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint32_t e = plan->exec[i];
      const std::string at = name + " line " + std::to_string(i + 1);
      switch (i % 11) {
        case 0: case 8: case 10:  // quick lines
          EXPECT_EQ(e, kDecodedLine) << at;
          break;
        case 2: case 3: case 4:  // the word decoder's
          EXPECT_EQ(e, kWordLine) << at;
          break;
        case 5: case 7: case 9:  // the grammar's (the line the string holds runs with its first)
          EXPECT_GE(e, kGrammarLine) << at;
          break;
        default:
          EXPECT_EQ(e, kSkipLine) << at;
      }
    }
  }
}

// Once the jump table is made, no chunk of the plan holds the keys it
// found: their room goes too, which the run would otherwise carry to its
// end (some 18 MB on a program of 100 MB with a jump every 30 lines).
TEST(LinePlan, ChunksLetTheirKeysGoOnceTheTableIsMade) {
  // the grammar's lines carry block numbers, as jumps may name them
  std::string program;
  for (int k = 0; k < 200; ++k)
    program += "N" + std::to_string(10 * k + 1) + " MSG(\"pass\")\n" + kMixed;
  const LineTable lines = LineTable::split(program);
  runtime::PathOptions options;
  options.sparse_chunk_lines = 7;
  const state::State state = make_state(Config{});
  for (std::size_t threads : {1, 2}) {
    auto plan = line_driver::plan_lines(program, lines,
                                        line_driver::survey_lines(lines, program.size(), 1),
                                        state, options, threads);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_GT(plan->chunks.size(), 100u);
    EXPECT_TRUE(plan->table.contains("LABEL:LBL"));
    for (const line_driver::SparseChunk& c : plan->chunks) {
      EXPECT_EQ(c.keys.capacity(), 0u) << "chunk at line " << c.first + 1;
      EXPECT_EQ(c.named.bucket_count(), state::StrSet().bucket_count())
          << "chunk at line " << c.first + 1;
    }
  }
}

// The trees of the chunks behind a line are let go only when no jump of the
// program may land behind the line it jumps from.
TEST(LinePlan, TreesBehindTheRunGoOnlyWhenNoJumpReturns) {
  struct Case {
    const char* jump;
    bool forward_only;
  };
  const Case cases[] = {{"", true},
                        {"GOTOF LBL", true},
                        {"IF R1>2 gotof LBL", true},
                        {"GOTOB LBL", false},
                        {"GOTO LBL", false},
                        {"GOTOC LBL", false},
                        {"CASE R1 OF 1 GOTOF LBL DEFAULT GOTOB LBL", false}};
  runtime::PathOptions options;
  options.sparse_chunk_lines = 5;
  const state::State state = make_state(Config{});
  for (const Case& c : cases) {
    std::string program;
    for (int k = 0; k < 40; ++k) program += "X=SQRT(4) Y" + std::to_string(k) + "\n";
    program += std::string(c.jump) + "\nLBL: X1\n";
    for (int k = 0; k < 40; ++k) program += "X=SQRT(9) Z" + std::to_string(k) + "\n";
    const LineTable lines = LineTable::split(program);
    auto plan = line_driver::plan_lines(program, lines,
                                        line_driver::survey_lines(lines, program.size(), 1),
                                        state, options, 1);
    ASSERT_TRUE(plan) << c.jump << ": " << plan.error().message();
    EXPECT_EQ(plan->forward_only, c.forward_only) << c.jump;
    line_driver::release_passed_trees(*plan, 42);
    for (const line_driver::SparseChunk& chunk : plan->chunks) {
      const bool behind = chunk.end <= 42;
      EXPECT_EQ(chunk.tree == nullptr, behind && c.forward_only)
          << c.jump << ": chunk at line " << chunk.first + 1;
    }
  }
}

// The jump table holds the same keys, in the order they were added, and
// finds the same blocks of each, whether room was made before, between or
// after the keys were added, or it grew as they came.
TEST(LinePlan, JumpTableReservedOrGrownFindsTheSameBlocks) {
  for (std::size_t room : {0, 1, 100, 5000}) {
    interpret_rules::JumpTable table;
    table.reserve(room);
    for (std::size_t block = 0; block < 3000; ++block) {
      table.add("LABEL:L" + std::to_string(block % 1000), block);
      if (block == 500) table.reserve(room * 2);
    }
    table.reserve(room);
    const std::string name = "room " + std::to_string(room);
    ASSERT_EQ(table.size(), 1000u) << name;
    std::size_t k = 0;
    table.for_each_key([&](const std::string& key) {
      EXPECT_EQ(key, "LABEL:L" + std::to_string(k++)) << name;
    });
    for (std::size_t key = 0; key < 1000; key += 37) {
      const auto blocks = table.find("LABEL:L" + std::to_string(key));
      ASSERT_TRUE(blocks) << name;
      ASSERT_EQ(blocks->size(), 3u) << name;
      for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ((*blocks)[b], key + 1000 * b) << name;
    }
    EXPECT_FALSE(table.contains("LABEL:L1000")) << name;
    EXPECT_FALSE(table.find("N:7")) << name;
  }
}

}  // namespace
}  // namespace kelvane::test
