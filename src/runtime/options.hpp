#pragma once
// How a run takes its path through the system: one value, read from the
// environment once at the call's entry and handed down, so that nothing deep
// in a run reads a switch of its own and a test picks a path by passing it.
#include <cstddef>

#include "base/limits.hpp"

namespace kelvane::runtime {

struct PathOptions {
  // NC_STAGE1 unset, or anything but "0" and "off" (any case): programs without
  // structures take the line driver, and the word decoder runs the lines it
  // takes on every path
  bool stage1 = true;
  // NC_VM exactly "1": parsed programs run on the frame-stack executor
  bool frame_stack = false;
  // NC_STREAM_MIN_BYTES: the size from which a program is streamed
  std::size_t stream_min_bytes = limits::kDefaultStreamMinBytes;
  // NC_STAGE1_STATS set to valid UTF-8: the line driver reports its passes
  // on stderr
  bool stats = false;
  // NC_SPARSE_CHUNK_LINES and NC_SPARSE_HELD_TOKENS (0 lines counts as 1)
  std::size_t sparse_chunk_lines = limits::kSparseChunkLines;
  std::size_t held_sparse_tokens = limits::kHeldSparseTokens;

  // The options the environment sets now: the one reader of these switches,
  // its numbers read as unsigned decimals (an optional "+"; anything else,
  // or a number past 64 bits, leaves the default).
  static PathOptions from_environment();
};

// Threads of the process-wide pool: RAYON_NUM_THREADS, read once for the
// process (unset, 0 or unreadable = the cores the process may run on).
std::size_t pool_threads();

}  // namespace kelvane::runtime
