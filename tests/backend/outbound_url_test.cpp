// The outbound URL screen and the screened fetch: a table of hosts answered by the test's own
// resolver (no outside DNS), the vetted address as the only place a connection goes, and
// redirects screened hop by hop against real servers on loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/own_ports.hpp"
#include "services/browser/egress_policy.hpp"
#include "services/outbound_url.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace outbound = zarvo_backend::services::outbound_url;
namespace net = platform::net;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// A resolver over a table: each name has a list of answers per lookup (the last one repeats).
class TableResolver {
 public:
  // Each name needs at least one list of answers: with none, size() - 1 wraps around and hook()
  // would index an empty vector.
  explicit TableResolver(std::map<std::string, std::vector<std::vector<std::string>>> table)
      : table_(std::move(table)) {}
  // The callable keeps a pointer to this resolver, so the resolver must outlive each policy that
  // holds the hook. Several hooks from one resolver share the same lookup counts and the same
  // record of names.
  outbound::Resolver hook() {
    return [this](const std::string& host, std::stop_token) {
      std::lock_guard lock(mutex_);
      // The name is recorded before the table is searched, so a lookup that fails shows up in
      // asked() too, as nowhere.test does below.
      asked_.push_back(host);
      auto it = table_.find(host);
      if (it == table_.end()) throw net::ResolveError("could not resolve host '" + host + "'");
      // The count starts at zero on a name's first lookup and picks the answer, held at the last
      // one: with two answers, lookups 0, 1 and 2 read entries 0, 1 and 1.
      std::size_t& n = lookups_[host];
      const auto& answers = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      std::vector<net::Address> out;
      // The parsed address is dereferenced unchecked, so the table may hold only valid address
      // literals.
      for (const auto& a : answers) out.push_back(*net::parse_address(a));
      return out;
    };
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread is still
  // resolving.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;  // guards asked_ and lookups_
  std::map<std::string, std::vector<std::vector<std::string>>> table_;
  std::map<std::string, std::size_t> lookups_;
  std::vector<std::string> asked_;
};

// The screen's answer for `url`: the vetted address, or the refusal's text.
std::string screen(const std::string& url, const outbound::OutboundPolicy& policy) {
  // A refusal comes back as its bare text, and the other two failures carry a prefix, so one
  // string in a table tells which of the three was thrown.
  try {
    return "pass " + outbound::validate_url_safety(outbound::parse_url(url), policy).address.to_string();
  } catch (const outbound::UrlRefused& e) {
    return e.what();
  } catch (const outbound::UrlUnresolved& e) {
    return std::string("unresolved: ") + e.what();
  } catch (const outbound::UrlInvalid& e) {
    return std::string("invalid: ") + e.what();
  }
}

std::string refused(const std::string& address) {
  return "requests to private/internal IP " + address + " are not allowed";
}
constexpr const char* kLocalhost = "requests to localhost are not allowed";

TEST(OutboundScreen, EveryHostFormOfAPrivateAddressIsRefusedWithItsText) {
  // second.test mixes a public and a loopback answer: one private address is enough to refuse the
  // name, and the text names that address, not the first. public.test has two public answers and
  // passes with the first.
  TableResolver resolver({{"internal.test", {{"10.0.0.5"}}},
                          {"second.test", {{"93.184.216.34", "127.0.0.1"}}},
                          {"public.test", {{"93.184.216.34", "2606:2800:220:1::1"}}},
                          {"v6.test", {{"fd00::7"}}}});
  outbound::OutboundPolicy policy{.allow = {}, .resolver = resolver.hook()};
  const std::pair<const char*, std::string> cases[] = {
      {"http://127.1/", refused("127.0.0.1")},
      {"http://2130706433/x", refused("127.0.0.1")},
      {"http://0x7f000001/", refused("127.0.0.1")},
      {"http://[::1]:8080/", refused("::1")},
      {"http://[::ffff:127.0.0.1]/", refused("::ffff:127.0.0.1")},
      {"http://[fd00::1]/", refused("fd00::1")},
      {"http://[fe80::1]/", refused("fe80::1")},
      {"http://[64:ff9b::a00:5]/", refused("64:ff9b::a00:5")},
      {"http://100.64.0.1/", refused("100.64.0.1")},
      {"http://0.0.0.1/", refused("0.0.0.1")},
      {"http://0.0.0.0/", refused("0.0.0.0")},
      {"http://169.254.169.254/latest/meta-data", refused("169.254.169.254")},
      {"http://172.31.0.1/", refused("172.31.0.1")},
      {"http://224.0.0.1/", refused("224.0.0.1")},
      {"http://%31%32%37.0.0.1/", refused("127.0.0.1")},
      {"http://localhost./", kLocalhost},
      {"http://a.localhost/", kLocalhost},
      {"http://LOCALHOST:3013/api", kLocalhost},
      {"https://x.y.LocalHost./", kLocalhost},
      {"http://internal.test/", refused("10.0.0.5")},
      {"http://second.test/", refused("127.0.0.1")},
      {"http://v6.test/", refused("fd00::7")},
      {"ftp://example.org/file", "unsupported scheme 'ftp'. Only http and https are allowed"},
      {"FILE:///etc/passwd", "unsupported scheme 'file'. Only http and https are allowed"},
      {"http:relative", "URL has no host"},
      {"http:///path", "URL has no host"},
      {"http://172.32.0.1/", "pass 172.32.0.1"},
      {"http://8.8.8.8:53/", "pass 8.8.8.8"},
      {"https://public.test/a?b", "pass 93.184.216.34"},
      {"http://[2606:4700::1111]/", "pass 2606:4700::1111"},
      {"http://nowhere.test/", "unresolved: could not resolve host 'nowhere.test'"},
      {"not a url", "invalid: mismatch"},
      {"http:.///evil.test/", "invalid: the URL has no stable normal form"},
      {"http://public.test:./2", "invalid: the URL has no stable normal form"},
      {"http:////evil.test/", "URL has no host"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(screen(url, policy), expected);
  }
  // Literals and refused names never reach the resolver.
  EXPECT_EQ(resolver.asked(), (std::vector<std::string>{"internal.test", "second.test", "v6.test",
                                                        "public.test", "nowhere.test"}));
}

TEST(OutboundScreen, TheAllowListAdmitsItsRangesAndNothingElse) {
  // Each host in this test is a literal or localhost, which the screen settles without a lookup,
  // so the resolver can stay empty.
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32, fd00::/8"), .resolver = {}};
  EXPECT_EQ(screen("http://127.0.0.1:9/", policy), "pass 127.0.0.1");
  // The IPv4 range also admits the IPv4-mapped IPv6 form of its address, and the answer keeps the
  // mapped spelling.
  EXPECT_EQ(screen("http://[::ffff:127.0.0.1]/", policy), "pass ::ffff:127.0.0.1");
  EXPECT_EQ(screen("http://[fd00::1]/", policy), "pass fd00::1");
  // A /32 covers a single address, so the next loopback address is still refused.
  EXPECT_EQ(screen("http://127.0.0.2/", policy), refused("127.0.0.2"));
  EXPECT_EQ(screen("http://10.0.0.1/", policy), refused("10.0.0.1"));
  // The name stays refused whatever it resolves to.
  EXPECT_EQ(screen("http://localhost/", policy), kLocalhost);
}

TEST(OutboundScreen, URLsComeInTheirNormalForm) {
  // Scheme and host are lowered, the empty path becomes "/", and the default port drops out of the
  // text but stays readable in the port member.
  auto url = outbound::parse_url("HTTP://Example.ORG:80");
  EXPECT_EQ(url.text, "http://example.org/");
  EXPECT_EQ(url.port, 80);
  // 8443 is not the default for https and stays in the text, while 443 in the next check is
  // dropped.
  EXPECT_EQ(outbound::parse_url("https://a.b:8443/x?y#z").text, "https://a.b:8443/x?y#z");
  EXPECT_EQ(outbound::parse_url("https://a.b:443").text, "https://a.b/");
  EXPECT_EQ(outbound::parse_url("http://a.b?q=1").text, "http://a.b/?q=1");
  EXPECT_EQ(outbound::parse_url("http://user:pw@a.b:81").text, "http://user:pw@a.b:81/");
  // The query and the fragment keep their escapes: %26 and %2B are data, & and + are not.
  EXPECT_EQ(outbound::parse_url("http://a.b/p?q=a%26b%2Bc%3D&r=1#x%23y").text,
            "http://a.b/p?q=a%26b%2Bc%3D&r=1#x%23y");
  // Without a scheme there is nothing to parse against, so this is invalid; "http:relative" in the
  // table above does parse and is refused for its missing host instead.
  EXPECT_THROW(outbound::parse_url("/relative"), outbound::UrlInvalid);
}

// A fetch through the screen, its failure's kind and text when it fails.
struct Fetched {
  // run_fetch sets either the response or the kind with its error text, so a test must assert the
  // response before it reads through it.
  std::optional<outbound::FetchResponse> response;
  std::optional<outbound::FetchError::Kind> kind;
  std::string error;
};

// Screens the first URL and hands the vetted result to the fetch. The policy goes along a second
// time because the fetch judges redirect targets by it. Only a FetchError becomes a result;
// another exception leaves the function and fails the test.
Fetched run_fetch(const std::string& url, const outbound::OutboundPolicy& policy,
                  outbound::FetchRequest request = {}, outbound::FetchLimits limits = {}) {
  platform::http_client::Client client;
  Fetched out;
  try {
    auto first = outbound::validate_url_safety(outbound::parse_url(url), policy);
    out.response = outbound::fetch(client, request, first, limits, policy);
  } catch (const outbound::FetchError& e) {
    out.kind = e.kind();
    out.error = e.what();
  }
  return out;
}

TEST(OutboundFetch, ANameAnsweredPublicThenPrivateConnectsToTheVettedAddressOnly) {
  FakeLlmServer vetted;
  vetted.set_fallback(Reply::text(200, "from the vetted address"));
  // 127.0.0.1 stands for a public address here; the second answer is the rebinding.
  TableResolver resolver({{"rebind.test", {{"127.0.0.1"}, {"10.0.0.5"}}}});
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = resolver.hook()};
  const std::string url = "http://rebind.test:" + std::to_string(vetted.port()) + "/page";
  auto first = run_fetch(url, policy);
  ASSERT_TRUE(first.response) << first.error;
  EXPECT_EQ(first.response->body, "from the vetted address");
  EXPECT_EQ(first.response->final_url, url);
  ASSERT_EQ(vetted.requests().size(), 1u);
  // The connection goes to the address, but the Host header still carries the name and port from
  // the URL.
  EXPECT_EQ(vetted.requests()[0].header("host"), "rebind.test:" + std::to_string(vetted.port()));
  // One lookup, the screen's: the connection never asked the system resolver, which does not
  // know the name.
  EXPECT_EQ(resolver.asked().size(), 1u);
  // The next lookup answers the private address, and the screen refuses it.
  EXPECT_EQ(screen(url, policy), refused("10.0.0.5"));
  EXPECT_EQ(vetted.requests().size(), 1u);
}

TEST(OutboundFetch, ARedirectToARefusedAddressEndsWithoutAConnectionToIt) {
  FakeLlmServer first;
  // The server listens on an address outside the /32 below, so its connection count of zero comes
  // from the screen and not from a port where nobody answers.
  FakeLlmServer second({.address = "127.0.0.2"});
  second.set_fallback(Reply::text(200, "must not be reached"));
  first.push(Reply::text(302, "").header("location", second.url("/secret")));
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = {}};
  auto result = run_fetch(first.url("/start"), policy);
  ASSERT_FALSE(result.response);
  EXPECT_EQ(result.kind, outbound::FetchError::Kind::Refused);
  // The refusal names the redirect target first and then gives the screen's own text for the
  // address.
  EXPECT_EQ(result.error, "redirect to " + second.url("/secret") + " refused: " + refused("127.0.0.2"));
  EXPECT_EQ(second.connections(), 0);
}

