#pragma once
// The limits and defaults of the system in one place, each with the reason
// for its value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kelvane::limits {

// --- defaults of the Python entry functions -------------------------------

// Loop passes and backward jumps a loop or block list may make before the
// run fails: generous for real programs, small enough to stop a runaway one.
inline constexpr std::size_t kDefaultIterationLimit = 10000;
// Rows of one Arrow batch: large enough that per-batch costs vanish, small
// enough that three waiting batches stay in the tens of MB.
inline constexpr std::size_t kDefaultBatchSize = 500000;

// --- the worker and its channels ------------------------------------------

// The worker thread's stack: the parser and the recursive executor need
// about 1 KiB a nesting level in the optimised build, up to 13 KiB in the
// sanitizer build; kMaxNesting levels fit with room to spare.
inline constexpr std::size_t kWorkerStackSize = std::size_t{2} << 20;
// Rows waiting for the row iterator: enough to keep the worker busy while
// Python builds dicts, bounded so a slow consumer holds back the worker.
inline constexpr std::size_t kRowChannelCapacity = 1024;
// Variable changes those rows may carry together: a DEF of a large array
// records one per element in one row, and 1024 such rows would hold
// gigabytes. Ordinary rows never reach it; a heavier row waits until the
// consumer has taken every row before it.
inline constexpr std::size_t kRowChannelWeight = std::size_t{1} << 16;
// Rows a new batch column takes room for at once (the batch size when
// smaller): 8 MB of address space for a column of numbers, touched only as
// it is written.
inline constexpr std::size_t kFirstBatchRoom = std::size_t{1} << 20;
// Variable changes the rows handed to the batch writer thread in one chunk
// may carry before the chunk goes, full or not: a DEF of a large array
// records one per element in one row, and a chunk of 512 such rows would
// hold gigabytes.
inline constexpr std::size_t kWriterChunkChanges = std::size_t{1} << 16;
// Variable changes a row of the writer's ring keeps room for once written:
// one that carried more gives its room back, or every row of the ring would
// come to hold as much.
inline constexpr std::size_t kKeptVariableRoom = 256;
// Variable changes a batch run with include_variables keeps for its
// variable events, which go to Python whole at the end: 16 bytes each, so
// about 1 GiB, and three times that while the list grows and becomes a
// table. Real programs record far fewer; a DEF of a large array in a loop
// records one per element on every pass and would take all memory.
inline constexpr std::size_t kMaxVariableEvents = std::size_t{1} << 26;
// Tables waiting for the batch iterator, besides the one being built.
inline constexpr std::size_t kTableChannelCapacity = 3;
// Room of released batches a run keeps for its next ones: more than the
// buffers of one default batch of some forty columns (about 180 MB with
// their texts), so that a batch reuses the pages of one the consumer let go;
// the room is only ever taken from batches released while the run goes on.
inline constexpr std::size_t kRecycledBatchBytes = std::size_t{256} << 20;
// How often a waiting next() wakes to run Python's signal handlers: Ctrl-C
// answers within a fraction of a second at no measurable cost.
inline constexpr auto kSignalPoll = std::chrono::milliseconds(50);

// --- the parser -----------------------------------------------------------

// Levels of parentheses, indices, argument lists and structure bodies: far
// beyond real programs, and within the worker's stack on every build.
inline constexpr std::uint32_t kMaxNesting = 64;
// Parse-tree positions are 32-bit: the largest text the parser takes.
inline constexpr std::size_t kMaxParseBytes = std::numeric_limits<std::uint32_t>::max() - 1;
// Parse-tree tokens point behind their descendants with 32-bit indices: the
// most tokens one parse holds.
inline constexpr std::size_t kMaxParseTokens = std::numeric_limits<std::uint32_t>::max() - 2;

// --- the interpreter ------------------------------------------------------

// Elements all DEF arrays of one run may hold together: 4194304 elements of
// 8 bytes is 32 MiB, and no real program declares more.
inline constexpr std::uint64_t kMaxArrayElementsPerRun = std::uint64_t{1} << 22;
// The largest array index: indices are 32-bit signed on real controls.
inline constexpr double kMaxArrayIndex = 2147483646.0;
// Keys of the element list one array reference may build (every element
// from the origin up to it): the same bound as DEF's elements of a run.
inline constexpr std::size_t kMaxArrayElementKeys = std::size_t{1} << 22;
// Bytes of text a run holds in its STRING variables together, and the
// longest text one expression or SPRINT builds: a control's STRING holds 200
// characters and real programs hold a few short texts; 16 MiB leaves room
// for generated texts, while a loop that doubles a text stops after some 24
// passes instead of taking gigabytes.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 24;
// SPRINT precision and padded width: beyond these a format only allocates.
inline constexpr std::uint64_t kMaxSprintPrecision = 65535;
inline constexpr std::uint64_t kMaxSprintWidth = std::uint64_t{1} << 20;

// --- errors ---------------------------------------------------------------

