/*
 * Takes workbook uploads and mapping requests from HTTP to the import service. Each handler first
 * gets the request's pool and the caller, then reads its input, and a malformed form is refused at
 * that stage. The three that carry a workbook then hand the service call to the imports executor,
 * with what it needs moved or copied into the closure, because the handler's locals end when it
 * returns. The other mapping handlers call the service directly and answer at once.
 */
#include "routes/ingest/excel_import.hpp"

#include <boost/json/parse.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/ingest/excel_import.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "services/ingest/structured/excel_import_service.hpp"

namespace zarvo_backend::routes::excel_import {

namespace http = platform::http;
namespace service = services::excel_import_service;
namespace model = models::excel_import;
using error::AppError;
using platform::Uuid;

namespace {

struct Upload {
  std::string file_name;
  std::string bytes;
  std::vector<http::MultipartPart> fields;

  // Gives the first part of that name, or null when the form has none. The pointer leads into
  // `fields`, so it holds only while this Upload is alive and unmoved.
  const http::MultipartPart* field(std::string_view name) const {
    for (const auto& p : fields)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// The form's parts; the workbook is the part "file".
Upload read_upload(const http::Request& request) {
  auto parts = http::parse_multipart(request.header("content-type").value_or(""), request.body);
  Upload upload;
  bool found = false;
  for (auto& p : parts) {
    // Only the first part named "file" becomes the workbook. In a form with the parts file,
    // mapping, file, the second "file" goes into `fields` beside mapping and does not replace the
    // bytes already taken.
    if (p.name == "file" && !found) {
      found = true;
      upload.file_name = p.filename.value_or("workbook.xlsx");
      upload.bytes = std::move(p.data);
    } else {
      upload.fields.push_back(std::move(p));
    }
  }
  if (!found) throw AppError::bad_request("Missing 'file' field in upload");
  return upload;
}

// Parses a required form field as JSON into T. A missing part and an unparsable one both end as
// bad requests that name the field; the second also passes on the parser's own message.
template <class T>
T json_field(const Upload& upload, std::string_view name) {
  const auto* part = upload.field(name);
  if (!part) throw AppError::bad_request("Missing '" + std::string(name) + "' field in upload");
  try {
    return platform::json::parse<T>(part->data);
  } catch (const std::exception& e) {
    throw AppError::bad_request("Field '" + std::string(name) + "' is not valid: " + e.what());
  }
}

// Builds the commit by copying out of the upload, so the upload may be moved afterwards.
// entity_type_id and mapping are required; sheet and key_fields may be absent.
model::CommitRequest commit_request(const Upload& upload) {
  model::CommitRequest request;
  const auto* type = upload.field("entity_type_id");
  // Surrounding blanks are trimmed before parsing. An absent part and an unparsable one both leave
  // `id` empty and share the refusal below.
  const auto id = type ? Uuid::parse(platform::text::trim(type->data)) : std::nullopt;
  if (!id) throw AppError::bad_request("Field 'entity_type_id' must be a UUID");
  request.entity_type_id = *id;
  if (const auto* sheet = upload.field("sheet"); sheet && !sheet->data.empty()) request.sheet = sheet->data;
  request.mapping = json_field<std::vector<model::ColumnMapping>>(upload, "mapping");
  // A blank key_fields leaves the request's default in place, where parsing it as JSON would
  // refuse the whole form. The text ["code"] gives a list of one name.
  if (const auto* keys = upload.field("key_fields"); keys && !platform::text::trim(keys->data).empty())
    request.key_fields = json_field<std::vector<std::string>>(upload, "key_fields");
  return request;
}

http::Response preview_import(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto params = http::read_query<model::PreviewParams>(request.query);
  auto upload = read_upload(request);
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, params,
       upload = std::move(upload)](std::stop_token) {
        return json_ok(service::preview(*pool, user_id, params, upload.file_name, upload.bytes));
      });
}

http::Response commit_import(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto upload = read_upload(request);
  // A bad field is refused here, before any commit is started. This must also come before `upload`
  // is moved into the closure below.
  auto body = commit_request(upload);
  // Once begun, a commit ends in all its rows or none, whether or not the client still waits.
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, body = std::move(body), upload = std::move(upload)](
          std::stop_token) { return json_ok(service::commit(*pool, user_id, body, upload.bytes)); });
}

http::Response save_mapping(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<model::SaveMappingRequest>(request);
  return json_created(service::save_mapping(*pool, caller.user_id, body));
}

http::Response list_mappings_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(service::list_mappings_for_type(*pool, caller.user_id, id));
}

http::Response delete_mapping(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  service::delete_mapping(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

http::Response resync_mapping(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // The mapping is named by the path id, so the form needs only the workbook part; other parts are
  // carried along unread.
  auto upload = read_upload(request);
  return http::defer_to(
      long_work::imports(), http::OnLeave::RunOn,
      [pool = std::move(pool), user_id = caller.user_id, id, upload = std::move(upload)](std::stop_token) {
        return json_ok(service::resync(*pool, user_id, id, upload.file_name, upload.bytes));
      });
}

}  // namespace

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/orchestration/excel-import/preview", preview_import);
  registry.add("POST", "/api/orchestration/excel-import/commit", commit_import);
  registry.add("POST", "/api/orchestration/excel-import/mappings", save_mapping);
  // Here {id} is an entity type, while in the delete and resync routes it is a saved mapping.
  registry.add("GET", "/api/orchestration/excel-import/mappings/by-type/{id}", list_mappings_for_type);
  registry.add("DELETE", "/api/orchestration/excel-import/mappings/{id}", delete_mapping);
  registry.add("POST", "/api/orchestration/excel-import/mappings/{id}/resync", resync_mapping);
}

}  // namespace zarvo_backend::routes::excel_import
