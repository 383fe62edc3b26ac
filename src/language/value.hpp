#pragma once
// The value of one output cell.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelvane::types {

// The value of one output cell.
using Value = std::variant<std::string, double, std::vector<std::string>>;
// Value alternatives: index 0 = Str (text), 1 = Float, 2 = List (M words).
enum class ValueKind : std::uint8_t { Str = 0, Float = 1, List = 2 };
inline ValueKind value_kind(const Value& v) { return static_cast<ValueKind>(v.index()); }

}  // namespace kelvane::types
