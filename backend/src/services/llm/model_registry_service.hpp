#pragma once
// The model registry of a user (table user_model_registry): list, upsert by the
// natural key (user, provider, model id), bulk import and delete, and the prices the
// turn loop reads. Every statement is scoped by the user id it is given.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm/model_registry.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::model_registry_service {

using models::model_registry::BulkImportModelsRequest;
using models::model_registry::ModelRegistryEntry;
using models::model_registry::UpsertModelRegistryRequest;

// The prices of one entry in micro-dollars per million tokens; none where unknown.
struct CostRow {
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> cache_read;
  std::optional<std::int64_t> cache_write;
};
BOOST_DESCRIBE_STRUCT(CostRow, (), (input, output, cache_read, cache_write))
ZARVO_JSON_RECORD(CostRow)

// Ordered by provider, then display name.
std::vector<ModelRegistryEntry> list_models(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Inserts the entry or replaces the one with the same provider and model id (keeping
// its id and created_at): members not given become NULL, the booleans false. Throws
// AppError BadRequest "provider is required", "model_id is required" or
// "display_name is required" for the first of these that is empty.
ModelRegistryEntry upsert_model(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                const UpsertModelRegistryRequest& req);

// Upserts every model of every provider in one transaction, so a failure stores
// nothing, and answers the stored entries in the order stored. Prices in dollars
// become micro-dollars rounded to nearest. Throws BadRequest "providers object is
// empty" for no providers.
std::vector<ModelRegistryEntry> bulk_import_models(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   const BulkImportModelsRequest& req);

// Whether an entry was deleted; users pinning it lose their pin.
bool delete_model(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id);

// The prices of (provider, model id), none when the user has no such entry.
std::optional<CostRow> get_cost_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    std::string_view provider, std::string_view model_id);

// A price in dollars per million tokens as micro-dollars, rounded to nearest. Throws
// BadRequest for a value that is not finite or does not fit 64 bits.
std::int64_t dollars_to_micros(double dollars);

}  // namespace zarvo_backend::services::model_registry_service