TEST(OutboundFetch, RedirectsAreFollowedUpToTheLimitAndNoFurther) {
  FakeLlmServer server;
  server.set_responder([&](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    // /hop/N redirects to /hop/N+1 (relative), /hop/5 answers.
    const int n = std::stoi(r.target.substr(5));
    if (n >= 5) return Reply::text(200, "arrived after " + std::to_string(n));
    return Reply::text(301, "moved").header("location", "/hop/" + std::to_string(n + 1));
  });
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = {}};
  // Going from /hop/0 to /hop/5 takes exactly five redirects, so a limit of 5 just suffices and a
  // limit of 4 fails on the fifth.
  outbound::FetchLimits five{.max_redirects = 5};
  auto ok = run_fetch(server.url("/hop/0"), policy, {}, five);
  ASSERT_TRUE(ok.response) << ok.error;
  EXPECT_EQ(ok.response->body, "arrived after 5");
  EXPECT_EQ(ok.response->final_url, server.url("/hop/5"));
  auto too_many = run_fetch(server.url("/hop/0"), policy, {}, {.max_redirects = 4});
  // Running out of redirects counts as a failed transfer and not as a refusal: each hop would have
  // passed the screen.
  EXPECT_EQ(too_many.kind, outbound::FetchError::Kind::Transfer);
  EXPECT_EQ(too_many.error, "too many redirects (more than 4)");
}

