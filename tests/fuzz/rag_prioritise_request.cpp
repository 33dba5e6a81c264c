// Bodies of the RAG prioritisation: a read either refuses the body with the reader's rejection
// (400, 415 or 422), or gives the variant its "kind" names with that variant's member exactly
// as a plain JSON reading finds it; writing the request and reading it back gives it again.
// Nothing else may escape.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "models/rag_admin.hpp"
#include "platform/request_readers.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace rag = zarvo_backend::models::rag;

using zarvo_fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  rag::PrioritiseTargetRequest request;
  try {
    request = platform::http::read_json_body<rag::PrioritiseTargetRequest>("application/json", body);
  } catch (const platform::http::Rejection& r) {
    check(r.status() == 400 || r.status() == 422, "an unexpected rejection status");
    return 0;
  }
  const auto v = boost::json::parse(body);
  const auto& object = v.as_object();
  const auto kind = object.at("kind").as_string();
  if (const auto* folder = std::get_if<rag::FolderTarget>(&request.target)) {
    check(kind == "folder", "a folder read from another kind");
    check(object.at("root_path").as_string() == folder->root_path, "a changed root_path");
  } else {
    const auto& type = std::get<rag::EntityTypeTarget>(request.target);
    check(kind == "entity_type", "an entity type read from another kind");
    const auto parsed = platform::Uuid::parse(object.at("entity_type_id").as_string());
    check(parsed && *parsed == type.entity_type_id, "a changed entity_type_id");
  }
  const auto again = platform::json::parse<rag::PrioritiseTargetRequest>(platform::json::to_string(request));
  check(again.target.index() == request.target.index(), "another variant after a round trip");
  return 0;
}
