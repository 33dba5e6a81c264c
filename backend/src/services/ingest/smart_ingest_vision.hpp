#pragma once
// A page image to Markdown through a vision model on an Ollama-compatible server: the settings
// read, the choice of extractor those settings name, the extractor itself (one non-streaming
// chat request per page) and its failure with the backend error it becomes.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "models/ingest/smart_ingest.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::smart_ingest_vision {

using models::smart_ingest::SmartIngestSettings;

inline constexpr std::string_view kContinuationInstruction =
    "Previous page ended with the following text. Continue extraction from this page, but do not repeat "
    "content already captured:\n\n";
inline constexpr std::chrono::seconds kRequestLimit{300};

// The failure of one page. display() is the text the engine records.
class VisionError : public std::exception {
 public:
  enum class Kind { Timeout, OutOfMemory, ModelNotFound, Network, Other };
  VisionError(Kind kind, std::string payload);
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const std::string& display() const { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }
  // ModelNotFound: bad_request "Vision model not found: <model>"; the rest internal(display()).
  error::AppError to_app_error() const;

 private:
  Kind kind_;
  std::string payload_;
  std::string display_;
};

// Turns one page image into Markdown; one instance serves any number of calls, from any thread.
class VisionExtractor {
 public:
  virtual ~VisionExtractor() = default;
  // The page's Markdown as the model wrote it. Throws VisionError. `tail` (the end of the
  // previous page's Markdown) adds the continuation message; an empty tail counts as given.
  virtual std::string extract_page(std::string_view image, std::string_view prompt,
                                   const std::optional<std::string>& tail,
                                   std::stop_token stop = {}) const = 0;
  virtual std::string_view name() const = 0;
  virtual const std::string& model_id() const = 0;
};

class OllamaVisionExtractor final : public VisionExtractor {
 public:
  // `limit` bounds one request from its start to the end of the answer's body.
  OllamaVisionExtractor(std::string endpoint_url, std::string model,
                        std::chrono::milliseconds limit = kRequestLimit);
  std::string extract_page(std::string_view image, std::string_view prompt,
                           const std::optional<std::string>& tail, std::stop_token stop = {}) const override;
  std::string_view name() const override { return "ollama"; }
  const std::string& model_id() const override { return model_; }

 private:
  std::string endpoint_url_;
  std::string model_;
  std::chrono::milliseconds limit_;
};

// The settings row. AppError internal "smart_ingest_settings read failed: <why>", a missing
// row included.
SmartIngestSettings get_settings(platform::pg::Pool& pool);

// The extractor the settings name, its request limit `limit`. AppError bad_request when no
// model is chosen or the provider is not "ollama".
std::unique_ptr<VisionExtractor> build_extractor(const SmartIngestSettings& settings,
                                                 std::chrono::milliseconds limit = kRequestLimit);

}  // namespace zarvo_backend::services::smart_ingest_vision
