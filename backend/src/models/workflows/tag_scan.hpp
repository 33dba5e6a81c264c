#pragma once
// The body and the answer of the tag scan (services/workflows/tag_scanner.hpp): each bound
// tag's occurrences with the state recorded for their lines, the tags neither bound nor
// ignored with their counts, and the walk's counters.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::tag_scan {

struct ScanRequest {
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(ScanRequest, (), (roots))
ZARVO_JSON_RECORD(ScanRequest)

struct ScanMatch {
  std::string file_path;
  std::uint32_t line_number = 0;
  std::string line_text;
  std::string line_text_hash;  // standard base64 of the 32 hash bytes
  std::string prior_state;     // the recorded status, else "untouched"
};
BOOST_DESCRIBE_STRUCT(ScanMatch, (), (file_path, line_number, line_text, line_text_hash, prior_state))
ZARVO_JSON_RECORD(ScanMatch)

struct BoundTagMatches {
  std::string tag;
  platform::Uuid binding_id;
  platform::Uuid workflow_id;
  std::string workflow_name;
  std::string workflow_execution_mode;
  std::vector<ScanMatch> matches;
};
BOOST_DESCRIBE_STRUCT(BoundTagMatches, (),
                      (tag, binding_id, workflow_id, workflow_name, workflow_execution_mode, matches))
ZARVO_JSON_RECORD(BoundTagMatches)

struct DiscoveredUnboundTag {
  std::string tag;
  std::uint32_t occurrence_count = 0;
};
BOOST_DESCRIBE_STRUCT(DiscoveredUnboundTag, (), (tag, occurrence_count))
ZARVO_JSON_RECORD(DiscoveredUnboundTag)

struct ScanStats {
  std::uint32_t files_scanned = 0;
  std::uint32_t files_skipped = 0;
  std::uint32_t matches_found = 0;
  std::uint64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ScanStats, (), (files_scanned, files_skipped, matches_found, duration_ms))
ZARVO_JSON_RECORD(ScanStats)

struct ScanResult {
  std::vector<BoundTagMatches> bound;
  std::vector<DiscoveredUnboundTag> discovered_unbound;
  ScanStats scan_stats;
};
BOOST_DESCRIBE_STRUCT(ScanResult, (), (bound, discovered_unbound, scan_stats))
ZARVO_JSON_RECORD(ScanResult)

}  // namespace zarvo_backend::models::tag_scan
