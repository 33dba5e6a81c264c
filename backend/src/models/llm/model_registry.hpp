#pragma once
// The model registry: each user's catalogue of LLM models with context window, output
// limit, reasoning, prices (micro-dollars per million tokens) and compatibility
// settings, and the request bodies of its endpoints.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::model_registry {

struct ModelRegistryEntry {
  platform::Uuid id;
  platform::Uuid user_id;
  std::string provider;
  std::string model_id;
  std::string display_name;
  std::optional<std::int32_t> context_window;
  std::optional<std::int32_t> max_tokens;
  bool reasoning = false;
  std::optional<std::int64_t> cost_input_per_m;
  std::optional<std::int64_t> cost_output_per_m;
  std::optional<std::int64_t> cost_cache_read_per_m;
  std::optional<std::int64_t> cost_cache_write_per_m;
  bool requires_reasoning_content_on_assistant_messages = false;
  std::optional<std::string> thinking_format;
  std::optional<boost::json::value> reasoning_effort_map;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(ModelRegistryEntry, (),
                      (id, user_id, provider, model_id, display_name, context_window, max_tokens, reasoning,
                       cost_input_per_m, cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m,
                       requires_reasoning_content_on_assistant_messages, thinking_format,
                       reasoning_effort_map, created_at, updated_at))
ZARVO_JSON_RECORD(ModelRegistryEntry)

// A whole entry: what is not given is stored as NULL (false for the two booleans).
struct UpsertModelRegistryRequest {
  std::string provider;
  std::string model_id;
  std::string display_name;
  std::optional<std::int32_t> context_window;
  std::optional<std::int32_t> max_tokens;
  std::optional<bool> reasoning;
  std::optional<std::int64_t> cost_input_per_m;
  std::optional<std::int64_t> cost_output_per_m;
  std::optional<std::int64_t> cost_cache_read_per_m;
  std::optional<std::int64_t> cost_cache_write_per_m;
  std::optional<bool> requires_reasoning_content_on_assistant_messages;
  std::optional<std::string> thinking_format;
  std::optional<boost::json::value> reasoning_effort_map;
};
BOOST_DESCRIBE_STRUCT(UpsertModelRegistryRequest, (),
                      (provider, model_id, display_name, context_window, max_tokens, reasoning,
                       cost_input_per_m, cost_output_per_m, cost_cache_read_per_m, cost_cache_write_per_m,
                       requires_reasoning_content_on_assistant_messages, thinking_format,
                       reasoning_effort_map))
ZARVO_JSON_RECORD(UpsertModelRegistryRequest)

// Prices in dollars per million tokens.
struct CostImport {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
};
BOOST_DESCRIBE_STRUCT(CostImport, (), (input, output, cache_read, cache_write))
ZARVO_JSON_RECORD(CostImport)

struct CompatImport {
  std::optional<bool> requires_reasoning_content_on_assistant_messages;
  std::optional<std::string> thinking_format;
  std::optional<boost::json::value> reasoning_effort_map;
};
BOOST_DESCRIBE_STRUCT(CompatImport, (),
                      (requires_reasoning_content_on_assistant_messages, thinking_format,
                       reasoning_effort_map))
ZARVO_JSON_RECORD(CompatImport)

struct ModelImport {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int32_t> context_window;
  std::optional<std::int32_t> max_tokens;
  std::optional<bool> reasoning;
  std::optional<CostImport> cost;
  std::optional<CompatImport> compat;
};
BOOST_DESCRIBE_STRUCT(ModelImport, (), (id, name, context_window, max_tokens, reasoning, cost, compat))
ZARVO_JSON_RECORD(ModelImport)

// base_url, api and api_key are accepted and not used by the import.
struct ProviderImport {
  std::optional<std::string> base_url;
  std::optional<std::string> api;
  std::optional<std::string> api_key;
  std::vector<ModelImport> models;
};
BOOST_DESCRIBE_STRUCT(ProviderImport, (), (base_url, api, api_key, models))
ZARVO_JSON_RECORD(ProviderImport)

struct BulkImportModelsRequest {
  std::map<std::string, ProviderImport> providers;
};
BOOST_DESCRIBE_STRUCT(BulkImportModelsRequest, (), (providers))
ZARVO_JSON_RECORD(BulkImportModelsRequest)

}  // namespace zarvo_backend::models::model_registry
