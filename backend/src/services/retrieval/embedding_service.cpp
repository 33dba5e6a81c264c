/*
 * Turns a text into an embedding vector by asking an Ollama or OpenAI-compatible server over HTTP.
 * The settings go through build_embedder, which checks them and picks the provider; its embed
 * method sends the request with post_json, maps a failed exchange to an error, and hands the body
 * to the matching answer reader. Both readers cut the vector to the configured dimension and check
 * its components. Nothing is kept between calls: each embed_text builds its embedder anew.
 * is_provider_reachable stands apart and only tests whether the server answers at all.
 */
#include "services/retrieval/embedding_service.hpp"

#include <cmath>
#include <limits>

#include <boost/describe/class.hpp>

#include "error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "services/retrieval/rag_settings_service.hpp"

namespace zarvo_backend::services::embedding_service {

namespace http = platform::http_client;
using error::AppError;

namespace {

// The body for Ollama's "/api/embeddings", one text per request.
struct OllamaReq {
  std::string model;
  std::string prompt;
};
BOOST_DESCRIBE_STRUCT(OllamaReq, (), (model, prompt))
ZARVO_JSON_RECORD(OllamaReq)
ZARVO_JSON_RECORD_IMPL(OllamaReq)

// Components are read as 64-bit numbers and checked before they become 32-bit ones.
struct OllamaResp {
  std::vector<double> embedding;
};
BOOST_DESCRIBE_STRUCT(OllamaResp, (), (embedding))
ZARVO_JSON_RECORD(OllamaResp)
ZARVO_JSON_RECORD_IMPL(OllamaResp)

struct OpenAIReq {
  std::string model;
  // A single string, which is why the answer's first data item is the one that matters.
  std::string input;
};
BOOST_DESCRIBE_STRUCT(OpenAIReq, (), (model, input))
ZARVO_JSON_RECORD(OpenAIReq)
ZARVO_JSON_RECORD_IMPL(OpenAIReq)

struct OpenAIData {
  std::vector<double> embedding;
};
BOOST_DESCRIBE_STRUCT(OpenAIData, (), (embedding))
ZARVO_JSON_RECORD(OpenAIData)
ZARVO_JSON_RECORD_IMPL(OpenAIData)

struct OpenAIResp {
  // vector_from_openai_answer reads the first item and ignores further ones.
  std::vector<OpenAIData> data;
};
BOOST_DESCRIBE_STRUCT(OpenAIResp, (), (data))
ZARVO_JSON_RECORD(OpenAIResp)
ZARVO_JSON_RECORD_IMPL(OpenAIResp)

// An answer larger than this is no embedding: the transfer ends instead of filling memory.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// Removes every slash at the end, so that the appended path brings the only one: "v1//" becomes
// "v1" and then "v1/embeddings".
std::string base_without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// How one exchange ended: a transport failure (text; `refused` when it was never made, the URL
// leading to this program's own port), a refused status (text), or a body.
struct Exchange {
  // Set whenever `refused` is, so the embedders may read the text after testing either one.
  std::optional<std::string> transport_error;
  bool refused = false;
  std::optional<std::string> status_error;
  std::string body;
};

// POSTs the JSON body within the limits. A status of 400 or more ends the transfer at the
// head: its body is never read.
Exchange post_json(const std::string& url, std::string body, std::vector<http::Header> headers,
                   const RequestLimits& limits, std::stop_token stop) {
  http::Client client({.connect_timeout = limits.connect});
  // The content type goes in front of the caller's headers, such as the authorization.
  headers.insert(headers.begin(), {"content-type", "application/json"});
  const http::Request request{
      .method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)};
  // Fixed once before the transfer starts. The deadline callback returns this same moment each
  // time, so a server that sends slowly but steadily cannot extend it.
  const auto deadline = http::Clock::now() + limits.total;
  Exchange out;
  // Remembers that the size limit ended the transfer, so the handler below can report that reason
  // instead of the client's own.
  bool too_large = false;
  try {
    client.stream(request,
                  {.on_head =
                       [&](const http::ResponseHead& head) {
                         if (head.status < 400) return true;
                         // Reads like "HTTP status 404 Not Found for url (...)"; without a reason
                         // phrase the extra space goes too.
                         out.status_error = "HTTP status " + std::to_string(head.status) +
                                            (head.reason.empty() ? "" : " " + head.reason) + " for url (" +
                                            url + ")";
                         return false;
                       },
                   .on_data =
                       [&](std::string_view block) {
                         // Tested before the block is added, so the body never grows past the
                         // limit, while an answer of exactly 67108864 bytes is still accepted.
                         if (out.body.size() + block.size() > kMaxAnswerBytes) {
                           too_large = true;
                           return false;
                         }
                         out.body.append(block);
                         return true;
                       },
                   .deadline = [&]() -> std::optional<http::Clock::time_point> { return deadline; }},
                  std::move(stop));
  } catch (const http::Error& e) {
    // Ending the transfer from on_head may itself surface as an error. The status is then the real
    // outcome, and no transport error is reported beside it.
    if (out.status_error) return out;
    if (too_large)
      out.transport_error = "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    else if (e.kind() == http::Error::Kind::Deadline)
      out.transport_error = "no complete answer within " + std::to_string(limits.total.count()) + " ms";
    else
      out.transport_error = e.what();
    // Kept apart from the text because the embedders answer a refusal with a different kind of
    // error.
    out.refused = e.kind() == http::Error::Kind::Refused;
  }
  return out;
}

// The first n components as 32-bit floats. A component that is not finite as one (NaN and
// infinities cannot be written in JSON, but a number beyond the 32-bit range can) would
// poison every similarity computed with the vector: the answer is refused instead.
std::vector<float> first_components(const std::vector<double>& v, std::size_t n, std::string_view source) {
  // The vector must hold at least n components; both callers compare the sizes first.
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // NaN compares false with everything, so the range test alone would let it through. 1e39 is a
    // finite double but lies above the float maximum of about 3.4e38, and converting it would be
    // undefined behaviour.
    if (!std::isfinite(v[i]) || std::fabs(v[i]) > std::numeric_limits<float>::max())
      throw AppError::internal(std::string(source) + " returned component " + std::to_string(i) +
                               " outside the range of a 32-bit number");
    out.push_back(static_cast<float>(v[i]));
  }
  return out;
}

}  // namespace

