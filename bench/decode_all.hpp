#pragma once
// The word decoder over a whole program at once, keeping every line's words:
// what the benchmarks measure of the decoder alone. A run never holds a
// program's words together (it decodes a line again when the line runs), so
// this stands beside the benchmarks, not in the driver.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "line_driver/decode.hpp"

namespace kelvane::line_driver {

// The words and results of one chunk of consecutive lines.
struct DecodedChunk {
  std::vector<Word> words;
  std::vector<DecodeResult> results;  // one per line
};

struct DecodedProgram {
  std::vector<DecodedChunk> chunks;
  std::size_t chunk_lines = 0;  // lines per chunk (the last may hold fewer)
};

// Decodes chunk `k` (its `lines`) into `out`; line numbers are
// k * chunk_lines + position + 1.
void decode_chunk(std::size_t k, std::size_t chunk_lines, std::span<const std::string_view> lines,
                  DecodedChunk& out);
// Decodes every line: in parallel chunks on the pool when `byte_length` is at
// least 4 MiB and the pool has two or more threads, else one chunk here.
DecodedProgram decode_all_lines(std::span<const std::string_view> lines, std::size_t byte_length);

}  // namespace kelvane::line_driver
