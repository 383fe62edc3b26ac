// The state's construction from the configured axes, and what it answers of
// its axes, output keys and jump scopes. The symbol table, the frame and the
// source text are in state_symbols.cpp, state_frame.cpp and state_source.cpp.
#include "core/state.hpp"

#include "output/row.hpp"
#include "core/state_internal.hpp"

namespace kelvane::state {

using text::to_upper;
using text::write_warning_line;

using errors::Result;
using errors::Status;

namespace {

using text::equals_upper;

// Column names are views of intern_column's string, which OutputKey describes as lasting for the
// process, so a key outlives the text it came from.
std::string_view intern(std::string_view name) { return std::string_view(output::intern_column(name)); }

// Axis lists up to this length are searched name by name; longer ones
// through a set, so that a list of 10^5 names costs no more per lookup.
constexpr std::size_t kLinearAxisLookup = 32;

// The axis names as configured, for lookups in one step each.
StrSet configured_names(const std::vector<std::string>& axes) {
  StrSet names;
  names.reserve(axes.size());
  // Names stay as configured and duplicates collapse, so callers upper-case whatever they look up.
  for (const auto& axis : axes) names.insert(axis);
  return names;
}

// An axis_index_map key must name a configured axis once upper-cased.
Status check_index_key(std::string_view key, const StrSet& configured) {
  // Example: key "x" becomes "X" and passes when X is configured; key "Q" fails when no axis Q
  // exists.
  if (configured.find(std::string_view(to_upper(key))) != configured.end()) return {};
  return errors::fail(errors::ParseError{"Axis '" + std::string(key) +
                                         "' in axis_index_map is not a valid axis"});
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

Result<State> State::create(std::vector<std::string> axis_list, std::size_t iteration_limit,
                            std::optional<StrMap<std::size_t>> axis_index_map,
                            bool allow_undefined_variables) {
  State s;
  // TRUE and FALSE start as ordinary variables valued 1.0 and 0.0.
  s.symbol_table.emplace("TRUE", 1.0);
  s.symbol_table.emplace("FALSE", 0.0);
  // sized once: growing them entry by entry rehashes their texts several times
  s.translation_.reserve(axis_list.size());
  s.output_keys.reserve(axis_list.size() + kBlockAddresses.size());
  // Each axis starts untranslated; a repeated name keeps a single 0.0 entry.
  for (const auto& name : axis_list) s.translation_.insert_or_assign(name, 0.0);
  StrSet configured = configured_names(axis_list);
  if (axis_index_map) {
    // The keys are checked before any output key is built; the map's own iteration order decides
    // which bad key is reported.
    for (const auto& entry : *axis_index_map) {
      if (auto st = check_index_key(entry.first, configured); !st) return errors::fail(st.error());
    }
  }
  for (const auto& name : axis_list) {
    std::string up = to_upper(name);
    std::string_view column = intern(up);
    // is_axis holds only when the upper-cased spelling is itself configured: axes ["x"] give key X
    // with column X but is_axis false.
    const bool as_configured = configured.find(std::string_view(up)) != configured.end();
    s.output_keys.insert_or_assign(std::move(up), OutputKey{ColKind::Axis, column, as_configured});
  }
  for (std::string_view address : kBlockAddresses) {
    if (s.output_keys.find(address) == s.output_keys.end()) {
      s.output_keys.emplace(std::string(address), OutputKey{ColKind::BlockAddress, intern(address)});
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = s.output_keys.find(kGeometryNames[i]);
    // A geometry name that no axis provides leaves its column empty.
    if (it != s.output_keys.end()) s.geometry_columns[i] = it->second.column;
  }
  // Arc-centre columns are interned whatever the axis list, since I, J, K are keys either as block
  // addresses or as axes.
  s.arc_center_columns = {intern("I"), intern("J"), intern("K")};
  // The set is kept only past 32 names; is_axis applies the same test to choose its lookup, so the
  // two must agree.
  if (axis_list.size() > kLinearAxisLookup) s.configured_axes = std::move(configured);
  s.axis_identifiers = std::move(axis_list);
  s.iteration_limit = iteration_limit;
  s.axis_index_map = std::move(axis_index_map);
  s.allow_undefined_variables = allow_undefined_variables;
  return s;
}

Result<State> build_state(std::optional<std::vector<std::string>> axis_identifiers,
                          std::optional<std::vector<std::string>> extra_axes,
                          std::size_t iteration_limit,
                          std::optional<std::vector<std::pair<std::string, std::size_t>>> axis_index_map,
                          bool allow_undefined_variables) {
  std::vector<std::string> axes;
  if (axis_identifiers) {
    axes = std::move(*axis_identifiers);
  } else {
    // Without a list the 19 defaults apply; extras are appended in both cases, repeats included.
    axes.assign(kDefaultAxes.begin(), kDefaultAxes.end());
  }
  if (extra_axes) {
    for (auto& name : *extra_axes) axes.push_back(std::move(name));
  }
  // Check the keys in the caller's order so the first bad one is reported.
  std::optional<StrMap<std::size_t>> map;
  if (axis_index_map) {
    const StrSet configured = configured_names(axes);
    // The vector keeps the caller's order, so the first failing key is the one reported, unlike
    // create's check over the map.
    for (const auto& entry : *axis_index_map) {
      if (auto st = check_index_key(entry.first, configured); !st) return errors::fail(st.error());
    }
    map.emplace();
    // A repeated key keeps its last index: [(X,0),(X,2)] maps X to 2.
    for (auto& [key, index] : *axis_index_map) map->insert_or_assign(std::move(key), index);
  }
  return State::create(std::move(axes), iteration_limit, std::move(map), allow_undefined_variables);
}

// ---------------------------------------------------------------------------
// Accessors

FinalState State::final_state() const {
  // Every field is copied, so the result stays valid after the State changes.
  return FinalState{axes, symbol_table, translation_, rotation, string_table};
}

Result<std::size_t> State::get_axis_index(std::string_view name, std::size_t line,
                                          std::string_view line_text) const {
  if (axis_index_map) {
    // The name is looked up as written; a missing map and a missing key both give
    // MissingAxisMapping with the line and its text.
    auto it = axis_index_map->find(name);
    if (it != axis_index_map->end()) return it->second;
  }
  return errors::fail(errors::MissingAxisMapping{std::string(line_text), std::string(name), line});
}

std::optional<double> State::get_axis_local(std::string_view name) const {
  // An axis with no entry yet yields no value rather than 0.0; the name is not upper-cased here.
  auto it = axes.find(name);
  if (it == axes.end()) return std::nullopt;
  return it->second;
}

bool State::is_axis(std::string_view name) const {
  if (axis_identifiers.size() > kLinearAxisLookup) {
    return configured_axes.find(std::string_view(to_upper(name))) != configured_axes.end();
  }
  for (const auto& axis : axis_identifiers) {
    // Short lists compare against each axis as configured, without building an upper-cased copy.
    if (equals_upper(name, axis)) return true;
  }
  return false;
}

bool State::is_block_address(std::string_view name) {
  for (std::string_view address : kBlockAddresses) {
    if (equals_upper(name, address)) return true;
  }
  return false;
}

std::optional<OutputKey> State::resolve_output_key(std::string_view name) const {
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') {
    // One-letter upper-case names use a per-letter memo of hits and misses alike, which holds
    // because output_keys are fixed once the state is built; lower-case letters take the path
    // below.
    const auto i = static_cast<std::size_t>(name[0] - 'A');
    if (letter_key_seen[i] == LetterKey::Found) return letter_keys[i];
    if (letter_key_seen[i] == LetterKey::None) return std::nullopt;
    auto found = output_keys.find(name);
    if (found == output_keys.end()) {
      letter_key_seen[i] = LetterKey::None;
      return std::nullopt;
    }
    letter_keys[i] = found->second;
    letter_key_seen[i] = LetterKey::Found;
    return found->second;
  }
  // Names a spelled key cannot hold, empty or over 15 bytes, are looked up every time.
  if (name.empty() || name.size() > SpelledNames::kLongest) return look_up_output_key(name);
  const SpelledNames::Key spelled = SpelledNames::key_of(name, true);
  NamedOutputKey& kept =
      named_output_keys[SpelledNames::mix(spelled) >> 59 & (kNamedOutputKeys - 1)];
  if (kept.name.lo != spelled.lo || kept.name.hi != spelled.hi)
    kept = NamedOutputKey{spelled, look_up_output_key(name)};
  return kept.key;
}

std::optional<OutputKey> State::look_up_output_key(std::string_view name) const {
  auto it = output_keys.find(name);
  if (it != output_keys.end()) return it->second;
  // upper-cased on the stack for the short names that matter
  const text::UpperBuf up(name);
  // When upper-casing changes nothing, the first lookup already answered.
  if (up.view() == name) return std::nullopt;
  it = output_keys.find(up.view());
  if (it != output_keys.end()) return it->second;
  return std::nullopt;
}

bool State::jump_target_visible(std::string_view key) const {
  // A key is visible when any list being run holds it, copied scopes searched before lent ones.
  for (const auto& scope : label_scopes) {
    if (scope.find(key) != scope.end()) return true;
  }
  for (const LentKeys& lent : lent_label_scopes) {
    if (lent.contains(lent.keys, key)) return true;
  }
  return false;
}

void State::warn_unsupported_address(std::string_view name, std::size_t line) {
  if (name.size() != 2) return;
  // most two-letter names (R1, XP) are none of the addresses: told by their letters
  const char a = text::ascii_upper(name[0]);
  const char b = text::ascii_upper(name[1]);
  const bool candidate = (a == 'A' && (b == 'R' || b == 'P')) || (a == 'R' && b == 'P') ||
                         ((a == 'I' || a == 'J' || a == 'K') && b == '1');
  if (!candidate) return;
  std::string up = to_upper(name);
  std::string_view description;
  if (up == "AR") {
    description = "arc opening angle (G2/G3 ... AR=)";
  } else if (up == "AP") {
    description = "polar angle (G0..G3 AP= RP=)";
  } else if (up == "RP") {
    description = "polar radius (G0..G3 AP= RP=)";
  } else if (up == "I1" || up == "J1" || up == "K1") {
    description = "CIP intermediate point (I1= J1= K1=)";
  } else {
    return;
  }
  // Each address warns once per state, keyed by its upper-case form: ar and AR share one warning.
  if (!warned_addresses.insert(up).second) return;
  write_warning_line(text::warning_prefix(line) + "address '" + up + "' - " +
                     std::string(description) +
                     " - is not interpreted and is treated as a user variable; the motion it "
                     "programs will be wrong");
}

std::string State::axis_list() const {
  std::string out;
  for (std::size_t i = 0; i < axis_identifiers.size(); ++i) {
    // A separator goes before every name but the first, giving "X, Y, Z".
    if (i) out += ", ";
    out += axis_identifiers[i];
  }
  return out;
}

}  // namespace kelvane::state