TEST(OutboundFetch, ASeeOtherTurnsAPostIntoAGetAndAnotherOriginLosesTheCredentials) {
  FakeLlmServer server;
  const std::string port = std::to_string(server.port());
  // Both names lead to the same server and port, so one server records the whole exchange while
  // the change of host name alone makes a new origin.
  TableResolver resolver({{"one.test", {{"127.0.0.1"}}}, {"two.test", {{"127.0.0.1"}}}});
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = resolver.hook()};
  // The replies are used in the order they are pushed: the first fetch takes the 303 and "done",
  // the second the 307 and "kept".
  server.push(Reply::text(303, "").header("location", "http://two.test:" + port + "/after"));
  server.push(Reply::text(200, "done"));
  server.push(Reply::text(307, "").header("location", "/kept"));
  server.push(Reply::text(200, "kept"));
  outbound::FetchRequest post{
      .method = "POST",
      .headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}, {"X-Trace", "1"}},
      .body = R"({"a":1})"};
  auto moved = run_fetch("http://one.test:" + port + "/form", policy, post);
  ASSERT_TRUE(moved.response) << moved.error;
  auto kept = run_fetch("http://one.test:" + port + "/form", policy, post);
  ASSERT_TRUE(kept.response) << kept.error;
  // Two fetches of two hops each give four requests: entries 0 and 1 belong to the first, 2 and 3
  // to the second.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  // Authorization is lost with the change of origin and Content-Type with the body it described.
  // X-Trace is neither, and travels on.
  EXPECT_EQ(seen[1].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[1].header("x-trace"), "1");
  EXPECT_EQ(seen[1].header("host"), "two.test:" + port);
  // 307 on the same origin keeps the method, the body and the credentials.
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, R"({"a":1})");
  EXPECT_EQ(seen[3].header("authorization"), "Bearer secret");
}

