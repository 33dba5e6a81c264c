/*
 * Keeps a user's registry of models with their limits, prices and reasoning settings. Single
 * upserts and bulk imports end in the same statement through store, which inserts or replaces by
 * user, provider and model id and maps the returned row. An import first turns each model into an
 * upsert request, converting dollar prices to whole micro-dollars, and opens its transaction only
 * when all conversions have succeeded. The price look-up skips the full entry and has the database
 * build a small JSON object that is parsed into a CostRow.
 */
#include "services/llm/model_registry_service.hpp"

#include <cmath>

#include <fmt/format.h>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::model_registry_service {

ZARVO_JSON_RECORD_IMPL(CostRow)

namespace pg = platform::pg;
using error::AppError;
using models::model_registry::CostImport;
using models::model_registry::ModelImport;

namespace {

// Used by list_models and appended to kUpsert, so entry_from finds the same columns in both
// results.
constexpr const char* kColumns =
    "id, user_id, provider, model_id, display_name, context_window, max_tokens, reasoning, cost_input_per_m, "
    "cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m, "
    "requires_reasoning_content_on_assistant_messages, thinking_format, reasoning_effort_map, created_at, "
    "updated_at";

// Ends in RETURNING and is incomplete until kColumns is appended. The placeholders follow the
// parameter order in store, so a new column needs a change in the column list, VALUES, the SET
// list and store. The id and created_at are absent from SET, which is why a replaced entry keeps
// them.
constexpr const char* kUpsert =
    "INSERT INTO user_model_registry (user_id, provider, model_id, display_name, context_window, max_tokens, "
    "reasoning, cost_input_per_m, cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m, "
    "requires_reasoning_content_on_assistant_messages, thinking_format, reasoning_effort_map) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
    "ON CONFLICT (user_id, provider, model_id) DO UPDATE SET display_name = EXCLUDED.display_name, "
    "context_window = EXCLUDED.context_window, max_tokens = EXCLUDED.max_tokens, reasoning = "
    "EXCLUDED.reasoning, "
    "cost_input_per_m = EXCLUDED.cost_input_per_m, cost_output_per_m = EXCLUDED.cost_output_per_m, "
    "cost_cache_read_per_m = EXCLUDED.cost_cache_read_per_m, "
    "cost_cache_write_per_m = EXCLUDED.cost_cache_write_per_m, "
    "requires_reasoning_content_on_assistant_messages = "
    "EXCLUDED.requires_reasoning_content_on_assistant_messages, "
    "thinking_format = EXCLUDED.thinking_format, reasoning_effort_map = EXCLUDED.reasoning_effort_map, "
    "updated_at = now() RETURNING ";

// The NULL carries the int4 type, so the parameter has the same type whether or not a value is
// given.
pg::Param int4_or_null(const std::optional<std::int32_t>& v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

// No value becomes SQL NULL. A value that is itself JSON null is written as the jsonb text "null",
// which is not the same as an empty column.
pg::Param jsonb_or_null(const std::optional<boost::json::value>& v) {
  if (!v) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(platform::json::to_string(*v));
}

ModelRegistryEntry entry_from(const pg::Row& row) {
  std::optional<boost::json::value> effort_map;
  // NULL is tested first because the column is read as raw text and parsed, and a NULL has no JSON
  // text to parse.
  if (!row.is_null("reasoning_effort_map"))
    effort_map = platform::json::parse_value(row.raw(row.column("reasoning_effort_map")));
  return ModelRegistryEntry{
      row.get<platform::Uuid>("id"),
      row.get<platform::Uuid>("user_id"),
      row.get<std::string>("provider"),
      row.get<std::string>("model_id"),
      row.get<std::string>("display_name"),
      row.get<std::optional<std::int32_t>>("context_window"),
      row.get<std::optional<std::int32_t>>("max_tokens"),
      row.get<bool>("reasoning"),
      row.get<std::optional<std::int64_t>>("cost_input_per_m"),
      row.get<std::optional<std::int64_t>>("cost_output_per_m"),
      row.get<std::optional<std::int64_t>>("cost_cache_read_per_m"),
      row.get<std::optional<std::int64_t>>("cost_cache_write_per_m"),
      row.get<bool>("requires_reasoning_content_on_assistant_messages"),
      row.get<std::optional<std::string>>("thinking_format"),
      std::move(effort_map),
      row.get<pg::Timestamp>("created_at"),
      row.get<pg::Timestamp>("updated_at"),
  };
}

// The one upsert statement, on the pool or inside the import's transaction.
template <class Db>
ModelRegistryEntry store(Db& db, const platform::Uuid& user_id, const UpsertModelRegistryRequest& req) {
  // DO UPDATE has no condition, so an insert and a replacement both return exactly one row and
  // one() fits either case.
  return entry_from(
      db.exec(std::string(kUpsert) + kColumns,
              {pg::uuid(user_id), pg::text(req.provider), pg::text(req.model_id), pg::text(req.display_name),
               int4_or_null(req.context_window), int4_or_null(req.max_tokens),
               pg::boolean(req.reasoning.value_or(false)), pg::int8(req.cost_input_per_m),
               pg::int8(req.cost_output_per_m), pg::int8(req.cost_cache_read_per_m),
               pg::int8(req.cost_cache_write_per_m),
               pg::boolean(req.requires_reasoning_content_on_assistant_messages.value_or(false)),
               pg::text(req.thinking_format), jsonb_or_null(req.reasoning_effort_map)})
          .one());
}

// Keeps an unknown price apart from a free one: none stays none, while 0.0 becomes 0.
std::optional<std::int64_t> micros_or_none(const std::optional<double>& dollars) {
  if (!dollars) return std::nullopt;
  return dollars_to_micros(*dollars);
}

UpsertModelRegistryRequest request_from(const std::string& provider, const ModelImport& model) {
  UpsertModelRegistryRequest req;
  req.provider = provider;
  req.model_id = model.id;
  // A model imported without a name is shown under its id, so display_name has a value either way.
  req.display_name = model.name.value_or(model.id);
  req.context_window = model.context_window;
  req.max_tokens = model.max_tokens;
  req.reasoning = model.reasoning;
  // Without a cost block all four prices stay none. With one, input and output are converted
  // directly, and only the cache prices may be missing on their own.
  if (model.cost) {
    req.cost_input_per_m = dollars_to_micros(model.cost->input);
    req.cost_output_per_m = dollars_to_micros(model.cost->output);
    req.cost_cache_read_per_m = micros_or_none(model.cost->cache_read);
    req.cost_cache_write_per_m = micros_or_none(model.cost->cache_write);
  }
  if (model.compat) {
    req.requires_reasoning_content_on_assistant_messages =
        model.compat->requires_reasoning_content_on_assistant_messages;
    req.thinking_format = model.compat->thinking_format;
    req.reasoning_effort_map = model.compat->reasoning_effort_map;
  }
  return req;
}

}  // namespace

std::int64_t dollars_to_micros(double dollars) {
  // 2^63 is exact as a double; every rounded value below it fits.
  constexpr double kLimit = 9223372036854775808.0;
  // std::round sends halves away from zero. A price of 0.15 becomes 150000, and 0.0000004 is 0.4
  // micro-dollars and becomes 0.
  double micros = std::round(dollars * 1'000'000.0);
  // The test must come before the cast, because converting an out-of-range double to an integer is
  // undefined behaviour. NaN fails both comparisons, so isfinite has to catch it. The bounds
  // differ because -2^63 fits in 64 bits and 2^63 does not.
  if (!std::isfinite(micros) || micros >= kLimit || micros < -kLimit)
    throw AppError::bad_request(fmt::format("price out of range: {}", dollars));
  return static_cast<std::int64_t>(micros);
}

std::vector<ModelRegistryEntry> list_models(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<ModelRegistryEntry> out;
  for (auto row :
       pool.exec(std::string("SELECT ") + kColumns +
                     " FROM user_model_registry WHERE user_id = $1 ORDER BY provider, display_name",
                 {pg::uuid(user_id)}))
    out.push_back(entry_from(row));
  return out;
}

ModelRegistryEntry upsert_model(pg::Pool& pool, const platform::Uuid& user_id,
                                const UpsertModelRegistryRequest& req) {
  // The three parts are checked in this order and the first empty one is reported. Prices are
  // passed on as they are, already in micro-dollars, unlike the dollars of an import.
  if (req.provider.empty()) throw AppError::bad_request("provider is required");
  if (req.model_id.empty()) throw AppError::bad_request("model_id is required");
  if (req.display_name.empty()) throw AppError::bad_request("display_name is required");
  return store(pool, user_id, req);
}

std::vector<ModelRegistryEntry> bulk_import_models(pg::Pool& pool, const platform::Uuid& user_id,
                                                   const BulkImportModelsRequest& req) {
  if (req.providers.empty()) throw AppError::bad_request("providers object is empty");
  // Every price is converted before anything is written.
  std::vector<UpsertModelRegistryRequest> upserts;
  // request_from throws on a price out of range, and at this point no transaction is open. The
  // order built here is also the order of the answer.
  for (const auto& [provider, entry] : req.providers)
    for (const auto& model : entry.models) upserts.push_back(request_from(provider, model));

  std::vector<ModelRegistryEntry> stored;
  // Reached when providers are named but none lists a model. The answer is an empty list, not an
  // error, and no transaction is started.
  if (upserts.empty()) return stored;
  auto tx = pool.begin();
  // Each model is its own statement, so a provider and model id listed twice is allowed: the later
  // one replaces the earlier, and the answer holds both results with the same id. A single
  // multi-row upsert would be refused by PostgreSQL in that case.
  for (const auto& upsert : upserts) stored.push_back(store(tx, user_id, upsert));
  tx.commit();
  return stored;
}

bool delete_model(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id) {
  // The count is 0 for an unknown id and for another user's entry alike, so both answer false.
  return pool.exec("DELETE FROM user_model_registry WHERE id = $1 AND user_id = $2",
                   {pg::uuid(id), pg::uuid(user_id)})
             .rows_affected() > 0;
}

std::optional<CostRow> get_cost_row(pg::Pool& pool, const platform::Uuid& user_id, std::string_view provider,
                                    std::string_view model_id) {
  // The object keys must match the member names of CostRow, since the parser pairs them by name. A
  // NULL price arrives as JSON null and is read as none.
  auto row = pool.exec(
                     "SELECT jsonb_build_object('input', cost_input_per_m, 'output', cost_output_per_m, "
                     "'cache_read', cost_cache_read_per_m, 'cache_write', cost_cache_write_per_m) "
                     "FROM user_model_registry WHERE user_id = $1 AND provider = $2 AND model_id = $3",
                     {pg::uuid(user_id), pg::text(provider), pg::text(model_id)})
                 .maybe_one();
  // No entry gives none, whereas an entry without prices gives a CostRow whose four members are
  // none. Callers can tell the two apart.
  if (!row) return std::nullopt;
  return platform::json::parse<CostRow>(row->raw(0));
}

}  // namespace zarvo_backend::services::model_registry_service
