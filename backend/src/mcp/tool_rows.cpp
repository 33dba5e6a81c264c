// The MCP server's row tools. Reads go to the row services; creations, data updates and
// deletions are queued as pending entity changes with the source "agent" for the user to
// review, and only a row's document is written at once.
#include <boost/json.hpp>
#include <cstdint>
#include <limits>

#include "mcp/tool_support.hpp"
#include "mcp/tools.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_references.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::mcp::tools {

namespace bj = boost::json;
namespace rows = services::entity_row_service;
namespace types = services::entity_type_service;
namespace pending = services::pending_change_service;
using models::orchestration::CustomEntityRow;
using models::orchestration::CustomEntityType;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using platform::Uuid;

namespace {

// handle_search_rows falls back to this when the call gives no integer `limit`. The list tool uses
// neither constant: it hands its limit on as given, or as absent.
constexpr std::int64_t kDefaultLimit = 20;
constexpr std::int64_t kMaxLimit = 500;

// Null both for a missing member and for arguments that are no object, so callers need one check.
// A member given as JSON null still yields a pointer and so counts as given. The pointer leads
// into `args` and must not outlive it.
const bj::value* member(const bj::value& args, std::string_view name) {
  return args.is_object() ? args.as_object().if_contains(name) : nullptr;
}

// Given only as a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> integer_arg(const bj::value& args, std::string_view name) {
  const auto* v = member(args, name);
  // A value such as 20.0 or "20" is treated like a missing one instead of being refused, so a
  // search called with it uses the default.
  if (v && v->is_int64()) return v->as_int64();
  return std::nullopt;
}

// A member of another type reads as absent: a `document` of null or of a number is ignored by the
// callers, not reported.
std::optional<std::string> string_arg(const bj::value& args, std::string_view name) {
  const auto* v = member(args, name);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// All nine members, the document null when the row has none.
bj::object row_json(const CustomEntityRow& row) {
  bj::value v = platform::json::write(row);
  bj::object out = std::move(v.as_object());
  if (!out.contains("document")) out["document"] = nullptr;
  return out;
}

// No value means the stored definitions are not an array or do not fit the records; an empty list
// is a valid result. Exceptions other than ReadError pass through to the caller.
std::optional<std::vector<FieldDefinition>> readable_fields(const CustomEntityType& type) {
  if (!type.field_definitions.is_array()) return std::nullopt;
  try {
    return platform::json::read<std::vector<FieldDefinition>>(type.field_definitions);
  } catch (const platform::json::ReadError&) {
    return std::nullopt;
  }
}

// Every failure gives the same empty result, be it an unknown type or a database error. Callers
// can afford that because they use the type only to resolve names and to build the row context,
// and go on without it.
std::optional<CustomEntityType> load_type(platform::pg::Pool& pool, const Uuid& user_id,
                                          const Uuid& type_id) {
  try {
    return types::get_entity_type(pool, type_id, user_id);
  } catch (...) {
    return std::nullopt;
  }
}

// Replaces reference names in `data` by row ids when the type and its field list load; a type
// that does not load leaves the data to the queue's own checks. Throws the resolution's AppError.
void resolve_names(platform::pg::Pool& pool, const Uuid& user_id, const std::optional<CustomEntityType>& type,
                   bj::value& data) {
  if (!type) return;
  auto fields = readable_fields(*type);
  if (!fields) return;
  rows::resolve_reference_names(pool, data, *fields, user_id);
}

// Leaves the key out altogether when the type did not load or none of the chosen fields is in
// `data`, so a reply holds no empty "row_context".
void add_row_context(bj::object& result, const std::optional<CustomEntityType>& type, const bj::value& data) {
  if (!type) return;
  auto context = build_row_context(*type, data);
  if (!context.empty()) result["row_context"] = std::move(context);
}

// The fields fit to describe a row to a reader. References are left out because their values are
// row ids once resolve_names has run, which say little by themselves.
bool plain_field(const FieldDefinition& f) {
  return f.auto_id != true && f.default_column != true && !f.reference_entity_type_id;
}

}  // namespace

