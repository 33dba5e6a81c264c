// A connector's field mapping over fetched records: the bytes before the first newline are the
// stored mapping, the rest the record. Whatever they hold, reading them fails with a read error
// or maps without throwing; a mapped record holds only target fields, and a failure names its
// field or its source query.

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace ac = zarvo_backend::models::api_connector;
namespace ex = zarvo_backend::services::api_connector_executor;

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  std::vector<ac::FieldMappingEntry> entries;
  boost::json::value record;
  try {
    entries = platform::json::parse<std::vector<ac::FieldMappingEntry>>(input.substr(0, cut));
    record = platform::json::parse_value(input.substr(cut + 1));
  } catch (const platform::json::ReadError&) {
    return 0;
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  const ac::MappingContext context{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), std::nullopt};
  const auto mapped = ex::map_record(record, entries, context);
  if (!mapped.ok()) {
    check(mapped.error.starts_with("field '") || mapped.error.starts_with("bad source_path '"),
          "a failure that names neither its field nor its query");
    return 0;
  }
  std::set<std::string> targets;
  for (const auto& e : entries) targets.insert(e.target_field);
  std::string previous;
  bool first = true;
  for (const auto& m : mapped.object) {
    const std::string key(m.key());
    check(targets.contains(key), "a mapped field that no entry names");
    check(first || previous < key, "mapped fields out of byte order");
    previous = key;
    first = false;
  }
  return 0;
}
