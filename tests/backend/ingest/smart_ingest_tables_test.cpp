// The document conversion tables as the migrations leave them: their seeds, their checks and
// uniqueness rules, and that running a migration's statements again changes nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded_migrations.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;

// The tests talk to the database in plain SQL and compare texts, so a rule is tested where it
// lives, in the tables, with no service in between.
class SmartIngestTables : public zarvo_test::DatabaseSuite {
 protected:
  // Gives nothing when the statement was accepted and the database's message when it was refused.
  // Other exceptions pass through and end the test. An accepted statement keeps its effect, which
  // later statements build on.
  static std::optional<std::string> failure(const std::string& sql) {
    try {
      pool().exec(sql);
      return std::nullopt;
    } catch (const pg::Error& e) {
      return std::string(e.what());
    }
  }
  // For queries that give one row with one text. Parts joined with || must not be NULL, since that
  // would make the whole text NULL; the callers therefore ask IS NULL and cast the answer.
  static std::string one_text(const std::string& sql) { return pool().exec(sql).one().get<std::string>(0); }
  // Every table, column, index and seed of the six tables, as one text.
  static std::string schema_state() {
    // Each list is sorted, so two equal schemas give equal texts. The doubled backslash reaches
    // SQL as \_, a literal underscore, where a bare one would match any character. A missing
    // default becomes '-', because a NULL would drop that column from the list. Templates enter
    // with a hash of their content, the two settings tables with their row count alone, so a
    // changed setting does not show here.
    return one_text(
        "SELECT concat_ws(E'\\n', "
        "(SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' "
        "' || "
        "coalesce(column_default, '-'), E'\\n' ORDER BY table_name, column_name) FROM "
        "information_schema.columns "
        "WHERE table_name LIKE 'smart\\_ingest\\_%' OR table_name = 'extracted_documents'), "
        "(SELECT string_agg(indexdef, E'\\n' ORDER BY indexname) FROM pg_indexes "
        "WHERE tablename LIKE 'smart\\_ingest\\_%' OR tablename = 'extracted_documents'), "
        "(SELECT string_agg(name || ' ' || is_default::text || ' ' || md5(content), ',' ORDER BY name) "
        "FROM smart_ingest_prompt_templates), "
        "(SELECT count(*)::text FROM smart_ingest_settings), (SELECT count(*)::text FROM "
        "smart_ingest_youtube_settings))");
  }
};

TEST_F(SmartIngestTables, SeedsAreInPlaceWithTheirDefaults) {
  // The nullable columns are fetched as IS NULL, which turns "no model chosen" and "no key stored"
  // into plain booleans.
  auto s = pool()
               .exec(
                   "SELECT id, provider, model IS NULL, endpoint_url, api_key IS NULL, "
                   "staleness_scan_interval_seconds FROM smart_ingest_settings")
               .one();
  EXPECT_EQ(s.get<std::int32_t>(0), 1);
  EXPECT_EQ(s.get<std::string>(1), "ollama");
  EXPECT_TRUE(s.get<bool>(2));
  EXPECT_EQ(s.get<std::string>(3), "http://localhost:11434");
  EXPECT_TRUE(s.get<bool>(4));
  EXPECT_EQ(s.get<std::int32_t>(5), 300);
  EXPECT_EQ(one_text("SELECT id::text || ' ' || model || ' ' || (default_output_dir IS NULL)::text FROM "
                     "smart_ingest_youtube_settings"),
            "1 gemini-2.5-flash true");
  // One comparison covers the names, their number and the single default, so an extra seed fails
  // here too.
  EXPECT_EQ(one_text("SELECT string_agg(name || '=' || is_default::text, ',' ORDER BY name) FROM "
                     "smart_ingest_prompt_templates"),
            "default-summary=true,meeting-summary=false,tutorial-extraction=false");
  // Every seeded prompt asks for its sections in order.
  const struct {
    const char* name;
    // Listed in the order in which the headings must appear in the prompt.
    std::vector<const char*> sections;
  } prompts[] = {
      {"default-summary", {"## Summary", "## Key points", "## Notable quotes", "## Resources mentioned"}},
      {"meeting-summary",
       {"# Meeting:", "## Attendees", "## Decisions", "## Action items", "## Open questions",
        "## Context / discussion"}},
      {"tutorial-extraction",
       {"## What you'll build", "## Prerequisites", "## Steps", "## Common pitfalls", "## Resources"}},
  };
  for (const auto& p : prompts) {
    const auto content = one_text(
        std::string("SELECT content FROM smart_ingest_prompt_templates WHERE name = '") + p.name + "'");
    // The search for each heading starts behind the start of the one before. If "## Summary" is
    // found at 40, "## Key points" is looked for from 41 on, so a heading in the wrong place is
    // not found.
    std::size_t at = 0;
    for (const char* section : p.sections) {
      const auto found = content.find(section, at);
      // Must stop the test: npos + 1 wraps to 0, and the next search would start again at the
      // beginning and hide the wrong order.
      ASSERT_NE(found, std::string::npos) << p.name << ": " << section;
      at = found + 1;
    }
  }
}

