// The HTTP client against a scripted server on 127.0.0.1.
#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/own_ports.hpp"
#include "support/fake_llm_server.hpp"
#include "support/refusing_port.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http_client::Client;
using platform::http_client::Error;
using platform::http_client::Request;
using platform::http_client::ResponseHead;
using platform::http_client::StreamCallbacks;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// What a failed call threw.
template <class F>
Error error_of(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  // Reached when the call threw nothing. The kind is Transfer, so a test that expects another
  // kind, such as Refused or Timeout, fails on the kind; where Transfer itself is expected, the
  // text "no error" is what tells the two apart. An exception of another type is not caught above
  // and passes on to the test.
  return Error(Error::Kind::Transfer, "no error");
}

// No connection reaches a port this process listens on at an address of this machine, whatever
// spelling of the address or name leads there (a base URL of a model, an MCP server, an OAuth
// endpoint); another loopback port (a local model server) is reached as before.
TEST(HttpClient, NoConnectionReachesAPortOfThisProcess) {
  FakeLlmServer own, other;
  own.set_fallback(Reply::text(200, "own"));
  other.set_fallback(Reply::text(200, "other"));
  const std::string port = std::to_string(own.port());
  // From here on the two servers differ for the client: both listen on loopback, but the port of
  // `other` is not registered, so line for line the same kind of URL must still work there.
  platform::own_ports::add(own.port());
  Client client;
  const std::vector<Request> refused = {
      {.url = own.url("/x")},
      {.url = "http://localhost:" + port + "/x"},
      {.url = "http://[::ffff:127.0.0.1]:" + port + "/x"},
      {.url = "http://0.0.0.0:" + port + "/x"},
      {.url = "http://127.0.0.2:" + port + "/x"},
      {.method = "POST", .url = "http://model.example:" + port + "/v1", .pinned_address = "127.0.0.1"},
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.url);
    const auto e = error_of([&] { client.send(request, 5s); });
    EXPECT_EQ(e.kind(), Error::Kind::Refused) << e.what();
    EXPECT_STREQ(e.what(), ("requests to this program's own port " + port + " are not allowed").c_str());
    const auto streamed = error_of([&] { client.stream(request, {}); });
    EXPECT_EQ(streamed.kind(), Error::Kind::Refused) << streamed.what();
  }
  // Counted on the server's side: the refusals above came before a connection was opened, not
  // after one was made and dropped.
  EXPECT_EQ(own.connections(), 0);
  {
    // A proxy of the environment would make the connection for us: a URL naming this machine
    // goes without it.
    FakeLlmServer proxy;
    proxy.set_fallback(Reply::text(200, "proxied"));
    const zarvo_test::ScopedEnv http_proxy("http_proxy", proxy.url().c_str());
    for (const auto& url :
         {own.url("/x"), "http://localhost:" + port + "/x", "http://0x7f000001:" + port + "/x"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(error_of([&] { client.send({.url = url}, 5s); }).kind(), Error::Kind::Refused);
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(own.connections(), 0);
  }
  EXPECT_EQ(client.send({.url = other.url("/x")}, 5s).body, "other");
  // Once the port is taken off the list the same client reaches the same URL, so the refusal is
  // decided for each call and is not remembered from the earlier ones.
  platform::own_ports::remove(own.port());
  EXPECT_EQ(client.send({.url = own.url("/x")}, 5s).body, "own");
}

TEST(HttpClient, AStreamedBodyArrivesBlockByBlock) {
  FakeLlmServer server;
  // Each block is sent only once the client has handed on the one before: the blocks must reach
  // the callback as they come, not all at the end.
  std::counting_semaphore<3> delivered(0);
  server.push(
      Reply::sse({"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}).before_each([&](std::size_t i) {
        // Block 0 has no predecessor and goes out at once. Block 1 waits for the release made
        // after block 0 was handed on, and block 2 for the one after that. A client that gathered
        // the body first would run into the 10 s limit here and fail the test instead of hanging
        // it.
        if (i > 0 && !delivered.try_acquire_for(10s))
          ADD_FAILURE() << "block " << i - 1 << " was not handed on";
      }));
  Client client;
  std::vector<std::string> blocks;
  ResponseHead head;
  Request request{"POST",
                  server.url("/v1/chat/completions"),
                  {{"content-type", "application/json"}, {"authorization", "Bearer k-1"}},
                  R"({"stream":true})"};
  client.stream(request, {.on_head =
                              [&](const ResponseHead& h) {
                                head = h;
                                return true;
                              },
                          .on_data =
                              [&](std::string_view block) {
                                blocks.emplace_back(block);
                                // Released after the block is stored. Three blocks make at most
                                // three releases, which is the maximum the semaphore was declared
                                // with; the server takes back two of them.
                                delivered.release();
                                return true;
                              }});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "OK");
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  // The comparison can demand exact blocks because a block is held back until the one before it
  // was delivered, so two of them cannot be merged into one call of on_data.
  EXPECT_EQ(blocks, (std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"stream":true})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k-1");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for an
  // interim answer; the request must go out without it.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST(HttpClient, ABlockingCallbackHoldsBackReadingWhileTheServerStalls) {
  FakeLlmServer server({.send_buffer = 64 * 1024});
  const std::size_t piece = 64 * 1024, pieces = 256;  // 16 MiB, well above the socket buffers
  Reply big;
  big.headers.emplace_back("content-type", "application/octet-stream");
  for (std::size_t i = 0; i < pieces; ++i) big.body.push_back({std::string(piece, 'x'), 0ms});
  server.push(big);

  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> first_block{false};
  // A plain integer is enough although the call runs on another thread: the test reads it only
  // after call.get(), which orders the callback's writes before that read. The flag first_block is
  // read while the call still runs and therefore is atomic.
  std::size_t received = 0;
  Client client;
  auto call = std::async(std::launch::async, [&] {
    client.stream({"GET", server.url("/big")}, {.on_data = [&](std::string_view block) {
                    received += block.size();
                    first_block = true;
                    std::unique_lock lock(mutex);
                    // The first block stops here until the test sets `released`. The flag stays
                    // true afterwards, so the callbacks for the remaining blocks pass straight
                    // through.
                    cv.wait(lock, [&] { return released; });
                    return true;
                  }});
  });
  for (int i = 0; i < 200 && !first_block; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first_block);
  // The server's writes stop once the buffers are full.
  std::size_t before = 0, after = server.body_bytes_written();
  // Samples the server's counter every 300 ms until two samples agree. The starting value of
  // `before` plays no part, since it is overwritten before the first comparison.
  do {
    before = after;
    std::this_thread::sleep_for(300ms);
    after = server.body_bytes_written();
  } while (after != before);
  // Half of the body is 8 MiB. A client that went on reading while its callback was blocked would
  // let the server write all 16 MiB.
  EXPECT_LT(after, piece * pieces / 2);
  {
    // The flag is set under the mutex the callback waits with; otherwise the notification could
    // fall between its check of the flag and its going to sleep, and be lost.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  call.get();
  EXPECT_EQ(received, piece * pieces);
}

TEST(HttpClient, AFiredStopTokenEndsTheTransferAndClosesTheConnection) {
  FakeLlmServer server;
  // A hundred pieces 100 ms apart would take about 10 s. The stop is fired after two, so a
  // transfer that ignored the token would still be running long after the limits below.
  std::vector<std::string> pieces(100, "data: tick\n\n");
  server.push(Reply::sse(pieces).pause_each(100ms));
  Client client;
  std::stop_source stop;
  std::atomic<int> blocks{0};
  auto call = std::async(std::launch::async, [&] {
    return error_of([&] {
      client.stream({"GET", server.url("/events")},
                    {.on_data =
                         [&](std::string_view) {
                           ++blocks;
                           return true;
                         }},
                    stop.get_token());
    });
  });
  for (int i = 0; i < 300 && blocks < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(blocks, 2);
  auto fired = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - fired, 300ms);  // the wait is woken, not polled out
  Error e = call.get();
  EXPECT_EQ(e.kind(), Error::Kind::Stopped);
  EXPECT_LT(blocks, 30);
  EXPECT_TRUE(server.wait_for_early_closes(1, 3s));
}

TEST(HttpClient, CallsThroughOneClientAndItsCopiesReuseOneConnection) {
  FakeLlmServer server;
  // The number in each reply ties it to its place in the queue: /a must get 0, /b 1 and /c 2.
  for (int i = 0; i < 3; ++i) server.push(Reply::json(200, "{\"n\":" + std::to_string(i) + "}"));
  Client client;
  Client copy = client;
  EXPECT_EQ(client.send({"POST", server.url("/a"), {}, "{}"}, 5s).body, "{\"n\":0}");
  std::string streamed;
  client.stream({"GET", server.url("/b")}, {.on_data = [&](std::string_view b) {
                  streamed += b;
                  return true;
                }});
  EXPECT_EQ(streamed, "{\"n\":1}");
  EXPECT_EQ(copy.send({"GET", server.url("/c")}, 5s).body, "{\"n\":2}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // A send, a stream and a send through the copy all used one connection. The copy was made before
  // the first call, so what it shares is the pool and not merely a connection that was already
  // open.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  EXPECT_EQ(seen[2].connection, seen[0].connection);

  // A separate client has a pool of its own.
  server.push(Reply::json(200, "{}"));
  Client other;
  other.send({"GET", server.url("/d")}, 5s);
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, ManyCallsAtOnceThroughOneClientShareItsPool) {
  FakeLlmServer server;
  constexpr int kThreads = 8, kCalls = 6;
  for (int i = 0; i < kThreads * kCalls; ++i)
    server.push(Reply::sse({"data: 1\n\n", "data: 2\n\n"}).pause_each(5ms));
  Client client;
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  // A thread makes its six calls one after the other, so at most eight are under way at a time.
  // That is why eight connections must be enough for the 48 requests.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int c = 0; c < kCalls; ++c) {
        std::string body;
        client.stream({"GET", server.url("/s")}, {.on_data = [&](std::string_view b) {
                        body += b;
                        return true;
                      }});
        // Results are counted, not asserted, in the threads. A body that is cut or mixed with that
        // of another call leaves the count short of 48.
        if (body == "data: 1\n\ndata: 2\n\n") ++complete;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete, kThreads * kCalls);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_LE(server.connections(), kThreads);  // connections went back to the shared pool
}

TEST(HttpClient, ASilentServerPastTheReadTimeoutIsATimeout) {
  FakeLlmServer server;
  server.push(Reply::silence());
  Client client({.read_timeout = 300ms});
  // The lower bound shows that the client did wait the 300 ms it was given, the upper one that it
  // gave up because of that setting and not of a longer default.
  auto start = std::chrono::steady_clock::now();
  Error e = error_of([&] { client.stream({"GET", server.url("/silent")}, {}); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(e.kind(), Error::Kind::Timeout);
  EXPECT_THAT(e.what(), ::testing::HasSubstr("timed out"));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(server.wait_for_early_closes(1, 3s));
}

TEST(HttpClient, DataThatKeepsComingIsNotCutOffByTheReadTimeout) {
  FakeLlmServer server;
  server.push(Reply::sse(std::vector<std::string>(12, "x")).pause_each(100ms));
  // The limit applies to the silence between pieces: each gap of 100 ms is within 300 ms, although
  // the whole transfer takes four times the limit.
  Client client({.read_timeout = 300ms});
  std::string body;
  client.stream({"GET", server.url("/slow")}, {.on_data = [&](std::string_view b) {
                  body += b;
                  return true;
                }});
  EXPECT_EQ(body, std::string(12, 'x'));  // 1.2 s in all, never 300 ms of silence
}

TEST(HttpClient, ARefusedConnectionGivesLibcurlsTextWithoutTheHeaders) {
  zarvo_test::RefusingPort refusing;
  // One secret is in the query and another in a header. The error text has to name the address and
  // port that failed while carrying neither of them.
  std::string url = refusing.url("/v1?key=sk-in-query");
  Client client;
  Error e = error_of([&] { client.send({"POST", url, {{"x-api-key", "sk-very-secret"}}, "{}"}, 5s); });
  EXPECT_EQ(e.kind(), Error::Kind::Connect);
  EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed to connect to 127.0.0.1 port"));
  EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("sk-very-secret")));
  EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("sk-in-query")));
}

