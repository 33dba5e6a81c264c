/*
 * Shared helpers that the authoring tools use to build their schemas, declared effects, success
 * texts and failures. A tool runs its service work through service_call, whose catch-all hands any
 * exception that is not already a ToolError to rethrow_as_tool_error, while status_object forms
 * the answer of a finished write. Nothing here keeps state between calls.
 */
#include "agent/tools/authoring/authoring_frame.hpp"

#include <boost/json/array.hpp>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
using error::AppError;
using tool::ToolError;

// The bare throw raises again the exception that the caller's handler holds, so call this only
// from inside a catch block; with no exception active, it ends the program through std::terminate.
void rethrow_as_tool_error(FailureKind kind) {
  auto raise = [kind](const std::string& text) -> ToolError {
    return kind == FailureKind::InvalidInput ? ToolError::invalid_input(text) : ToolError::internal(text);
  };
  try {
    throw;
  } catch (const AppError& e) {
    throw raise(e.display());
  } catch (const platform::pg::Error& e) {
    // Wrapped in an AppError first, so that a raw database error reaches the model in the same
    // display form as a service failure.
    throw raise(AppError::database(e).display());
  }
}

std::string status_object(std::string_view status, std::string_view id_key, const platform::Uuid& id,
                          const std::string* name) {
  json::object o;
  // A null name leaves the member out, as the delete tools do.
  if (name) o["name"] = *name;
  o["status"] = status;
  o[id_key] = id.str();
  return platform::json::to_string(json::value(std::move(o)));
}

effects::EffectSchema reads(effects::InternalSurface surface) {
  return {effects::EffectSchema::ReadInternalState{surface}};
}

effects::EffectSchema writes(effects::InternalSurface surface) {
  return {effects::EffectSchema::WriteInternalState{surface}};
}

json::object object_schema(json::object properties, json::array required) {
  // Schemas are written with the keys of every object in byte order.
  json::value schema = json::object{
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
  platform::json::sort_keys(schema);
  return std::move(schema.as_object());
}

json::object property(std::string_view type, std::string_view description) {
  json::object p{{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

}  // namespace zarvo_backend::agent::tools::authoring
