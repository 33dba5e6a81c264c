#include "models/browser/live_session.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::live_session {

ZARVO_JSON_RECORD_IMPL(NavigateReq)
ZARVO_JSON_RECORD_IMPL(ControlReq)
ZARVO_JSON_RECORD_IMPL(InputReq, .defaults = {"event", "x", "y", "button", "click_count", "delta_x",
                                              "delta_y", "key", "code", "text", "modifiers"})
ZARVO_JSON_RECORD_IMPL(ExtractFieldReq, .defaults = {"attribute"})
ZARVO_JSON_RECORD_IMPL(SaveReq, .defaults = {"field_mapping", "write_mode", "allow_any_public_origin",
                                             "container", "fields"})
ZARVO_JSON_RECORD_IMPL(SessionCreated)
ZARVO_JSON_RECORD_IMPL(PageAnswer)
ZARVO_JSON_RECORD_IMPL(SessionStatus)

}  // namespace zarvo_backend::models::live_session
