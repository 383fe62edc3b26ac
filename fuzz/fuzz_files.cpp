// Programs read from files, as a call with a path reads them. The input's
// bytes become a file: with its line ends rewritten, a UTF-8 byte-order mark,
// placed across the boundary of a streamed chunk or across the cut where a
// large file is read and checked in two halves, repeated over many chunks,
// with a stray byte that breaks UTF-8 where the pieces meet. The read must
// give back the file's bytes exactly, or refuse invalid UTF-8 and only that;
// the text read must then give the same batches streamed as in memory.
//
// Files of 64 MiB and more (the size from which a program streams unasked)
// are written only with KELVANE_FUZZ_LARGE_FILES=1, and then for every
// input: each costs about a second, which a campaign of millions of inputs
// cannot pay, so they have runs of their own over the corpus.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "python/program_file.hpp"

using namespace kelvane::fuzz;

namespace {

constexpr std::size_t kChunk = std::size_t{256} << 10;       // the streamed chunk
constexpr std::size_t kHalvesFrom = std::size_t{8} << 20;    // read in two halves from here
constexpr std::size_t kStreamsUnasked = std::size_t{64} << 20;
// The most rows a run's batches may hold: a row a byte of the text (a line
// of a program repeated over two chunks holds at least two), within bounds.
std::size_t row_cap(std::size_t text_bytes) {
  return std::clamp(text_bytes, std::size_t{1} << 16, std::size_t{1} << 20);
}

enum class Placement : std::uint8_t { AsIs, AcrossChunk, AcrossHalves, Repeated, Large };

// Whether `s` is UTF-8, one character at a time (the reader's own check
// takes ASCII runs in blocks and large texts in two halves).
bool reference_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// The program's line ends as LF (as is), CR LF, CR, or each in turn.
std::string with_line_ends(std::string_view program, unsigned style) {
  if (style == 0) return std::string(program);
  static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\r"};
  std::string out;
  unsigned next = 0;
  for (char c : program) {
    if (c != '\n') {
      out += c;
      continue;
    }
    out += style == 3 ? kEnds[next++ % 3] : kEnds[style - 1];
  }
  return out;
}

// `n` bytes of blank lines (spaces, then a line end), which give no rows.
void append_blank(std::string& file, std::size_t n, std::string_view line_end) {
  while (n > 0) {
    const std::size_t line = std::min<std::size_t>(n, 64);
    if (line <= line_end.size()) {
      file.append(line, '\n');
    } else {
      file.append(line - line_end.size(), ' ');
      file += line_end;
    }
    n -= line;
  }
}

// The file: the program placed so that `at` bytes of it come before the
// boundary the placement aims at.
std::string file_bytes(const std::string& program, Placement placement, std::size_t at,
                       bool byte_order_mark, std::string_view line_end) {
  std::string file = byte_order_mark ? "\xEF\xBB\xBF" : "";
  switch (placement) {
    case Placement::AsIs:
      file += program;
      break;
    case Placement::AcrossChunk:
      append_blank(file, kChunk - file.size() - at, line_end);
      file += program;
      break;
    case Placement::AcrossHalves: {
      // the cut falls at half the size: blank lines after the program make
      // the size twice what stands before the cut
      const std::size_t before = kHalvesFrom / 2 + 4096;
      append_blank(file, before - file.size() - at, line_end);
      file += program;
      append_blank(file, 2 * before - file.size(), line_end);
      break;
    }
    case Placement::Repeated:
      // the program again and again, each copy meeting the chunk boundaries
      // at another place, over two chunks
      if (program.empty()) break;
      while (file.size() < 2 * kChunk + at) file += program;
      break;
    case Placement::Large:
      file += program;
      append_blank(file, kStreamsUnasked / 2 - file.size() - at, line_end);
      file += program;
      append_blank(file, kStreamsUnasked + kChunk - file.size(), line_end);
      file += program;
      break;
  }
  return file;
}

std::string temporary_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kelvane-fuzz-files-" +
         std::to_string(::getpid()) + ".nc";
}

