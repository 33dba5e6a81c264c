/*
 * Scores candidate texts against a query through the back end that the stored settings select, and
 * turns a remote server's JSON answer into hits. A search enters at rerank_if_configured, which
 * reads the settings, has build_reranker choose a provider and calls its rerank. The remote path
 * derives the URL, serialises the request, sends it with at most one resend, and parses the body
 * only when neither a transport nor a status error was recorded. The local path checks the model
 * id and then throws. Calls share no state here: each builds its own provider, and each attempt
 * its own HTTP client.
 */
#include "services/retrieval/reranker_service.hpp"

#include <cstdlib>

#include <boost/describe/class.hpp>

#include "error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "services/retrieval/rag_reranker_settings_service.hpp"

namespace zarvo_backend::services::reranker_service {

namespace http = platform::http_client;
using error::AppError;

namespace {

struct RerankReq {
  std::string model;
  std::string query;
  std::vector<std::string> documents;
  // Set to the number of documents sent, so the server is asked to score them all and not just its
  // favourites.
  std::uint64_t top_n = 0;
  // Hits point back by index, so the texts need not travel back in the answer.
  bool return_documents = false;
};
BOOST_DESCRIBE_STRUCT(RerankReq, (), (model, query, documents, top_n, return_documents))
ZARVO_JSON_RECORD(RerankReq)
ZARVO_JSON_RECORD_IMPL(RerankReq)

struct RerankRespResult {
  // Position in the request's documents list, which is why that list is sent in the caller's
  // order.
  std::uint64_t index = 0;
  double relevance_score = 0;
};
BOOST_DESCRIBE_STRUCT(RerankRespResult, (), (index, relevance_score))
ZARVO_JSON_RECORD(RerankRespResult)
ZARVO_JSON_RECORD_IMPL(RerankRespResult)

struct RerankResp {
  std::vector<RerankRespResult> results;
};
BOOST_DESCRIBE_STRUCT(RerankResp, (), (results))
ZARVO_JSON_RECORD(RerankResp)
ZARVO_JSON_RECORD_IMPL(RerankResp)

// A rerank answer is a few numbers per candidate; anything this large is no answer.
constexpr std::size_t kMaxRerankAnswerBytes = 8u << 20;

// How one attempt ended: a transport failure (`refused` when it was never made, the URL leading to
// this program's own port), a refused status, or the body.
struct RerankExchange {
  // At most one of transport_error and status_error is set; with either one, body may be empty or
  // partial and must not be parsed.
  std::optional<std::string> transport_error;
  bool refused = false;
  std::optional<std::string> status_error;
  std::string body;
};

// Reports http::Error through the result's fields instead of throwing, so that rerank can decide
// about a resend; other exceptions pass through.
RerankExchange post_once(const http::Request& request, std::chrono::milliseconds timeout,
                         std::stop_token stop) {
  http::Client client({.connect_timeout = timeout});
  // Fixed once before the request starts, so an answer trickling in slowly cannot stretch the
  // attempt beyond the timeout.
  const auto deadline = http::Clock::now() + timeout;
  RerankExchange out;
  bool too_large = false;
  try {
    client.stream(request,
                  {.on_head =
                       [&](const http::ResponseHead& head) {
                         // Returning false ends the exchange at the head, so an error answer's
                         // body is never collected. A 503 gives "HTTP status 503 Service
                         // Unavailable for url (...)", or just the number when the reason is
                         // empty.
                         if (head.status < 400) return true;
                         out.status_error = "HTTP status " + std::to_string(head.status) +
                                            (head.reason.empty() ? "" : " " + head.reason) + " for url (" +
                                            request.url + ")";
                         return false;
                       },
                   .on_data =
                       [&](std::string_view block) {
                         // Tested before appending, so body never grows past 8 MiB (8388608
                         // bytes); an answer of exactly that size still passes.
                         if (out.body.size() + block.size() > kMaxRerankAnswerBytes) {
                           too_large = true;
                           return false;
                         }
                         out.body.append(block);
                         return true;
                       },
                   .deadline = [&]() -> std::optional<http::Clock::time_point> { return deadline; }},
                  std::move(stop));
  } catch (const http::Error& e) {
    // Stopping from a callback can itself surface as an exception. The recorded status takes
    // precedence, otherwise an answered error would look like a failed send and be sent again.
    if (out.status_error) return out;
    // Looked at before the error's kind, so that our own abort is reported by its cause.
    if (too_large)
      out.transport_error = "the answer is larger than " + std::to_string(kMaxRerankAnswerBytes) + " bytes";
    else if (e.kind() == http::Error::Kind::Deadline)
      out.transport_error = "no complete answer within " + std::to_string(timeout.count()) + " ms";
    else
      out.transport_error = e.what();
    // Set only together with transport_error, which lets rerank read the message whenever refused
    // is true.
    out.refused = e.kind() == http::Error::Kind::Refused;
  }
  return out;
}

}  // namespace

std::string rerank_url(std::string_view endpoint_url) {
  std::string url(endpoint_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // An endpoint of "host/api/" becomes "host/api/v1/rerank", while "host/api/rerank/" only loses
  // its slash.
  if (url.ends_with("/v1/rerank") || url.ends_with("/rerank")) return url;
  return url + "/v1/rerank";
}

std::vector<RerankHit> hits_from_answer(std::string_view body) {
  RerankResp answer;
  try {
    answer = platform::json::parse<RerankResp>(body);
  } catch (const std::exception& e) {
    // Translates parser exceptions so that callers meet an AppError like every other failure here.
    throw AppError::internal(std::string("Reranker response malformed: ") + e.what());
  }
  std::vector<RerankHit> hits;
  hits.reserve(answer.results.size());
  for (const auto& r : answer.results) hits.push_back({static_cast<std::size_t>(r.index), r.relevance_score});
  return hits;
}

CohereStyleReranker::CohereStyleReranker(std::string endpoint_url, std::string model,
                                         std::optional<std::string> api_key,
                                         std::chrono::milliseconds timeout)
    : endpoint_url_(std::move(endpoint_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      timeout_(timeout) {}

std::vector<RerankHit> CohereStyleReranker::rerank(std::string_view query,
                                                   const std::vector<std::string>& documents,
                                                   std::stop_token stop) const {
  if (documents.empty()) return {};
  const std::string url = rerank_url(endpoint_url_);
  http::Request request{.method = "POST", .url = url};
  request.headers.emplace_back("content-type", "application/json");
  if (api_key_) request.headers.emplace_back("authorization", "Bearer " + *api_key_);
  request.body = platform::json::to_string(
      RerankReq{model_, std::string(query), documents, static_cast<std::uint64_t>(documents.size()), false});
  auto exchange = post_once(request, timeout_, stop);
  // A failed send is tried once more at once; an answered error status and a refused URL are not.
  if (exchange.refused)
    throw AppError::bad_request("Reranker " + url + " refused: " + *exchange.transport_error);
  // The second exchange replaces the first entirely, including any partial body. Each attempt has
  // its own deadline, so a 2 s timeout can cost about 4 s in all; a requested stop skips the
  // resend.
  if (exchange.transport_error && !stop.stop_requested()) exchange = post_once(request, timeout_, stop);
  if (exchange.transport_error)
    throw AppError::internal("Reranker " + url + " unreachable after retry: " + *exchange.transport_error);
  if (exchange.status_error) throw AppError::internal("Reranker returned error: " + *exchange.status_error);
  return hits_from_answer(exchange.body);
}

std::vector<RerankHit> FastEmbedReranker::rerank(std::string_view, const std::vector<std::string>& documents,
                                                 std::stop_token) const {
  // Comes before the id check, so an empty list succeeds even with an unknown model id.
  if (documents.empty()) return {};
  // Called only for its exception: an unknown id ends as a bad request, a known one goes on to the
  // internal error below.
  parse_fastembed_model(model_);
  throw AppError::internal("fastembed reranker unavailable in this build (no ONNX Runtime)");
}

std::unique_ptr<RerankerProvider> build_reranker(const models::rag::RagRerankerSettings& settings,
                                                 std::chrono::milliseconds remote_timeout) {
  // Incomplete settings fall through to the null result, so they count as no reranker configured
  // and raise no error.
  if (settings.provider == "cohere_compatible" && !settings.endpoint_url.empty() && !settings.model.empty())
    return std::make_unique<CohereStyleReranker>(settings.endpoint_url, settings.model, settings.api_key,
                                                 remote_timeout);
  if (settings.provider == "fastembed" && !settings.model.empty())
    return std::make_unique<FastEmbedReranker>(settings.model);
  return nullptr;
}

std::optional<Reranked> rerank_if_configured(platform::pg::Pool& pool, std::string_view query,
                                             const std::vector<std::string>& documents,
                                             std::chrono::milliseconds remote_timeout, std::stop_token stop) {
  const auto settings = rag_reranker_settings_service::get_settings(pool);
  auto provider = build_reranker(settings, remote_timeout);
  // Keeps "not configured" distinct from a configured back end that returned no hits.
  if (!provider) return std::nullopt;
  Reranked out;
  out.model_id = provider->model_id();
  out.hits = provider->rerank(query, documents, std::move(stop));
  return out;
}

FastEmbedModel parse_fastembed_model(std::string_view id) {
  if (id == "BAAI/bge-reranker-base") return FastEmbedModel::BgeRerankerBase;
  // The second id is the name under which the runtime's model hub keeps the same model.
  if (id == "BAAI/bge-reranker-v2-m3" || id == "rozgo/bge-reranker-v2-m3")
    return FastEmbedModel::BgeRerankerV2M3;
  if (id == "jinaai/jina-reranker-v1-turbo-en") return FastEmbedModel::JinaRerankerV1TurboEn;
  if (id == "jinaai/jina-reranker-v2-base-multilingual")
    return FastEmbedModel::JinaRerankerV2BaseMultilingual;
  // The list in this text is written by hand: a new model needs an enum value, a branch above and
  // a mention here.
  throw AppError::bad_request(
      "Unknown fastembed reranker model '" + std::string(id) +
      "'. Supported: jinaai/jina-reranker-v2-base-multilingual, "
      "jinaai/jina-reranker-v1-turbo-en, BAAI/bge-reranker-base, BAAI/bge-reranker-v2-m3.");
}

std::filesystem::path resolve_cache_dir() {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::optional<fs::path> cache;
  // A relative XDG_CACHE_HOME is ignored, not resolved: "cache" with HOME "/home/u" gives
  // "/home/u/.cache/zarvo/fastembed".
  if (xdg && *xdg && fs::path(xdg).is_absolute())
    cache = fs::path(xdg);
  else if (home && *home)
    cache = fs::path(home) / ".cache";
  if (cache) return *cache / "zarvo" / "fastembed";
  // Resolved against the process's working directory when used, so the location depends on where
  // the program was started.
  return fs::path(".fastembed_cache");
}

}  // namespace zarvo_backend::services::reranker_service