// A vector longer than the target is cut, a shorter one is an error. With a target of 768, an
// answer of 1024 components gives its first 768 unchanged, and one of 512 throws.
std::vector<float> vector_from_ollama_answer(std::string_view body, std::size_t target_dim,
                                             std::string_view model) {
  OllamaResp answer;
  try {
    // Parse failures are rethrown as an AppError, so callers see one kind of error for any
    // unusable answer.
    answer = platform::json::parse<OllamaResp>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Ollama embedding response did not parse as JSON: ") + e.what());
  }
  const std::size_t n = answer.embedding.size();
  if (n < target_dim)
    throw AppError::internal("Ollama returned " + std::to_string(n) + "-dim embedding, expected at least " +
                             std::to_string(target_dim) + " (is model '" + std::string(model) + "' pulled?)");
  return first_components(answer.embedding, target_dim, "Ollama");
}

// Follows the same length rule as the Ollama reader, but the vector sits one level deeper, inside
// the first data item.
std::vector<float> vector_from_openai_answer(std::string_view body, std::size_t target_dim,
                                             std::string_view model) {
  OpenAIResp answer;
  try {
    answer = platform::json::parse<OpenAIResp>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Embedding provider response did not parse as JSON: ") + e.what());
  }
  // Must come before front(), which is undefined on an empty vector.
  if (answer.data.empty()) throw AppError::internal("Embedding provider returned empty data array");
  auto& first = answer.data.front().embedding;
  const std::size_t n = first.size();
  if (n < target_dim)
    throw AppError::internal("Embedding provider returned " + std::to_string(n) +
                             "-dim vector, expected at least " + std::to_string(target_dim) + " (model '" +
                             std::string(model) + "')");
  return first_components(first, target_dim, "Embedding provider");
}

// Stores the values unchecked; build_embedder tests the dimension before it constructs one.
OllamaEmbedder::OllamaEmbedder(std::string endpoint_url, std::string model, std::size_t target_dim,
                               RequestLimits limits)
    : endpoint_url_(std::move(endpoint_url)),
      model_(std::move(model)),
      target_dim_(target_dim),
      limits_(limits) {}

// Holds no state that changes, so every call is an exchange of its own. The checks after it run
// from the most specific outcome to the body, which is read only when none of the failures is set.
std::vector<float> OllamaEmbedder::embed(std::string_view text, std::stop_token stop) const {
  const std::string url = base_without_trailing_slashes(endpoint_url_) + "/api/embeddings";
  auto exchange = post_json(url, platform::json::to_string(OllamaReq{model_, std::string(text)}), {}, limits_,
                            std::move(stop));
  // Tested before transport_error, which is set as well in this case. The request was never made
  // because of where the URL leads, so the caller gets a bad request rather than an internal
  // error.
  if (exchange.refused)
    throw AppError::bad_request("Ollama embedding request to " + url +
                                " refused: " + *exchange.transport_error);
  if (exchange.transport_error)
    throw AppError::internal("Ollama embedding request to " + url +
                             " failed (is Ollama running?): " + *exchange.transport_error);
  if (exchange.status_error)
    throw AppError::internal("Ollama embedding endpoint returned an error: " + *exchange.status_error);
  return vector_from_ollama_answer(exchange.body, target_dim_, model_);
}

