#pragma once
// What the parts of the state share among themselves: the geometry axes by
// name. Not for the other modules.
#include <array>
#include <string_view>

namespace kelvane::state {

inline constexpr std::array<std::string_view, 3> kGeometryNames{"X", "Y", "Z"};

// 0, 1, 2 for a name that is exactly X, Y or Z; -1 otherwise.
inline int geometry_index(std::string_view name) {
  if (name.size() != 1) return -1;
  switch (name[0]) {
    case 'X': return 0;
    case 'Y': return 1;
    case 'Z': return 2;
    default: return -1;
  }
}

}  // namespace kelvane::state
