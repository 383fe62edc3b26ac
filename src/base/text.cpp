/*
 * Implements the text helpers declared in the header: ASCII case folding and comparison, trimming,
 * UTF-8 decoding with counting and character offsets, Unicode trimming and upper-casing, and the
 * warning output. decode_utf8 is the step that valid_utf8, char_count, byte_offset_of_char, the
 * Unicode trims and upper_case all advance by. It turns a bad sequence into one invalid character
 * of one byte, so every loop still moves forward. Line feeds are counted in 64-byte blocks with
 * the header's SSE2 helpers where they are compiled in, and the tail byte by byte.
 * write_warning_line sends each line either to the innermost WarningHold of its thread, reached
 * through a thread-local pointer that holds chain via outer_, or straight to stderr.
 */
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/limits.hpp"

namespace kelvane::text {

// ---------------------------------------------------------------------------
// ASCII

std::string to_upper(std::string_view s) {
  // ascii_upper changes only a to z, so every non-ASCII byte, and with it any UTF-8 sequence, is
  // copied unchanged.
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Different lengths can never match, since folding keeps one byte per byte; non-ASCII bytes must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// Only `name` is folded, so `upper` must already be upper case: equals_upper("g1", "G1") is true,
// equals_upper("G1", "g1") is false.
bool equals_upper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_upper(name[i]) != upper[i]) return false;
  return true;
}

// Used by the constructor when the text exceeds the 48-byte buffer; view_ then points into heap_,
// which is one reason copying is deleted.
void UpperBuf::on_heap(std::string_view s) {
  heap_ = to_upper(s);
  view_ = heap_;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const auto b = s.find_first_not_of(blanks);
  // Empty or all blanks: an empty view taken at the end of `s` (trim("   ") has offset 3, size 0),
  // so its pointer still lies within `s`.
  if (b == std::string_view::npos) return s.substr(s.size());
  const auto e = s.find_last_not_of(blanks);
  // A non-blank byte exists here, so e >= b and the length is at least one.
  return s.substr(b, e - b + 1);
}

std::string_view trim_end(std::string_view s, std::string_view blanks) {
  const auto e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}

// ---------------------------------------------------------------------------
// UTF-8

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
  // Precondition pos < s.size(); s[pos] is read without a check.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Utf8Char kInvalid{0xFFFD, 1, false};
  std::size_t len = 0;
  char32_t c = 0;
  // C0 and C1 can only start overlong two-byte forms and F5 or above would pass U+10FFFF, so those
  // lead bytes fall to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; c = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; c = b0 & 0x0F; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; c = b0 & 0x07; }
  else return kInvalid;
  // A sequence cut off by the end of the text is invalid with length 1, so the caller resumes at
  // the next byte.
  if (pos + len > s.size()) return kInvalid;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // Each continuation byte must be 10xxxxxx and adds six bits: E2 82 AC gives 2, then 0x82, then
    // 0x20AC.
    if ((b & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (b & 0x3F);
  }
  // overlong forms, surrogates and values past U+10FFFF are not characters
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return kInvalid;
  return {c, len, true};
}

