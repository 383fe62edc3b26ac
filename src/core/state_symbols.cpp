// The symbol table: numeric variables by name and array elements, the
// elements a DEF declares held in dense blocks.
#include "core/state.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <stdexcept>

namespace kelvane::state {

// Stores numeric variables by name in a map (named_); array elements use keys such as "A[1,2]"
// with up to three indices. Once a DEF declares an array, the elements of that name and rank live
// in a dense row-major block, and lookups parse the key and index the block whenever the index
// lies inside its box. Elements outside every block stay in the map and are counted per shape, so
// a later declaration can absorb them. spelled_ remembers value pointers by spelling and is
// forgotten on new map keys and on every declaration. Iteration walks the map first, then every
// block element, building keys on the fly.
void format_element_key(std::string& out, std::string_view name,
                        std::span<const std::int32_t> index) {
  out.assign(name);
  out.push_back('[');
  for (std::size_t d = 0; d < index.size(); ++d) {
    if (d) out.push_back(',');
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, index[d]);
    out.append(buf, res.ptr);
  }
  out.push_back(']');
}

namespace {

using Index = std::array<std::int32_t, 3>;

// An element key split into its array name and indices: "A[1,2]" gives A,
// two indices, 1 and 2. Only the form element keys are written in (decimal
// indices without sign or leading zeros, no blanks) is taken.
struct ParsedKey {
  std::string_view name;
  // Number of indices, from 1 to 3 in a parsed key.
  std::size_t rank = 0;
  Index index{0, 0, 0};
};

std::optional<ParsedKey> parse_element_key(std::string_view key) {
  // "A[0]" is the shortest possible element key.
  if (key.size() < 4 || key.back() != ']') return std::nullopt;
  const std::size_t open = key.find('[');
  if (open == 0 || open == std::string_view::npos) return std::nullopt;
  ParsedKey out;
  out.name = key.substr(0, open);
  std::size_t i = open + 1;
  const std::size_t stop = key.size() - 1;
  while (true) {
    // A fourth index, or an empty one as in "A[1,]", rejects the key.
    if (out.rank == 3 || i >= stop) return std::nullopt;
    const std::size_t first = i;
    std::int64_t v = 0;
    while (i < stop && key[i] >= '0' && key[i] <= '9') {
      v = v * 10 + (key[i] - '0');
      // The bound is checked after every digit, so v never leaves int64 range.
      if (v > INT32_MAX) return std::nullopt;
      ++i;
    }
    // Example: "B[10,0]" gives B, rank 2 and {10,0}, while "B[01]" is refused for its leading
    // zero.
    if (i == first || (key[first] == '0' && i - first > 1)) return std::nullopt;
    out.index[out.rank++] = static_cast<std::int32_t>(v);
    if (i == stop) return out;
    if (key[i] != ',') return std::nullopt;
    ++i;
  }
}

void format_key(std::string& out, std::string_view name, std::size_t rank, const Index& idx) {
  format_element_key(out, name, std::span<const std::int32_t>(idx.data(), rank));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  // Saturating at UINT64_MAX keeps comparisons against the limit meaningful when a product
  // overflows.
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Elements of the box [0, b0] x ... (saturating).
std::uint64_t box_size(std::size_t rank, const Index& bounds) {
  std::uint64_t n = 1;
  for (std::size_t d = 0; d < rank; ++d)
    n = saturating_mul(n, static_cast<std::uint64_t>(bounds[d]) + 1);
  return n;
}

bool box_holds(std::size_t rank, const Index& box, const Index& idx) {
  for (std::size_t d = 0; d < rank; ++d)
    if (idx[d] > box[d]) return false;
  return true;
}

// Row-major position of an index in a box.
std::size_t slot_in(std::size_t rank, const Index& box, const Index& idx) {
  std::size_t slot = 0;
  for (std::size_t d = 0; d < rank; ++d)
    slot = slot * (static_cast<std::size_t>(box[d]) + 1) + static_cast<std::size_t>(idx[d]);
  return slot;
}

// This inverts slot_in: slot 6 in bounds {2,3} gives idx[1] = 6 % 4 = 2, then slot 1 gives idx[0]
// = 1.
Index index_of_slot(std::size_t rank, const Index& box, std::size_t slot) {
  Index idx{0, 0, 0};
  for (std::size_t d = rank; d-- > 0;) {
    const std::size_t extent = static_cast<std::size_t>(box[d]) + 1;
    idx[d] = static_cast<std::int32_t>(slot % extent);
    slot /= extent;
  }
  return idx;
}

// Calls fn(index) for every index of the box, row-major.
template <typename F>
void for_each_index(std::size_t rank, const Index& box, F&& fn) {
  // The index counts like an odometer with the last dimension fastest, which needs rank to be 1 to
  // 3.
  Index idx{0, 0, 0};
  while (true) {
    fn(idx);
    std::size_t d = rank;
    while (true) {
      --d;
      if (idx[d] < box[d]) {
        ++idx[d];
        break;
      }
      idx[d] = 0;
      if (d == 0) return;
    }
  }
}

}  // namespace

// Rank and shapes are filled even when no block holds the index, so writers can count the key as
// sparse. block and slot are set only on a hit, and a plain name gives rank 0.
SymbolTable::Located SymbolTable::locate(std::string_view key) const {
  Located at;
  if (key.empty() || key.back() != ']') return at;
  auto parsed = parse_element_key(key);
  if (!parsed) return at;
  at.rank = parsed->rank;
  auto it = array_index_.find(parsed->name);
  if (it == array_index_.end()) return at;
  at.shapes = &arrays_[it->second];
  // dense is indexed by rank - 1, so one name can hold blocks of different ranks.
  const std::optional<DenseArray>& block = at.shapes->dense[parsed->rank - 1];
  if (block && box_holds(parsed->rank, block->bounds, parsed->index)) {
    at.block = &*block;
    at.slot = slot_in(parsed->rank, block->bounds, parsed->index);
  }
  return at;
}

const double* SymbolTable::find_value(std::string_view key) const {
  // an element key ends with its index; names are looked up in the map alone
  if (!key.empty() && key.back() == ']') {
    const Located at = locate(key);
    // An element outside the block falls through to the map.
    if (at.block) return &at.block->values[at.slot];
  }
  auto it = named_.find(key);
  return it == named_.end() ? nullptr : &it->second;
}

double* SymbolTable::find_spelled_slowly(std::string_view name) {
  const text::UpperBuf upper(name);
  // The key is looked up in upper case, but the pointer is remembered under the original spelling.
  double* value = const_cast<double*>(std::as_const(*this).find_value(upper.view()));
  // an element's value may sit in a block, which a DEF moves without a new key
  if (value != nullptr && !name.empty() && name.size() <= SpelledNames::kLongest &&
      name.back() != ']')
    spelled_.remember(SpelledNames::key_of(name, true), value);
  return value;
}

double* SymbolTable::find_and_remember(std::string_view key,
                                       const SpelledNames::Key& remembered) {
  double* value = const_cast<double*>(std::as_const(*this).find_value(key));
  if (value != nullptr) spelled_.remember(remembered, value);
  return value;
}

// Adds an empty shape entry for a name seen for the first time and records its position in
// array_index_.
SymbolTable::ArrayShapes& SymbolTable::shapes_of(std::string_view name) {
  auto it = array_index_.find(name);
  if (it != array_index_.end()) return arrays_[it->second];
  array_index_.emplace(std::string(name), arrays_.size());
  arrays_.emplace_back();
  arrays_.back().name.assign(name);
  return arrays_.back();
}

double& SymbolTable::slot_for_write(std::string_view key, bool& inserted) {
  const Located at = locate(key);
  if (at.block) {
    inserted = false;
    return const_cast<DenseArray*>(at.block)->values[at.slot];
  }
  auto [it, fresh] = named_.try_emplace(std::string(key), 0.0);
  inserted = fresh;
  // Every new map key forgets the remembered pointers.
  if (fresh) spelled_.forget();
  // at.rank is nonzero only for a well-formed element key, which is counted as sparse for its
  // rank.
  if (fresh && at.rank) {
    // an element key held in the map: counted so that a block growing over
    // it later knows to take it out
    const std::string_view name = key.substr(0, key.find('['));
    ++shapes_of(name).sparse[at.rank - 1];
    ++sparse_total_;
  }
  return it.value();
}

template <bool Const, typename MapIt>
void SymbolTable::at_map_entry(Iter<Const>& it, MapIt m) {
  it.in_map_ = true;
  it.map_it_ = m;
  it.key_ = &m->first;
  it.value_ = &m.value();
}

template <typename Self>
SymbolTable::Iter<std::is_const_v<Self>> SymbolTable::find_in(Self& self, std::string_view key) {
  Iter<std::is_const_v<Self>> it;
  it.table_ = &self;
  const Located at = self.locate(key);
  // The shape's index is recovered from its pointer's offset into arrays_.
  if (at.block) {
    self.position(it, static_cast<std::size_t>(at.shapes - self.arrays_.data()), at.rank - 1,
                  at.slot);
    return it;
  }
  auto m = self.named_.find(key);
  // A missing key gives a default-constructed iterator.
  if (m == self.named_.end()) return {};
  at_map_entry(it, m);
  return it;
}

template <typename Self>
SymbolTable::Iter<std::is_const_v<Self>> SymbolTable::first_of(Self& self) {
  Iter<std::is_const_v<Self>> it;
  it.table_ = &self;
  // Map entries come first; with an empty map, iteration starts at the first block element.
  if (self.named_.begin() != self.named_.end()) {
    at_map_entry(it, self.named_.begin());
    return it;
  }
  self.position(it, 0, 0, 0);
  return it;
}

SymbolTable::iterator SymbolTable::find(std::string_view key) { return find_in(*this, key); }

SymbolTable::const_iterator SymbolTable::find(std::string_view key) const {
  return find_in(*this, key);
}

template <bool Const>
void SymbolTable::position(Iter<Const>& it, std::size_t shape, std::size_t rank,
                           std::size_t slot) const {
  // the first element at or after (shape, rank, slot)
  for (; shape < arrays_.size(); ++shape, rank = 0, slot = 0) {
    const ArrayShapes& a = arrays_[shape];
    for (; rank < 3; ++rank, slot = 0) {
      const std::optional<DenseArray>& block = a.dense[rank];
      if (!block || slot >= block->values.size()) continue;
      it.in_map_ = false;
      it.shape_ = shape;
      it.rank_ = rank;
      it.slot_ = slot;
      format_key(it.element_key_, a.name, rank + 1, index_of_slot(rank + 1, block->bounds, slot));
      it.key_ = &it.element_key_;
      it.value_ = const_cast<typename Iter<Const>::Value*>(&block->values[slot]);
      return;
    }
  }
  // Null key_ and value_ mark that no element is left.
  it.key_ = nullptr;
  it.value_ = nullptr;
}

template <bool Const>
void SymbolTable::advance(Iter<Const>& it) const {
  if (it.in_map_) {
    ++it.map_it_;
    if (it.map_it_ != named_.end()) {
      it.key_ = &it.map_it_->first;
      it.value_ = const_cast<typename Iter<Const>::Value*>(&it.map_it_->second);
      return;
    }
    // Once past the last map entry, iteration moves on to the first block element.
    position(it, 0, 0, 0);
    return;
  }
  position(it, it.shape_, it.rank_, it.slot_ + 1);
}

// The template is defined only in this file, so both forms are instantiated here.
template void SymbolTable::advance<false>(Iter<false>&) const;
template void SymbolTable::advance<true>(Iter<true>&) const;

SymbolTable::iterator SymbolTable::begin() { return first_of(*this); }

SymbolTable::const_iterator SymbolTable::begin() const { return first_of(*this); }

const double& SymbolTable::at(std::string_view key) const {
  const double* v = find_value(key);
  if (!v) throw std::out_of_range("no variable " + std::string(key));
  return *v;
}

// A missing key is created with value 0.0.
double& SymbolTable::operator[](std::string_view key) {
  bool inserted = false;
  return slot_for_write(key, inserted);
}

// Returns true only when a new map entry was made; a write into a block always returns false.
bool SymbolTable::insert_or_assign(std::string_view key, double value) {
  bool inserted = false;
  slot_for_write(key, inserted) = value;
  return inserted;
}

bool SymbolTable::emplace(std::string_view key, double value) {
  if (find_value(key)) return false;
  return insert_or_assign(key, value);
}

bool SymbolTable::may_store(std::string_view key, std::uint64_t limit) const {
  // Plain names and existing keys are always allowed; only a new element key is checked against
  // the limit.
  if (key.empty() || key.back() != ']' || find_value(key)) return true;
  return stored_elements() < limit;
}

std::size_t SymbolTable::size() const {
  // Every block slot counts as a variable, whether or not it was ever written.
  std::size_t n = named_.size();
  for (const ArrayShapes& a : arrays_)
    for (const std::optional<DenseArray>& block : a.dense)
      if (block) n += block->values.size();
  return n;
}

// Returns nullopt on success. On refusal it returns the saturated element count that would have
// been needed, and nothing is changed. Three cases follow: no block yet, a new box inside the old
// block, and a box that grows or crosses the block.
std::optional<std::uint64_t> SymbolTable::declare_array(std::string_view name,
                                                        std::span<const std::int32_t> bounds,
                                                        std::uint64_t limit) {
  // the map may gain or lose element keys
  spelled_.forget();
  const std::size_t rank = bounds.size();
  Index box{0, 0, 0};
  for (std::size_t d = 0; d < rank && d < 3; ++d) box[d] = bounds[d];
  // the elements held one by one count as well: every element a run holds
  // counts against the one limit
  const std::uint64_t counted = std::max(declared_, stored_elements());
  // Example: with a limit of 100 and 90 elements counted, room is 10.
  const std::uint64_t room = counted >= limit ? 0 : limit - counted;
  const std::uint64_t n = box_size(rank, box);
  ArrayShapes& shapes = shapes_of(name);
  // bounds must hold 1 to 3 values, since rank - 1 indexes dense.
  std::optional<DenseArray>& held = shapes.dense[rank - 1];
  std::size_t& sparse = shapes.sparse[rank - 1];
  std::string key;

  // Element keys of this shape that the map holds inside `region` but
  // outside `old` (none: no old box) are dropped: the block now holds them.
  auto take_from_map = [&](const Index& region, const std::optional<Index>& old) {
    if (sparse == 0) return;
    for_each_index(rank, region, [&](const Index& idx) {
      if (sparse == 0 || (old && box_holds(rank, *old, idx))) return;
      format_key(key, name, rank, idx);
      if (named_.erase(key)) {
        --sparse;
        --sparse_total_;
      }
    });
  };
  // Every element of `region` (inside the block's box) becomes 0.0.
  auto zero_region = [&](DenseArray& block, const Index& region) {
    for_each_index(rank, region, [&](const Index& idx) {
      block.values[slot_in(rank, block.bounds, idx)] = 0.0;
    });
  };
  auto make_block = [&](const Index& b, std::size_t count) {
    DenseArray block;
    block.bounds = b;
    block.values.assign(count, 0.0);
    return block;
  };

  if (!held) {
    // keys of this shape held one by one inside the box move into the block
    std::uint64_t inside = 0;
    if (sparse != 0) {
      for_each_index(rank, box, [&](const Index& idx) {
        format_key(key, name, rank, idx);
        if (named_.find(key) != named_.end()) ++inside;
      });
    }
    // Map keys inside the box move into the block rather than adding to the count, so they are
    // subtracted first.
    const std::uint64_t after = std::max(declared_, stored_elements() - inside);
    // Example: with a limit of 100, after at 90 and n = 20, only 10 fit, so 110 is returned.
    if (n > (after >= limit ? 0 : limit - after)) return saturating_add(after, n);
    held = make_block(box, static_cast<std::size_t>(n));
    take_from_map(box, std::nullopt);
    declared_ += n;
    dense_total_ += n;
    return std::nullopt;
  }

  DenseArray& block = *held;
  Index common{0, 0, 0};
  Index joint{0, 0, 0};
  for (std::size_t d = 0; d < rank; ++d) {
    common[d] = std::min(box[d], block.bounds[d]);
    joint[d] = std::max(box[d], block.bounds[d]);
  }
  // Example: old bounds {2,3} hold 12 elements and new bounds {4,3} hold 20, so common is {2,3}
  // and outside is 8.
  const std::uint64_t outside = n - box_size(rank, common);  // elements beyond the block
  if (outside == 0) {
    // Redeclaring inside the block zeroes the box, including values that were already set.
    zero_region(block, box);
    return std::nullopt;
  }
  const std::uint64_t old_size = block.values.size();
  // The sizes match only when the union of the two boxes is itself a box. In the example, joint
  // {4,3} holds 20 = 12 + 8, so the block grows. Old {2,0} with new {0,3} gives 12 against 3 + 3
  // and crosses instead.
  if (box_size(rank, joint) == saturating_add(old_size, outside)) {
    // the joint box holds nothing but declared elements: the block grows
    if (outside > room) return saturating_add(counted, outside);
    DenseArray grown = make_block(joint, static_cast<std::size_t>(old_size + outside));
    // Values are copied index by index because the row strides change with the new bounds.
    for_each_index(rank, block.bounds, [&](const Index& idx) {
      grown.values[slot_in(rank, joint, idx)] = block.values[slot_in(rank, block.bounds, idx)];
    });
    const Index old_bounds = block.bounds;
    block = std::move(grown);
    // Map keys inside the new box but outside the old block are dropped, because the block now
    // holds them.
    take_from_map(box, old_bounds);
    zero_region(block, box);
    declared_ += outside;
    dense_total_ += outside;
    return std::nullopt;
  }

  // Boxes that cross: the elements beyond the block go to the map one by one.
  const std::uint64_t surely_new = outside - std::min<std::uint64_t>(outside, sparse);
  if (surely_new > room) return saturating_add(counted, surely_new);
  std::uint64_t fresh = 0;
  for_each_index(rank, box, [&](const Index& idx) {
    if (box_holds(rank, block.bounds, idx)) return;
    format_key(key, name, rank, idx);
    if (named_.find(key) == named_.end()) ++fresh;
  });
  if (fresh > room) return saturating_add(counted, fresh);
  // The part inside the block is zeroed in place, and the part outside is set to 0.0 in the map,
  // overwriting any value already there.
  zero_region(block, common);
  for_each_index(rank, box, [&](const Index& idx) {
    if (box_holds(rank, block.bounds, idx)) return;
    format_key(key, name, rank, idx);
    if (named_.insert_or_assign(key, 0.0).second) {
      ++sparse;
      ++sparse_total_;
    }
  });
  // Only the newly created map keys raise declared_; dense_total_ stays unchanged because the
  // block did not grow.
  declared_ += fresh;
  return std::nullopt;
}

}  // namespace kelvane::state
