// The browser's egress policy over a table of requests, with names resolved by a table, and
// the distillation of recorded steps into a web flow with its domains.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "services/browser/distill.hpp"
#include "services/browser/egress_policy.hpp"

namespace {

namespace net = platform::net;
namespace browser = zarvo_backend::services::browser;
using browser::EgressPhase;
using browser::EgressPolicy;
using zarvo_backend::models::web_flow::WebFlow;
using zarvo_backend::models::web_flow::WebFlowStep;

// Answers lookups from a fixed table, so the verdicts do not depend on real DNS. One host may map
// to several addresses: rebind.example.com gives a public one and then loopback.
std::vector<net::Address> table_resolver(const std::string& host) {
  static const std::map<std::string, std::vector<std::string>> names = {
      {"example.com", {"93.184.216.34"}},     {"shop.example.com", {"93.184.216.34"}},
      {"a.b.example.com", {"93.184.216.34"}}, {"other.org", {"93.184.216.35"}},
      {"notexample.com", {"93.184.216.36"}},  {"rebind.example.com", {"93.184.216.34", "127.0.0.1"}},
      {"intranet.example.com", {"10.1.2.3"}}, {"loop.example.com", {"127.0.0.1"}},
      {"v6loop.example.com", {"::1"}},        {"meta.example.com", {"169.254.169.254"}},
  };
  auto it = names.find(host);
  // An unknown host throws instead of giving an empty list. The case loop below has no try block,
  // so refusal() itself has to turn this exception into a refusal for no-such-name.invalid.
  if (it == names.end()) throw net::ResolveError("no such name");
  std::vector<net::Address> out;
  // The parse result is dereferenced without a check, so an address added to the table must be a
  // valid IPv4 or IPv6 literal.
  for (const auto& a : it->second) out.push_back(*net::parse_address(a));
  return out;
}

TEST(EgressPolicy, JudgesSchemeMethodHostAndEveryAddress) {
  const EgressPolicy live{};
  EgressPolicy live_allowed;
  live_allowed.private_allow = {net::parse_cidr("127.0.0.0/8"), net::parse_cidr("10.0.0.0/8"),
                                net::parse_cidr("169.254.0.0/16")};
  // The domain is given in mixed case, while the requests below use lower and mixed case, so
  // matching must ignore case on both sides.
  const auto replay = EgressPolicy{.phase = EgressPhase::Replay}.with_recorded_domains({"Example.COM"});
  // These are value copies, so setting a flag or a range on one policy leaves the one it was
  // copied from as it was.
  auto replay_any = replay;
  replay_any.allow_any_public_origin = true;
  auto replay_allowed = replay;
  replay_allowed.private_allow = {net::parse_cidr("127.0.0.0/8")};

  struct Case {
    // Points at a local policy above, which must outlive the table.
    const EgressPolicy* policy;
    std::string method;
    std::string url;
    bool allowed;
  };
  // Some rows differ in one detail. 2130706433 is 127 * 16777216 + 1, loopback written as a single
  // number. rebind.example.com is refused because one of its two addresses is private.
  // notexample.com ends with the recorded text but not at a dot, so it is no subdomain. In replay,
  // loop.example.com matches the recorded domain and still fails on its address, and allowing any
  // public origin lifts neither the method rule nor the address rule.
  const std::vector<Case> cases = {
      {&live, "GET", "https://other.org/", true},
      {&live, "POST", "https://other.org/form", true},
      {&live, "GET", "ftp://other.org/", false},
      {&live, "GET", "data:text/html,hi", false},
      {&live, "GET", "file:///etc/passwd", false},
      {&live, "GET", "ws://other.org/", false},
      {&live, "GET", "http://127.0.0.1:8080/", false},
      {&live, "GET", "http://localhost:8080/", false},
      {&live, "GET", "http://loop.example.com/", false},
      {&live, "GET", "http://v6loop.example.com/", false},
      {&live, "GET", "http://[::1]/", false},
      {&live, "GET", "http://2130706433/", false},
      {&live, "GET", "http://10.1.2.3/", false},
      {&live, "GET", "http://rebind.example.com/", false},
      {&live, "GET", "http://no-such-name.invalid/", false},
      {&live, "GET", "http://0.0.0.0/", false},
      {&live_allowed, "GET", "http://127.0.0.1:8080/", true},
      {&live_allowed, "GET", "http://loop.example.com/", true},
      {&live_allowed, "GET", "http://intranet.example.com/", true},
      {&live_allowed, "GET", "http://[::1]/", false},
      {&live_allowed, "GET", "http://169.254.169.254/latest", false},
      {&live_allowed, "GET", "http://meta.example.com/", false},
      {&live_allowed, "GET", "http://0.0.0.0/", false},
      {&replay, "GET", "https://example.com/", true},
      {&replay, "HEAD", "https://example.com/", true},
      {&replay, "GET", "https://shop.example.com/x", true},
      {&replay, "GET", "https://a.b.example.com/x", true},
      {&replay, "GET", "https://SHOP.Example.com./x", true},
      {&replay, "POST", "https://example.com/", false},
      {&replay, "PUT", "https://example.com/", false},
      {&replay, "GET", "https://other.org/", false},
      {&replay, "GET", "https://notexample.com/", false},
      {&replay, "GET", "https://loop.example.com/", false},
      {&replay_any, "GET", "https://other.org/", true},
      {&replay_any, "POST", "https://other.org/", false},
      {&replay_any, "GET", "http://127.0.0.1/", false},
      {&replay_allowed, "GET", "http://loop.example.com/", true},
  };
  for (const auto& c : cases) {
    // An empty optional means the request may go out; otherwise it holds the reason, which is
    // printed when a case fails.
    const auto why = c.policy->refusal(c.method, c.url, table_resolver);
    EXPECT_EQ(!why.has_value(), c.allowed) << c.method << " " << c.url << ": " << why.value_or("allowed");
  }
}

// The call returns a changed copy: its list takes the place of the old one instead of being
// appended, and the policy it is called on keeps its own.
TEST(EgressPolicy, RecordedDomainsAreLowerCasedAndReplaced) {
  EgressPolicy p;
  p.recorded_domains = {"old.example"};
  const auto q = p.with_recorded_domains({"Shop.Example.CO.UK", "x.org"});
  EXPECT_EQ(q.recorded_domains, (std::vector<std::string>{"shop.example.co.uk", "x.org"}));
  EXPECT_EQ(p.recorded_domains, (std::vector<std::string>{"old.example"}));
}

// Builds a step through the JSON reader, so malformed step text throws and fails the test that
// uses it.
WebFlowStep step(const std::string& json) {
  return platform::json::parse<WebFlowStep>(json);
}

TEST(Distill, ItsThreeRefusalsAndTheRegistrableDomains) {
  using Result = std::variant<browser::Distilled, std::string>;
  // Gives an empty string for a successful result, so an unexpected success shows up as a text
  // mismatch and not as a bad variant access.
  auto text = [](const Result& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
  };
  EXPECT_EQ(text(browser::distill({})), "nothing recorded yet — navigate and extract first");
  EXPECT_EQ(
      text(browser::distill({step(R"({"action":"navigate","url":"https://a.example.com/"})")})),
      "no terminal extraction — call `browser_extract` in records mode (container + fields) so the flow "
      "lands rows");
  // An empty container and field list are enough here, as distill counts extraction steps and
  // accepts this one in the last part of the test.
  const auto records = step(R"({"action":"extract_records","container":{},"fields":[]})");
  EXPECT_EQ(text(browser::distill({records, records})),
            "2 terminal extractions found — a Browser Connector needs exactly one");

  // The click has no URL, and the unreadable URL and about:blank have no host, so these three add
  // no domain and also do not make distill fail.
  const std::vector<WebFlowStep> steps = {
      step(R"({"action":"navigate","url":"https://a.b.example.co.uk/list"})"),
      step(R"({"action":"click","target":{"role":"button"}})"),
      step(R"({"action":"navigate","url":"https://shop.example.co.uk/other"})"),
      step(R"({"action":"navigate","url":"http://127.0.0.1:8080/x"})"),
      step(R"({"action":"navigate","url":"not a url"})"),
      step(R"({"action":"navigate","url":"about:blank"})"),
      step(R"({"action":"navigate","url":"https://WWW.Other.org/"})"),
      records,
  };
  const auto out = browser::distill(steps);
  // Must come before std::get, which would throw if distill had refused; the refusal text is
  // printed instead.
  ASSERT_TRUE(std::holds_alternative<browser::Distilled>(out)) << text(out);
  const auto& d = std::get<browser::Distilled>(out);
  EXPECT_EQ(d.domains, (std::vector<std::string>{"example.co.uk", "127.0.0.1", "other.org"}))
      << "the registrable domain, never all of co.uk";
  EXPECT_EQ(d.flow.version, 1);
  // The steps pass through unchanged, including those that gave no domain.
  EXPECT_EQ(d.flow.steps, steps);
}

}  // namespace
