// The conversion records as they are read from their rows and written as JSON: every member
// present in field order, absent values as null, times with as many fraction digits as they
// need, and the vision settings' key replaced by "api_key_set".

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "models/ingest/smart_ingest.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace si = zarvo_backend::models::smart_ingest;

// Sends rows from the test database through the record readers and checks what the JSON writer
// makes of them. Each test prepares its rows with plain SQL through pool(), reads them back with a
// SELECT, passes them to a *_from_row function and then inspects the record, its JSON text or the
// parsed JSON. The settings tables and the prompt templates are not filled here: those tests
// update or read rows that must already be there, so they depend on how the suite's database is
// set up.
class SmartIngestRecords : public zarvo_test::DatabaseSuite {};

TEST_F(SmartIngestRecords, ABareDocumentIsWrittenWithEveryMemberInOrder) {
  // The insert leaves out the status and the counters, so the "pending" and zeros expected below
  // come from defaults. The quotes in source_path must come back escaped, and the two times cover
  // a written and an omitted fraction in one record.
  pool().exec(
      "INSERT INTO extracted_documents (id, source_path, extracted_path, created_at, updated_at) VALUES "
      "('0b9f3c1e-2a4d-4e5f-8a6b-7c8d9e0f1a2b', '/in/a \"q\".pdf', '/out/a.md', "
      "'2026-05-15 10:00:00.123456+00', '2026-05-15 10:00:00+00')");
  const auto doc = si::document_from_row(pool().exec("SELECT * FROM extracted_documents").one());
  // The text itself is compared, because comparing parsed objects would not notice members in a
  // different order.
  EXPECT_EQ(
      platform::json::to_string(doc),
      R"({"id":"0b9f3c1e-2a4d-4e5f-8a6b-7c8d9e0f1a2b","source_path":"/in/a \"q\".pdf",)"
      R"("extracted_path":"/out/a.md","model_used":null,"provider_used":null,"source_hash":null,)"
      R"("content_hash":null,"last_extraction_status":"pending","last_attempted_at":null,)"
      R"("attempt_count":0,"error_message":null,"error_kind":null,"page_count":null,)"
      R"("extracted_pages_count":0,"pages_via_fast_path":0,"partial_extracted_path":null,)"
      R"("locked_at":null,"reviewed_at":null,"extraction_process_id":null,"target_entity_type_id":null,)"
      R"("produced_entity_row_id":null,"video_id":null,"video_url":null,"video_title":null,)"
      R"("current_step":null,"step_started_at":null,"created_at":"2026-05-15T10:00:00.123456Z",)"
      R"("updated_at":"2026-05-15T10:00:00Z"})");
}

