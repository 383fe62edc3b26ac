#include "language/rule.hpp"

#include <ostream>

namespace kelvane::types {

namespace {

// The name as written in the grammar: the identifier without the "_" that
// keeps it apart from a C++ keyword.
constexpr std::string_view printed_name(std::string_view identifier) {
  return identifier.ends_with('_') ? identifier.substr(0, identifier.size() - 1) : identifier;
}

constexpr std::string_view kRuleNames[kRuleCount] = {
#define RULE(name, description) printed_name(#name),
#include "language/rules.def"
#undef RULE
};

}  // namespace

std::string_view rule_name(Rule rule) {
  const auto i = static_cast<std::size_t>(rule);
  return i < kRuleCount ? kRuleNames[i] : std::string_view("?");
}

std::ostream& operator<<(std::ostream& os, Rule rule) { return os << rule_name(rule); }

}  // namespace kelvane::types