TEST(HttpClient, ACutBodyIsAnErrorNeverASuccess) {
  FakeLlmServer server;
  // Replies are handed out in the order they are pushed, so the paths /1 to /5 below match these
  // five one by one. The third has no length and ends by closing the connection, which is a
  // regular end of a body; the first two end before their framing says so, which is an error.
  server.push(Reply::sse({"data: a\n\n", "data: b\n\n"}).cut());
  server.push(Reply::text(200, "partial").cut());  // announces one byte more than it sends
  server.push(Reply::text(200, "until close").framed(Reply::Framing::Close).pause_head(100ms));
  server.push(Reply::raw({"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n", "ok"}));
  server.push(Reply::raw({"not http at all\r\n\r\n"}));
  Client client;
  std::string got;
  Error chunked = error_of([&] {
    client.stream({"GET", server.url("/1")}, {.on_data = [&](std::string_view b) {
                    got += b;
                    return true;
                  }});
  });
  EXPECT_EQ(chunked.kind(), Error::Kind::Transfer);
  EXPECT_THAT(chunked.what(), ::testing::HasSubstr("transfer closed"));
  // Both blocks had been handed on before the failure was known. A caller of stream() can
  // therefore hold data of a transfer that then throws.
  EXPECT_EQ(got, "data: a\n\ndata: b\n\n");
  Error length = error_of([&] { client.send({"GET", server.url("/2")}, 5s); });
  EXPECT_EQ(length.kind(), Error::Kind::Transfer);
  EXPECT_THAT(length.what(), ::testing::HasSubstr("transfer closed"));
  EXPECT_EQ(client.send({"GET", server.url("/3")}, 5s).body, "until close");
  auto raw = client.send({"GET", server.url("/4")}, 5s);
  EXPECT_EQ(raw.head.status, 200);
  EXPECT_EQ(raw.body, "ok");
  Error garbage = error_of([&] { client.send({"GET", server.url("/5")}, 5s); });
  EXPECT_EQ(garbage.kind(), Error::Kind::Transfer);
  EXPECT_STRNE(garbage.what(), "");
}