TEST(OutboundFetch, TheTimeOutBoundsTheWholeExchangeAndZeroEndsItAtOnce) {
  FakeLlmServer server;
  server.set_fallback(Reply::silence());
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = {}};
  const auto start = std::chrono::steady_clock::now();
  auto silent = run_fetch(server.url("/"), policy, {}, {.timeout = 500ms});
  EXPECT_EQ(silent.kind, outbound::FetchError::Kind::Timeout);
  // The bound is ten times the time-out, so a slow machine does not fail the test, yet a fetch
  // that ignored the time-out would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto zero = run_fetch(server.url("/"), policy, {}, {.timeout = 0ms});
  EXPECT_EQ(zero.kind, outbound::FetchError::Kind::Timeout);
  EXPECT_EQ(server.connections(), 1);  // the zero time-out made none
}

TEST(OutboundFetch, ADeclaredLengthOverTheCapIsRefusedUnread) {
  FakeLlmServer server;
  const std::size_t cap = 1000;
  // The three replies match /1, /2 and /3 in order: one byte over the cap, exactly the cap, and
  // five times the cap with the end marked by closing the connection.
  server.push(Reply::text(200, std::string(cap + 1, 'a')));
  server.push(Reply::text(200, std::string(cap, 'a')));
  server.push(Reply::text(200, std::string(5 * cap, 'b')).framed(Reply::Framing::Close));
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = {}};
  outbound::FetchLimits limits{.body_cap = cap, .refuse_declared_over_cap = true};
  auto over = run_fetch(server.url("/1"), policy, {}, limits);
  // An oversized declared length still yields a response and not an error: declared_over_cap
  // carries the 1001 bytes announced, and body_length stays 0 because the body was left unread.
  ASSERT_TRUE(over.response) << over.error;
  EXPECT_EQ(over.response->declared_over_cap, cap + 1);
  EXPECT_EQ(over.response->body_length, 0u);
  auto exact = run_fetch(server.url("/2"), policy, {}, limits);
  ASSERT_TRUE(exact.response);
  EXPECT_EQ(exact.response->declared_over_cap, std::nullopt);
  EXPECT_EQ(exact.response->body.size(), cap);
  // A body of exactly 1000 bytes is within the cap, so it is neither refused nor marked cut.
  EXPECT_FALSE(exact.response->cut);
  // Without a declared length the transfer ends past the cap: the answer is marked cut.
  auto undeclared = run_fetch(server.url("/3"), policy, {}, limits);
  ASSERT_TRUE(undeclared.response);
  EXPECT_EQ(undeclared.response->body.size(), cap);
  EXPECT_TRUE(undeclared.response->cut);
  // body holds only the first 1000 bytes, while body_length counts what arrived, so the two differ
  // once an answer is cut.
  EXPECT_GT(undeclared.response->body_length, cap);
}

