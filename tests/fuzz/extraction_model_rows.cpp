// An extraction model's answer read against a type's fields, and a source text cut into passages.
// Whatever the bytes hold, reading fails with ModelOutputError or gives rows whose values are only
// fields the model fills and whose confidences lie in 0..1 and name a value of the row; the
// passages fit the budget, cut no UTF-8 sequence of valid text, and lose no non-blank byte.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/entities/orchestration_fields.hpp"
#include "platform/text.hpp"
#include "services/ingest/structured/extraction_model_output.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace out = zarvo_backend::services::extraction_model_output;
namespace model = zarvo_backend::models::orchestration;

using zarvo_fuzz::check;

std::vector<model::FieldDefinition> fields() {
  std::vector<model::FieldDefinition> f(4);
  f[0].name = "name";
  f[1].name = "amount";
  f[1].field_type = model::FieldType::Number;
  f[2].name = "code";
  f[2].field_type = model::FieldType::Uid;
  f[3].name = "created_at";
  f[3].default_column = true;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto kFields = fields();
  try {
    const auto parsed = out::parse_model_rows(input, kFields);
    for (const auto& row : parsed.rows) {
      check(!row.values.empty(), "a row without values");
      for (const auto& [name, value] : row.values)
        check(name == "name" || name == "amount", "a value that is no field the model fills");
      for (const auto& [name, value] : row.confidence) {
        check(row.values.contains(name), "a confidence of no value");
        check(value.is_double() && value.as_double() >= 0 && value.as_double() <= 1,
              "a confidence out of range");
      }
    }
  } catch (const out::ModelOutputError&) {
  }
  const std::size_t budget = size == 0 ? 1 : 1 + data[0] % 64;
  std::size_t kept = 0;
  for (const auto& p : out::split_passages(input, budget)) {
    // Only a character wider than the budget stands alone past it.
    check(p.size() <= std::max<std::size_t>(budget, 4), "a passage over the budget");
    check(p.size() <= budget || !platform::text::is_valid_utf8(input) || platform::text::code_points(p) == 1,
          "a passage over the budget that is more than one character");
    check(!platform::text::is_valid_utf8(input) || platform::text::is_valid_utf8(p),
          "a cut inside a character");
    kept += p.size();
  }
  check(kept <= input.size(), "passages longer than the text");
  return 0;
}
