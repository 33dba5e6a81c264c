#pragma once
// Turns one text into one embedding vector through the configured embedding server: an
// Ollama-compatible one (POST <endpoint>/api/embeddings) or an OpenAI-compatible one (POST
// <endpoint>/embeddings, the endpoint naming the API base with its version). The settings row
// is read on every embed_text call, so a change reaches the very next text. Each request is
// bounded: RequestLimits (5 s to connect, 60 s in all) keeps a hung server from holding the
// caller, which may be the indexing worker holding a process-gate permit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/rag.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::embedding_service {

struct RequestLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // From the start of the request to the end of the answer.
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

// One back end. embed yields exactly target_dim() components: the first target_dim() of the
// server's vector, unchanged; a shorter vector is an error, never padded. Every failure of
// embed is AppError::internal with a text that names the URL or the model. Any number of
// threads may call embed at once; each call uses its own HTTP client.
class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual std::vector<float> embed(std::string_view text, std::stop_token stop = {}) const = 0;
  virtual std::size_t target_dim() const = 0;
  // "ollama" or "openai_compatible", the words of the settings' provider.
  virtual std::string_view name() const = 0;
  virtual const std::string& model_id() const = 0;
};

class OllamaEmbedder final : public EmbeddingProvider {
 public:
  OllamaEmbedder(std::string endpoint_url, std::string model, std::size_t target_dim,
                 RequestLimits limits = {});
  std::vector<float> embed(std::string_view text, std::stop_token stop = {}) const override;
  std::size_t target_dim() const override { return target_dim_; }
  std::string_view name() const override { return "ollama"; }
  const std::string& model_id() const override { return model_; }

 private:
  std::string endpoint_url_;
  std::string model_;
  std::size_t target_dim_;
  RequestLimits limits_;
};

// Sends "Authorization: Bearer <key>" when a key is set (any value, the empty text included),
// no Authorization header without one.
class OpenAICompatibleEmbedder final : public EmbeddingProvider {
 public:
  OpenAICompatibleEmbedder(std::string endpoint_url, std::string model, std::optional<std::string> api_key,
                           std::size_t target_dim, RequestLimits limits = {});
  std::vector<float> embed(std::string_view text, std::stop_token stop = {}) const override;
  std::size_t target_dim() const override { return target_dim_; }
  std::string_view name() const override { return "openai_compatible"; }
  const std::string& model_id() const override { return model_; }

 private:
  std::string endpoint_url_;
  std::string model_;
  std::optional<std::string> api_key_;
  std::size_t target_dim_;
  RequestLimits limits_;
};

// The vector of an answer body of each API, its first target_dim components unchanged. Throws
// AppError::internal: the body does not read as the API's answer, has no vector ("empty data
// array"), a vector shorter than target_dim (the message names both lengths and the model), or
// a kept component beyond the range of a 32-bit float.
std::vector<float> vector_from_ollama_answer(std::string_view body, std::size_t target_dim,
                                             std::string_view model);
std::vector<float> vector_from_openai_answer(std::string_view body, std::size_t target_dim,
                                             std::string_view model);

// The back end the settings name (the provider word compared exactly, case included), with
// the target dimension truncate_dim, else output_dim. BadRequest "RAG embedding provider not
// configured. Configure in Settings → RAG." for the empty provider, "Unknown embedding
// provider: '<provider>'. Supported: ollama, openai_compatible." for another word, and
// "Embedding dimension must be at least 1 (got <n>)" for a target dimension below 1.
std::unique_ptr<EmbeddingProvider> build_embedder(const models::rag::RagEmbeddingSettings& settings,
                                                  RequestLimits limits = {});

// Reads the settings (rag_settings_service::get_settings), builds the back end and embeds the
// text. Every error of those steps comes back unchanged.
std::vector<float> embed_text(platform::pg::Pool& pool, std::string_view text, RequestLimits limits = {},
                              std::stop_token stop = {});
// The same with settings the caller read once (a job embeds all its texts with one reading,
// whose store generation it compares when it writes).
std::vector<float> embed_text(const models::rag::RagEmbeddingSettings& settings, std::string_view text,
                              RequestLimits limits = {}, std::stop_token stop = {});

// Whether the configured embedding server answers GET <endpoint without trailing "/">/api/tags
// (the same address for both providers) within `limit`: any answer counts, whatever its
// status; the body is not read. False without a provider or an endpoint (no request is made),
// when the settings cannot be read, and on a failed connection or the time running out. The
// settings read returns its connection before the request is sent. Never throws.
bool is_provider_reachable(platform::pg::Pool& pool,
                           std::chrono::milliseconds limit = std::chrono::seconds(2),
                           std::stop_token stop = {});

}  // namespace zarvo_backend::services::embedding_service
