// Bodies of the two sync push routes as another installation sends them: read as the routes
// read them (a refusal is the reader's Rejection), and every accepted row change run through the
// field conflict check against itself and against an empty local row. A conflict only ever names
// a received key, in byte order.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "models/sync/sync_records.hpp"
#include "platform/http_rejection.hpp"
#include "platform/request_readers.hpp"
#include "services/sync/sync_service.hpp"

namespace {

namespace bj = boost::json;
namespace sync = zarvo_backend::services::sync_service;

void check(const sync::SyncChange& change) {
  const bj::value data = change.data.value_or(bj::value());
  const bj::value metadata = change.field_metadata.value_or(bj::value());
  // The same values on both sides never conflict.
  if (!sync::detect_field_conflicts(data, metadata, data, metadata).empty()) {
    std::fprintf(stderr, "a row conflicts with itself\n");
    std::abort();
  }
  const auto found = sync::detect_field_conflicts(bj::object(), metadata, data, metadata);
  std::string previous;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!data.is_object() || !data.as_object().contains(found[i].field_name) ||
        (i > 0 && found[i].field_name <= previous)) {
      std::fprintf(stderr, "a conflict names no received key, or out of order\n");
      std::abort();
    }
    previous = found[i].field_name;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const auto push = platform::http::read_json_body<sync::SyncPushRequest>("application/json", body);
    for (const auto& change : push.changes) check(change);
  } catch (const platform::http::Rejection&) {
  }
  try {
    (void)platform::http::read_json_body<zarvo_backend::routes::sync::SchemaPushRequest>("application/json",
                                                                                         body);
  } catch (const platform::http::Rejection&) {
  }
  return 0;
}
