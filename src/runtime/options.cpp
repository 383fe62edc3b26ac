#include "runtime/options.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "base/text.hpp"

// The run's settings from the environment, and the pool's size.
namespace kelvane::runtime {

namespace {

// The one reader of numbers in the environment: an optional "+" and
// decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!text::is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A variable's text, if set.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// An unsigned decimal, else the fallback.
std::size_t env_size(const char* name, std::size_t fallback) {
  const auto v = env_text(name);
  if (!v) return fallback;
  const auto n = parse_u64(*v);
  return n ? static_cast<std::size_t>(*n) : fallback;
}

std::size_t read_pool_threads() {
  // 0 is the default too
  const std::size_t n = env_size("RAYON_NUM_THREADS", 0);
  if (n > 0) return std::min<std::size_t>(n, 4096);
  // the cores this process may run on, as the affinity mask (a container's
  // or taskset's) allows
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

PathOptions PathOptions::from_environment() {
  PathOptions o;
  // NC_STAGE1: on unless "0" or "off" (any case)
  if (const auto v = env_text("NC_STAGE1")) o.stage1 = *v != "0" && !text::iequals(*v, "OFF");
  // NC_VM: exactly "1"
  o.frame_stack = env_text("NC_VM") == std::optional<std::string_view>("1");
  o.stream_min_bytes = env_size("NC_STREAM_MIN_BYTES", limits::kDefaultStreamMinBytes);
  // NC_STAGE1_STATS: set to valid UTF-8
  if (const auto v = env_text("NC_STAGE1_STATS")) o.stats = text::valid_utf8(*v);
  o.sparse_chunk_lines = env_size("NC_SPARSE_CHUNK_LINES", limits::kSparseChunkLines);
  o.held_sparse_tokens = env_size("NC_SPARSE_HELD_TOKENS", limits::kHeldSparseTokens);
  return o;
}

std::size_t pool_threads() {
  static const std::size_t threads = read_pool_threads();
  return threads;
}

}  // namespace kelvane::runtime
