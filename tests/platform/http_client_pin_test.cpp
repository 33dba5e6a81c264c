// The HTTP client's pinned address and body cap, against scripted servers on loopback
// addresses.
#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http_client::Client;
using platform::http_client::Error;
using platform::http_client::Request;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

TEST(HttpClientPin, APinnedRequestGoesToItsAddressWhateverTheHostNames) {
  FakeLlmServer pinned;
  FakeLlmServer other({.address = "127.0.0.2"});
  pinned.set_fallback(Reply::text(200, "pinned"));
  other.set_fallback(Reply::text(200, "other"));
  Client client;
  const std::string port = std::to_string(pinned.port());
  // A name no resolver knows: only the pin can reach it.
  Request request{.url = "http://service.invalid:" + port + "/v1?q=1", .pinned_address = "127.0.0.1"};
  auto answer = client.send(request, 5s);
  EXPECT_EQ(answer.body, "pinned");
  ASSERT_EQ(pinned.requests().size(), 1u);
  EXPECT_EQ(pinned.requests()[0].header("host"), "service.invalid:" + port);
  EXPECT_EQ(pinned.requests()[0].target, "/v1?q=1");

  // The same URL pinned elsewhere reaches that address (the pooled connection to the first
  // one is not reused for it); the port stays the URL's.
  FakeLlmServer same_port_elsewhere({.address = "127.0.0.3"});
  Request moved{.url = "http://127.0.0.2:" + std::to_string(other.port()) + "/",
                .pinned_address = "127.0.0.2"};
  EXPECT_EQ(client.send(moved, 5s).body, "other");
  EXPECT_EQ(other.connections(), 1);
  EXPECT_EQ(pinned.connections(), 1);

  // An address literal the URL names is overridden too.
  Request literal{.url = "http://127.0.0.2:" + port + "/", .pinned_address = "127.0.0.1"};
  EXPECT_EQ(client.send(literal, 5s).body, "pinned");
}

TEST(HttpClientPin, APinThatIsNoAddressIsRefusedBeforeAnyConnection) {
  Client client;
  for (const char* bad : {"", "example.org", "127.0.0.1:80", "1.2.3.4,5.6.7.8"}) {
    SCOPED_TRACE(bad);
    Request request{.url = "http://example.org/", .pinned_address = std::string(bad)};
    try {
      client.send(request, 1s);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::InvalidRequest);
    }
  }
}

TEST(HttpClientPin, ABodyPastItsCapEndsTheTransferAtTheBlockThatCrossedIt) {
  FakeLlmServer server;
  // 400 blocks of 16 KiB, one every 10 ms: read to its end it would take 4 s.
  server.push(Reply::sse(std::vector<std::string>(400, std::string(16 * 1024, 'x'))).pause_each(10ms));
  server.push(Reply::text(200, "short"));
  Client client;
  Request request{.url = server.url("/big"), .body_cap = 1000};
  auto answer = client.send(request, 30s);
  EXPECT_EQ(answer.body.size(), 1000u);
  EXPECT_GT(answer.body_length, 1000u) << "the answer tells it went past the cap";
  EXPECT_LE(answer.body_length, 16u * 1024) << "read past the block that crossed the cap";
  EXPECT_EQ(answer.body, std::string(1000, 'x'));
  // Under the cap everything is kept and counted.
  auto small = client.send(request, 10s);
  EXPECT_EQ(small.body, "short");
  EXPECT_EQ(small.body_length, 5u);
}

TEST(HttpClientPin, ReasonPhrasesAreTheStandardOnes) {
  EXPECT_EQ(platform::http_client::reason_phrase(200), "OK");
  EXPECT_EQ(platform::http_client::reason_phrase(404), "Not Found");
  EXPECT_EQ(platform::http_client::reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(platform::http_client::reason_phrase(599), "");
}

}  // namespace
