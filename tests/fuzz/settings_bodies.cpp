// The request bodies of watch rules, navigation pins, view settings and file settings: a body is
// read as one of their records (chosen by the first byte), and a record that reads is written,
// read again and written again to the same JSON. A body that does not read is a Rejection, never
// another exception.

#include <boost/json/value.hpp>
#include <string>

#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "routes/files/file_settings.hpp"
#include "services/files/nav_pin_service.hpp"
#include "services/rows/notification_service.hpp"
#include "services/rows/view_settings_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

template <class T>
void round_trip(std::string_view body) {
  T record;
  try {
    record = platform::http::read_json_body<T>("application/json", body);
  } catch (const platform::http::Rejection& rejection) {
    ZARVO_FUZZ_CHECK(rejection.status() == 400 || rejection.status() == 422, "%d", rejection.status());
    return;
  }
  const boost::json::value written = platform::json::write(record);
  const T again = platform::json::read<T>(written);
  const boost::json::value rewritten = platform::json::write(again);
  ZARVO_FUZZ_CHECK(platform::json::equal(written, rewritten), "%s",
                   platform::json::to_string(written).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const auto kind = input.byte() % 5;
  const auto body = input.rest();
  namespace notify = zarvo_backend::services::notification_service;
  switch (kind) {
    case 0:
      round_trip<notify::CreateWatchRuleReq>(body);
      break;
    case 1:
      round_trip<notify::UpdateWatchRuleReq>(body);
      break;
    case 2:
      round_trip<zarvo_backend::services::nav_pin_service::SyncNavPinsRequest>(body);
      break;
    case 3:
      round_trip<zarvo_backend::services::view_settings_service::UpsertViewSettingsRequest>(body);
      break;
    default:
      round_trip<zarvo_backend::routes::file_settings::UpdateFileSettingsRequest>(body);
      break;
  }
  return 0;
}