OpenAICompatibleEmbedder::OpenAICompatibleEmbedder(std::string endpoint_url, std::string model,
                                                   std::optional<std::string> api_key, std::size_t target_dim,
                                                   RequestLimits limits)
    : endpoint_url_(std::move(endpoint_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      target_dim_(target_dim),
      limits_(limits) {}

// Differs from the Ollama embedder in the path, the optional key and the shape of the answer; the
// order of the checks is the same.
std::vector<float> OpenAICompatibleEmbedder::embed(std::string_view text, std::stop_token stop) const {
  const std::string url = base_without_trailing_slashes(endpoint_url_) + "/embeddings";
  std::vector<http::Header> headers;
  // Without a key no authorization header is sent at all.
  if (api_key_) headers.emplace_back("authorization", "Bearer " + *api_key_);
  auto exchange = post_json(url, platform::json::to_string(OpenAIReq{model_, std::string(text)}),
                            std::move(headers), limits_, std::move(stop));
  if (exchange.refused)
    throw AppError::bad_request("OpenAI-compatible embedding request to " + url +
                                " refused: " + *exchange.transport_error);
  if (exchange.transport_error)
    throw AppError::internal("OpenAI-compatible embedding request to " + url +
                             " failed: " + *exchange.transport_error);
  if (exchange.status_error)
    throw AppError::internal("Embedding provider returned an error: " + *exchange.status_error);
  return vector_from_openai_answer(exchange.body, target_dim_, model_);
}

// Settings that cannot work are rejected here as bad requests, before any network traffic.
std::unique_ptr<EmbeddingProvider> build_embedder(const models::rag::RagEmbeddingSettings& settings,
                                                  RequestLimits limits) {
  if (settings.provider.empty())
    throw AppError::bad_request("RAG embedding provider not configured. Configure in Settings → RAG.");
  // Once this test has passed, a provider that is not "openai_compatible" must be "ollama", and
  // the last return relies on that. A new provider needs a name here and a branch below.
  if (settings.provider != "openai_compatible" && settings.provider != "ollama")
    throw AppError::bad_request("Unknown embedding provider: '" + settings.provider +
                                "'. Supported: ollama, openai_compatible.");
  const std::int32_t dim = settings.target_dim();
  // Checked while the number is still signed: -1 converted to std::size_t would become an enormous
  // dimension that no answer could meet.
  if (dim < 1)
    throw AppError::bad_request("Embedding dimension must be at least 1 (got " + std::to_string(dim) + ")");
  const auto target = static_cast<std::size_t>(dim);
  if (settings.provider == "openai_compatible")
    return std::make_unique<OpenAICompatibleEmbedder>(settings.endpoint_url, settings.model, settings.api_key,
                                                      target, limits);
  return std::make_unique<OllamaEmbedder>(settings.endpoint_url, settings.model, target, limits);
}

// Asks for the settings on each call, then continues in the overload below. Callers that already
// hold the settings can use that one directly.
std::vector<float> embed_text(platform::pg::Pool& pool, std::string_view text, RequestLimits limits,
                              std::stop_token stop) {
  return embed_text(rag_settings_service::get_settings(pool), text, limits, std::move(stop));
}

std::vector<float> embed_text(const models::rag::RagEmbeddingSettings& settings, std::string_view text,
                              RequestLimits limits, std::stop_token stop) {
  // The temporary embedder lives until the end of the full expression, so it outlasts the call to
  // embed.
  return build_embedder(settings, limits)->embed(text, std::move(stop));
}

// Reports every failure as false instead of throwing, whether it lies in the settings, the
// connection or the time limit.
bool is_provider_reachable(platform::pg::Pool& pool, std::chrono::milliseconds limit, std::stop_token stop) {
  models::rag::RagEmbeddingSettings settings;
  try {
    settings = rag_settings_service::get_settings(pool);
  } catch (const std::exception&) {
    return false;
  }
  if (settings.provider.empty() || settings.endpoint_url.empty()) return false;
  std::string url = settings.endpoint_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The same path is asked for whichever provider is configured. A server that does not know it
  // still answers with some status, and that is enough.
  url += "/api/tags";
  bool answered = false;
  try {
    http::Client client({.connect_timeout = limit});
    // The one limit bounds the connection attempt and also the whole exchange.
    const auto deadline = http::Clock::now() + limit;
    client.stream({.method = "GET", .url = url},
                  {.on_head =
                       [&](const http::ResponseHead&) {
                         // Any status counts, even 404 or 500. The flag is set before the transfer
                         // is ended, so an error that follows from ending it does not change the
                         // result.
                         answered = true;
                         return false;
                       },
                   .on_data = [](std::string_view) { return false; },
                   .deadline = [&]() -> std::optional<http::Clock::time_point> { return deadline; }},
                  std::move(stop));
  } catch (const std::exception&) {
  }
  return answered;
}

}  // namespace zarvo_backend::services::embedding_service