// Picks the values that let a reader recognise a row. A non-empty mcp_response_fields list decides
// alone; otherwise a single field is used, the first plain Text one or, failing that, the first
// plain one that is neither Uid nor AutoIncrement. With a plain non-text "size" before a plain
// text "title" the context holds "title"; without "title" it holds "size".
bj::object build_row_context(const CustomEntityType& type, const bj::value& data) {
  std::vector<std::string> names;
  if (type.mcp_response_fields && !type.mcp_response_fields->empty()) {
    names = *type.mcp_response_fields;
  } else if (auto fields = readable_fields(type)) {
    const FieldDefinition* chosen = nullptr;
    for (const auto& f : *fields)
      if (f.field_type == FieldType::Text && plain_field(f)) {
        chosen = &f;
        break;
      }
    if (!chosen)
      for (const auto& f : *fields)
        if (plain_field(f) && f.field_type != FieldType::Uid && f.field_type != FieldType::AutoIncrement) {
          chosen = &f;
          break;
        }
    // `chosen` points into `fields`, which lives only to the end of this if/else chain, so the
    // name is copied out here.
    if (chosen) names.push_back(chosen->name);
  }
  bj::object context;
  if (!data.is_object()) return context;
  for (const auto& name : names)
    if (const auto* v = data.as_object().if_contains(name)) context[name] = *v;
  return context;
}

