#pragma once
// The grammar's rules as an enumeration (rules.def) and their names.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace kelvane::types {

// The grammar's rules in grammar order (rules.def); the ordinal orders
// error lists.
enum class Rule : std::uint8_t {
#define RULE(name, description) name,
#include "language/rules.def"
#undef RULE
};

inline constexpr std::size_t kRuleCount = 0
#define RULE(name, description) +1
#include "language/rules.def"
#undef RULE
    ;

// The rule's name exactly as written in the grammar.
std::string_view rule_name(Rule rule);
std::ostream& operator<<(std::ostream& os, Rule rule);

}  // namespace kelvane::types
