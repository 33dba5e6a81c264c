// Web flow documents and element targets: what reads, what it writes back (member order and
// omissions), and the documents and targets the reader refuses.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "models/browser/web_flow.hpp"
#include "platform/json.hpp"

namespace {

namespace json = platform::json;
using namespace zarvo_backend::models::web_flow;

// Reading fills in defaults and drops unknown members, and writing uses a fixed order, so the text
// that comes out is the normal form of what went in.
std::string round_trip_flow(const std::string& text) {
  return json::to_string(json::parse<WebFlow>(text));
}

// Same path for a target alone, where members that equal their defaults are left out of the
// output.
std::string round_trip_target(const std::string& text) {
  return json::to_string(json::parse<ElementTarget>(text));
}

// Each case is checked twice: the text must match exactly, and the written text must read back
// equal to the flow from the original text, so normalizing loses nothing that the model holds.
TEST(WebFlowJson, DocumentsReadAndWriteBackInTheFixedOrder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Missing values with a default are written out: version 1, delta 1, quiet_ms 600 and a text
  // source. Unknown members vanish, and so do members of another variant, such as ms on
  // network_idle, dy on to_bottom or name on a text source. A null timeout_ms or scroll target
  // counts as absent. An empty element target stays as an empty object, since the step requires
  // the member. The version is carried along and not checked, so 7 and -3 both survive.
  const std::vector<Case> cases = {
      {R"({"steps":[]})", R"({"version":1,"steps":[]})"},
      {R"({"steps":[],"version":7,"comment":"x"})", R"({"version":7,"steps":[]})"},
      {R"({"version":-3,"steps":[]})", R"({"version":-3,"steps":[]})"},
      {R"({"steps":[{"url":"https://a.example/","action":"navigate","comment":"first"}]})",
       R"({"version":1,"steps":[{"action":"navigate","url":"https://a.example/"}]})"},
      {R"({"steps":[{"action":"click","target":{"name":"Accept","role":"button"}}]})",
       R"({"version":1,"steps":[{"action":"click","target":{"role":"button","name":"Accept"}}]})"},
      {R"({"steps":[{"action":"type","text":"open invoices","target":{"role":"textbox"}}]})",
       R"({"version":1,"steps":[{"action":"type","target":{"role":"textbox"},"text":"open invoices"}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"network_idle","ms":5}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"network_idle"}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"element","target":{}}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"element","target":{}}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"millis","ms":250}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"millis","ms":250}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"count_at_least","target":{"fallback_selector":"tr"}}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"count_at_least","target":{"fallback_selector":"tr"},"delta":1}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"count_at_least","target":{},"delta":3,"timeout_ms":10000}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"count_at_least","target":{},"delta":3,"timeout_ms":10000}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"stable","target":{},"timeout_ms":null}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"stable","target":{},"quiet_ms":600}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"clipboard_changed"}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"clipboard_changed"}}]})"},
      {R"({"steps":[{"action":"wait","until":{"kind":"clipboard_changed","timeout_ms":900}}]})",
       R"({"version":1,"steps":[{"action":"wait","until":{"kind":"clipboard_changed","timeout_ms":900}}]})"},
      {R"({"steps":[{"action":"scroll","target":null,"mode":{"kind":"to_bottom","dy":4}}]})",
       R"({"version":1,"steps":[{"action":"scroll","mode":{"kind":"to_bottom"}}]})"},
      {R"({"steps":[{"action":"scroll","target":{"within":"#m"},"mode":{"kind":"into_view"}}]})",
       R"({"version":1,"steps":[{"action":"scroll","target":{"within":"#m"},"mode":{"kind":"into_view"}}]})"},
      {R"({"steps":[{"action":"scroll","mode":{"kind":"by","dy":-250.5}}]})",
       R"({"version":1,"steps":[{"action":"scroll","mode":{"kind":"by","dy":-250.5}}]})"},
      {R"({"steps":[{"action":"extract_bind","target":{"role":"heading"},"bind":"account"}]})",
       R"({"version":1,"steps":[{"action":"extract_bind","target":{"role":"heading"},"bind":"account","attribute":{"from":"text"}}]})"},
      {R"({"steps":[{"action":"extract_bind","target":{},"bind":"c","attribute":{"from":"clipboard"}}]})",
       R"({"version":1,"steps":[{"action":"extract_bind","target":{},"bind":"c","attribute":{"from":"clipboard"}}]})"},
      {R"({"steps":[{"action":"extract_records","container":{"fallback_selector":"tr"},"fields":[]}]})",
       R"({"version":1,"steps":[{"action":"extract_records","container":{"fallback_selector":"tr"},"fields":[]}]})"},
      {R"({"steps":[{"action":"extract_records","container":{},"fields":[{"field":"number","target":{"fallback_selector":"td"}},{"field":"link","target":{"role":"link"},"source":{"from":"attribute","name":"href"}},{"source":{"from":"text","name":"ignored"},"field":"t","target":{}}]}]})",
       R"({"version":1,"steps":[{"action":"extract_records","container":{},"fields":[{"field":"number","target":{"fallback_selector":"td"},"source":{"from":"text"}},{"field":"link","target":{"role":"link"},"source":{"from":"attribute","name":"href"}},{"field":"t","target":{},"source":{"from":"text"}}]}]})"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure inside this turn of the loop, since the cases share the
    // same lines.
    SCOPED_TRACE(c.in);
    // A throw ends the whole test here, while a plain mismatch is recorded and the loop goes on to
    // the next case.
    ASSERT_NO_THROW(EXPECT_EQ(round_trip_flow(c.in), c.out));
    // What was written reads back as the same flow.
    EXPECT_EQ(json::parse<WebFlow>(c.out), json::parse<WebFlow>(c.in));
  }
}

// The step list can be written without the flow around it, and gives the same step objects as
// inside a flow. The index last is not the default, so it is kept.
TEST(WebFlowJson, AStepListIsWrittenAsAnArrayOfStepObjects) {
  const auto flow = json::parse<WebFlow>(
      R"({"steps":[{"action":"navigate","url":"https://x.example/"},{"action":"click","target":{"index":{"at":"last"}}}]})");
  EXPECT_EQ(
      json::to_string(flow.steps),
      R"([{"action":"navigate","url":"https://x.example/"},{"action":"click","target":{"index":{"at":"last"}}}])");
  // Reading from an already parsed JSON value must give the same flow as reading from text.
  EXPECT_EQ(json::read<WebFlow>(json::parse_value(json::to_string(flow))), flow);
}

// One bad member anywhere refuses the whole document; no partial flow comes back. In the click
// case the first step is valid and the second is not.
TEST(WebFlowJson, RefusedDocumentsFailTheWholeRead) {
  struct Case {
    std::string in;
    std::string message_part;  // the reader's message names what failed
  };
  // Integers are strict: 2147483648 is one above the largest signed 32-bit value, and 1.0 is
  // refused although it is whole. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number can hold. Null is refused for version and quiet_ms, although timeout_ms accepts it.
  // Variant names respect case, so Navigate is unknown. A repeated member is an error; neither
  // value wins.
  const std::vector<Case> cases = {
      {"null", "expected struct WebFlow"},
      {R"("a flow")", "expected struct WebFlow"},
      {R"({})", "missing field `steps`"},
      {R"({"version":null,"steps":[]})", "invalid type: null"},
      {R"({"version":2147483648,"steps":[]})", "2147483648"},
      {R"({"version":1.0,"steps":[]})", "invalid type"},
      {R"({"steps":{}})", "invalid type"},
      {R"({"steps":[{"action":"hover"}]})", "unknown variant `hover`"},
      {R"({"steps":[{"url":"https://a/"}]})", "missing field `action`"},
      {R"({"steps":[{"action":"Navigate","url":"https://a/"}]})", "unknown variant `Navigate`"},
      {R"({"steps":[{"action":3}]})", "invalid type"},
      {R"({"steps":[{"action":"navigate"}]})", "missing field `url`"},
      {R"({"steps":[{"action":"navigate","url":5}]})", "expected a string"},
      {R"({"steps":[{"action":"navigate","url":"https://a/"},{"action":"click"}]})",
       "missing field `target`"},
      {R"({"steps":[{"action":"type","target":{}}]})", "missing field `text`"},
      {R"({"steps":[{"action":"wait","until":{"kind":"millis","ms":1.5}}]})", "invalid type"},
      {R"({"steps":[{"action":"wait","until":{"kind":"millis","ms":-1}}]})", "-1"},
      {R"({"steps":[{"action":"wait","until":{"kind":"millis","ms":18446744073709551616}}]})", ""},
      {R"({"steps":[{"action":"wait","until":{"kind":"millis"}}]})", "missing field `ms`"},
      {R"({"steps":[{"action":"wait","until":{"kind":"stable","quiet_ms":5}}]})", "missing field `target`"},
      {R"({"steps":[{"action":"wait","until":{"kind":"count_at_least","target":{},"delta":-2}}]})", "-2"},
      {R"({"steps":[{"action":"wait","until":{"kind":"stable","target":{},"quiet_ms":null}}]})",
       "invalid type: null"},
      {R"({"steps":[{"action":"wait","until":{"kind":"soon"}}]})", "unknown variant `soon`"},
      {R"({"steps":[{"action":"scroll","mode":{"kind":"by"}}]})", "missing field `dy`"},
      {R"({"steps":[{"action":"scroll","mode":{"kind":"by","dy":"10"}}]})", "invalid type"},
      {R"({"steps":[{"action":"scroll"}]})", "missing field `mode`"},
      {R"({"steps":[{"action":"extract_bind","target":{},"bind":"a","attribute":{"from":"attribute"}}]})",
       "missing field `name`"},
      {R"({"steps":[{"action":"extract_bind","target":{},"bind":"a","attribute":{"from":"html"}}]})",
       "unknown variant `html`"},
      {R"({"steps":[{"action":"extract_records","container":{}}]})", "missing field `fields`"},
      {R"({"steps":[{"action":"extract_records","container":{},"fields":[{"target":{}}]}]})",
       "missing field `field`"},
      {R"({"steps":[{"action":"navigate","url":"https://a/","url":"https://b/"}]})", "duplicate field `url`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      json::parse<WebFlow>(c.in);
      // Reached only if the read succeeded, which is a failure for each of these cases.
      ADD_FAILURE() << "read";
    } catch (const json::ReadError& e) {
      // Searching for an empty string succeeds at position 0, so the 2^64 case accepts any reader
      // message.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    } catch (const json::ParseError& e) {
      // A syntax-level error is accepted only where no message part is given. The other documents
      // must get past the parser and be refused by the reader.
      EXPECT_TRUE(c.message_part.empty()) << e.what();
    }
  }
}

// Targets follow the opposite rule to flows: a member equal to its default is omitted, not written
// out.
TEST(ElementTargetJson, TargetsReadAndWriteBack) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Explicit defaults, nulls and unknown members all reduce to an empty object. The index first
  // loses its stray i, so it too equals the default and disappears, whereas nth keeps i and drops
  // the extra member. Members given in another order come back as role, name, name_match, index,
  // within.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {R"({"name_match":"contains","index":{"at":"first"}})", "{}"},
      {R"({"role":null,"name":null,"fallback_selector":null,"within":null})", "{}"},
      {R"({"comment":"only this"})", "{}"},
      {R"({"within":"#results","index":{"at":"nth","i":2,"extra":1},"name_match":"exact","name":"Next"})",
       R"({"name":"Next","name_match":"exact","index":{"at":"nth","i":2},"within":"#results"})"},
      {R"({"fallback_selector":"[data-qelmar-ref=\"12\"]"})",
       R"({"fallback_selector":"[data-qelmar-ref=\"12\"]"})"},
      {R"({"name":"^Save$","name_match":"regex","role":"button","index":{"at":"last"}})",
       R"({"role":"button","name":"^Save$","name_match":"regex","index":{"at":"last"}})"},
      {R"({"index":{"at":"first","i":4}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ASSERT_NO_THROW(EXPECT_EQ(round_trip_target(c.in), c.out));
  }
  // Index 0 picks the same element as first, but it is a different setting. Treating it as the
  // default would drop it from the output and change what was stored.
  const auto nth0 = json::parse<ElementTarget>(R"({"index":{"at":"nth","i":0}})");
  EXPECT_EQ(nth0.index.at, MatchIndex::At::Nth);
  EXPECT_EQ(json::to_string(nth0), R"({"index":{"at":"nth","i":0}})") << "nth 0 is kept as written";
}

TEST(ElementTargetJson, RefusedTargets) {
  // An index may be left out, but if present it must be an object with a known at, and nth also
  // needs an i that is not negative. Match names respect case, so Exact is refused. A repeated
  // role is refused even though each value alone would read.
  const std::vector<std::string> refused = {
      R"({"index":{"at":"nth"}})",
      R"({"index":{"at":"second"}})",
      R"({"index":"last"})",
      R"({"index":{}})",
      R"({"index":{"at":"nth","i":-1}})",
      R"({"name_match":"Exact"})",
      R"({"name_match":"fuzzy"})",
      R"({"role":5})",
      R"({"role":"a","role":"b"})",
      R"([])",
      R"("button")",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    // These texts are well-formed JSON, so the refusal has to come from the reader; a ParseError
    // would fail the check.
    EXPECT_THROW(json::parse<ElementTarget>(text), json::ReadError);
  }
  // Inside a step, a refused target fails the whole document.
  EXPECT_THROW(json::parse<WebFlow>(R"({"steps":[{"action":"click","target":{"name_match":"Exact"}}]})"),
               json::ReadError);
}

}  // namespace
