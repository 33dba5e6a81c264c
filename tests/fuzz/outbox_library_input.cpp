// The stored input of a library action, which the user may edit while it waits, read as each
// request the actions read: a reading either succeeds or fails with the reader's own error; a
// skill's texts come out trimmed where they must; the tool names a preset adds or removes are
// refused exactly when one of them is unknown.

#include <boost/json/parse.hpp>
#include <set>
#include <string>

#include "models/agent_config/persona.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "models/protocols/protocol.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "support/fuzz_input.hpp"

namespace models = zarvo_backend::models;
namespace skills = zarvo_backend::services::user_skill_service;
namespace presets = zarvo_backend::services::tool_preset_service;

namespace {

template <class T>
void read_or_refuse(const boost::json::value& input) {
  try {
    (void)platform::json::read<T>(input);
  } catch (const platform::json::ReadError&) {
  }
}

bool trimmed(const std::string& text) {
  return platform::text::trim(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input in(data, size);
  boost::system::error_code ec;
  const auto input = boost::json::parse(std::string(in.rest()), ec);
  if (ec) return 0;

  read_or_refuse<models::orchestration::CreateTemplateRequest>(input);
  read_or_refuse<models::orchestration::UpdateTemplateRequest>(input);
  read_or_refuse<models::orchestration::CreateFileTemplateRequest>(input);
  read_or_refuse<models::orchestration::UpdateFileTemplateRequest>(input);
  read_or_refuse<models::persona::CreatePersonaRequest>(input);
  read_or_refuse<models::persona::UpdatePersonaRequest>(input);
  read_or_refuse<models::tool_preset::CreateToolPresetRequest>(input);
  read_or_refuse<models::tool_preset::UpdateToolPresetRequest>(input);
  read_or_refuse<models::protocol::CreateProtocolRequest>(input);
  read_or_refuse<models::workflow::CreateUnifiedWorkflowRequest>(input);
  read_or_refuse<models::workflow::UpdateUnifiedWorkflowRequest>(input);

  const auto changes = skills::skill_changes(input);
  if (changes.name) ZARVO_FUZZ_CHECK(trimmed(*changes.name));
  for (const char* key : {"name", "body"})
    if (auto text = skills::required_skill_text(input, key))
      ZARVO_FUZZ_CHECK(!text->empty() && trimmed(*text));

  const std::set<std::string, std::less<>> known = {"list_skills", "load_skill"};
  bool unknown = false;
  if (const auto* object = input.if_object())
    for (const char* key : {"also_include", "also_exclude"})
      if (const auto* list = object->if_contains(key); list && list->is_array())
        for (const auto& element : list->get_array())
          if (element.is_string() && !known.contains(std::string_view(element.get_string()))) unknown = true;
  const auto refusal = presets::unknown_tool_names(input, known);
  ZARVO_FUZZ_CHECK(refusal.has_value() == unknown);
  if (refusal)
    ZARVO_FUZZ_CHECK(refusal->find("references tool name(s) that don't exist") != std::string::npos);
  return 0;
}
