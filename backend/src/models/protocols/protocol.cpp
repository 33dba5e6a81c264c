#include "models/protocols/protocol.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "models/entities/orchestration_support.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::protocol {

ZARVO_JSON_ENUM_IMPL(ProtocolType)
ZARVO_JSON_ENUM_IMPL(ProtocolStepKind)
ZARVO_JSON_ENUM_IMPL(ProtocolPromptType)
ZARVO_JSON_ENUM_IMPL(ProtocolSessionStatus)
ZARVO_JSON_ENUM_IMPL(ProtocolResponseSource)
ZARVO_JSON_ENUM_IMPL(SessionStepStatus)

ZARVO_JSON_RECORD_IMPL(Protocol)
ZARVO_JSON_RECORD_IMPL(ProtocolStep)
ZARVO_JSON_RECORD_IMPL(ProtocolPrompt)
ZARVO_JSON_RECORD_IMPL(ProtocolStepWithPrompts)
ZARVO_JSON_RECORD_IMPL(ProtocolDetailResponse)
ZARVO_JSON_RECORD_IMPL(ProtocolListItem)
ZARVO_JSON_RECORD_IMPL(ProtocolListResponse)
ZARVO_JSON_RECORD_IMPL(ProtocolUsage)
ZARVO_JSON_RECORD_IMPL(SessionPromptView)
ZARVO_JSON_RECORD_IMPL(SessionStepView)
ZARVO_JSON_RECORD_IMPL(ProtocolSessionGraphView)
ZARVO_JSON_RECORD_IMPL(CreateProtocolPromptRequest, .defaults = {"is_optional"})
ZARVO_JSON_RECORD_IMPL(CreateProtocolStepRequest, .defaults = {"is_optional"})
ZARVO_JSON_RECORD_IMPL(CreateProtocolRequest)
ZARVO_JSON_RECORD_IMPL(DuplicateProtocolRequest)
ZARVO_JSON_RECORD_IMPL(SetCursorRequest)

namespace {

namespace pg = platform::pg;
using orchestration::support::jsonb_column;

template <class E>
E stored_label(std::string_view text, std::string_view column, std::string_view enum_name) {
  if (auto v = platform::json::enum_from_tag<E>(text)) return *v;
  throw pg::Error(pg::Error::Kind::Decode,
                  fmt::format("error occurred while decoding column \"{}\": invalid value "
                              "\"{}\" for enum {}",
                              column, text, enum_name));
}

}  // namespace

std::string_view label(ProtocolType v) {
  return platform::json::enum_tag(v);
}
std::string_view label(ProtocolStepKind v) {
  return platform::json::enum_tag(v);
}
std::string_view label(ProtocolPromptType v) {
  return platform::json::enum_tag(v);
}
std::string_view label(ProtocolSessionStatus v) {
  return platform::json::enum_tag(v);
}
std::string_view label(ProtocolResponseSource v) {
  return platform::json::enum_tag(v);
}

ProtocolType protocol_type_of(std::string_view text, std::string_view column) {
  return stored_label<ProtocolType>(text, column, "ProtocolType");
}
ProtocolStepKind step_kind_of(std::string_view text, std::string_view column) {
  return stored_label<ProtocolStepKind>(text, column, "ProtocolStepKind");
}
ProtocolPromptType prompt_type_of(std::string_view text, std::string_view column) {
  return stored_label<ProtocolPromptType>(text, column, "ProtocolPromptType");
}
ProtocolSessionStatus session_status_of(std::string_view text, std::string_view column) {
  return stored_label<ProtocolSessionStatus>(text, column, "ProtocolSessionStatus");
}
ProtocolResponseSource response_source_of(std::string_view text, std::string_view column) {
  return stored_label<ProtocolResponseSource>(text, column, "ProtocolResponseSource");
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> normalize_slot(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto trimmed = trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Protocol Protocol::from_row(const pg::Row& row) {
  Protocol p;
  p.protocol_id = row.get<Uuid>("protocol_id");
  p.user_id = row.get<Uuid>("user_id");
  p.name = row.get<std::string>("name");
  p.description = row.get<std::optional<std::string>>("description");
  p.protocol_type = protocol_type_of(row.get<std::string>("protocol_type"));
  p.category = row.get<std::optional<std::string>>("category");
  p.variant_of_protocol_id = row.get<std::optional<Uuid>>("variant_of_protocol_id");
  p.created_at = row.get<Timestamp>("created_at");
  p.updated_at = row.get<Timestamp>("updated_at");
  return p;
}

ProtocolStep ProtocolStep::from_row(const pg::Row& row) {
  ProtocolStep s;
  s.step_id = row.get<Uuid>("step_id");
  s.protocol_id = row.get<Uuid>("protocol_id");
  s.step_name = row.get<std::string>("step_name");
  s.step_description = row.get<std::optional<std::string>>("step_description");
  s.sort_order = row.get<std::int32_t>("sort_order");
  s.is_optional = row.get<bool>("is_optional");
  s.output_entity_hint = row.get<std::optional<std::string>>("output_entity_hint");
  s.depends_on_step_id = row.get<std::optional<Uuid>>("depends_on_step_id");
  s.linked_protocol_id = row.get<std::optional<Uuid>>("linked_protocol_id");
  s.iter_source_slot = row.get<std::optional<std::string>>("iter_source_slot");
  s.step_kind = step_kind_of(row.get<std::string>("step_kind"));
  s.created_at = row.get<Timestamp>("created_at");
  return s;
}

ProtocolPrompt ProtocolPrompt::from_row(const pg::Row& row) {
  ProtocolPrompt p;
  p.prompt_id = row.get<Uuid>("prompt_id");
  p.step_id = row.get<Uuid>("step_id");
  p.prompt_text = row.get<std::string>("prompt_text");
  p.prompt_type = prompt_type_of(row.get<std::string>("prompt_type"));
  p.rationale = row.get<std::optional<std::string>>("rationale");
  p.sort_order = row.get<std::int32_t>("sort_order");
  p.is_optional = row.get<bool>("is_optional");
  p.scale_min = row.get<std::optional<std::int16_t>>("scale_min");
  p.scale_max = row.get<std::optional<std::int16_t>>("scale_max");
  p.slot_name = row.get<std::optional<std::string>>("slot_name");
  p.created_at = row.get<Timestamp>("created_at");
  return p;
}

ProtocolSession ProtocolSession::from_row(const pg::Row& row) {
  ProtocolSession s;
  s.session_id = row.get<Uuid>("session_id");
  s.protocol_id = row.get<Uuid>("protocol_id");
  s.path_id = row.get<std::optional<Uuid>>("path_id");
  s.user_id = row.get<Uuid>("user_id");
  s.current_step_id = row.get<std::optional<Uuid>>("current_step_id");
  s.status = session_status_of(row.get<std::string>("status"));
  s.agent_session_id = row.get<std::optional<Uuid>>("agent_session_id");
  s.parent_session_id = row.get<std::optional<Uuid>>("parent_session_id");
  s.session_context = jsonb_column(row, "session_context");
  s.loop_stack = jsonb_column(row, "loop_stack");
  s.created_at = row.get<Timestamp>("created_at");
  s.updated_at = row.get<Timestamp>("updated_at");
  return s;
}

}  // namespace zarvo_backend::models::protocol
