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
#include "support/body_round_trip.hpp"

namespace {

using zarvo_fuzz::round_trip;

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
