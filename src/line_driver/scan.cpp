#include "line_driver/scan.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace kelvane::line_driver {

// A number of more than 15 digits, read by the standard conversion.
[[gnu::noinline]] double convert_number(std::string_view text) {
  double v = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (res.ec == std::errc::result_out_of_range) {
    // overflow reads as an infinity, underflow as zero
    std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
  }
  return v;
}

}  // namespace kelvane::line_driver
