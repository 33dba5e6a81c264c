#pragma once
// The optional second stage of retrieval: a cross-encoder scores each (query, candidate text)
// pair. Two back ends sit behind RerankerProvider: a remote server speaking the Cohere rerank
// shape (POST .../v1/rerank), and a local model run in the process. The local runtime (ONNX
// Runtime) is not part of this build, so a configured local model answers the internal error
// "fastembed reranker unavailable in this build (no ONNX Runtime)" after its id was checked;
// the search then reports the error and ranks by cosine similarity and MMR. A provider is built
// per search from the reranker settings row and dropped after it.

#include <chrono>
#include <cstddef>
#include <filesystem>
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

namespace zarvo_backend::services::reranker_service {

// One scored document: its position in the list handed to rerank and the raw score.
struct RerankHit {
  std::size_t index = 0;
  double score = 0;
};

class RerankerProvider {
 public:
  virtual ~RerankerProvider() = default;
  // One hit per document the back end scored, in the back end's order. An empty list answers
  // an empty list without any request. Throws AppError.
  virtual std::vector<RerankHit> rerank(std::string_view query, const std::vector<std::string>& documents,
                                        std::stop_token stop = {}) const = 0;
  // "cohere_compatible" or "fastembed".
  virtual std::string_view name() const = 0;
  virtual const std::string& model_id() const = 0;
};

// Each attempt is bounded by `timeout` in all; a failed send is tried once more at once.
class CohereStyleReranker final : public RerankerProvider {
 public:
  CohereStyleReranker(std::string endpoint_url, std::string model, std::optional<std::string> api_key,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2));
  std::vector<RerankHit> rerank(std::string_view query, const std::vector<std::string>& documents,
                                std::stop_token stop = {}) const override;
  std::string_view name() const override { return "cohere_compatible"; }
  const std::string& model_id() const override { return model_; }

 private:
  std::string endpoint_url_;
  std::string model_;
  std::optional<std::string> api_key_;
  std::chrono::milliseconds timeout_;
};

// The local back end's configuration; rerank checks the model id and then reports that the
// runtime is missing.
class FastEmbedReranker final : public RerankerProvider {
 public:
  explicit FastEmbedReranker(std::string model) : model_(std::move(model)) {}
  std::vector<RerankHit> rerank(std::string_view query, const std::vector<std::string>& documents,
                                std::stop_token stop = {}) const override;
  std::string_view name() const override { return "fastembed"; }
  const std::string& model_id() const override { return model_; }

 private:
  std::string model_;
};

// The URL a remote reranker is sent to: the endpoint without trailing slashes, with
// "/v1/rerank" appended unless it already ends in "/v1/rerank" or "/rerank".
std::string rerank_url(std::string_view endpoint_url);

// The hits of a Cohere-style answer body, in its order (indexes unchecked). Throws
// AppError::internal "Reranker response malformed: …".
std::vector<RerankHit> hits_from_answer(std::string_view body);

// The back end the settings name, by the exact provider word: "cohere_compatible" with a
// non-empty endpoint and model, "fastembed" with a non-empty model; anything else: none.
// Nothing is trimmed or checked here.
std::unique_ptr<RerankerProvider> build_reranker(
    const models::rag::RagRerankerSettings& settings,
    std::chrono::milliseconds remote_timeout = std::chrono::seconds(2));

struct Reranked {
  std::vector<RerankHit> hits;
  std::string model_id;
};

// Reads the reranker settings, builds the back end and scores the documents. None when no back
// end is configured. Every error (the settings read, the back end's) comes back unchanged.
std::optional<Reranked> rerank_if_configured(
    platform::pg::Pool& pool, std::string_view query, const std::vector<std::string>& documents,
    std::chrono::milliseconds remote_timeout = std::chrono::seconds(2), std::stop_token stop = {});

// The local models the settings may name.
enum class FastEmbedModel {
  BgeRerankerBase,
  BgeRerankerV2M3,
  JinaRerankerV1TurboEn,
  JinaRerankerV2BaseMultilingual
};

// The model of an id, compared exactly. Throws AppError::bad_request "Unknown fastembed reranker
// model '<id>'. Supported: …" for any other text.
FastEmbedModel parse_fastembed_model(std::string_view id);

// Where local model files are kept: the user's cache folder ($XDG_CACHE_HOME when it is an
// absolute path, else ~/.cache) joined with zarvo/fastembed; without a home folder either, the
// relative ".fastembed_cache". Only computes the path.
std::filesystem::path resolve_cache_dir();

}  // namespace zarvo_backend::services::reranker_service
