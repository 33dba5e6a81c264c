#include "services/ingest/structured/extraction_stage_three.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <boost/json/value.hpp>

namespace zarvo_backend::services::extraction_stage_three {

std::optional<std::string> value_as_comparable(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* s = value->if_string()) {
    const std::string_view raw(s->data(), s->size());
    // A string that is not valid UTF-8 cannot reach here from a JSON parser; keep it whole.
    const std::string_view text = platform::text::is_valid_utf8(raw) ? platform::text::trim(raw) : raw;
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return platform::json::to_string(*value);
}

std::optional<std::string> value_as_comparable(const std::optional<boost::json::value>& value) {
  return value_as_comparable(value ? &*value : nullptr);
}

}  // namespace zarvo_backend::services::extraction_stage_three
