#pragma once
// Letting a container's room go.

namespace kelvane::base {

// Empties `c` and frees its room. (`c = {}` does not: it assigns an empty
// list of elements, and a vector or a hash set keeps its room for them.)
template <typename Container>
void let_go(Container& c) {
  Container().swap(c);
}

}  // namespace kelvane::base
