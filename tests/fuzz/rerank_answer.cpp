// Answers of a Cohere-style rerank server: a read either gives one hit per entry of "results",
// in order, with the entry's index and score unchanged, or fails with the internal error
// "Reranker response malformed: …". Nothing else may escape.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "error.hpp"
#include "services/retrieval/reranker_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace rrs = zarvo_backend::services::reranker_service;
using zarvo_backend::error::AppError;

using zarvo_fuzz::check;

// A member of a record: the JSON reader takes a record as an object or, positionally, as an
// array of at most its members, in their order.
const boost::json::value& member(const boost::json::value& record, std::string_view key,
                                 std::size_t position) {
  if (record.is_array()) return record.as_array().at(position);
  return record.as_object().at(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const auto hits = rrs::hits_from_answer(body);
    // A plain reading of the same JSON agrees entry by entry.
    auto v = boost::json::parse(body);
    const auto& results = member(v, "results", 0).as_array();
    check(results.size() == hits.size(), "another number of hits");
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& entry = results[i];
      check(member(entry, "index", 0).to_number<std::uint64_t>() == hits[i].index, "a changed index");
      check(member(entry, "relevance_score", 1).to_number<double>() == hits[i].score, "a changed score");
    }
  } catch (const AppError& e) {
    check(e.kind() == AppError::Kind::Internal, "an error of another kind");
    check(e.text().starts_with("Reranker response malformed: "), "another message");
  }
  return 0;
}
