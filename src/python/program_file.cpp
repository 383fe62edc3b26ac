#include "python/program_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/limits.hpp"
#include "base/text.hpp"
#include "runtime/pool.hpp"
#include "runtime/threads.hpp"

namespace kelvane::lib {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

using Failure = std::unexpected<FileReadError>;

Failure failed(std::string text) { return Failure(FileReadError{FileReadError::Kind::Failed, std::move(text)}); }
Failure os_failure(int code) { return failed(os_error_text(code)); }
Failure interrupted() { return Failure(FileReadError{FileReadError::Kind::Interrupted, {}}); }

constexpr const char* kTooLarge = "file too large for the parser: at most 4 GiB of text";
constexpr const char* kChanged = "the file changed while it was read";

// The descriptor, closed however the read ends.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs `job` on a second thread that takes no signals (they go to the
// caller, whose blocking calls they are meant to interrupt) while the caller
// runs `mine`; both on the caller's thread when no thread can be started.
template <typename Job, typename Mine>
void two_at_once(Job job, Mine mine) {
  runtime::Thread other = runtime::start_thread({runtime::kReadThreadName, 0, true}, job);
  mine();
  if (other) {
    other.join();
  } else {
    job();
  }
}

// Reads `n` bytes at `offset` of the file into `p`: how many it could read
// (fewer at the end of the file); the error number on failure.
std::expected<std::size_t, int> read_at(int fd, char* p, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;  // a regular file's read does not block for long
      return std::unexpected(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Large files are read and checked in two halves at once: the copy out of
// the page cache and the pages it fills cost about as much as the scan of
// the program that follows. Not while other runs are in flight: they share
// the machine's cores already, and a second thread would only add its start.
constexpr std::size_t kReadInHalvesFrom = std::size_t{8} << 20;
bool read_in_halves(std::size_t n) {
  return n >= kReadInHalvesFrom && runtime::runs_in_flight() == 0;
}

// Reads the first `n` bytes of the file into `p`, in two halves at once when
// they are many: how many it could read, or the error number.
std::expected<std::size_t, int> read_start(int fd, char* p, std::size_t n) {
  if (!read_in_halves(n)) return read_at(fd, p, n, 0);
  const std::size_t half = n / 2;
  std::expected<std::size_t, int> first = 0;
  std::expected<std::size_t, int> second = 0;
  two_at_once([&] { second = read_at(fd, p + half, n - half, static_cast<off_t>(half)); },
              [&] { first = read_at(fd, p, half, 0); });
  if (!first) return first;
  if (!second) return second;
  // a file that shrank meanwhile: what was read of its second half follows
  // the first only when the first is whole
  return *first < half ? *first : half + *second;
}

// Whether the text is UTF-8, checked in two halves at once when it is large:
// the cut is moved to the start of a character.
bool valid_utf8_text(std::string_view text) {
  if (!read_in_halves(text.size())) return text::valid_utf8(text);
  std::size_t cut = text.size() / 2;
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) ++cut;
  bool first = true;
  bool second = true;
  two_at_once([&] { second = text::valid_utf8(text.substr(cut)); },
              [&] { first = text::valid_utf8(text.substr(0, cut)); });
  return first && second;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the rest of a file without a size (a FIFO, a terminal, a device, a
// file of /proc) onto `text`, up to the parser's bound.
std::expected<void, FileReadError> read_stream(int fd, std::string& text,
                                               const std::function<bool()>& signals) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR) return os_failure(errno);
      if (!signals()) return interrupted();
      continue;
    }
    if (n == 0) return {};
    if (static_cast<std::size_t>(n) > limits::kMaxParseBytes - text.size()) return failed(kTooLarge);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, FileReadError> read_file(const std::string& path,
                                                    const std::function<bool()>& signals) {
  if (path.find('\0') != std::string::npos)
    return failed("file name contained an unexpected NUL byte");
  FileDescriptor file;
  // opening a FIFO waits for its writer
  while ((file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) return os_failure(errno);
    if (!signals()) return interrupted();
  }
  std::string text;
  struct stat before {};
  if (::fstat(file.fd, &before) != 0) return os_failure(errno);
  if (S_ISREG(before.st_mode) && before.st_size > 0) {
    const auto size = static_cast<std::size_t>(before.st_size);
    if (size > limits::kMaxParseBytes) return failed(kTooLarge);
    // a regular file is read straight into the text, which is not filled first
    int read_error = 0;
    text.resize_and_overwrite(size, [&](char* p, std::size_t n) {
      const std::expected<std::size_t, int> got = read_start(file.fd, p, n);
      if (!got) {
        read_error = got.error();
        return std::size_t{0};
      }
      return *got;
    });
    if (read_error != 0) return os_failure(read_error);
    // it is whole only when it ends where its size said, and nothing about
    // it changed while it was read
    char extra;
    ssize_t more;
    while ((more = ::pread(file.fd, &extra, 1, static_cast<off_t>(size))) < 0 && errno == EINTR) {
    }
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return os_failure(errno);
    if (text.size() != size || more != 0 || !same_file_state(before, after)) return failed(kChanged);
  } else if (auto streamed = read_stream(file.fd, text, signals); !streamed) {
    return std::unexpected(std::move(streamed.error()));
  }
  if (!valid_utf8_text(text)) return failed("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::expected<std::string, FileReadError> read_program_file(const std::string& path,
                                                            const std::function<bool()>& signals) {
  try {
    return read_file(path, signals);
  } catch (const std::bad_alloc&) {
    return Failure(FileReadError{FileReadError::Kind::NoMemory, {}});
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace kelvane::lib