ToolCallResult handle_list_entity_rows(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  // parse_uuid yields either the id or a finished error result. Once the error is returned, the
  // std::get<Uuid> further down cannot throw.
  auto id = parse_uuid(args, "entity_type_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  // Only a JSON true turns this on; 1 or "true" leaves the rows in full.
  const bool slim = [&] {
    const auto* v = member(args, "slim");
    return v && v->is_bool() && v->as_bool();
  }();
  try {
    // Missing limits travel on as empty optionals for the service to settle. The reply then
    // reports the page's own limit and offset, not the ones asked for.
    auto page = rows::list_entity_rows_paginated(
        pool, user_id, std::get<Uuid>(id),
        rows::RowPageRequest{integer_arg(args, "limit"), integer_arg(args, "offset")});
    bj::array data;
    for (const auto& row : page.data) {
      auto r = row_json(row);
      r.erase("field_metadata");
      if (slim)
        for (const char* m : {"source", "updated_at", "user_id", "entity_type_id"}) r.erase(m);
      data.push_back(std::move(r));
    }
    return ToolCallResult::json(bj::object{{"data", std::move(data)},
                                           {"total_count", page.total_count},
                                           {"limit", page.limit},
                                           {"offset", page.offset},
                                           {"has_more", page.has_more}});
  } catch (...) {
    // failure_text gets the exception in flight, so it has to be called inside the handler.
    // Turning it into an error result keeps the failure readable for the tool's caller.
    return ToolCallResult::error("Failed to list rows: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_get_entity_row(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  auto id = parse_uuid(args, "row_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  try {
    // Unlike the list and search tools, this one keeps "field_metadata" in the row.
    return ToolCallResult::json(row_json(rows::get_entity_row(pool, user_id, std::get<Uuid>(id))));
  } catch (...) {
    return ToolCallResult::error("Failed to get row: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_search_rows(platform::pg::Pool& pool, const Uuid& user_id, const bj::value& args) {
  auto id = parse_uuid(args, "entity_type_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  auto field = string_arg(args, "field");
  if (!field) return ToolCallResult::error("Missing required field: field");
  auto query = string_arg(args, "query");
  if (!query) return ToolCallResult::error("Missing required field: query");
  // A limit of 0 or -5 becomes 1, 9000 becomes 500 and a missing one 20; a negative offset becomes
  // 0. The page test in the scan relies on both being in range.
  const std::int64_t limit =
      std::clamp(integer_arg(args, "limit").value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit);
  const std::int64_t offset = std::max(integer_arg(args, "offset").value_or(0), std::int64_t{0});
  try {
    // The rows stream by pages, newest first: only the hits of the asked page are kept, the
    // others only counted.
    const std::string needle = rows::unicode_lower(*query);
    std::int64_t total = 0;
    bj::array data;
    // The callback returns true for hits and misses alike, even once the page is full, because
    // total_count needs every hit.
    rows::open_entity_row_list(pool, user_id, std::get<Uuid>(id))->each([&](const CustomEntityRow& row) {
      if (!row.data.is_object()) return true;
      const auto* v = row.data.as_object().if_contains(*field);
      if (!v || !v->is_string() || rows::unicode_lower(v->as_string()).find(needle) == std::string::npos)
        return true;
      // `total` is still the zero-based position of this hit, as it is raised only afterwards:
      // offset 20 and limit 10 keep positions 20 to 29. Subtracting avoids the overflow that
      // offset + limit could reach with a huge offset.
      if (total >= offset && total - offset < limit) {
        auto r = row_json(row);
        r.erase("field_metadata");
        data.push_back(std::move(r));
      }
      ++total;
      return true;
    });
    return ToolCallResult::json(bj::object{{"data", std::move(data)},
                                           {"total_count", total},
                                           {"limit", limit},
                                           {"offset", offset},
                                           {"has_more", rows::page_has_more(offset, limit, total)}});
  } catch (...) {
    return ToolCallResult::error("Failed to search rows: " + failure_text(std::current_exception()));
  }
}

ToolCallResult handle_create_entity_row(platform::pg::Pool& pool, const Uuid& user_id,
                                        const bj::value& args) {
  auto id = parse_uuid(args, "entity_type_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  const auto* given = member(args, "data");
  if (!given) return ToolCallResult::error("Missing required field: data");
  const Uuid type_id = std::get<Uuid>(id);
  // A copy, since resolve_names rewrites it in place and the arguments are const.
  bj::value data = *given;
  auto type = load_type(pool, user_id, type_id);
  try {
    // Has to come before the enqueue, so that the queued change carries row ids instead of names.
    resolve_names(pool, user_id, type, data);
  } catch (...) {
    return ToolCallResult::error("Failed to resolve reference names: " +
                                 failure_text(std::current_exception()));
  }
  models::orchestration::PendingEntityChange change;
  try {
    // The first empty optional stands where an update or deletion passes its row id: there is no
    // row yet.
    change = pending::enqueue(pool, user_id, type_id, std::nullopt, "create", data, std::nullopt, "agent",
                              std::nullopt, std::nullopt);
  } catch (...) {
    return ToolCallResult::error("Failed to enqueue create: " + failure_text(std::current_exception()));
  }
  bj::object result{{"status", "queued"},
                    {"change_id", change.change_id.str()},
                    {"message", "Change has been queued for review. It will be applied once approved."}};
  // The reply is built from the values the queue recorded, not from `data`; a change without any
  // counts as an empty object.
  const bj::value proposed = change.proposed_values ? *change.proposed_values : bj::value(bj::object());
  if (proposed.is_object())
    if (const auto* uid = proposed.as_object().if_contains("uid"); uid && uid->is_string())
      result["uid"] = *uid;
  // A queued creation has no row to hold a document yet: say so rather than drop it unseen.
  if (string_arg(args, "document"))
    result["document_note"] =
        "The document was not stored: a queued row has none until it is approved. Write it with "
        "update_entity_row once the row exists.";
  // A second try in case the first load failed. The change is already queued, so another failure
  // only costs the reply its context.
  if (!type) type = load_type(pool, user_id, type_id);
  add_row_context(result, type, proposed);
  return ToolCallResult::json(result);
}

// Handles two independent parts: `document` is written first and directly, `data` is queued
// afterwards. An error from the second part does not undo the first.
ToolCallResult handle_update_entity_row(platform::pg::Pool& pool, const Uuid& user_id,
                                        const bj::value& args) {
  auto id = parse_uuid(args, "row_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  const Uuid row_id = std::get<Uuid>(id);
  const auto* given = member(args, "data");
  const auto document = string_arg(args, "document");
  if (!given && !document) return ToolCallResult::error("Provide at least 'data' or 'document' to update");
  if (document) {
    try {
      // Only the document is set in this request; data must go through the queue to be reviewed.
      models::orchestration::UpdateEntityRowRequest request;
      request.document = *document;
      rows::update_entity_row(pool, user_id, row_id, request);
    } catch (...) {
      return ToolCallResult::error("Failed to update document: " + failure_text(std::current_exception()));
    }
  }
  if (!given)
    return ToolCallResult::json(bj::object{{"status", "ok"}, {"message", "Document updated successfully."}});

  CustomEntityRow row;
  try {
    // Supplies the type id, which the call does not give, and the current data for the context
    // below.
    row = rows::get_entity_row(pool, user_id, row_id);
  } catch (...) {
    return ToolCallResult::error("Row not found: " + failure_text(std::current_exception()));
  }
  bj::value data = *given;
  auto type = load_type(pool, user_id, row.entity_type_id);
  try {
    resolve_names(pool, user_id, type, data);
  } catch (...) {
    return ToolCallResult::error("Failed to resolve reference names: " +
                                 failure_text(std::current_exception()));
  }
  models::orchestration::PendingEntityChange change;
  try {
    // Queues just the given fields, not the merged row built below.
    change = pending::enqueue(pool, user_id, row.entity_type_id, row_id, "update", data, std::nullopt,
                              "agent", std::nullopt, std::nullopt);
  } catch (...) {
    return ToolCallResult::error("Failed to enqueue update: " + failure_text(std::current_exception()));
  }
  bj::object result{{"status", "queued"},
                    {"change_id", change.change_id.str()},
                    {"message", "Data update queued for review. Document updated directly."}};
  // Shows the row as it would look after approval, in a local copy only. The merge is shallow:
  // {"name": "A", "size": 1} with {"size": 2} gives {"name": "A", "size": 2}, and a nested object
  // is replaced whole.
  bj::value merged = row.data;
  if (merged.is_object() && data.is_object())
    for (const auto& [k, v] : data.as_object()) merged.as_object()[k] = v;
  if (!type) type = load_type(pool, user_id, row.entity_type_id);
  add_row_context(result, type, merged);
  return ToolCallResult::json(result);
}

ToolCallResult handle_delete_entity_row(platform::pg::Pool& pool, const Uuid& user_id,
                                        const bj::value& args) {
  auto id = parse_uuid(args, "row_id");
  if (auto* bad = std::get_if<ToolCallResult>(&id)) return *bad;
  CustomEntityRow row;
  try {
    // Read before queuing because the change needs the row's type id and the reply describes the
    // row from its data.
    row = rows::get_entity_row(pool, user_id, std::get<Uuid>(id));
  } catch (...) {
    return ToolCallResult::error("Row not found: " + failure_text(std::current_exception()));
  }
  models::orchestration::PendingEntityChange change;
  try {
    change = pending::enqueue(pool, user_id, row.entity_type_id, row.row_id, "delete", std::nullopt,
                              std::nullopt, "agent", std::nullopt, std::nullopt);
  } catch (...) {
    return ToolCallResult::error("Failed to enqueue delete: " + failure_text(std::current_exception()));
  }
  bj::object result{{"status", "queued"},
                    {"change_id", change.change_id.str()},
                    {"message", "Delete has been queued for review. It will be applied once approved."}};
  // One load is enough here: a deletion has no names to resolve, so the type serves the context
  // alone.
  add_row_context(result, load_type(pool, user_id, row.entity_type_id), row.data);
  return ToolCallResult::json(result);
}

}  // namespace zarvo_backend::mcp::tools
