/*
 * Reads the document conversion records from database rows and defines their JSON forms. Most
 * records convert member by member, but the settings go through SettingsAnswer, a stand-alone
 * shape without the key, so that the stored key text cannot reach an answer. The row readers look
 * columns up by name. Several of them then fill their struct by position, which ties the order of
 * their expressions to the order of the fields in the header.
 */
#include "models/ingest/smart_ingest.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::smart_ingest {

namespace {

using platform::Uuid;
using platform::pg::Row;
template <class T>
using Opt = std::optional<T>;

// The settings as they travel: `api_key_set` in the key's place.
struct SettingsAnswer {
  // The defaults here repeat those of SmartIngestSettings; keep the two structs in step, since
  // values are copied between them by position.
  std::int32_t id = 1;
  std::string provider;
  std::optional<std::string> model;
  std::string endpoint_url;
  bool api_key_set = false;
  std::int32_t staleness_scan_interval_seconds = 300;
  Timestamp created_at{};
  Timestamp updated_at{};
};
// The description covers this struct instead of SmartIngestSettings, which has none, so a member
// added to the settings appears in JSON only once it is added here and in both converters below.
BOOST_DESCRIBE_STRUCT(SettingsAnswer, (),
                      (id, provider, model, endpoint_url, api_key_set, staleness_scan_interval_seconds,
                       created_at, updated_at))
ZARVO_JSON_RECORD(SettingsAnswer)
ZARVO_JSON_RECORD_IMPL(SettingsAnswer, .name = "SmartIngestSettings")

// A key is never read from JSON: what comes back is the answer's shape.
SmartIngestSettings read_settings(const boost::json::value& v, platform::json::Context& c) {
  // The round trip loses the key: settings with a stored key are written with api_key_set true,
  // read back with an empty api_key, and would then be written with api_key_set false. A record
  // read this way must not be used to overwrite the stored key.
  auto a = platform::json::read<SettingsAnswer>(v, c);
  return {a.id,         a.provider,  a.model, a.endpoint_url, std::nullopt, a.staleness_scan_interval_seconds,
          a.created_at, a.updated_at};
}

// Only the presence of the key is passed on. An api_key holding an empty string still counts as
// set, because has_value looks at the optional and not at the text.
boost::json::value write_settings(const SmartIngestSettings& s) {
  return platform::json::write_ordered(
      SettingsAnswer{s.id, s.provider, s.model, s.endpoint_url, s.api_key.has_value(),
                     s.staleness_scan_interval_seconds, s.created_at, s.updated_at});
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(ExtractedDocument)
ZARVO_JSON_CUSTOM_IMPL(SmartIngestSettings, read_settings, write_settings)
ZARVO_JSON_RECORD_IMPL(SmartIngestPromptTemplate)
ZARVO_JSON_RECORD_IMPL(SmartIngestYoutubeSettings)
ZARVO_JSON_RECORD_IMPL(SmartIngestEnrollment)

ExtractedDocument document_from_row(const Row& row) {
  // An optional member allows for a null value, not for a column left out of the query: every name
  // below must be selected.
  ExtractedDocument d;
  d.id = row.get<Uuid>("id");
  d.source_path = row.get<std::string>("source_path");
  d.extracted_path = row.get<std::string>("extracted_path");
  d.model_used = row.get<Opt<std::string>>("model_used");
  d.provider_used = row.get<Opt<std::string>>("provider_used");
  d.source_hash = row.get<Opt<std::string>>("source_hash");
  d.content_hash = row.get<Opt<std::string>>("content_hash");
  d.last_extraction_status = row.get<std::string>("last_extraction_status");
  d.last_attempted_at = row.get<Opt<Timestamp>>("last_attempted_at");
  d.attempt_count = row.get<std::int32_t>("attempt_count");
  d.error_message = row.get<Opt<std::string>>("error_message");
  d.error_kind = row.get<Opt<std::string>>("error_kind");
  d.page_count = row.get<Opt<std::int32_t>>("page_count");
  d.extracted_pages_count = row.get<std::int32_t>("extracted_pages_count");
  d.pages_via_fast_path = row.get<std::int32_t>("pages_via_fast_path");
  d.partial_extracted_path = row.get<Opt<std::string>>("partial_extracted_path");
  d.locked_at = row.get<Opt<Timestamp>>("locked_at");
  d.reviewed_at = row.get<Opt<Timestamp>>("reviewed_at");
  d.extraction_process_id = row.get<Opt<Uuid>>("extraction_process_id");
  d.target_entity_type_id = row.get<Opt<Uuid>>("target_entity_type_id");
  d.produced_entity_row_id = row.get<Opt<Uuid>>("produced_entity_row_id");
  d.video_id = row.get<Opt<std::string>>("video_id");
  d.video_url = row.get<Opt<std::string>>("video_url");
  d.video_title = row.get<Opt<std::string>>("video_title");
  d.current_step = row.get<Opt<std::string>>("current_step");
  d.step_started_at = row.get<Opt<Timestamp>>("step_started_at");
  d.created_at = row.get<Timestamp>("created_at");
  d.updated_at = row.get<Timestamp>("updated_at");
  return d;
}

// The api_key text is taken over as stored; nothing is decrypted here.
SmartIngestSettings settings_from_row(const Row& row) {
  // Filled by position in the order of the struct's fields. Swapping two members of the same type,
  // such as created_at and updated_at, would still compile and silently exchange their values.
  return {row.get<std::int32_t>("id"),          row.get<std::string>("provider"),
          row.get<Opt<std::string>>("model"),   row.get<std::string>("endpoint_url"),
          row.get<Opt<std::string>>("api_key"), row.get<std::int32_t>("staleness_scan_interval_seconds"),
          row.get<Timestamp>("created_at"),     row.get<Timestamp>("updated_at")};
}

SmartIngestPromptTemplate template_from_row(const Row& row) {
  return {row.get<Uuid>("id"),         row.get<std::string>("name"),     row.get<std::string>("content"),
          row.get<bool>("is_default"), row.get<Timestamp>("created_at"), row.get<Timestamp>("updated_at")};
}

// A null default_output_dir gives an empty optional, so callers have to handle the case of no
// default folder.
SmartIngestYoutubeSettings youtube_settings_from_row(const Row& row) {
  return {row.get<std::int32_t>("id"), row.get<std::string>("model"),
          row.get<Opt<std::string>>("default_output_dir"), row.get<Timestamp>("created_at"),
          row.get<Timestamp>("updated_at")};
}

SmartIngestEnrollment enrollment_from_row(const Row& row) {
  return {row.get<Uuid>("id"),
          row.get<std::string>("source_dir"),
          row.get<std::string>("output_dir"),
          row.get<bool>("enabled"),
          row.get<Opt<Timestamp>>("last_scan_at"),
          row.get<Timestamp>("created_at"),
          row.get<Timestamp>("updated_at")};
}

SmartIngestJob job_from_row(const Row& row) {
  // Three initializers for four fields: user_id is left empty, which the record defines as the
  // built-in local user. A caller that needs the real owner has to set it afterwards. Malformed
  // target_ref text throws before a job is returned.
  return {row.get<Uuid>("id"), boost::json::parse(row.get<std::string>("target_ref")),
          row.get<std::int32_t>("attempts")};
}

}  // namespace zarvo_backend::models::smart_ingest