// Bytes of a failing line that an error's line text and message keep whole:
// far longer than real NC lines. A longer line (a whole file with CR line
// ends is one line) is cut to a window of kErrorLineWindow bytes around the
// error's column, so that a message stays small whatever the line.
inline constexpr std::size_t kMaxErrorLineBytes = 4096;
inline constexpr std::size_t kErrorLineWindow = 2048;
// Bytes of an error's message: room for the parser's display of a failure,
// which shows the line's window and a marker under its column.
inline constexpr std::size_t kMaxErrorMessageBytes = 4 * kMaxErrorLineBytes;

// --- the line driver ------------------------------------------------------

// Words of one block: real blocks hold a few dozen. A decoded word takes
// some 64 bytes, so a line of millions of words would take gigabytes; a
// block beyond this bound fails when it runs.
inline constexpr std::size_t kMaxWordsPerBlock = 65536;
// Parentheses one expression of a decoded line may nest; a deeper line is
// refused to the grammar, which runs it as well, so the bound costs only
// speed: real programs nest a few levels, and 16 keeps the decoder's
// recursion shallow. Each parenthesis is one of the grammar's nesting levels,
// so the bound stays below kMaxNesting: the decoder never takes a line that
// the grammar would refuse as nested too deep.
inline constexpr std::size_t kMaxDecodedParenDepth = 16;
static_assert(kMaxDecodedParenDepth < kMaxNesting);

// Programs from this size on are decoded in parallel chunks: below it the
// pool's start-up costs more than it saves.
inline constexpr std::size_t kParallelDecodeMinBytes = 4194304;
// Programs with structures from this size on are parsed in parts at once.
inline constexpr std::size_t kParallelParseMinBytes = 4194304;
// The smallest chunk of lines a pool job decodes.
inline constexpr std::size_t kMinChunkLines = 4096;
// Programs from this size on run line by line without holding their decoded
// form (NC_STREAM_MIN_BYTES overrides it).
inline constexpr std::size_t kDefaultStreamMinBytes = 67108864;
// Programs from this size on that run in memory, their quick lines decoded
// again as they run, are surveyed as those that may stream are: the one
// pass sorts the lines for the structure check and for the run. Below it
// the look for a structure near the start reads most of the program already.
inline constexpr std::size_t kMemorySurveyMinBytes = std::size_t{2} << 20;

// --- the flattener --------------------------------------------------------

// Segments of one arc, and of one spline interval: a row per segment, so
// this bounds the rows one block can make at any tolerance.
inline constexpr std::uint64_t kMaxArcSegments = 100000;
inline constexpr std::uint64_t kMaxSplineSegments = 100000;

// --- the Arrow export -----------------------------------------------------

// Text bytes of one column of one batch, and items of a list column:
// Arrow's Utf8 and List offsets are 32-bit. A batch is cut before the row
// whose texts would pass it, which goes on in the next batch.
inline constexpr std::size_t kMaxArrowOffset = std::numeric_limits<std::int32_t>::max();

// The parse of refused lines: lines of one chunk, and the parse-tree tokens
// the chunks of a run hold before one is parsed again when it runs. Some
// two million tokens (24 MB) hold the first chunks of a large program; the
// later ones are parsed again on a thread of their own a chunk ahead of the
// run, which keeps up with it, where holding every tree costs about one
// byte of tokens per byte of program.
inline constexpr std::size_t kSparseChunkLines = 32768;
inline constexpr std::size_t kHeldSparseTokens = std::size_t{1} << 21;

// --- parallel work and its threads ------------------------------------------

// The program text a part of a run in parts holds, about: its tree takes
// some two bytes a byte on programs of loops.
inline constexpr std::size_t kRunPartBytes = std::size_t{4} << 20;
// The parts whose trees the first parse of a run in parts keeps: the first
// to run, and the one that runs while the third is parsed.
inline constexpr std::size_t kHeldParts = 2;
// Bytes a streamed chunk covers (some eight thousand lines of motion
// blocks), and the decoder threads of a streamed run at most.
inline constexpr std::size_t kStreamChunkBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMostDecoders = 3;
// Chunks of refused lines parsed again as they run that a run holds: the one
// running and the one before, which a backward jump returns to.
inline constexpr std::size_t kReparsedChunksHeld = 2;
// The batch writer thread's ring: rows a chunk holds, and chunks. A chunk is
// enough rows to make the hand-over cheap, and four keep the executor and
// the writer both busy.
inline constexpr std::size_t kWriterChunkRows = 512;
inline constexpr std::size_t kWriterChunks = 4;

// Memory a run's worker keeps back for the outcome it sends when the run
// ends: an outcome and its place in the channel take far less.
inline constexpr std::size_t kOutcomeReserveBytes = std::size_t{64} << 10;

// --- the words of a limit's error --------------------------------------------

// "<what> <value> is too large (at most <most>)": a value past one of the
// bounds above, the bound written from its constant.
inline std::string too_large(std::string_view what, std::string_view value, std::uint64_t most) {
  std::string out(what);
  out += ' ';
  out += value;
  out += " is too large (at most ";
  out += std::to_string(most);
  out += ')';
  return out;
}

}  // namespace kelvane::limits