TEST_F(SmartIngestTables, ChecksAndUniquenessRefuseBadRows) {
  // The order matters, as accepted rows stay for the cases below them. The refused second use of
  // '/o/a.md' needs the document before it, the refused 'stopped' needs a job to update, and the
  // second default is refused because a seeded template already is one.
  const struct {
    const char* what;
    std::string sql;
    // Whether the database should accept the statement.
    bool ok;
  } cases[] = {
      {"a second settings row", "INSERT INTO smart_ingest_settings (id) VALUES (2)", false},
      {"a second video settings row", "INSERT INTO smart_ingest_youtube_settings (id) VALUES (2)", false},
      {"a document",
       "INSERT INTO extracted_documents (source_path, extracted_path) VALUES ('/s/a.pdf', '/o/a.md')", true},
      {"the same output again",
       "INSERT INTO extracted_documents (source_path, extracted_path) VALUES ('/s/b.pdf', '/o/a.md')", false},
      {"the engines' upsert",
       "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status) VALUES "
       "('/s/b.pdf', "
       "'/o/a.md', 'running') ON CONFLICT (extracted_path) DO UPDATE SET source_path = EXCLUDED.source_path, "
       "last_extraction_status = EXCLUDED.last_extraction_status, updated_at = now()",
       true},
      {"stopping", "UPDATE extracted_documents SET last_extraction_status = 'stopping'", true},
      {"skipped_locked", "UPDATE extracted_documents SET last_extraction_status = 'skipped_locked'", true},
      {"a job status on a document", "UPDATE extracted_documents SET last_extraction_status = 'queued'",
       false},
      {"a job", "INSERT INTO smart_ingest_jobs (target_ref) VALUES ('{\"kind\":\"extract_file\"}')", true},
      {"a stopped job", "UPDATE smart_ingest_jobs SET status = 'stopped'", false},
      {"a job without parameters", "INSERT INTO smart_ingest_jobs (target_ref) VALUES (NULL)", false},
      {"an enrollment",
       "INSERT INTO smart_ingest_enrollments (source_dir, output_dir) VALUES ('/in', '/out')", true},
      {"a shared output folder",
       "INSERT INTO smart_ingest_enrollments (source_dir, output_dir) VALUES ('/in2', '/out')", false},
      {"a second default template",
       "INSERT INTO smart_ingest_prompt_templates (name, content, is_default) VALUES ('mine', 'x', true)",
       false},
      {"a template of a taken name",
       "INSERT INTO smart_ingest_prompt_templates (name, content) VALUES ('meeting-summary', 'x')", false},
      {"a smart_ingest process",
       "INSERT INTO processes (user_id, kind, label) VALUES (gen_random_uuid(), 'smart_ingest', 'Smart "
       "Ingest')",
       true},
  };
  for (const auto& c : cases) {
    const auto error = failure(c.sql);
    // A wrong result prints the database's message, or "accepted" where a refusal was due, and the
    // remaining cases still run.
    EXPECT_EQ(!error.has_value(), c.ok) << c.what << ": " << error.value_or("accepted");
  }
  // One row is left, since the upsert changed the first document instead of adding one. Its source
  // became '/s/b.pdf' and its status went from 'running' through 'stopping' to 'skipped_locked';
  // the refused 'queued' left it there.
  auto row = pool()
                 .exec(
                     "SELECT source_path, last_extraction_status, attempt_count, extracted_pages_count, "
                     "pages_via_fast_path, current_step IS NULL, video_id IS NULL FROM extracted_documents")
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "/s/b.pdf");
  EXPECT_EQ(row.get<std::string>(1), "skipped_locked");
  // The upsert names no counter, so the counts still hold their defaults.
  EXPECT_EQ(row.get<std::int32_t>(2), 0);
  EXPECT_EQ(row.get<std::int32_t>(3), 0);
  EXPECT_EQ(row.get<std::int32_t>(4), 0);
  EXPECT_TRUE(row.get<bool>(5));
  EXPECT_TRUE(row.get<bool>(6));
  // The job was inserted with target_ref alone, so these are the column defaults; the refused
  // update to 'stopped' left the status as it was.
  EXPECT_EQ(one_text("SELECT status || ' ' || attempts || ' ' || max_attempts FROM smart_ingest_jobs"),
            "queued 0 5");
}

TEST_F(SmartIngestTables, RunningTheMigrationsAgainChangesNothing) {
  // Both edits come before the snapshot, so a seed that wrote its own values again would be
  // caught: the template by its content hash, the setting by the last check.
  pool().exec(
      "UPDATE smart_ingest_prompt_templates SET content = 'edited by hand' WHERE name = 'meeting-summary'");
  pool().exec("UPDATE smart_ingest_settings SET model = 'llava'");
  const std::string before = schema_state();
  int ran = 0;
  for (const auto& file : zarvo_backend::embedded_migrations::files()) {
    // Picks the migrations by version, leaving the rest of the embedded list alone.
    if (file.version != 20260515000001 && file.version != 20260515000002 && file.version != 20260515000003 &&
        file.version != 20260515000004 && file.version != 20260520000002 && file.version != 20260520000005)
      continue;
    // A migration holds several statements, so the whole file is run as one batch on a single
    // connection.
    auto lease = pool().acquire();
    (*lease).batch(file.sql);
    ++ran;
  }
  // Guards the filter: if a version were renumbered or dropped, fewer files would run and the
  // comparison below would prove too little.
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(schema_state(), before);
  EXPECT_EQ(one_text("SELECT content FROM smart_ingest_prompt_templates WHERE name = 'meeting-summary'"),
            "edited by hand");
  // Checked on its own because the snapshot counts the settings rows without looking at their
  // values.
  EXPECT_EQ(one_text("SELECT model FROM smart_ingest_settings"), "llava");
}

}  // namespace
