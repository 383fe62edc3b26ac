#pragma once
// The Arrow C data interface as a consumer of fuzz_python's batches meets
// it: the two capsules of an export, their structures checked and every
// buffer read (so that the sanitizer sees a buffer freed too early), and
// the ways a consumer takes them: moved out whole or one child at a time
// and released when it likes, released in place, or left to the capsule.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_export/arrow_export.hpp"
#include "python_session.hpp"

namespace kelvane::fuzz::py {

// What the export of a batch must show.
struct BatchShape {
  std::size_t max_rows = SIZE_MAX;  // the run's batch size
  bool line_numbers = false;        // the batch leads with "line_no"
  bool variable_events = false;     // the batch of variable_events
};

// The capsules of one export, and the formats of the struct array's
// children, to read its buffers after the schema has gone.
struct Export {
  PyRef schema;
  PyRef array;
  std::vector<std::string> formats;
};

// Calls batch.__arrow_c_array__ with the arguments `how` picks (one of them
// refused) and checks the two structures; nothing when the call was refused.
std::optional<Export> export_batch(PyObject* batch, const BatchShape& shape, unsigned how);

// The structures a consumer has taken out of capsules, until it releases
// them; the release callback of each must mark it released.
class Taken {
 public:
  Taken() = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { release_all(); }

  // Takes the structure of a capsule as `how` says: moved out whole, one
  // child moved out, released in place, or asked for under another capsule
  // name (which is refused); or not at all. `formats` are the export's.
  void take(PyObject* capsule, const std::vector<std::string>& formats, unsigned how);
  // Reads the buffers of the `pick`-th structure taken, then releases it.
  void release(std::size_t pick);
  void release_all();
  std::size_t size() const { return held_.size(); }

 private:
  struct Held {
    std::unique_ptr<ArrowSchema> schema;
    std::unique_ptr<ArrowArray> array;
    std::string format;                // the array's own: "+s" for a whole batch
    std::vector<std::string> formats;  // its children's, for a whole batch
  };
  std::vector<Held> held_;
};

}  // namespace kelvane::fuzz::py
