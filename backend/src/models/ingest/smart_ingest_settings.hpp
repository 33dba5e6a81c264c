#pragma once
// The bodies that change document conversion's configuration: the vision settings, the video
// defaults and the prompt templates. An optional member that is absent or null leaves the
// stored value as it is; texts are taken as given (never trimmed).

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace zarvo_backend::models::smart_ingest {

struct UpdateSmartIngestSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> api_key;
  std::optional<std::int32_t> staleness_scan_interval_seconds;
};
BOOST_DESCRIBE_STRUCT(UpdateSmartIngestSettings, (),
                      (provider, model, endpoint_url, api_key, staleness_scan_interval_seconds))
ZARVO_JSON_RECORD(UpdateSmartIngestSettings)

struct UpdateSmartIngestYoutubeSettings {
  std::optional<std::string> model;
  std::optional<std::string> default_output_dir;
};
BOOST_DESCRIBE_STRUCT(UpdateSmartIngestYoutubeSettings, (), (model, default_output_dir))
ZARVO_JSON_RECORD(UpdateSmartIngestYoutubeSettings)

struct CreatePromptTemplateRequest {
  std::string name;
  std::string content;
  bool is_default = false;
};
BOOST_DESCRIBE_STRUCT(CreatePromptTemplateRequest, (), (name, content, is_default))
ZARVO_JSON_RECORD(CreatePromptTemplateRequest)

struct UpdatePromptTemplateRequest {
  std::optional<std::string> name;
  std::optional<std::string> content;
};
BOOST_DESCRIBE_STRUCT(UpdatePromptTemplateRequest, (), (name, content))
ZARVO_JSON_RECORD(UpdatePromptTemplateRequest)

}  // namespace zarvo_backend::models::smart_ingest
