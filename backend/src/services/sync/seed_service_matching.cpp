// The pure helpers of seeds: fingerprints, match keys, field-definition comparison and the
// detached references of rows a seed does not carry.

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/json.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"
#include "services/sync/seed_service.hpp"

namespace zarvo_backend::services::seed_service {

namespace bj = boost::json;
using platform::Uuid;
using services::extraction_stage_three::value_as_comparable;

namespace {

// The returned pointer borrows from data and is null for a non-object or a missing name; a member
// holding JSON null still yields a pointer.
const bj::value* member_of(const bj::value& data, const std::string& name) {
  const auto* object = data.if_object();
  return object ? object->if_contains(name) : nullptr;
}

// Only these members decide whether two definitions match, so a difference in any other member
// goes unnoticed.
constexpr std::array<std::string_view, 8> kComparedMembers = {
    "name",       "field_type",    "required", "options", "reference_entity_type_id", "reference_cardinality",
    "validation", "custom_type_id"};

// The view points into the definition, which must outlive it. Entries without a string name give
// an empty view and so sort first.
std::string_view sort_name(const bj::value& definition) {
  const auto* object = definition.if_object();
  const auto* name = object ? object->if_contains("name") : nullptr;
  return name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
}

std::vector<bj::value> normalised_definitions(const bj::value& list) {
  std::vector<bj::value> out;
  const auto* array = list.if_array();
  // Anything but an array counts as an empty list, so JSON null matches [].
  if (!array) return out;
  for (const auto& element : *array) {
    if (const auto* object = element.if_object()) {
      bj::object kept;
      for (auto key : kComparedMembers)
        if (const auto* v = object->if_contains(key)) kept[key] = *v;
      out.emplace_back(std::move(kept));
    } else {
      // Non-object elements stay whole, so they still count in the size and equality checks.
      out.push_back(element);
    }
  }
  // Sorting by name makes list order irrelevant. Being stable, it leaves entries with the same
  // name in input order, so swapping two differing ones breaks the match.
  std::stable_sort(out.begin(), out.end(),
                   [](const bj::value& a, const bj::value& b) { return sort_name(a) < sort_name(b); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<FieldDefinition> parse_field_defs(const bj::value& field_definitions) {
  return models::orchestration::field_definitions_or_empty(field_definitions);
}

// Builds a text that is equal for rows whose compared fields agree, whatever order the fields come
// in: b=2, a=1 and a=1, b=2 both give [["a","1"],["b","2"]].
std::string row_fingerprint(const bj::value& data, const std::vector<FieldDefinition>& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.default_column.value_or(false)) continue;
    auto text = value_as_comparable(member_of(data, f.name));
    // A lone NUL stands for a value with no comparable text, keeping it distinct from an empty
    // string.
    pairs.emplace_back(f.name, text ? std::move(*text) : std::string(1, '\0'));
  }
  std::sort(pairs.begin(), pairs.end());
  bj::array out;
  out.reserve(pairs.size());
  for (auto& [name, text] : pairs) out.push_back(bj::array{bj::string(name), bj::string(text)});
  // JSON quoting keeps the borders between names and texts unambiguous, which plain joining would
  // not.
  return bj::serialize(out);
}

// Texts come back in the order of keys. One key without a comparable value voids the whole result,
// while an empty key list gives an empty vector, not nullopt.
std::optional<std::vector<std::string>> match_key_values(const bj::value& data,
                                                         const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto text = value_as_comparable(member_of(data, key));
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

bool field_definitions_match(const bj::value& existing, const bj::value& incoming) {
  const auto a = normalised_definitions(existing);
  const auto b = normalised_definitions(incoming);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!platform::json::equal(a[i], b[i])) return false;
  return true;
}

// Works on its own copy and nulls the placeholder objects that rewrite_excluded_refs_to_detached
// writes; the member itself stays.
bj::value clean_reference_values(bj::value data, const std::vector<FieldDefinition>& fields) {
  auto* object = data.if_object();
  if (!object) return data;
  for (const auto& f : fields) {
    if (!f.reference_entity_type_id) continue;
    auto* v = object->if_contains(f.name);
    if (v && v->is_object() && v->get_object().contains("_detached_ref")) *v = nullptr;
  }
  return data;
}

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  // The lengths are the 36-character dashed form plus its wrapping: 9 + 36 = 45 for the URN
  // prefix, 1 + 36 + 1 = 38 for braces.
  if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  std::array<std::uint8_t, 16> bytes{};
  std::size_t n = 0;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both on a missing dash and on a dash elsewhere, leaving 32 characters for the 16
      // bytes.
      if (dash_place != (text[i] == '-')) return std::nullopt;
    }
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // A high of -1 means the next digit starts a byte: 'a' then '3' gives 10 * 16 + 3 = 163.
    if (high < 0) {
      high = d;
    } else {
      bytes[n++] = static_cast<std::uint8_t>(high * 16 + d);
      high = -1;
    }
  }
  return Uuid(bytes);
}

// Replaces references to types outside carried with a _detached_ref object and returns how many it
// replaced. Types absent from type_names are left alone.
std::uint64_t rewrite_excluded_refs_to_detached(bj::value& data, const std::vector<FieldDefinition>& fields,
                                                const std::unordered_map<Uuid, std::string>& type_names,
                                                const std::unordered_set<std::string>& carried,
                                                const RowIndex& rows) {
  auto* object = data.if_object();
  if (!object || type_names.empty()) return 0;
  std::vector<std::pair<std::string, bj::value>> replacements;
  for (const auto& f : fields) {
    if (!f.reference_entity_type_id) continue;
    const auto name = type_names.find(*f.reference_entity_type_id);
    if (name == type_names.end()) continue;
    if (!carried.empty() && carried.contains(name->second)) continue;
    const auto* v = object->if_contains(f.name);
    // Placeholders are objects, so a second run skips them.
    if (!v || !v->is_string()) continue;
    const std::string_view text = v->get_string();
    const auto id = parse_uuid_text(text);
    if (!id) continue;
    // The id text is the label unless the target row is indexed and its display field holds a
    // string.
    bj::value label = bj::string(text);
    if (f.reference_display_field) {
      const auto row = rows.find({*f.reference_entity_type_id, *id});
      if (row != rows.end())
        if (const auto* shown = member_of(row->second, *f.reference_display_field);
            shown && shown->is_string())
          label = *shown;
    }
    replacements.emplace_back(
        f.name, bj::object{{"_detached_ref", bj::object{{"label", std::move(label)},
                                                        {"target_id", bj::string(text)},
                                                        {"target_type", bj::string(name->second)}}}});
  }
  // Writing after the loop lets every field be judged on the original data.
  for (auto& [field, value] : replacements) (*object)[field] = std::move(value);
  return replacements.size();
}

}  // namespace zarvo_backend::services::seed_service