TEST(OutboundFetch, AnEndlessBodyEndsOneBlockPastTheCap) {
  // 400 blocks of 16 KiB, one every 10 ms: read to its end, the body would take 4 s and 6.4 MB.
  FakeLlmServer server;
  std::vector<std::string> blocks(400, std::string(16 * 1024, 'x'));
  server.push(Reply::sse(std::move(blocks)).pause_each(10ms));
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("127.0.0.1/32"), .resolver = {}};
  const std::size_t cap = 64 * 1024;
  // The 30 s time-out is far longer than the 4 s the whole body would take, so only the cap can
  // end this transfer early.
  auto result = run_fetch(server.url("/endless"), policy, {}, {.timeout = 30s, .body_cap = cap});
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_TRUE(result.response->cut);
  EXPECT_EQ(result.response->body.size(), cap);
  EXPECT_GT(result.response->body_length, cap);
  // The block that crosses the cap has already arrived when the fetch notices, so the count may
  // reach 65536 + 16384 = 81920 bytes but no more.
  EXPECT_LE(result.response->body_length, cap + 16 * 1024) << "read past the block that crossed the cap";
}

// ---- the program's own ports ----

// A port named among the process's own for the length of a test.
class OwnPort {
 public:
  // The list of own ports belongs to the whole process, so the destructor takes the port off
  // again; otherwise a later test given the same port would be refused.
  explicit OwnPort(std::uint16_t port) : port_(port) { platform::own_ports::add(port); }
  ~OwnPort() { platform::own_ports::remove(port_); }
  // A copy would remove the port in its own destructor while the first object still counts on it
  // being listed.
  OwnPort(const OwnPort&) = delete;
  OwnPort& operator=(const OwnPort&) = delete;

 private:
  std::uint16_t port_;
};

std::string own(std::uint16_t port) {
  return "requests to this program's own port " + std::to_string(port) + " are not allowed";
}

// An address of one of this machine's interfaces that is not loopback, when there is one.
std::optional<std::string> interface_address() {
  // Stays null if the call fails, and then there is nothing to free; after a success each path
  // runs on to freeifaddrs.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  // The loop ends at the first match, since a filled result makes the condition false.
  for (const ifaddrs* i = list; i && !out; i = i->ifa_next) {
    // An interface can have no address at all, so the pointer is tested before the family; the
    // family check is what makes the cast to sockaddr_in below valid.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string_view(text).starts_with("127.")) out = text;
  }
  freeifaddrs(list);
  return out;
}

