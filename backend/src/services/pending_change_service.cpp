/*
 * Builds one provenance entry, serialises it once and copies it under each kept key of the input
 * object, so the entries are identical, time included. Only the keys of the input are read, not
 * its values.
 */
#include "services/pending_change_service.hpp"

#include <chrono>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/orchestration_entities.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::services::pending_change_service {

namespace bj = boost::json;

bj::object build_human_field_metadata(const bj::value& data, const platform::Uuid& user_id) {
  bj::object out;
  const auto* object = data.if_object();
  if (!object) return out;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  models::orchestration::FieldMetadataEntry entry;
  entry.source = "human";
  entry.source_id = user_id.str();
  entry.updated_by = user_id.str();
  entry.updated_at = models::orchestration::metadata_time_text(platform::Timestamp(now));
  const bj::value written = platform::json::write(entry);
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    // Bookkeeping columns get no entry: {"title": "x", "uid": "y"} gives an object with "title"
    // alone.
    if (key == "created_at" || key == "updated_at" || key == "uid") continue;
    out[key] = written;
  }
  return out;
}

}  // namespace zarvo_backend::services::pending_change_service
