#pragma once
// What closing a block does to its cells: the rules that look at a block as
// a whole once all of its words are in, rather than at one word.
#include "output/row.hpp"

namespace kelvane::output {

// A G4 block's F value (else its S value) becomes its cell "dwell". The
// first block in G91 warns, once a run (`warned_g91` remembers it), that its
// axis values are not made absolute.
void close_block(Row& row, bool& warned_g91);

}  // namespace kelvane::output
