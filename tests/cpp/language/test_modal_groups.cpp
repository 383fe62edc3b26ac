/*
 * Checks the mapping from G words to modal-group columns. classify_g_command returns either
 * nothing or a column name with a modal flag, and that result must agree with the column lists
 * kModalColumns and kNonModalColumns and with the predicates and ranks built on them. The cases
 * pin exact spelling: upper case only, no leading zeros, no surrounding blanks, and GFRAME indices
 * only in plain decimal form. Exhaustive loops over G numbers and GFRAME indices fix how many
 * words are accepted, so adding or removing a word anywhere in the vocabulary changes these
 * counts.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "language/modal_groups.hpp"

using kelvane::modal_groups::classify_g_command;
using kelvane::modal_groups::GGroup;
using kelvane::modal_groups::group_column_rank;
using kelvane::modal_groups::is_group_column;
using kelvane::modal_groups::is_non_modal_column;
using kelvane::modal_groups::kModalColumns;
using kelvane::modal_groups::kNonModalColumns;

TEST(ClassifyGCommand, WordsAndTheirGroups) {
  // One known word, the column it must map to, and whether that group is modal.
  struct Case { const char* word; const char* column; bool modal; };
  const Case known[] = {
      {"G0", "gg01_motion", true},          {"G1", "gg01_motion", true},
      {"G3", "gg01_motion", true},          {"G336", "gg01_motion", true},
      {"CT", "gg01_motion", true},          {"POLY", "gg01_motion", true},
      {"G4", "gg02_wait", false},           {"REPOSQA", "gg02_wait", false},
      {"G9", "gg11_exact_stop_non_modal", false},
      {"CP", "gg49_ptp_motion", true},      {"PTPWOC", "gg49_ptp_motion", true},
      {"G505", "gg08_work_offset", true},   {"G599", "gg08_work_offset", true},
      {"G500", "gg08_work_offset", true},   {"G57", "gg08_work_offset", true},
      {"TRANS", "gg03_frame_area_limit", false}, {"ROT", "gg03_frame_area_limit", false},
      {"AMIRROR", "gg03_frame_area_limit", false}, {"G112", "gg03_frame_area_limit", false},
      {"GFRAME[0]", "gg64_grinding_frames", true}, {"GFRAME[100]", "gg64_grinding_frames", true},
      {"GFRAME[57]", "gg64_grinding_frames", true},
      {"WALCS0", "gg59_area_limit", true},  {"WALCS10", "gg59_area_limit", true},
      {"G91", "gg14_wp_measure_mode", true}, {"G17", "gg06_plane_select", true},
      {"G973", "gg15_feed_type", true},     {"G829", "gg32_oem_g", true},
      {"FENDNORM", "gg57_corner_decel", true}, {"G621", "gg57_corner_decel", true},
      {"RMNBL", "gg62_repos_non_modal", false}, {"SUPD", "gg09_frame_tool_suppress", false},
      {"DYNSEMIFIN", "gg58_dyn_resp_path", true}, {"ORISON", "gg61_tool_orient_smooth", true},
  };
  for (const Case& c : known) {
    auto g = classify_g_command(c.word);
    ASSERT_TRUE(g.has_value()) << c.word;
    EXPECT_EQ(g->column, c.column) << c.word;
    EXPECT_EQ(g->modal, c.modal) << c.word;
  }

  // Near misses that must be rejected: empty and bare G, lower case, leading zeros (even G00 and
  // G04, although G0 and G4 are known), numbers out of range, blanks at either end, malformed or
  // out-of-range GFRAME brackets, WALCS past 10, and known words with extra letters.
  const char* unknown[] = {
      "",        "G",          "g1",          "G01",        "G00",        "G04",
      "G504",    "G600",       "G6",          "G1000",      "G0001",      "G-1",
      "G1 ",     " G1",        "GFRAME[101]", "GFRAME[00]", "GFRAME[07]", "GFRAME[]",
      "GFRAME[1", "GFRAME1]",  "WALCS11",     "walcs1",     "Trans",      "TRANSX",
      "X",       "M3",         "BSPLINEX",    "A",          "ZZZZZZZZZZZZ", "CUT3DCCDXXXX",
  };
  for (const char* w : unknown) EXPECT_FALSE(classify_g_command(w).has_value()) << w;
  // The view is three bytes long with a NUL after "G1". The classifier must look at the whole
  // length, so the word is rejected even though its first two bytes spell a known word.
  EXPECT_FALSE(classify_g_command(std::string_view("G1\0", 3)).has_value());
}

TEST(ClassifyGCommand, AcceptsExactlyTheNumberedAndFrameWords) {
  // Every G number up to four digits, with and without leading zeros: only
  // plain numbers of the vocabulary are accepted, and the group columns are
  // always among the 60.
  const std::set<std::string_view> columns = [] {
    std::set<std::string_view> s(kModalColumns.begin(), kModalColumns.end());
    s.insert(kNonModalColumns.begin(), kNonModalColumns.end());
    return s;
  }();
  std::size_t numbered = 0;
  for (int n = 0; n < 10000; ++n) {
    const std::string plain = "G" + std::to_string(n);
    if (auto g = classify_g_command(plain)) {
      ++numbered;
      EXPECT_TRUE(columns.count(g->column)) << plain;
      // The modal flag is not stored separately from the column: a word is modal exactly when its
      // column is not one of the non-modal columns.
      EXPECT_EQ(g->modal, !is_non_modal_column(g->column)) << plain;
    }
    // Prefixing "0" gives G00, G05, G0123 and so on. No numbered word is accepted with a leading
    // zero, including G00.
    EXPECT_FALSE(classify_g_command("G0" + std::to_string(n)).has_value()) << n;
  }
  // Of G0 to G9999, exactly 203 spellings are accepted, so a change to the numbered vocabulary
  // shows up here.
  EXPECT_EQ(numbered, 203u);

  std::size_t frames = 0;
  // Indices 0 to 999 are tried. With 0, 57 and 100 accepted and 101 rejected above, the count of
  // 101 matches indices 0 through 100 with no leading zeros.
  for (int n = 0; n < 1000; ++n)
    frames += classify_g_command("GFRAME[" + std::to_string(n) + "]").has_value();
  EXPECT_EQ(frames, 101u);
}

TEST(GroupColumns, ListsAndPredicates) {
  std::set<std::string_view> all(kModalColumns.begin(), kModalColumns.end());
  all.insert(kNonModalColumns.begin(), kNonModalColumns.end());
  // The two lists hold 60 distinct names in total, so no column appears in both.
  EXPECT_EQ(all.size(), 60u);
  EXPECT_EQ(kModalColumns.front(), "gg01_motion");
  EXPECT_EQ(kModalColumns.back(), "gg64_grinding_frames");
  for (std::size_t i = 0; i < kModalColumns.size(); ++i) {
    EXPECT_TRUE(is_group_column(kModalColumns[i]));
    EXPECT_FALSE(is_non_modal_column(kModalColumns[i]));
    // A modal column's rank is its index in kModalColumns, so the list order is the rank order.
    EXPECT_EQ(group_column_rank(kModalColumns[i]), i);
  }
  for (std::size_t i = 0; i < kNonModalColumns.size(); ++i) {
    EXPECT_TRUE(is_non_modal_column(kNonModalColumns[i]));
    // Non-modal columns rank from 55 upward, in the order of kNonModalColumns.
    EXPECT_EQ(group_column_rank(kNonModalColumns[i]), 55 + i);
  }
  // Near-miss names are rejected: a wrong suffix, a change of case, a truncated or extended name,
  // and a bare prefix.
  for (const char* name : {"gg05_x", "gg01_Motion", "gg01_motio", "gg01_motionx", "gg64", "GG01_motion", "N"})
    EXPECT_FALSE(is_group_column(name)) << name;
}
