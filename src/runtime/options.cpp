#include "runtime/options.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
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

std::size_t read_pool_threads() {
  if (const char* v = std::getenv("RAYON_NUM_THREADS")) {
    if (auto n = parse_u64(v); n && *n > 0) return static_cast<std::size_t>(std::min<std::uint64_t>(*n, 4096));
  }
  // the cores this process may run on, as the affinity mask (a container's
  // or taskset's) allows
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool stage1_enabled() {
  const char* v = std::getenv("NC_STAGE1");
  if (v == nullptr) return true;
  const std::string_view s(v);
  if (s == "0") return false;
  return !text::iequals(s, "OFF");
}

std::size_t stream_min_bytes() {
  const char* v = std::getenv("NC_STREAM_MIN_BYTES");
  if (v == nullptr) return limits::kDefaultStreamMinBytes;
  auto n = parse_u64(v);
  if (!n) return limits::kDefaultStreamMinBytes;
  return static_cast<std::size_t>(*n);
}

bool stats_enabled() {
  const char* v = std::getenv("NC_STAGE1_STATS");
  return v != nullptr && text::valid_utf8(v);
}

namespace {

// An unsigned decimal as the other switches read it, else the fallback.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const auto n = parse_u64(v);
  return n ? static_cast<std::size_t>(*n) : fallback;
}

// NC_VM exactly "1".
bool frame_stack_requested() {
  const char* v = std::getenv("NC_VM");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

PathOptions PathOptions::from_environment() {
  PathOptions o;
  o.stage1 = stage1_enabled();
  o.frame_stack = frame_stack_requested();
  o.stream_min_bytes = runtime::stream_min_bytes();
  o.stats = stats_enabled();
  o.sparse_chunk_lines = env_size("NC_SPARSE_CHUNK_LINES", limits::kSparseChunkLines);
  o.held_sparse_tokens = env_size("NC_SPARSE_HELD_TOKENS", limits::kHeldSparseTokens);
  return o;
}

std::size_t pool_threads() {
  static const std::size_t threads = read_pool_threads();
  return threads;
}

}  // namespace kelvane::runtime
