// The sync settings file: any text reads without a crash (or is refused as not TOML), and the
// settings written from any ids and URLs read back as the same values.

#include <string>
#include <vector>

#include "error.hpp"
#include "platform/text.hpp"
#include "services/sync/sync_config.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace sync = zarvo_backend::services::sync_service;
using zarvo_backend::routes::sync::SyncConnectionConfig;

}  // namespace

// Uses the same bytes twice: whole as settings text, where an AppError is an accepted refusal,
// then from the first byte again as records to render and parse back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& block : sync::parse_sync_toml(text))
      ZARVO_FUZZ_CHECK(block.sync_interval_secs <= INT64_MAX);
  } catch (const zarvo_backend::error::AppError&) {
    // Not TOML: refused, never a crash.
  }

  zarvo_fuzz::Input input(data, size);
  std::vector<SyncConnectionConfig> written;
  // Gives 0 to 3 records, so a first byte of 7 gives 3; with 0, an empty list must read back
  // empty.
  const int count = input.byte() % 4;
  for (int i = 0; i < count; ++i) {
    SyncConnectionConfig c;
    // A part ends at a NUL byte, which is dropped, so neither string holds one; exhausted input
    // gives empty strings, 0 and false.
    c.connection_id = std::string(input.part());
    c.sync_url = std::string(input.part());
    // Takes four bytes, high one first: 0, 0, 1, 44 give 300.
    c.sync_interval_secs = input.u32();
    c.sync_enabled = input.flag();
    // TOML is UTF-8 text, so one invalid string ends the run without a finding.
    if (!platform::text::is_valid_utf8(c.connection_id) || !platform::text::is_valid_utf8(c.sync_url))
      return 0;
    written.push_back(std::move(c));
  }
  const std::string rendered = sync::render_sync_config(written);
  std::vector<SyncConnectionConfig> read;
  try {
    read = sync::parse_sync_toml(rendered);
  } catch (const zarvo_backend::error::AppError& e) {
    ZARVO_FUZZ_CHECK(false, "written settings do not read: %s\n%s", e.text().c_str(), rendered.c_str());
  }
  // Must precede the loop, which indexes both lists by position; records sharing an id must all
  // come back, in order.
  ZARVO_FUZZ_CHECK(read.size() == written.size(), "%s", rendered.c_str());
  for (std::size_t i = 0; i < read.size(); ++i) {
    ZARVO_FUZZ_CHECK(read[i].connection_id == written[i].connection_id, "%s", rendered.c_str());
    ZARVO_FUZZ_CHECK(read[i].sync_url == written[i].sync_url, "%s", rendered.c_str());
    ZARVO_FUZZ_CHECK(read[i].sync_interval_secs == written[i].sync_interval_secs);
    ZARVO_FUZZ_CHECK(read[i].sync_enabled == written[i].sync_enabled);
  }
  return 0;
}
