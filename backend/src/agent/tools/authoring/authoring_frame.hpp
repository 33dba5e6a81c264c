#pragma once
// What the authoring tools share: reading a request record from a copy of the arguments, the
// mapping of service failures to tool failures, the status objects of writes, the declared
// effects and the serialising of records.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "agent/loop/effects.hpp"
#include "agent/tool.hpp"
#include "platform/json.hpp"

namespace zarvo_backend::agent::tools::authoring {

// How a service failure reaches the model: get, create, update and delete tools report it as
// invalid input, list tools as internal, both with the failure's whole display text.
enum class FailureKind { InvalidInput, Internal };

// Throws the tool failure of the exception being handled (an AppError or a database error);
// rethrows anything else.
[[noreturn]] void rethrow_as_tool_error(FailureKind kind);

// Runs `fn`, turning service and database failures into tool failures of `kind`.
template <class Fn>
auto service_call(FailureKind kind, Fn&& fn) {
  try {
    return fn();
  } catch (const tool::ToolError&) {
    throw;
  } catch (...) {
    rethrow_as_tool_error(kind);
  }
}

// The arguments read as the request record T (a copy; the arguments stay as sent for the
// gate), or invalid input "invalid <tool> payload: <reader's message>".
template <class T>
T read_request(const boost::json::value& args, std::string_view tool_name) {
  try {
    return platform::json::read<T>(args);
  } catch (const platform::json::ReadError& e) {
    throw tool::ToolError::invalid_input("invalid " + std::string(tool_name) + " payload: " + e.what());
  }
}

// A record as compact JSON text in its declaration order, or internal "serialize failed: …".
template <class T>
std::string serialize(const T& record) {
  try {
    return platform::json::to_string(record);
  } catch (const std::exception& e) {
    throw tool::ToolError::internal(std::string("serialize failed: ") + e.what());
  }
}

// The status object of a write ({"name", "status", "<kind>_id"}), members in byte order.
std::string status_object(std::string_view status, std::string_view id_key, const platform::Uuid& id,
                          const std::string* name = nullptr);

effects::EffectSchema reads(effects::InternalSurface surface);
effects::EffectSchema writes(effects::InternalSurface surface);

// {"type":"object","properties":…,"required":…}.
boost::json::object object_schema(boost::json::object properties, boost::json::array required);
// {"type": type} with a "description" when one is given.
boost::json::object property(std::string_view type, std::string_view description = {});

}  // namespace zarvo_backend::agent::tools::authoring