TEST_F(SmartIngestRecords, TimesCarryTheFractionDigitsTheyNeed) {
  // The fraction is left out, or written with three or six digits: .5 is padded to .500, while
  // .1234 no longer fits three and becomes .123400. The last case also moves 12:00 at +02 to 10:00
  // UTC.
  const struct {
    const char* stored;
    const char* written;
  } cases[] = {
      {"2026-05-15 10:00:00+00", "2026-05-15T10:00:00Z"},
      {"2026-05-15 10:00:00.5+00", "2026-05-15T10:00:00.500Z"},
      {"2026-05-15 10:00:00.123+00", "2026-05-15T10:00:00.123Z"},
      {"2026-05-15 10:00:00.1234+00", "2026-05-15T10:00:00.123400Z"},
      {"2026-05-15 12:00:00.000001+02", "2026-05-15T10:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    // There is no WHERE here and one() below, so the test counts on this table holding a single
    // row.
    pool().exec("UPDATE smart_ingest_youtube_settings SET created_at = $1::timestamptz",
                {platform::pg::text(c.stored)});
    const auto s =
        si::youtube_settings_from_row(pool().exec("SELECT * FROM smart_ingest_youtube_settings").one());
    EXPECT_EQ(platform::json::write(s).as_object().at("created_at").as_string(), c.written) << c.stored;
  }
}

TEST_F(SmartIngestRecords, SettingsNeverCarryTheKey) {
  auto settings = [] {
    return si::settings_from_row(pool().exec("SELECT * FROM smart_ingest_settings").one());
  };
  // Joins the member names in the order they were written, with a comma after each, which is why
  // the expected text ends in a comma.
  auto keys = [](const si::SmartIngestSettings& s) {
    std::string out;
    const auto text = platform::json::to_string(s);
    const auto parsed = boost::json::parse(text);
    for (const auto& [k, v] : parsed.as_object()) out += std::string(k) + ",";
    return out;
  };
  auto plain = settings();
  EXPECT_EQ(
      keys(plain),
      "id,provider,model,endpoint_url,api_key_set,staleness_scan_interval_seconds,created_at,updated_at,");
  EXPECT_FALSE(boost::json::parse(platform::json::to_string(plain)).as_object().at("api_key_set").as_bool());
  EXPECT_TRUE(boost::json::parse(platform::json::to_string(plain)).as_object().at("model").is_null());
  pool().exec("UPDATE smart_ingest_settings SET api_key = 'ciphertext-of-the-key', model = 'llava:13b'");
  const auto keyed = settings();
  // The record in memory still holds the stored key; it is the JSON writer that leaves it out.
  EXPECT_EQ(keyed.api_key, "ciphertext-of-the-key");
  const auto text = platform::json::to_string(keyed);
  // Searching the whole text catches the key under whatever member name it might appear.
  EXPECT_EQ(text.find("ciphertext"), std::string::npos) << text;
  EXPECT_TRUE(boost::json::parse(text).as_object().at("api_key_set").as_bool());
  EXPECT_EQ(boost::json::parse(text).as_object().at("model").as_string(), "llava:13b");
}

TEST_F(SmartIngestRecords, EveryOtherRecordReadsItsRow) {
  // Neither enabled nor last_scan_at is given, so the expectations below also fix their defaults:
  // true and no value.
  pool().exec("INSERT INTO smart_ingest_enrollments (source_dir, output_dir) VALUES ('/in', '/out')");
  const auto e = si::enrollment_from_row(pool().exec("SELECT * FROM smart_ingest_enrollments").one());
  EXPECT_EQ(e.source_dir, "/in");
  EXPECT_TRUE(e.enabled);
  EXPECT_FALSE(e.last_scan_at.has_value());
  EXPECT_EQ(boost::json::parse(platform::json::to_string(e)).as_object().size(), 7u);

  // Nothing here inserts a template, so this needs exactly one default row to be in the table
  // beforehand.
  const auto t = si::template_from_row(
      pool().exec("SELECT * FROM smart_ingest_prompt_templates WHERE is_default").one());
  EXPECT_EQ(t.name, "default-summary");

  pool().exec(
      "INSERT INTO smart_ingest_jobs (target_ref, attempts) VALUES "
      "('{\"kind\":\"extract_file\",\"source_path\":\"/in/a.pdf\",\"output_path\":\"/out/a.md\","
      "\"force_vision\":\"true\"}', 2)");
  // These three columns are enough for the job reader, unlike the enrollment reader at the end,
  // which fails on a short row.
  const auto job =
      si::job_from_row(pool().exec("SELECT id, target_ref, attempts FROM smart_ingest_jobs").one());
  EXPECT_EQ(job.attempts, 2);
  EXPECT_EQ(job.target_ref.as_object().at("output_path").as_string(), "/out/a.md");
  EXPECT_FALSE(job.target_ref.as_object().at("force_vision").is_bool());  // text, so the reader takes false

  // A row without a column the record needs fails with the database client's error.
  EXPECT_THROW(
      si::enrollment_from_row(pool().exec("SELECT id, source_dir FROM smart_ingest_enrollments").one()),
      platform::pg::Error);
}

}  // namespace
