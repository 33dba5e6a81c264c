// The egress proxy's reading of a request head and the head it forwards to an origin.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/browser/egress_proxy.hpp"

namespace {

namespace browser = zarvo_backend::services::browser;

TEST(EgressProxyHead, TunnelsAbsoluteRequestsUpgradesAndRefusals) {
  // The heads passed in stop after the last header line, without the blank line that ends a
  // request head. The forwarded heads do end with it.
  const auto tunnel =
      browser::read_proxy_request("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n");
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(tunnel->tunnel);
  EXPECT_EQ(tunnel->url, "https://example.com:443/");

  // The two Proxy- headers and the client's Connection header are meant for this hop, so they do
  // not reach the origin; a single Connection: close is written last.
  const auto get = browser::read_proxy_request(
      "GET http://127.0.0.1:8080/a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eA==\r\nConnection: keep-alive\r\nAccept: */*\r\n");
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->tunnel);
  EXPECT_EQ(get->url, "http://127.0.0.1:8080/a?b=1");
  EXPECT_EQ(get->origin_head,
            "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");

  // A URL without a path must still give a valid request line, so the target becomes a slash.
  const auto root = browser::read_proxy_request("HEAD http://h:81 HTTP/1.1\r\nHost: h:81\r\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->origin_head, "HEAD / HTTP/1.1\r\nHost: h:81\r\nConnection: close\r\n\r\n");

  // Here Connection and Upgrade are kept and no close is added, since a WebSocket handshake needs
  // both.
  const auto upgrade = browser::read_proxy_request(
      "GET http://h/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->origin_head,
            "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");

  // A relative target, missing parts, an extra word, a wrong protocol, a missing line end and a
  // bad method each yield no request.
  for (const char* bad : {"GET /relative HTTP/1.1\r\nHost: h\r\n", "GET\r\n", "", "GET http://h/ \r\n",
                          "GET http://h/ x HTTP/1.1\r\n", "GET http://h/ FTP/1\r\n", "no line end",
                          " http://h/ HTTP/1.1\r\nHost: h\r\n", "G(T http://h/ HTTP/1.1\r\nHost: h\r\n"})
    EXPECT_FALSE(browser::read_proxy_request(bad)) << bad;
}

}  // namespace
