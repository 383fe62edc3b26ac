#pragma once
// Text helpers of the whole system: ASCII case folding and comparison,
// trimming, UTF-8 decoding, validation and counting, Unicode upper-casing,
// and the writing of warning lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::text {

// ---------------------------------------------------------------------------
// ASCII

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The blanks of C's isspace: space, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An ASCII upper-case copy; other bytes are kept.
std::string to_upper(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool iequals(std::string_view a, std::string_view b);
// `name` upper-cased (ASCII) equals `upper` byte for byte.
bool equals_upper(std::string_view name, std::string_view upper);

// The ASCII upper case of a short text in a buffer of its own, so that the
// hot path (G and M words, names) upper-cases without allocating.
class UpperBuf {
 public:
  explicit UpperBuf(std::string_view s) {
    if (s.size() > sizeof buf_) {
      on_heap(s);
      return;
    }
    for (std::size_t i = 0; i < s.size(); ++i) buf_[i] = ascii_upper(s[i]);
    view_ = std::string_view(buf_, s.size());
  }
  UpperBuf(const UpperBuf&) = delete;
  UpperBuf& operator=(const UpperBuf&) = delete;
  std::string_view view() const { return view_; }

 private:
  void on_heap(std::string_view s);
  char buf_[48];
  std::string heap_;
  std::string_view view_;
};

// Without the leading and trailing bytes of `blanks`.
std::string_view trim(std::string_view s, std::string_view blanks = " \t\n\v\f\r");
std::string_view trim_end(std::string_view s, std::string_view blanks = " \t\n\v\f\r");

// ---------------------------------------------------------------------------
// UTF-8

// One decoded character. An invalid, overlong, surrogate or truncated
// sequence is one invalid character of one byte, with code U+FFFD.
struct Utf8Char {
  char32_t code = 0;
  std::size_t len = 1;
  bool valid = true;
};
Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// Whether the whole text is well-formed UTF-8 (ASCII runs are checked eight
// bytes at a time).
bool valid_utf8(std::string_view s);

#if defined(__SSE2__)
// The line feeds of the 64 bytes at p, as the bits of a mask (bit i for
// byte i).
inline std::uint64_t line_feed_mask_64(const char* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |= static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed))))
            << (16 * k);
  }
  return mask;
}

// How many line feeds the 64 bytes at p hold, counted without a population
// count instruction: the bytes that hold one summed up.
inline std::size_t count_line_feeds_64(const char* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i one = _mm_set1_epi8(1);
  __m128i ones = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    ones = _mm_add_epi8(ones, _mm_and_si128(_mm_cmpeq_epi8(v, feed), one));
  }
  const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
}
#endif

// How many line feeds `s` holds (64 bytes at a step where the machine reads
// them so).
std::size_t count_line_feeds(std::string_view s);
// The line feeds of `s`: how many there are; the offset just behind every
// `stride`-th of them is appended to `after` (stride >= 1).
std::size_t sampled_line_feeds(std::string_view s, std::size_t stride,
                               std::vector<std::size_t>& after);

// ---------------------------------------------------------------------------
// Short decimals

// A decimal of at most kExactDecimalDigits digits, the common number of a
// program: the integer its digits spell and the power of ten of its fraction
// are both exact doubles, so that one division rounds its value as reading
// the text does. Longer ones are read by the standard conversion.
inline constexpr std::size_t kExactDecimalDigits = 15;
inline constexpr double kExactPowersOfTen[kExactDecimalDigits + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The value of the digits gathered into `digits` (at most
// kExactDecimalDigits), of which the last `fraction_digits` follow the point.
inline double exact_decimal(std::uint64_t digits, std::size_t fraction_digits) {
  return static_cast<double>(digits) / kExactPowersOfTen[fraction_digits];
}

// The value of a whole text of the form [-]digits[.digits], [-]digits. or
// [-].digits with at most kExactDecimalDigits digits; nothing for any other.
std::optional<double> short_decimal(std::string_view s);

// Characters of a text, an invalid byte counting as one.
std::size_t char_count(std::string_view s);
// Byte offset of character `n` (the end of the text when it has fewer).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// A long line as errors show it: a window of limits::kErrorLineWindow bytes
// around byte `at` of a line longer than limits::kMaxErrorLineBytes (the line
// itself when shorter), each cut end marked "[... N bytes]" with the bytes
// left out there. Cuts fall between UTF-8 characters. `at` is where the
// line's byte `at` stands in `text`.
struct LineWindow {
  std::string text;
  std::size_t at = 0;
};
LineWindow line_window(std::string_view line, std::size_t at);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c);
// The text without leading / trailing Unicode whitespace.
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
inline std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

// Full upper-casing of UTF-8 text for the scripts NC programs use (ASCII,
// Latin-1, Latin Extended-A/B/Additional, Greek, Cyrillic, Armenian,
// fullwidth Latin) with the one-to-many cases (ß -> SS, ligatures, ŉ ...);
// other characters and invalid bytes are copied unchanged.
std::string upper_case(std::string_view s);

// ---------------------------------------------------------------------------
// Warnings

// "Warning [line N]: ", the start of a warning about one line.
std::string warning_prefix(std::size_t line);
// Writes one whole line (a "\n" is appended) to standard error at once, or
// keeps it in the hold in force on this thread.
void write_warning_line(std::string line);

// While one is in force on its thread, the warning lines written there are
// kept rather than written: a run that may yet end in an error that comes
// before all of its output holds them until it knows. Dropped with the hold
// unless released.
class WarningHold {
 public:
  WarningHold();
  ~WarningHold();
  WarningHold(const WarningHold&) = delete;
  WarningHold& operator=(const WarningHold&) = delete;
  // Ends the hold and writes the lines it kept, in order.
  void release();

 private:
  friend void write_warning_line(std::string line);
  std::vector<std::string> lines_;
  WarningHold* outer_;
  bool in_force_ = true;
};

}  // namespace kelvane::text
