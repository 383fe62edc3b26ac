/*
 * Tests the output layer a program run writes into. Cells of a block go into an ordered CellMap
 * under interned column names. OutputRows takes blocks by open_row, cells and flush, and rewrites
 * or drops rows as it flushes them. The collecting form hands every row back from finish. The
 * streaming form sends each row through a Sender<Row> channel instead, where a consumer may give
 * rows back through RowReturns for refilling. The channel tests cover blocking by count and by
 * weight, closing from either end, wakeups in groups, and keeping each producer's order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/forward_fill.hpp"
#include "output/output.hpp"

using namespace kelvane::output;
using kelvane::types::Value;

namespace {

// Reads the names in the map's own order, so a test can check insertion order as one vector
// compare.
std::vector<std::string> names_of(const CellMap& cells) {
  std::vector<std::string> out;
  for (const Cell& c : cells) out.emplace_back(c.name);
  return out;
}

// Writes the cells of one block into the collector's current row.
void write_block(OutputRows& out, std::size_t line,
                 std::initializer_list<std::pair<std::string_view, Value>> cells) {
  // A failed assert here returns from this helper only, so the calling test goes on with no row
  // open.
  ASSERT_TRUE(out.open_row(line));
  for (const auto& [name, value] : cells) out.cells().insert(intern_column(name), value);
}

// Counts overlapping matches too, since each search resumes one byte past the last hit: "aaa"
// holds "aa" twice.
std::size_t count_occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(CellMap, KeepsFirstInsertionOrderAndReplacesInPlace) {
  CellMap m;
  // insert hands back the value it replaced, so a name new to the map gives an empty optional.
  EXPECT_FALSE(m.insert("X", 1.0).has_value());
  // The first insert gives the map room for eight cells; later tests check that the room stays at
  // eight.
  EXPECT_EQ(m.capacity(), 8u);
  m.insert("gg01_motion", std::string("G1"));
  m.insert("Y", 2.0);
  // a name with the same content but another pointer is the same column
  std::string x = "X";
  // Names are matched by content, so a std::string_view into a local string finds the cell stored
  // under the interned "X".
  auto old = m.insert(std::string_view(x), 5.0);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(std::get<double>(*old), 1.0);
  // Replacing a value leaves the cell in its first slot, so X stays ahead of the names added after
  // it.
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"X", "gg01_motion", "Y"}));
  EXPECT_EQ(std::get<double>(*m.get("X")), 5.0);

  auto removed = m.remove("gg01_motion");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(std::get<std::string>(*removed), "G1");
  // A second remove of the same name finds nothing and returns an empty optional.
  EXPECT_FALSE(m.remove("gg01_motion").has_value());
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"X", "Y"}));
  // After a removal a new name goes to the end; it does not take over the freed middle slot.
  m.insert("Z", 3.0);
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"X", "Y", "Z"}));

  Row r;
  r.cells.insert("X", 1.0);
  r.variables.emplace_back("R1", 1.0);
  r.line = 7;
  // reset_for_reuse empties cells, variables and line but keeps the cell storage, so a reused row
  // need not allocate again.
  r.reset_for_reuse();
  EXPECT_TRUE(r.cells.empty());
  EXPECT_TRUE(r.variables.empty());
  EXPECT_EQ(r.line, 0u);
  EXPECT_GE(r.cells.capacity(), 8u);
}

// put_number and put_text write what insert writes: the same cells in the
// same order, whatever value a replaced cell held before.
TEST(CellMap, PutNumberAndPutTextWriteWhatInsertWrites) {
  struct Put {
    std::string_view name;
    Value value;
  };
  // The cases replace a number with a number, short text with longer text, text with a number, a
  // number with text, and a list with text and then a number.
  const std::vector<std::vector<Put>> cases = {
      {{"X", 1.0}, {"gg01_motion", std::string("G1")}, {"Y", 2.0}},
      {{"X", 1.0}, {"X", 4.0}, {"N", std::string("10")}, {"N", std::string("a longer text than fits")}},
      {{"T", std::string("T1")}, {"T", 3.0}, {"F", 100.0}, {"F", std::string("F")}},
      {{"M", std::vector<std::string>{"M3"}}, {"M", std::string("M5")}, {"M", 1.5}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CellMap by_insert;
    CellMap by_put;
    for (const Put& p : cases[i]) {
      // Each case builds one map by insert and another by the typed puts, value by value, so both
      // see the same sequence of replacements.
      by_insert.insert(p.name, p.value);
      // a list is only ever written by insert
      if (const auto* x = std::get_if<double>(&p.value)) by_put.put_number(p.name, *x);
      else if (const auto* t = std::get_if<std::string>(&p.value)) by_put.put_text(p.name, *t);
      else by_put.insert(p.name, p.value);
    }
    ASSERT_EQ(names_of(by_put), names_of(by_insert)) << "case " << i;
    for (std::size_t c = 0; c < by_insert.size(); ++c)
      EXPECT_EQ(by_put[c].value, by_insert[c].value) << "case " << i << " cell " << c;
    // At most four distinct names per case, so neither way of writing grows the map past its first
    // eight slots.
    EXPECT_EQ(by_put.capacity(), 8u);
  }
}

// Eight threads intern a thousand names each at once, then each interns the same name from a local
// string; equal data pointers show one stored copy.
TEST(InternColumn, EqualNamesShareOneStoredCopyAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 1000; ++i) intern_column("Q" + std::to_string(i));
      std::string local = "SHARED_NAME";
      seen[t] = intern_column(local).data();
    });
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(intern_column("SHARED_NAME"), "SHARED_NAME");
  // A literal and a temporary std::string intern to the same stored bytes.
  EXPECT_EQ(intern_column("Q5").data(), intern_column(std::string("Q5")).data());
}

// The predicates match names exactly and case-sensitively: "Comment" is not a text column, while
// "m", "turn", "DWELL" and "gg02_waitx" are forward-filled though "M", "TURN", "dwell" and
// "gg02_wait" are not.
TEST(ColumnPredicates, TextAndForwardFilledColumns) {
  for (const char* n : {"gg01_motion", "gg02_wait", "gg64_grinding_frames", "gg62_repos_non_modal",
                        "T", "comment", "non_returning_function_call"})
    EXPECT_TRUE(is_string_column(n)) << n;
  for (const char* n : {"N", "M", "X", "dwell", "flattened", "I", "line_no", "t", "Comment", "gg05"})
    EXPECT_FALSE(is_string_column(n)) << n;

  for (const char* n : {"flattened", "dwell", "M", "T", "I", "J", "K", "CR", "PW", "SD", "PL",
                        "TURN", "comment", "gg02_wait", "gg03_frame_area_limit",
                        "gg09_frame_tool_suppress", "gg11_exact_stop_non_modal",
                        "gg62_repos_non_modal", "non_returning_function_call"})
    EXPECT_FALSE(is_forward_filled_column(n)) << n;
  for (const char* n : {"N", "X", "F", "S", "RA1", "Q", "gg01_motion", "gg64_grinding_frames",
                        "m", "turn", "DWELL", "gg02_waitx"})
    EXPECT_TRUE(is_forward_filled_column(n)) << n;
}

// With wait code G4, F or else S moves into a dwell cell appended at the end; when both are given
// F wins and S is dropped (S 2, F 1 gives dwell 1). G5, G63 and lowercase g4 leave F and S alone.
TEST(Flush, DwellRewrite) {
  struct Case {
    const char* wait;
    std::vector<std::pair<std::string_view, Value>> extra;
    std::vector<std::string> names;
    std::optional<double> dwell;
  };
  const std::vector<Case> cases = {
      {"G4", {{"F", 2.5}, {"X", 1.0}}, {"gg02_wait", "X", "dwell"}, 2.5},
      {"G4", {{"S", 100.0}}, {"gg02_wait", "dwell"}, 100.0},
      {"G4", {{"S", 2.0}, {"F", 1.0}}, {"gg02_wait", "dwell"}, 1.0},
      {"G4", {}, {"gg02_wait"}, std::nullopt},
      {"G5", {{"F", 10.0}}, {"gg02_wait", "F"}, std::nullopt},
      {"G63", {{"S", 10.0}}, {"gg02_wait", "S"}, std::nullopt},
      {"g4", {{"F", 10.0}}, {"gg02_wait", "F"}, std::nullopt},
  };
  for (const Case& c : cases) {
    OutputRows out = OutputRows::collecting();
    ASSERT_TRUE(out.open_row(1));
    out.cells().insert("gg02_wait", std::string(c.wait));
    for (const auto& [n, v] : c.extra) out.cells().insert(n, v);
    ASSERT_TRUE(out.flush());
    auto rows = out.finish();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const CellMap& cells = (*rows)[0].cells;
    EXPECT_EQ(names_of(cells), c.names) << c.wait;
    // Only the cases that expect a dwell check its value; the others are checked by their column
    // names alone.
    if (c.dwell) {
      EXPECT_EQ(std::get<double>(*cells.get("dwell")), *c.dwell);
    }
  }
  // a text value keeps its type when it moves to dwell
  OutputRows out = OutputRows::collecting();
  // Cells are written with no open_row call here, and finish still delivers them as a row.
  out.cells().insert("gg02_wait", std::string("G4"));
  out.cells().insert("F", std::string("abc"));
  auto rows = out.finish();
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::get<std::string>(*(*rows)[0].cells.get("dwell")), "abc");
}

TEST(Flush, G91WarnsOncePerCollectorWithTheFirstLine) {
  testing::internal::CaptureStderr();
  for (int run = 0; run < 2; ++run) {  // e.g. the initial-state program, then the main program
    OutputRows out = OutputRows::collecting();
    write_block(out, 3, {{"gg14_wp_measure_mode", std::string("G90")}});
    ASSERT_TRUE(out.flush());
    write_block(out, 4, {{"gg14_wp_measure_mode", std::string("G91")}, {"X", 1.0}});
    ASSERT_TRUE(out.flush());
    write_block(out, 9, {{"gg14_wp_measure_mode", std::string("G91")}});
    ASSERT_TRUE(out.flush());
    auto rows = out.finish();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(std::get<double>(*(*rows)[1].cells.get("X")), 1.0);  // values are not changed
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The whole captured stderr is compared, so any change to this text or its trailing newline
  // fails the test.
  const std::string line =
      "Warning [line 4]: G91 incremental dimensioning is not interpreted - axis values are "
      "emitted as absolute positions and will be wrong from this block on\n";
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(count_occurrences(err, "line 9"), 0u);
}

TEST(Flush, EmptyBlocksDeliverNothingAndVariableOnlyBlocksDeliverARow) {
  OutputRows out = OutputRows::collecting();
  out.track_variables = true;
  ASSERT_TRUE(out.open_row(1));
  // A block with no cells and no variable changes is dropped by flush and never becomes a row.
  ASSERT_TRUE(out.flush());  // nothing written: no row
  ASSERT_TRUE(out.open_row(2));
  out.record_variable_change("R1", 5.0);
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(out.open_row_view().line, 0u);
  write_block(out, 3, {{"X", 1.0}});
  auto rows = out.finish();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].line, 2u);
  EXPECT_TRUE((*rows)[0].cells.empty());
  ASSERT_EQ((*rows)[0].variables.size(), 1u);
  EXPECT_EQ((*rows)[0].variables[0].first, "R1");
  EXPECT_EQ((*rows)[1].line, 3u);

  // the collecting form does not track variables by default
  OutputRows quiet = OutputRows::collecting();
  // With track_variables off, a recorded change is ignored, and finish returns no rows at all.
  quiet.record_variable_change("R1", 1.0);
  EXPECT_TRUE(quiet.open_row_view().variables.empty());
  auto none = quiet.finish();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Channel, BoundedSendBlocksUntilTheReceiverTakesOne) {
  // Capacity 2: two sends fill the queue, so a third must wait for a recv.
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  // The producer sends through a copy of the sender, which goes away when the thread ends.
  std::thread producer([&, tx2 = tx]() mutable {
    EXPECT_TRUE(tx2.send(3));
    third_sent = true;
  });
  // the producer cannot finish while two values wait; one recv lets it go
  for (int i = 0; i < 50 && !third_sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(third_sent.load());
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  // The producer's copy is already gone after join, so closing tx leaves no sender: recv returns
  // nullopt and recv_for reports Closed.
  tx.close();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, queue empty
  int v = 0;
  EXPECT_EQ(rx.recv_for(v, std::chrono::milliseconds(1)), RecvStatus::Closed);
}

TEST(Channel, ReceiverWaitsForAllSendersAndTimesOut) {
  auto [tx, rx] = make_channel<int>(4);
  int v = 0;
  // On an open but empty channel recv_for gives Timeout, not Closed.
  EXPECT_EQ(rx.recv_for(v, std::chrono::milliseconds(1)), RecvStatus::Timeout);
  // The copy keeps the channel open after tx.close; recv waits for its value and reports the end
  // only once it closes too.
  Sender<int> second = tx;
  tx.close();
  std::thread t([s = std::move(second)]() mutable {
    s.send(42);
    s.close();
  });
  EXPECT_EQ(rx.recv(), 42);
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, ClosingTheReceiverWakesABlockedSender) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.send("a"));
  // Capacity 1 already holds "a", so this send blocks until the receiver closes and then returns
  // false.
  std::thread t([&tx] { EXPECT_FALSE(tx.send("b")); });  // blocks: channel full
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rx.close();
  t.join();
  EXPECT_FALSE(tx.send("c"));
}

namespace {

// Each variable change adds to a row's weight; as the test's own numbers take it, a row weighs one
// plus its changes, so rows of 0 and 60 changes weigh 62.
Row row_with_variables(std::size_t line, std::size_t count) {
  Row r;
  r.line = line;
  for (std::size_t i = 0; i < count; ++i) r.variables.emplace_back("B[" + std::to_string(i) + "]", 0.0);
  return r;
}

// Sends `row` on a thread of its own; `sent` is set once the send returned.
std::thread send_in_background(Sender<Row> tx, Row row, std::atomic<bool>& sent) {
  // The sender is moved into the thread, so its copy closes when the thread ends.
  return std::thread([tx = std::move(tx), row = std::move(row), &sent]() mutable {
    EXPECT_TRUE(tx.send(std::move(row)));
    sent = true;
  });
}

// Waits up to about 50 ms and reports true if the send has still not returned by then.
bool stays_unsent(const std::atomic<bool>& sent) {
  for (int i = 0; i < 50 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !sent;
}

}  // namespace

// Rows heavy with variable changes (a DEF of a large array in a loop) are
// held back by what they carry, not only by their count.
TEST(Channel, RowsWaitForRoomInTheWeightBudget) {
  // Room for 1024 rows, but at most 100 units of weight queued at once.
  auto [tx, rx] = make_channel<Row>(1024, 100);
  ASSERT_TRUE(tx.send(row_with_variables(1, 0)));
  ASSERT_TRUE(tx.send(row_with_variables(2, 60)));

  // 62 of 100 taken: a row of 60 waits until the one of 60 is taken
  std::atomic<bool> third_sent{false};
  // Row 3 weighs 61: 62 plus 61 is over 100, and so is 61 plus 61 after row 1 is taken; only once
  // row 2 goes does it fit.
  std::thread third = send_in_background(tx, row_with_variables(3, 60), third_sent);
  EXPECT_TRUE(stays_unsent(third_sent));
  EXPECT_EQ(rx.recv()->line, 1u);
  EXPECT_TRUE(stays_unsent(third_sent));
  EXPECT_EQ(rx.recv()->line, 2u);
  third.join();

  // a row heavier than the whole budget waits for an empty queue, then goes
  // in; while it waits there, every other row waits too
  std::atomic<bool> heavy_sent{false};
  // A row of 501 can never fit in 100, so it goes in only when the queue is empty, which is after
  // row 3 is taken.
  std::thread heavy = send_in_background(tx, row_with_variables(4, 500), heavy_sent);
  EXPECT_TRUE(stays_unsent(heavy_sent));
  EXPECT_EQ(rx.recv()->line, 3u);
  heavy.join();
  std::atomic<bool> second_heavy_sent{false};
  // While row 4 sits over the budget, another heavy row waits, and after row 5 goes in even a row
  // of weight one waits behind it.
  std::thread second_heavy = send_in_background(tx, row_with_variables(5, 500), second_heavy_sent);
  EXPECT_TRUE(stays_unsent(second_heavy_sent));
  EXPECT_EQ(rx.recv()->line, 4u);
  second_heavy.join();
  std::atomic<bool> light_sent{false};
  std::thread light = send_in_background(tx, row_with_variables(6, 0), light_sent);
  EXPECT_TRUE(stays_unsent(light_sent));
  EXPECT_EQ(rx.recv()->line, 5u);
  light.join();
  EXPECT_EQ(rx.recv()->line, 6u);

  // the budget is whole again once the queue is empty: light rows pass freely
  for (std::size_t i = 0; i < 99; ++i) ASSERT_TRUE(tx.send(row_with_variables(10 + i, 0)));
  tx.close();
  std::size_t n = 0;
  while (rx.recv()) ++n;
  EXPECT_EQ(n, 99u);
}

TEST(Channel, ClosingTheReceiverWakesASenderWaitingForWeight) {
  // Row 1 weighs 6 of a budget of 10, so row 2 at 9 blocks; closing the receiver makes that send
  // return false.
  auto [tx, rx] = make_channel<Row>(1024, 10);
  ASSERT_TRUE(tx.send(row_with_variables(1, 5)));
  std::thread t([&tx] { EXPECT_FALSE(tx.send(row_with_variables(2, 8))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rx.close();
  t.join();
}

// A receiver that wakes in groups still gets every value, in order: a
// waiting recv_for is woken by a full group, by a sender about to block, by
// the last sender closing, or else finds the values when its wait times out.
TEST(Channel, AReceiverWokenInGroupsGetsEveryValue) {
  struct Case {
    std::size_t capacity;
    std::size_t group;
    int values;
  };
  // Capacity 4 makes the producer block often, and a group of one wakes the receiver on every
  // value; the others mix large groups with short and long runs.
  for (const Case& c : {Case{1024, 64, 10}, Case{1024, 64, 1000}, Case{4, 64, 100}, Case{1024, 1, 50}}) {
    auto [tx, rx] = make_channel<int>(c.capacity);
    rx.wake_in_groups(c.group);
    std::thread producer([tx = std::move(tx), n = c.values]() mutable {
      for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send(i));
    });
    std::deque<int> got;
    int next = 0;
    for (;;) {
      // Drains everything queued with try_recv_all, and only when nothing is there waits up to 20
      // ms for one value.
      if (got.empty() && rx.try_recv_all(got) == 0) {
        int v = 0;
        const RecvStatus st = rx.recv_for(v, std::chrono::milliseconds(20));
        // Closed comes once the producer's thread ends and drops its moved-in sender; Timeout just
        // loops back to try again.
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Timeout) continue;
        got.push_back(v);
      }
      EXPECT_EQ(got.front(), next++) << "capacity " << c.capacity;
      got.pop_front();
    }
    producer.join();
    EXPECT_EQ(next, c.values) << "capacity " << c.capacity;
  }
}

TEST(Channel, UnboundedNeverBlocks) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // No receiver reads during these 5000 sends; an unbounded channel must accept them all without
  // blocking.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();
  int n = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, n++);
  EXPECT_EQ(n, 5000);
}

TEST(StreamSink, RowsArriveInOrderAndADroppedReceiverFailsTheNextSend) {
  auto [tx, rx] = make_channel<Row>(kelvane::limits::kRowChannelCapacity);
  OutputRows out = OutputRows::streaming(std::move(tx));
  std::thread consumer([rx = std::move(rx)]() mutable {
    std::size_t expected = 1;
    while (auto r = rx.recv()) {
      EXPECT_EQ(r->line, expected);
      if (expected == 2) {
        EXPECT_EQ(r->variables.size(), 1u);  // streaming tracks variables
      }
      ++expected;
    }
    EXPECT_EQ(expected, 3001u);
  });
  for (std::size_t line = 1; line <= 3000; ++line) {
    // No explicit flush: opening the next row sends the previous one, and finish sends the last.
    ASSERT_TRUE(out.open_row(line));
    if (line == 2) out.record_variable_change("R2", 1.0);
    else out.cells().insert("X", static_cast<double>(line));
  }
  // A streaming sink keeps no rows itself, so finish returns an empty vector.
  auto rest = out.finish();  // closes the channel: the consumer's loop ends
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  consumer.join();

  auto [tx2, rx2] = make_channel<Row>(kelvane::limits::kRowChannelCapacity);
  OutputRows dropped = OutputRows::streaming(std::move(tx2));
  rx2.close();
  write_block(dropped, 1, {{"X", 1.0}});
  // With the receiver closed, flush throws RunCancelled and the row's content is dropped rather
  // than kept.
  EXPECT_THROW((void)dropped.flush(), kelvane::runtime::RunCancelled);
  EXPECT_FALSE(dropped.open_row_view().has_content());
}

TEST(StreamSink, ABlockedWorkerIsReleasedWhenTheConsumerGoesAway) {
  auto [tx, rx] = make_channel<Row>(kelvane::limits::kRowChannelCapacity);
  bool cancelled = false;
  std::thread worker([&, tx = std::move(tx)]() mutable {
    OutputRows out = OutputRows::streaming(std::move(tx));
    try {
      for (std::size_t line = 1; line <= 5000; ++line) {
        // The first flush has no row open and succeeds; each later one sends the block written on
        // the loop's previous pass.
        ASSERT_TRUE(out.flush());
        write_block(out, line, {{"X", 1.0}});
      }
    } catch (const kelvane::runtime::RunCancelled&) {
      cancelled = true;
    }
  });
  // Takes ten rows, then closes, while the worker still has thousands left and has filled the
  // queue.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rx.recv().has_value());
  rx.close();
  worker.join();
  EXPECT_TRUE(cancelled);
}

TEST(FilterStage, EveryProducedRowIsDeliveredAndHeldRowsComeOutAtTheEnd) {
  OutputRows out = OutputRows::collecting();
  auto held = std::make_shared<std::vector<Row>>();
  // The filter may emit more rows than it gets, or hold rows back; the second callback says
  // whether any are held, and the third releases them.
  out.flattener = RowFilter{
      // splits a row with "split" into two, holds rows with "hold"
      [held](Row&& r, std::vector<Row>& produced) {
        if (r.cells.contains("hold")) {
          held->push_back(std::move(r));
        } else if (r.cells.contains("split")) {
          Row a = r;
          a.cells.insert("flattened", 1.0);
          produced.push_back(std::move(a));
          produced.push_back(std::move(r));
        } else {
          produced.push_back(std::move(r));
        }
      },
      [held] { return !held->empty(); },
      [held](std::vector<Row>& produced) {
        for (Row& r : *held) produced.push_back(std::move(r));
        held->clear();
      }};
  write_block(out, 1, {{"X", 1.0}, {"split", 1.0}});
  ASSERT_TRUE(out.flush());
  write_block(out, 2, {{"X", 2.0}, {"hold", 1.0}});
  ASSERT_TRUE(out.flush());
  write_block(out, 3, {{"X", 3.0}});
  auto rows = out.finish();
  ASSERT_TRUE(rows);
  std::vector<std::size_t> lines;
  for (const Row& r : *rows) lines.push_back(r.line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 1, 3, 2}));
  EXPECT_TRUE((*rows)[0].cells.contains("flattened"));
  // finish drains the filter and then removes it from the sink.
  EXPECT_FALSE(out.flattener.has_value());
}

TEST(Channel, ManyProducersThroughALargeQueueKeepEachProducersOrder) {
  // Capacities 1 and 3 force producers to contend and block; values from different producers
  // interleave, but each producer's own order must hold.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, kelvane::limits::kRowChannelCapacity}) {
    auto [tx, rx] = make_channel<std::pair<int, int>>(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([p, s = tx]() mutable {
        for (int i = 0; i < 20000; ++i) ASSERT_TRUE(s.send({p, i}));
      });
    tx.close();
    std::vector<int> next(4, 0);
    std::size_t total = 0;
    while (auto v = rx.recv()) {
      ASSERT_EQ(v->second, next[v->first]) << "capacity " << capacity;
      ++next[v->first];
      ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, 80000u);
  }
}

// Rows the consumer hands back are filled again by the worker: none of a
// handed-back row's cells, variable changes or line may show in a later row,
// and a row grown past the bound is freed rather than kept.
TEST(StreamSink, RowsHandedBackCarryNothingIntoLaterRows) {
  auto [tx, rx] = make_channel<Row>(kelvane::limits::kRowChannelCapacity);
  // Shared by sink and consumer: the consumer gives rows back, the sink takes them to fill later
  // blocks.
  auto returns = std::make_shared<RowReturns>();
  OutputRows out = OutputRows::streaming(std::move(tx), returns);
  std::thread consumer([rx = std::move(rx), returns]() mutable {
    std::deque<Row> got;
    std::vector<Row> done;
    std::size_t expected = 1;
    for (;;) {
      if (got.empty() && rx.try_recv_all(got) == 0) {
        auto r = rx.recv();
        if (!r) break;
        got.push_back(std::move(*r));
      }
      Row r = std::move(got.front());
      got.pop_front();
      EXPECT_EQ(r.line, expected);
      // odd lines: X and a variable change; even lines: Y only
      if (expected % 2 == 1) {
        EXPECT_EQ(r.cells.size(), 1u);
        EXPECT_NE(r.cells.get("X"), nullptr);
        EXPECT_EQ(r.variables.size(), 1u);
      } else {
        EXPECT_EQ(r.cells.size(), 1u);
        EXPECT_NE(r.cells.get("Y"), nullptr);
        EXPECT_TRUE(r.variables.empty());
      }
      ++expected;
      done.push_back(std::move(r));  // handed back as received, not cleared
      // give_back takes every row out of done, leaving it empty.
      if (done.size() >= 7) returns->give_back(done);
      EXPECT_TRUE(done.empty() || done.size() < 7);
    }
    EXPECT_EQ(expected, 5001u);
  });
  for (std::size_t line = 1; line <= 5000; ++line) {
    ASSERT_TRUE(out.open_row(line));
    if (line % 2 == 1) {
      out.cells().insert("X", static_cast<double>(line));
      out.record_variable_change("R1", 1.0);
    } else {
      out.cells().insert("Y", static_cast<double>(line));
    }
  }
  ASSERT_TRUE(out.finish());
  consumer.join();

  // the bound: a large row is not kept for refilling
  RowReturns bounded;
  std::vector<Row> rows(2);
  // A row with ten thousand variable changes is past the size bound and is freed rather than kept.
  rows[0].variables.resize(10000);
  rows[1].cells.insert("X", 1.0);
  bounded.give_back(rows);
  // give_back empties the vector whether it keeps a row or frees it.
  EXPECT_TRUE(rows.empty());
  std::vector<Row> back;
  bounded.take_all(back);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].cells.get("X"), nullptr);
  // The second take_all finds nothing left and leaves back at the one row already taken.
  bounded.take_all(back);
  EXPECT_EQ(back.size(), 1u);
}
