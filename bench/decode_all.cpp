#include "decode_all.hpp"

#include "line_driver/lines.hpp"
#include "runtime/pool.hpp"
#include <algorithm>


// Every line of a program decoded, its chunks on the pool.
namespace kelvane::line_driver {

void decode_chunk(std::size_t k, std::size_t chunk_lines, std::span<const std::string_view> lines,
                  DecodedChunk& out) {
  out.words.clear();
  out.results.clear();
  // four words per line, more when the lines are long (about one word per
  // four bytes), so that the list is not moved while it grows
  std::size_t bytes = 0;
  if (!lines.empty()) bytes = static_cast<std::size_t>(lines.back().data() + lines.back().size() - lines.front().data());
  out.words.reserve(std::max(lines.size() * 4, bytes / 4));
  out.results.reserve(lines.size());
  const std::size_t first = k * chunk_lines + 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.results.push_back(decode_line(lines[i], first + i, out.words));
  }
}

DecodedProgram decode_all_lines(std::span<const std::string_view> lines, std::size_t byte_length) {
  DecodedProgram program;
  const std::size_t threads = runtime::pool_threads();
  if (byte_length >= limits::kParallelDecodeMinBytes && threads >= 2) {
    program.chunk_lines = std::max(lines.size() / (8 * threads), limits::kMinChunkLines);
    const std::size_t nchunks = (lines.size() + program.chunk_lines - 1) / program.chunk_lines;
    program.chunks.resize(std::max<std::size_t>(nchunks, 1));
    const std::size_t chunk_lines = program.chunk_lines;
    runtime::for_each_on_pool(nchunks, [&](std::size_t k) {
      const std::size_t start = k * chunk_lines;
      const std::size_t count = std::min(chunk_lines, lines.size() - start);
      decode_chunk(k, chunk_lines, lines.subspan(start, count), program.chunks[k]);
    });
  } else {
    program.chunk_lines = std::max<std::size_t>(lines.size(), 1);
    program.chunks.resize(1);
    decode_chunk(0, program.chunk_lines, lines, program.chunks[0]);
  }
  return program;
}

}  // namespace kelvane::line_driver
