// The request-body readers of described records: a body is read as one of a few request
// records of the API (chosen by the first byte), and a record that reads is written, read
// again and written again to the same JSON. A body that does not read is a Rejection, never
// another exception.

#include <boost/json/value.hpp>
#include <string>

#include "models/llm/local_provider.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "models/workflows/workflow_schedule.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "support/body_round_trip.hpp"

namespace {

using zarvo_fuzz::round_trip;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const auto kind = input.byte() % 5;
  const auto body = input.rest();
  namespace wf = zarvo_backend::models::workflow;
  namespace llm = zarvo_backend::models::local_provider;
  switch (kind) {
    case 0:
      round_trip<wf::CreateScheduleRequest>(body);
      break;
    case 1:
      round_trip<wf::UpdateScheduleRequest>(body);
      break;
    case 2:
      round_trip<wf::CreateUnifiedWorkflowRequest>(body);
      break;
    case 3:
      round_trip<llm::CreateLocalProviderRequest>(body);
      break;
    default:
      round_trip<llm::UpdateLocalProviderRequest>(body);
      break;
  }
  return 0;
}