TEST(OwnPorts, EveryFormOfThisMachineAtAnOwnPortIsRefusedByBothScreensWhateverTheAllowList) {
  FakeLlmServer api;  // stands in for the HTTP server or PostgreSQL of the program
  api.set_fallback(Reply::text(200, "the program's own API"));
  // Declared after the server, so it is destroyed first: the port leaves the list before the
  // server gives it up.
  const OwnPort registered(api.port());
  const auto p = std::to_string(api.port());
  TableResolver resolver({{"api.test", {{"127.0.0.1"}}}, {"mapped.test", {{"::ffff:127.0.0.1"}}}});
  std::vector<std::string> urls = {"http://127.0.0.1:" + p + "/api/x",
                                   "http://127.0.0.2:" + p + "/",
                                   "http://[::1]:" + p + "/",
                                   "http://[::ffff:127.0.0.1]:" + p + "/",
                                   "http://[::ffff:7f00:2]:" + p + "/",
                                   "http://0.0.0.0:" + p + "/",
                                   "http://[::]:" + p + "/",
                                   "http://2130706433:" + p + "/",
                                   "http://api.test:" + p + "/",
                                   "http://mapped.test:" + p + "/"};
  if (auto a = interface_address()) urls.push_back("http://" + *a + ":" + p + "/");
  // Each list admits a whole address family or both, so a refusal with the own-port text cannot
  // come from the private address rule.
  for (const auto* allow : {"0.0.0.0/0", "::/0", "0.0.0.0/0, ::/0"}) {
    outbound::OutboundPolicy policy{.allow = net::parse_cidr_list(allow), .resolver = resolver.hook()};
    zarvo_backend::services::browser::EgressPolicy live;
    live.private_allow = net::parse_cidr_list(allow);
    // The browser's screen passes only a host, so this adapter adds an empty stop token and feeds
    // both screens from the same table.
    const zarvo_backend::services::browser::EgressResolver browser_resolver = [&](const std::string& host) {
      return resolver.hook()(host, {});
    };
    for (const auto& url : urls) {
      EXPECT_EQ(screen(url, policy), own(api.port())) << url << " with " << allow;
      EXPECT_EQ(live.refusal("GET", url, browser_resolver), own(api.port())) << url << " with " << allow;
    }
  }
  EXPECT_EQ(api.connections(), 0);
  // Another port of loopback still passes the allow-list: only the program's own are refused.
  FakeLlmServer other;
  // The range admits all of IPv4, and this server's port was not registered, so the same loopback
  // address passes here.
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("0.0.0.0/0"), .resolver = {}};
  EXPECT_EQ(screen(other.url("/"), policy), "pass 127.0.0.1");
}

TEST(OwnPorts, ARedirectHopOrAVettedUrlMadeElsewhereNeverReachesAnOwnPort) {
  FakeLlmServer api;
  api.set_fallback(Reply::text(200, "the program's own API"));
  const OwnPort registered(api.port());
  FakeLlmServer outside;
  const std::string target = "http://127.0.0.2:" + std::to_string(api.port()) + "/api/settings";
  // A 307 keeps the method and the body, so if it were followed the POST would arrive at the
  // program's API as a POST.
  outside.push(Reply::text(307, "").header("location", target));
  outbound::OutboundPolicy policy{.allow = net::parse_cidr_list("0.0.0.0/0, ::/0"), .resolver = {}};
  auto result = run_fetch(outside.url("/start"), policy, {.method = "POST", .body = "{}"});
  ASSERT_FALSE(result.response);
  EXPECT_EQ(result.kind, outbound::FetchError::Kind::Refused);
  EXPECT_EQ(result.error, "redirect to " + target + " refused: " + own(api.port()));
  // A first hop that did not pass the screen here is judged again by the fetch.
  platform::http_client::Client client;
  // Built by hand, this value has not been through validate_url_safety, so only a check inside the
  // fetch can stop it.
  const outbound::VettedUrl made{outbound::parse_url(api.url("/")), *net::parse_address("127.0.0.1")};
  try {
    outbound::fetch(client, {}, made, {}, policy);
    // Reached only when the fetch returns without throwing.
    ADD_FAILURE() << "fetched the program's own port";
  } catch (const outbound::FetchError& e) {
    // The text has no "redirect to" in front, unlike the one above, because here the first hop
    // itself is refused.
    EXPECT_EQ(std::string(e.what()), own(api.port()));
    EXPECT_EQ(e.kind(), outbound::FetchError::Kind::Refused);
  }
  EXPECT_EQ(api.connections(), 0);
}

}  // namespace
