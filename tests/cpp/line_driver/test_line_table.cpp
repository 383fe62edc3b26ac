// The table of a program's lines: the lines a plain split gives, in both of
// its forms (four bytes a line, and the eight of a text of 4 GiB or more),
// with where each starts and ends behind its line end.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "line_driver/lines.hpp"
#include "line_driver/plan.hpp"
#include "line_driver/test_line_driver_fixture.hpp"

using namespace kelvane;
using line_driver::LineTable;

namespace {

// The table against a plain split, line by line, in `form`.
void expect_lines_of_split(const LineTable& table, std::string_view text, const std::string& form) {
  const std::vector<std::string_view> split = test::split_lines(text);
  const std::string name = form + " \"" + std::string(text.substr(0, 60)) + "\"";
  EXPECT_EQ(table.text().data(), text.data()) << name;
  ASSERT_EQ(table.size(), split.size()) << name;
  EXPECT_EQ(table.empty(), split.empty()) << name;
  for (std::size_t i = 0; i < split.size(); ++i) {
    ASSERT_EQ(table[i], split[i]) << name << " line " << i;
    // the same bytes of the text, not only equal ones
    EXPECT_EQ(table[i].data(), split[i].data()) << name << " line " << i;
    EXPECT_EQ(table.start(i), static_cast<std::size_t>(split[i].data() - text.data())) << name;
    EXPECT_EQ(table.terminated_end(i), line_driver::terminated_end(text, split[i]))
        << name << " line " << i;
  }
}

}  // namespace

// Line ends "\n" and "\r\n", a "\r" that ends no line, a last line with and
// without its line end, empty lines, lines across the 64-byte blocks the
// walker reads: split, wide or not, and filled line by line as a walk finds
// them.
TEST(LineTable, GivesTheLinesOfSplitInBothForms) {
  std::vector<std::string> texts = {"",       "\n",          "\r",          "\r\n",
                                    "\n\n",   "a",           "a\r",         "a\r\r\n",
                                    "\r\r",   "x\n\r",       "\r\n\r",      "a\r\nb\n\nc\r",
                                    "N1 X1\nN2 Y2\r\n\r\nN3 Z3"};
  std::mt19937 random(20261213);
  const char* const ends[] = {"\n", "\r\n", "\r\r\n", "\n\n"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int k = round % 30; k > 0; --k) {
      text += std::string(random() % (k % 5 == 0 ? 150 : 20), 'x');
      if (random() % 9 == 0) text += "\r";
      text += ends[random() % std::size(ends)];
    }
    if (round % 2 == 0) text += round % 4 == 0 ? "last" : "last\r";
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    const LineTable narrow = LineTable::split(text);
    EXPECT_FALSE(narrow.wide());
    expect_lines_of_split(narrow, text, "narrow");
    const LineTable wide = LineTable::split_wide(text);
    EXPECT_TRUE(wide.wide());
    expect_lines_of_split(wide, text, "wide");
    // room for fewer lines than it holds: the table grows
    expect_lines_of_split(LineTable::split(text, 1), text, "grown");
    // filled by a walk of the text's lines
    LineTable walked(text);
    for (std::size_t pos = 0; pos < text.size();) {
      walked.add(pos);
      line_driver::next_line(text, pos);
    }
    walked.close();
    expect_lines_of_split(walked, text, "walked");
  }
}

// The passes over the lines read a wide table as they read a narrow one.
TEST(LineTable, WideLinesSortAsNarrowOnes) {
  const std::string program =
      "N10 G1 X1 Y2 ; cut\n\nR1=R1+1\r\nLBL: G0 Z5\nMSG(\"two\nlines\") X1\nGOTOB LBL\nCR=2.5 X3\r";
  const line_driver::LineKinds narrow =
      line_driver::survey_lines(LineTable::split(program), program.size(), 1);
  const line_driver::LineKinds wide =
      line_driver::survey_lines(LineTable::split_wide(program), program.size(), 1);
  EXPECT_TRUE(narrow.kinds == wide.kinds);
  EXPECT_EQ(narrow.continuation, wide.continuation);
  EXPECT_EQ(narrow.continuation, std::vector<std::size_t>{5});
  EXPECT_EQ(narrow.total_words, wide.total_words);
  EXPECT_TRUE(wide.has_goto);
}