std::size_t count_line_feeds(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Only whole 64-byte blocks go through SSE2; the loop below counts the remaining 0 to 63 bytes.
  for (; i + 64 <= s.size(); i += 64) n += count_line_feeds_64(s.data() + i);
#endif
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

std::size_t sampled_line_feeds(std::string_view s, std::size_t stride,
                               std::vector<std::size_t>& after) {
  const char* base = s.data();
  const std::size_t size = s.size();
  std::size_t count = 0;
  std::size_t pos = 0;
#if defined(__SSE2__)
  // 64 bytes at a time: their line feeds counted, and walked one by one
  // only where a sample falls among them
  std::size_t to_next = stride;  // line feeds until the next sample
  // While a block holds fewer line feeds than to_next, it is only counted; otherwise its mask is
  // walked bit by bit.
  for (; pos + 64 <= size; pos += 64) {
    const std::size_t found = count_line_feeds_64(base + pos);
    if (found < to_next) {
      to_next -= found;
      count += found;
      continue;
    }
    // mask &= mask - 1 clears the lowest set bit, and countr_zero gives its byte index. With
    // stride 3, to_next 1 and feeds at bytes 5 and 9, pos + 6 is appended and to_next becomes 2.
    for (std::uint64_t mask = line_feed_mask_64(base + pos); mask != 0; mask &= mask - 1) {
      ++count;
      if (--to_next == 0) {
        after.push_back(pos + static_cast<std::size_t>(std::countr_zero(mask)) + 1);
        to_next = stride;
      }
    }
  }
#endif
  // to_next always equals stride - count % stride here, so the modulo test continues the same
  // sampling; it needs stride >= 1.
  while (pos < size) {
    const void* hit = std::memchr(base + pos, '\n', size - pos);
    if (hit == nullptr) break;
    // pos moves just past the found feed, which is also the offset a sample records.
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base) + 1;
    if (++count % stride == 0) after.push_back(pos);
  }
  return count;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, 32 bytes at a time (four words the compiler may load as
    // one vector), then eight
    while (s.size() - i >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // A set high bit in any of the 32 bytes marks a non-ASCII byte; the loop breaks to take the
      // eight-byte and decoding steps.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The ASCII runs may have reached the end exactly.
    if (i >= s.size()) break;
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    // After one character, control returns to the fast ASCII loops.
    i += c.len;
  }
  return true;
}

std::optional<double> short_decimal(std::string_view s) {
  const char* p = s.data();
  const char* const last = p + s.size();
  // Only a leading minus is taken; a plus sign, blanks or an exponent give nullopt.
  const bool negative = p < last && *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  std::size_t count = 0;
  std::size_t fraction = 0;
  bool point = false;
  for (; p < last; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
      // Counts the digits after the point; a second point is rejected by the next branch.
      fraction += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // "-", "." and "" have no digits. With at most 15 digits, `digits` stays below 10^15 and is
  // exact: "-12.50" gives 1250 / 100 = 12.5, negated. Leading zeros count, and "-0" yields -0.0.
  if (count == 0 || count > kExactDecimalDigits) return std::nullopt;
  const double v = exact_decimal(digits, fraction);
  return negative ? -v : v;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  // An invalid byte has length 1, so each counts as one character.
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++count;
  return count;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops at the end of the text when `n` exceeds the character count, returning s.size().
  for (; n > 0 && i < s.size(); --n) i += decode_utf8(s, i).len;
  return i;
}

LineWindow line_window(std::string_view line, std::size_t at) {
  // A short line is returned whole, with `at` clamped to its size.
  if (line.size() <= limits::kMaxErrorLineBytes) return {std::string(line), std::min(at, line.size())};
  auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  at = std::min(at, line.size());
  constexpr std::size_t kHalf = limits::kErrorLineWindow / 2;
  std::size_t begin = at > kHalf ? at - kHalf : 0;
  std::size_t end = std::min(line.size(), begin + limits::kErrorLineWindow);
  // Near the end of the line, begin is pulled back so the window keeps its full width (were it 100
  // bytes, at 990 of 1000 gives 900 to 1000).
  if (end - begin < limits::kErrorLineWindow) begin = end - limits::kErrorLineWindow;
  while (begin > 0 && is_continuation(line[begin])) ++begin;
  while (end < line.size() && is_continuation(line[end])) --end;
  auto marker = [](std::size_t bytes) { return "[... " + std::to_string(bytes) + " bytes]"; };
  LineWindow w;
  w.text.reserve(end - begin + 64);
  if (begin > 0) w.text += marker(begin);
  // Moving begin and end off continuation bytes can move them past `at`, so it is clamped before
  // being shifted behind the leading marker.
  w.at = w.text.size() + (std::clamp(at, begin, end) - begin);
  w.text += line.substr(begin, end - begin);
  // The trailing marker counts the bytes cut after end.
  if (end < line.size()) w.text += marker(line.size() - end);
  return w;
}

// One to four bytes by range: 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) {
  // The code points of the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes, nearly all of a program, without decoding
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII is judged without decoding: only tab to carriage return and space are blanks.
    if (b < 0x80) {
      if (b != 0x20 && (b < 0x09 || b > 0x0D)) break;
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    // Trimming stops at an invalid sequence as at any non-blank; U+0085 and others are found only
    // through decoding.
    if (!c.valid || !is_unicode_whitespace(c.code)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // step back to the start of the last character
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most one character can have.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const Utf8Char c = decode_utf8(s, start);
    // If the sequence found does not end exactly at `end`, as with stray continuation bytes,
    // trimming stops and those bytes stay.
    if (start + c.len != end || !c.valid || !is_unicode_whitespace(c.code)) break;
    end = start;
  }
  return s.substr(0, end);
}

namespace {

// The one-to-many upper-case mappings; nullptr when there is none.
const char* special_upper(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";
    case 0x0149: return "\u02BCN";
    case 0x01F0: return "J\u030C";
    case 0x0390: return "\u0399\u0308\u0301";
    case 0x03B0: return "\u03A5\u0308\u0301";
    case 0x0587: return "\u0535\u0552";
    case 0x1E96: return "H\u0331";
    case 0x1E97: return "T\u0308";
    case 0x1E98: return "W\u030A";
    case 0x1E99: return "Y\u030A";
    case 0x1E9A: return "A\u02BE";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

// The simple (one-to-one) upper case of a code point.
char32_t simple_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // Latin-1
  if (c == 0x00B5) return 0x039C;
  // à to þ, except ÷, sit 0x20 above their capitals.
  if ((c >= 0x00E0 && c <= 0x00FE) && c != 0x00F7) return c - 0x20;
  if (c == 0x00FF) return 0x0178;
  // Latin Extended-A
  if (c >= 0x0100 && c <= 0x017F) {
    if (c == 0x0131) return 'I';
    if (c == 0x017F) return 'S';
    // These have no one-to-one capital within this range and are kept.
    if (c == 0x0130 || c == 0x0138 || c == 0x0149) return c;
    // In these ranges capitals are even and small letters odd: 0x0101 gives 0x0100.
    if ((c >= 0x0100 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
      return (c & 1) ? c - 1 : c;
    // Here the pairing is shifted: capitals odd, small letters even, so 0x013A gives 0x0139.
    if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
      return (c & 1) ? c : c - 1;
    return c;
  }
  // Latin Extended-B: the regular pairs used by European languages
  if ((c >= 0x01CD && c <= 0x01DC)) return (c & 1) ? c : c - 1;
  if ((c >= 0x01DE && c <= 0x01EF) || (c >= 0x01F8 && c <= 0x021F) ||
      (c >= 0x0222 && c <= 0x0233))
    return (c & 1) ? c - 1 : c;
  // Digraph triples (capital, title, small): the small form is two above the capital and the title
  // form one above, so 0x01C6 and 0x01C5 both give 0x01C4.
  if (c == 0x01C6 || c == 0x01C9 || c == 0x01CC || c == 0x01F3) return c - 2;
  if (c == 0x01C5 || c == 0x01C8 || c == 0x01CB || c == 0x01F2) return c - 1;
  // Greek
  if (c >= 0x0370 && c <= 0x03FF) {
    if (c == 0x03AC) return 0x0386;
    // 0x03AD to 0x03AF map to 0x0388 to 0x038A.
    if (c >= 0x03AD && c <= 0x03AF) return c - 37;
    if (c == 0x03C2) return 0x03A3;
    if (c >= 0x03B1 && c <= 0x03CB) return c - 0x20;
    if (c == 0x03CC) return 0x038C;
    // 0x03CD and 0x03CE map to 0x038E and 0x038F.
    if (c == 0x03CD || c == 0x03CE) return c - 63;
    if (c >= 0x03D8 && c <= 0x03EF) return (c & 1) ? c - 1 : c;
    return c;
  }
  // Cyrillic
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
  // 0x0450 to 0x045F map to 0x0400 to 0x040F.
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
  if ((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) ||
      (c >= 0x04D0 && c <= 0x052F))
    return (c & 1) ? c - 1 : c;
  if (c >= 0x04C1 && c <= 0x04CE) return (c & 1) ? c : c - 1;
  if (c == 0x04CF) return 0x04C0;
  // Armenian
  if (c >= 0x0561 && c <= 0x0586) return c - 0x30;
  // Latin Extended Additional
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c - 1 : c;
  // Greek Extended: the plain-vowel rows
  if (c >= 0x1F00 && c <= 0x1F6F) {
    const char32_t low = c & 0xF;
    // Within a row, small letters sit at 0 to 7 and capitals 8 higher. Rows 0x1F10 and 0x1F40 have
    // only six pairs, and in row 0x1F50 only the odd ones have capitals.
    if (low < 8) {
      const char32_t row = c & 0xFFF0;
      if (row == 0x1F10 || row == 0x1F40) return low < 6 ? c + 8 : c;
      if (row == 0x1F50) return (c & 1) ? c + 8 : c;
      return c + 8;
    }
    return c;
  }
  // Fullwidth Latin
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

}  // namespace

std::string upper_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII is upper-cased without decoding.
    if (b < 0x80) {
      out += ascii_upper(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) {
      // The invalid case has length 1, so only this byte is copied and the next one is decoded
      // afresh.
      out += s[i];  // an invalid byte stays as it is
    } else if (const char* special = special_upper(c.code)) {
      out += special;
    } else {
      append_utf8(out, simple_upper(c.code));
    }
    i += c.len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Warnings

std::string warning_prefix(std::size_t line) {
  return "Warning [line " + std::to_string(line) + "]: ";
}

namespace {
// The innermost hold of this thread; null means lines go straight to stderr.
thread_local WarningHold* warning_hold = nullptr;
}  // namespace

void write_warning_line(std::string line) {
  // The newline is appended before holding, which is why release pops it before writing the line
  // again.
  line.push_back('\n');
  if (warning_hold != nullptr) {
    warning_hold->lines_.push_back(std::move(line));
    return;
  }
  // Each line goes out in one fwrite and is flushed at once.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Chains onto the hold already in force, which becomes current again when this one ends.
WarningHold::WarningHold() : outer_(warning_hold) { warning_hold = this; }

WarningHold::~WarningHold() {
  // release has already restored the outer hold, so only a hold still in force restores it here;
  // its kept lines are dropped.
  if (in_force_) warning_hold = outer_;
}

void WarningHold::release() {
  if (!in_force_) return;
  in_force_ = false;
  // Restored before writing, so the kept lines pass to the outer hold or to stderr rather than
  // back into this one.
  warning_hold = outer_;
  for (std::string& line : lines_) {
    line.pop_back();
    write_warning_line(std::move(line));
  }
  lines_.clear();
}

}  // namespace kelvane::text