TEST(HttpClient, ARedirectIsReturnedNotFollowed) {
  FakeLlmServer server;
  server.push(Reply::text(302, "moved").header("location", "/elsewhere"));
  server.push(Reply::text(200, "followed"));
  Client client;
  auto answer = client.send({"GET", server.url("/start")}, 5s);
  EXPECT_EQ(answer.head.status, 302);
  EXPECT_EQ(answer.head.header("location"), "/elsewhere");
  EXPECT_EQ(answer.body, "moved");
  // A client that followed the redirect would make a second request and receive the reply queued
  // for it, "followed".
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OnlyHttpAndHttpsAndWellFormedHeaders) {
  Client client;
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Error e = error_of([&] { client.send({"GET", url}, 5s); });
    EXPECT_EQ(e.kind(), Error::Kind::InvalidRequest) << url << ": " << e.what();
  }
  FakeLlmServer server;
  // The line break in the value would start a second header line on the wire. The method below
  // does similar harm to the request line, as its space would move the target. Both are refused
  // before a request is sent, which the empty list at the end confirms.
  Error injected = error_of([&] { client.send({"GET", server.url("/"), {{"x-a", "1\r\nx-b: 2"}}}, 5s); });
  EXPECT_EQ(injected.kind(), Error::Kind::InvalidRequest);
  Error method = error_of([&] { client.send({"GET /x", server.url("/")}, 5s); });
  EXPECT_EQ(method.kind(), Error::Kind::InvalidRequest);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TheCallersDeadlineAndTheOverallTimeoutEndATransfer) {
  FakeLlmServer server;
  server.push(Reply::sse({"a", "b"}).pause_each(2s));
  Client client;
  // A fixed point in time, which the callback returns whenever it is asked. The pieces come 2 s
  // apart, so the deadline falls into a pause and has to end a transfer that is waiting. It is
  // reported as Deadline, whereas the overall timeout of send() below is a Timeout.
  auto deadline = std::chrono::steady_clock::now() + 300ms;
  Error e = error_of([&] {
    client.stream({"GET", server.url("/d")}, {.on_data = [](std::string_view) { return true; },
                                              .deadline = [&] { return std::optional(deadline); }});
  });
  EXPECT_EQ(e.kind(), Error::Kind::Deadline);

  server.push(Reply::silence());
  auto start = std::chrono::steady_clock::now();
  Error overall = error_of([&] { client.send({"GET", server.url("/o")}, 300ms); });
  EXPECT_EQ(overall.kind(), Error::Kind::Timeout);
  EXPECT_THAT(overall.what(), ::testing::HasSubstr("timed out"));  // libcurl's own text
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A receiver that declines the head ends the transfer.
  server.push(Reply::json(500, "{}"));
  Error declined = error_of([&] {
    client.stream({"GET", server.url("/h")},
                  {.on_head = [](const ResponseHead& h) { return h.status == 200; }});
  });
  EXPECT_EQ(declined.kind(), Error::Kind::Aborted);
}

}  // namespace
