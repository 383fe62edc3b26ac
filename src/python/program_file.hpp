#pragma once
// Reading a program file for a call with `input_is_path`: the read runs
// without the GIL, stops at the parser's size bound, lets Python's signal
// handlers interrupt a read that blocks, and notices a file that changed
// while it was read.
#include <expected>
#include <functional>
#include <string>

namespace kelvane::lib {

struct FileReadError {
  enum class Kind : unsigned char {
    Failed,       // `text` says why (an operating-system error, a bound, a change)
    NoMemory,     // the text could not be held
    Interrupted,  // a signal handler raised: its exception is set
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// The text of an operating-system error as it is reported to the user.
std::string os_error_text(int code);

// Reads the whole file at `path` as UTF-8 text. Called without the GIL;
// `signals` runs Python's signal handlers with the GIL held and answers
// false when one raised (a read that blocks on a FIFO, a terminal or a pipe
// is interrupted that way). No exception leaves it.
std::expected<std::string, FileReadError> read_program_file(const std::string& path,
                                                            const std::function<bool()>& signals);

}  // namespace kelvane::lib