[[noreturn]] void finding(const char* what, const std::string& details) {
  std::fprintf(stderr, "\n*** %s\n%s\n", what, details.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // the choices come from the input's end, the program is the rest
  const unsigned style = in.ConsumeIntegralInRange<unsigned>(0, 3);
  const bool byte_order_mark = in.ConsumeBool();
  const bool stray_byte = in.ConsumeBool();
  const auto pick = in.ConsumeIntegral<std::uint8_t>();
  const auto at_choice = in.ConsumeIntegral<std::uint16_t>();
  const std::string program = with_line_ends(in.ConsumeRemainingBytesAsString(), style);

  // most inputs stay small; a few cross a chunk, fewer the halves' cut
  static const bool large = std::getenv("KELVANE_FUZZ_LARGE_FILES") != nullptr &&
                            std::string_view(std::getenv("KELVANE_FUZZ_LARGE_FILES")) == "1";
  Placement placement = Placement::AsIs;
  if (pick >= 0xF8) placement = Placement::AcrossChunk;
  if (pick == 0xFD) placement = Placement::Repeated;
  if (pick == 0xFE) placement = Placement::AcrossHalves;
  if (large) placement = Placement::Large;
  // a merge that keeps costly inputs only where cheap ones do not reach
  static const bool cheap_only = std::getenv("KELVANE_FUZZ_FILES_CHEAP_ONLY") != nullptr;
  if (cheap_only && (placement == Placement::Repeated || placement == Placement::AcrossHalves)) return 0;
  const std::size_t at = program.empty() ? 0 : at_choice % (program.size() + 1);

  const std::string_view line_end = style == 1 ? "\r\n" : style == 2 ? "\r" : "\n";
  std::string file = file_bytes(program, placement, at, byte_order_mark, line_end);
  if (stray_byte && !file.empty()) {
    // a byte that cannot be UTF-8 where the program starts
    const std::size_t where = file.size() > program.size() + at ? file.size() - program.size() - at : 0;
    file.insert(where, 1, static_cast<char>(0x80 | (at_choice >> 10)));
  }

  static const std::string path = temporary_path();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool whole = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (std::fclose(f) != 0 || !whole) return 0;  // a full disk is not the reader's fault
  } else {
    return 0;
  }
  auto read = kelvane::lib::read_program_file(path, [] { return true; });
  const bool valid = reference_utf8(file);
  if (!read) {
    if (valid || read.error().kind != kelvane::lib::FileReadError::Kind::Failed ||
        read.error().text != "stream did not contain valid UTF-8")
      finding("the read of a file failed", "valid UTF-8: " + std::to_string(valid) +
                                               ", error: " + read.error().text);
    return 0;
  }
  if (!valid) finding("a file that is not UTF-8 was read", std::to_string(file.size()) + " bytes");
  if (*read != file) finding("the read gave other bytes than the file's", std::to_string(file.size()) + " bytes");

  // the text runs as a call runs it: past its byte-order mark
  std::string_view text = *read;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Input input;
  input.program = text;
  RunSettings settings;
  settings.iteration_limit = 20;
  settings.path = Path::LineDriver;
  settings.stream_min_bytes = SIZE_MAX;  // in memory whatever the size
  const std::size_t batch_size = text.size() < 4096 ? 3 : 4096;
  const std::size_t cap = row_cap(text.size());
  // a run that writes rows without end (a FOR is not bounded by the
  // iteration limit) or computes without end is cut short and not compared
  const auto in_memory = batches_text(input, settings, batch_size, cap);
  if (!in_memory) return 0;
  settings.path = Path::LineDriverStreaming;
  settings.stream_min_bytes.reset();
  const auto streamed = batches_text(input, settings, batch_size, cap);
  if (!streamed) return 0;
  if (*in_memory != *streamed)
    finding("streamed batches differ from the batches in memory",
            "=== in memory ===\n" + in_memory->substr(0, 4000) + "\n=== streamed ===\n" +
                streamed->substr(0, 4000));
  if (placement == Placement::Large) {
    // a file this large streams without being asked to
    settings.path = Path::LineDriver;
    const auto unasked = batches_text(input, settings, batch_size, cap);
    if (unasked && *unasked != *in_memory)
      finding("batches of a large file streamed unasked differ from the batches in memory", "");
  }
  return 0;
}
