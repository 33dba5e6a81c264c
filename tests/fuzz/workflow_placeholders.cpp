// Placeholders of workflow steps: a text is substituted with resolvers over a row, a step
// output and the workflow's configuration (values taken from the input, placeholders in them
// included). A name without an answer stays as written, answers are never scanned again (the
// resolvers are asked exactly once per placeholder of the text), and JSON substitution keeps
// the shape of the value.

#include <boost/json/value.hpp>
#include <string>

#include "platform/json.hpp"
#include "services/workflows/workflow_placeholders.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace wp = zarvo_backend::services::unified_workflow_run_service;

bool same_shape(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    if (a.get_array().size() != b.get_array().size()) return false;
    for (std::size_t i = 0; i < a.get_array().size(); ++i)
      if (!same_shape(a.get_array()[i], b.get_array()[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.get_object().size() != b.get_object().size()) return false;
    for (const auto& member : a.get_object()) {
      const auto* other = b.get_object().if_contains(member.key());
      if (!other || !same_shape(member.value(), *other)) return false;
    }
    return true;
  }
  return a.is_string() || platform::json::equal(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const std::string text(input.part('\0'));
  boost::json::value value;
  try {
    value = platform::json::parse_value(input.rest());
  } catch (const platform::json::ParseError&) {
    value = boost::json::object{{"name", "${input_row.name}"}, {"n", 1}};
  }

  // Nothing answered: the text stays as it is.
  std::size_t asked = 0;
  const wp::Resolver silent = [&](std::string_view) -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  ZARVO_FUZZ_CHECK(wp::substitute_str_with_resolver(text, silent) == text);
  const std::size_t placeholders = asked;

  // Every name answered with a placeholder: still asked once per placeholder of the text.
  asked = 0;
  const wp::Resolver echo = [&](std::string_view name) -> std::optional<std::string> {
    ++asked;
    return "${" + std::string(name) + "}";
  };
  ZARVO_FUZZ_CHECK(wp::substitute_str_with_resolver(text, echo) == text);
  ZARVO_FUZZ_CHECK(asked == placeholders, "asked %zu, then %zu", placeholders, asked);

  // The resolvers of a run, over values of the input.
  wp::StepOutputs outputs;
  outputs[1] = boost::json::array{value};
  const auto resolve = wp::compose_resolvers(
      wp::input_row_resolver(platform::Uuid::v4(), std::nullopt, std::nullopt, std::nullopt,
                             value.is_object() ? value : boost::json::object{{"v", value}}),
      wp::compose_resolvers(wp::step_output_resolver(std::move(outputs)),
                            wp::workflow_config_resolver(value)));
  (void)wp::substitute_str_with_resolver(text, resolve);
  const auto substituted = wp::substitute_json_strings(value, resolve);
  ZARVO_FUZZ_CHECK(same_shape(value, substituted));
  (void)wp::stringify_json_for_substitution(value);
  return 0;
}
