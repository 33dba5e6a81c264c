#pragma once
// The bodies and answers of the live browser view: a session the user watches (screencast),
// drives (navigate, control, input) and takes over from the agent.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::live_session {

// POST …/navigate: an http:// or https:// address.
struct NavigateReq {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(NavigateReq, (), (url))
ZARVO_JSON_RECORD(NavigateReq)

// POST …/control: `action` is "back", "forward", "reload" or "stop".
struct ControlReq {
  std::string action;
};
BOOST_DESCRIBE_STRUCT(ControlReq, (), (action))
ZARVO_JSON_RECORD(ControlReq)

// POST …/input: one event in the page's view coordinates (CSS pixels of the screencast frame).
//   {"type":"click","x":10,"y":20}                      press and release (button "left")
//   {"type":"mouse","event":"mousePressed","x":..,"y":..,"button":"left","click_count":1}
//   {"type":"wheel","x":..,"y":..,"delta_x":0,"delta_y":120}
//   {"type":"key","event":"keyDown","key":"Enter","code":"Enter","modifiers":0}
//   {"type":"text","text":"typed words"}                inserted at the focus; never recorded
struct InputReq {
  std::string type;
  std::optional<std::string> event;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> button;
  std::optional<std::int64_t> click_count;
  std::optional<double> delta_x;
  std::optional<double> delta_y;
  std::optional<std::string> key;
  std::optional<std::string> code;
  std::optional<std::string> text;
  std::optional<std::int64_t> modifiers;
};
BOOST_DESCRIBE_STRUCT(InputReq, (),
                      (type, event, x, y, button, click_count, delta_x, delta_y, key, code, text, modifiers))
ZARVO_JSON_RECORD(InputReq)

// One field of the records extraction a save appends: read from the first element that the CSS
// `selector` finds inside each container element, its `attribute` when given, else its text.
struct ExtractFieldReq {
  std::string field;
  std::string selector;
  std::optional<std::string> attribute;
};
BOOST_DESCRIBE_STRUCT(ExtractFieldReq, (), (field, selector, attribute))
ZARVO_JSON_RECORD(ExtractFieldReq)

// POST …/save: the session's steps become a browser connector. With `container` (a CSS selector
// of one record's element) and `fields`, a records extraction over them ends the flow; without
// them the steps must already hold exactly one. `write_mode` defaults to "append".
struct SaveReq {
  std::string name;
  platform::Uuid target_entity_type_id;
  std::optional<boost::json::value> field_mapping;
  std::optional<std::string> write_mode;
  std::optional<bool> allow_any_public_origin;
  std::optional<std::string> container;
  std::optional<std::vector<ExtractFieldReq>> fields;
};
BOOST_DESCRIBE_STRUCT(SaveReq, (),
                      (name, target_entity_type_id, field_mapping, write_mode, allow_any_public_origin,
                       container, fields))
ZARVO_JSON_RECORD(SaveReq)

struct SessionCreated {
  platform::Uuid session_id;
};
BOOST_DESCRIBE_STRUCT(SessionCreated, (), (session_id))
ZARVO_JSON_RECORD(SessionCreated)

// The page after a navigate.
struct PageAnswer {
  std::string url;
  std::string title;
};
BOOST_DESCRIBE_STRUCT(PageAnswer, (), (url, title))
ZARVO_JSON_RECORD(PageAnswer)

// GET …/status, and the answer of takeover_end.
struct SessionStatus {
  platform::Uuid session_id;
  std::string url;
  std::string title;
  bool loading = false;
  bool taken_over = false;
  std::uint64_t steps = 0;
};
BOOST_DESCRIBE_STRUCT(SessionStatus, (), (session_id, url, title, loading, taken_over, steps))
ZARVO_JSON_RECORD(SessionStatus)

}  // namespace zarvo_backend::models::live_session
