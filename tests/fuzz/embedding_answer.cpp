// Answers of an embedding server, read as each API's answer: a read either gives exactly the
// asked number of components, the first ones of the answer's vector unchanged, or fails with
// the internal error. Nothing else may escape.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "error.hpp"
#include "services/retrieval/embedding_service.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace emb = zarvo_backend::services::embedding_service;
using zarvo_backend::error::AppError;

using zarvo_fuzz::check;

// The one member of a record: the JSON reader takes a record as an object or, positionally,
// as an array of at most its members.
const boost::json::value* only_member(const boost::json::value& v, std::string_view key) {
  if (v.is_object()) return v.as_object().if_contains(key);
  if (v.is_array() && v.as_array().size() == 1) return &v.as_array()[0];
  return nullptr;
}

// The vector the answer holds, by a plain reading of its JSON; none when it has none.
std::vector<double> expected_vector(std::string_view body, bool openai) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return {};
  const boost::json::value* vector = nullptr;
  if (openai) {
    auto* data = only_member(v, "data");
    if (!data || !data->is_array() || data->as_array().empty()) return {};
    vector = only_member(data->as_array()[0], "embedding");
  } else {
    vector = only_member(v, "embedding");
  }
  std::vector<double> out;
  if (!vector || !vector->is_array()) return out;
  for (const auto& x : vector->as_array()) {
    if (!x.is_number()) return {};
    out.push_back(x.to_number<double>());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the target dimension (0 to 15), the rest is the answer.
  const std::size_t target = data[0] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool openai : {false, true}) {
    try {
      const auto v = openai ? emb::vector_from_openai_answer(body, target, "m")
                            : emb::vector_from_ollama_answer(body, target, "m");
      check(v.size() == target, "a vector of another length");
      const auto plain = expected_vector(body, openai);
      check(plain.size() >= target, "a vector longer than the answer's");
      for (std::size_t i = 0; i < target; ++i)
        check(v[i] == static_cast<float>(plain[i]) ||
                  std::fabs(static_cast<double>(v[i]) - plain[i]) <= std::fabs(plain[i]) * 1e-6,
              "a changed component");
    } catch (const AppError& e) {
      check(e.kind() == AppError::Kind::Internal, "an error of another kind");
    }
  }
  return 0;
}
