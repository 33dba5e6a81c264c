// Typed answers of protocol prompts: an answer (JSON) to a prompt of each type, optional or
// required, with scale bounds from the input. An answer that does not fit is a bad request;
// one that fits is stored as valid UTF-8 text, and its typed slot value never fails.

#include <boost/json/value.hpp>
#include <string>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/protocols/protocol_session_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace ps = zarvo_backend::services::protocol_session_service;
namespace mp = zarvo_backend::models::protocol;
using zarvo_backend::error::AppError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  mp::ProtocolPrompt prompt;
  prompt.prompt_type = static_cast<mp::ProtocolPromptType>(input.byte() % 5);
  prompt.is_optional = input.flag();
  if (input.flag()) prompt.scale_min = static_cast<std::int16_t>(input.byte()) - 128;
  if (input.flag()) prompt.scale_max = static_cast<std::int16_t>(input.byte()) - 100;
  if (input.flag()) prompt.slot_name = std::string(input.part('\n'));
  boost::json::value answer;
  try {
    answer = platform::json::parse_value(input.rest());
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  (void)ps::typed_slot_value(prompt, answer);
  std::string stored;
  try {
    stored = ps::validate_and_serialize_answer(prompt, answer);
  } catch (const AppError& error) {
    ZARVO_FUZZ_CHECK(error.status() == 400, "%d %s", error.status(), error.what());
    return 0;
  }
  ZARVO_FUZZ_CHECK(platform::text::is_valid_utf8(stored));
  (void)mp::normalize_slot(prompt.slot_name);
  return 0;
}
