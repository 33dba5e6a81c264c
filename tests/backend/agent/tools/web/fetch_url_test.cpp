// The agent tool fetch_url: pages from real servers on loopback addresses reduced to their
// readable text, the 4 MiB cap on declared and actual bodies, the time-out and the redirect
// limit, and its summary.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/web/fetch_url.hpp"
#include "platform/gzip.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tools::fetch_url::extract_page_text;
using zarvo_backend::agent::tools::fetch_url::FetchUrlTool;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

web::WebToolSettings fetch_settings(std::chrono::milliseconds timeout = 20s) {
  web::WebToolSettings s;
  s.outbound.allow = platform::net::parse_cidr_list("127.0.0.1/32");
  s.fetch_timeout = timeout;
  return s;
}

// The result text (success or error form), or the ToolError's display text.
std::string fetch_page(const FetchUrlTool& tool, bj::object args) {
  // Success and refusal come back as one string, so a test compares a single value and a
  // surprising refusal prints its text. An exception of another type is not caught and fails the
  // test.
  try {
    return tool.call(std::move(args), ToolContext{}).content;
  } catch (const ToolError& e) {
    return e.display();
  }
}

// The url must be the address the page finally came from, which differs from the requested one
// after redirects. The type is repeated as the server sent it, with its case and parameters. The
// empty line separates the header from the text.
std::string page_header(const std::string& url, const std::string& type = "text/html") {
  return "URL: " + url + "\nHTTP 200\nContent-Type: " + type + "\n\n";
}

TEST(FetchUrlText, TheContentRootAndTheWalkFollowTheirRules) {
  // The expected breaks fit one newline at each edge of a block, with longer runs folded to one
  // empty line. Text before an h2 is thus one newline away from it, while `</p><p>` gives two. A
  // br counts as both edges, so "one<br>two" gets an empty line, and em adds no break.
  // Non-breaking spaces are trimmed at the start but kept as they are inside a line.
  const std::pair<const char*, std::string> cases[] = {
      // main wins over an earlier article
      {"<body><article>early</article><main><p>chosen</p></main></body>", "chosen"},
      {"<body><div id=content>by id</div><p>outside</p></body>", "by id"},
      {"<body><div role=main>by role</div><p>outside</p></body>", "by role"},
      {"<body><p>only the body</p></body>", "only the body"},
      // skipped elements and attributes; "TRUE" is not "true"
      {"<main><nav>menu</nav><p>a</p><footer>foot</footer><div role=navigation>n</div>"
       "<span aria-hidden=true>hidden</span><span aria-hidden=TRUE>shown</span><script>x()</script>"
       "<style>p{}</style><form><p>form</p></form><aside>aside</aside><header>head</header></main>",
       "a\nshown"},
      // blanks folded, empty lines folded to one, table cells run together
      {"<main><p>x  \t y</p>\n\n\n\n<p>next</p><table><tr><td>x</td><td>y</td></tr></table></main>",
       "x y\n\nnext\n\nxy"},
      {"<main>one<br>two<h2>three</h2>four &amp; <em>five</em></main>", "one\n\ntwo\nthree\nfour & five"},
      {"<main>\xC2\xA0 lead and\xC2\xA0\xC2\xA0inner nbsp</main>", "lead and\xC2\xA0\xC2\xA0inner nbsp"},
      {"", ""},
  };
  for (const auto& [html, expected] : cases) {
    // All rows share one assertion, so the trace is what tells which HTML failed.
    SCOPED_TRACE(html);
    EXPECT_EQ(extract_page_text(html), expected);
  }
}

TEST(FetchUrlTool, APageComesBackAsItsTextWithAHeader) {
  FakeLlmServer server;
  // The nav stands outside main and would be left out on both grounds. The end of the h1 and the
  // start of the p each add a newline, hence the empty line after "Title".
  server.push(Reply::text(200, "<html><nav>skip</nav><main><h1>Title</h1><p>Body text.</p></main></html>",
                          "text/html; charset=utf-8"));
  FetchUrlTool tool(fetch_settings());
  const std::string url = server.url("/article");
  EXPECT_EQ(fetch_page(tool, {{"url", url}}),
            page_header(url, "text/html; charset=utf-8") + "Title\n\nBody text.");
  EXPECT_EQ(server.requests()[0].header("user-agent"),
            "Mozilla/5.0 (compatible; ZarvoAgent/1.0; +https://zarvo.app)");
}

TEST(FetchUrlTool, KindsOfBodyAndTheirCharsets) {
  FakeLlmServer server;
  // The byte E9 is é in ISO-8859-1 and must come back as the UTF-8 pair C3 A9. The capitals in the
  // type and in "Charset" must not hinder the match. Queued replies are served in order, so the
  // four pushes line up with the four fetches below.
  server.push(Reply::text(200, "<p>caf\xE9</p>", "TEXT/HTML; Charset=ISO-8859-1"));
  server.push(Reply::text(200, "<p>x</p>", "application/xhtml+xml"));
  // JSON is not reduced to readable text, so its outer blanks have to survive.
  server.push(Reply::text(200, "  {\"a\": 1}  ", "application/json"));
  // A raw reply is used to leave Content-Type out altogether. The body is then returned untouched,
  // tag included, and is not guessed to be HTML. The length 5 counts the leading blank.
  server.push(Reply::raw({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n <p>x"}));
  FetchUrlTool tool(fetch_settings());
  const std::string url = server.url("/");
  EXPECT_EQ(fetch_page(tool, {{"url", url}}),
            page_header(url, "TEXT/HTML; Charset=ISO-8859-1") + "caf\xC3\xA9");
  EXPECT_EQ(fetch_page(tool, {{"url", url}}), page_header(url, "application/xhtml+xml") + "x");
  EXPECT_EQ(fetch_page(tool, {{"url", url}}), page_header(url, "application/json") + "  {\"a\": 1}  ");
  EXPECT_EQ(fetch_page(tool, {{"url", url}}), page_header(url, "(unknown)") + " <p>x");
}

// The raw deflate stream (RFC 1951) inside a zlib stream: without its two header bytes and
// its four-byte checksum.
std::string raw_deflate(const std::string& zlib_stream) {
  // Six is two header bytes plus four checksum bytes: a 20-byte stream yields the 14 bytes from
  // offset 2 to 15. The input must have at least six bytes, or the unsigned subtraction wraps
  // round.
  return zlib_stream.substr(2, zlib_stream.size() - 6);
}

TEST(FetchUrlTool, CompressedBodiesAreDecodedBeforeTheirText) {
  const std::string html = "<main><p>Packed body.</p></main>";
  const std::string gzipped = platform::gzip::compress(html);
  // zlib's form of the same bytes, from a gzip member: the deflate data between the gzip header
  // (10 bytes, no name) and its 8-byte trailer, framed by zlib's header and Adler-32.
  const std::string deflated = gzipped.substr(10, gzipped.size() - 18);
  // Adler-32 starts with a = 1 and b = 0, both kept modulo 65521. Within a step a must be updated
  // first, because b sums the new values of a. For the single byte 'a' (97) both become 98, and
  // the checksum is 0x00620062.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : html) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  // The two bytes read as a big-endian number give 30876, which is 31 * 996; zlib requires its
  // header to be a multiple of 31.
  std::string zlib = "\x78\x9c" + deflated;
  // The checksum goes out with its highest byte first, as zlib demands: 0x00620062 becomes 00 62
  // 00 62.
  for (int shift : {24, 16, 8, 0}) zlib.push_back(static_cast<char>((adler >> shift) & 0xff));
  // Inflates past the cap from a few kilobytes.
  const std::string bomb =
      platform::gzip::compress(std::string(zarvo_backend::agent::tools::fetch_url::kBodyCap + 1, 'x'), 9);
  // If the packed form were itself over the cap, the body would be refused for its transfer size
  // and the limit on inflated data would go untested.
  ASSERT_LT(bomb.size(), zarvo_backend::agent::tools::fetch_url::kBodyCap);

  struct Case {
    std::string what;
    std::string encoding;
    std::string body;
    std::string expected;  // the text after the header, or the whole error text
    bool error;
  };
  // The name "deflate" has to work for both the zlib-framed and the bare stream, since servers
  // send either. Coding names match in whatever case. Plain HTML labelled gzip is an error and is
  // not passed through.
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzipped, "Packed body.", false},
      {"x-gzip in capitals", "X-Gzip", gzipped, "Packed body.", false},
      {"zlib deflate", "deflate", zlib, "Packed body.", false},
      {"raw deflate", "deflate", raw_deflate(zlib), "Packed body.", false},
      {"identity", "identity", html, "Packed body.", false},
      {"past the cap", "gzip", bomb,
       "Failed to decode the gzip body: inflated data exceeds " +
           std::to_string(zarvo_backend::agent::tools::fetch_url::kBodyCap) + " bytes",
       true},
      {"not gzip", "gzip", html, "Failed to decode the gzip body: ", true},
      {"unknown coding", "br", html, "Failed to decode the br body: the content coding 'br' is not supported",
       true},
  };
  FakeLlmServer server;
  // The same list fills the queue and drives the fetches below, so reply n always answers case n.
  // A case that sent no request would shift those after it.
  for (const auto& c : cases)
    server.push(Reply::text(200, c.body, "text/html").header("Content-Encoding", c.encoding));
  FetchUrlTool tool(fetch_settings());
  const std::string url = server.url("/packed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = fetch_page(tool, {{"url", url}});
    // An error is compared only over the length of the expected text, because the "not gzip" row
    // leaves the decoder's own wording after the colon open. A success must match to its last
    // byte.
    if (c.error) {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
    } else {
      EXPECT_EQ(got, page_header(url) + c.expected);
    }
  }
}

TEST(FetchUrlTool, TheNoticeCountsCharactersNotBytes) {
  FakeLlmServer server;
  // 70000 characters, each two bytes.
  std::string text;
  for (int i = 0; i < 70000; ++i) text += "\xC3\xA9";
  // The text is queued twice because each fetch uses up one reply: one for the default limit, one
  // for the raised minimum.
  server.push(Reply::text(200, text, "text/plain"));
  server.push(Reply::text(200, text, "text/plain"));
  server.push(Reply::text(200, std::string(1024, 'z'), "text/plain"));
  FetchUrlTool tool(fetch_settings());
  const std::string url = server.url("/");
  std::string expected_text;
  // The default limit is 65536 characters, so 70000 - 65536 = 4464 are reported as cut. Counting
  // bytes would give other numbers, since the text has 140000 of them.
  for (int i = 0; i < 65536; ++i) expected_text += "\xC3\xA9";
  const std::string notice =
      "\n\n... 4464 characters truncated. Re-fetch with a larger `max_chars` if you need more, or narrow the "
      "URL "
      "to a specific section.";
  EXPECT_EQ(fetch_page(tool, {{"url", url}}), page_header(url, "text/plain") + expected_text + notice);
  // max_chars 10 is raised to 1024.
  const std::string small = fetch_page(tool, {{"url", url}, {"max_chars", 10}});
  // 70000 - 1024 = 68976. That number has one digit more than 4464, so this notice is one byte
  // longer than the earlier one, hence the extra 1 in the offset.
  EXPECT_EQ(small.substr(small.size() - notice.size() - 1),
            "\n\n... 68976 characters truncated. Re-fetch with a "
            "larger `max_chars` if you need more, or narrow the "
            "URL to a specific section.");
  // Exactly max_chars: no notice.
  EXPECT_EQ(fetch_page(tool, {{"url", url}, {"max_chars", "5000"}}),
            page_header(url, "text/plain") + std::string(1024, 'z'));
}

TEST(FetchUrlTool, BodiesOverTheCapAreRefusedWithoutKeepingThem) {
  FakeLlmServer server;
  // 4 * 1024 * 1024, the number that also stands in the expected messages.
  const std::size_t cap = 4194304;
  // Declared one byte over: refused before the body is read.
  server.push(Reply::text(200, std::string(cap + 1, 'a'), "text/plain"));
  // Exactly the cap: accepted.
  server.push(Reply::text(200, std::string(cap, 'b'), "text/plain"));
  // 6 MiB without a declared length, in 96 chunks of 64 KiB.
  server.push(Reply::sse(std::vector<std::string>(96, std::string(65536, 'c'))).header("X-Kind", "chunked"));
  FetchUrlTool tool(fetch_settings());
  const std::string url = server.url("/big");
  // With a declared length the message can name the exact size, 4194304 + 1. Without one, as in
  // the last fetch, it can only say "more than".
  EXPECT_EQ(fetch_page(tool, {{"url", url}}), "Response is 4194305 bytes, over the 4194304-byte cap");
  // The limit of 262144 characters is far below the body's size, so the text is cut. Only the
  // header and its first letters are checked, which is enough to show that the cap itself is still
  // accepted.
  const std::string exact = fetch_page(tool, {{"url", url}, {"max_chars", 262144}});
  EXPECT_TRUE(exact.starts_with(page_header(url, "text/plain") + "bbbb")) << exact.substr(0, 100);
  // Without a declared length the transfer ends at the first byte past the cap.
  EXPECT_EQ(fetch_page(tool, {{"url", url}}),
            "Response is more than 4194304 bytes, over the 4194304-byte cap");
}

TEST(FetchUrlTool, AnEndlessBodyEndsAtTheCapAndASlowOneWithTheTimeOut) {
  FakeLlmServer server;
  // Far more than the cap: the transfer ends at the first byte past it, never held whole.
  server.push(Reply::sse(std::vector<std::string>(4000, std::string(65536, 'e'))).pause_each(2ms));
  // Under the cap but slow: the time-out ends it.
  server.push(Reply::sse(std::vector<std::string>(40, std::string(1024, 's'))).pause_each(100ms));
  // One time-out serves both fetches. The first reaches 4194304 bytes after 64 chunks and passes
  // it with the 65th, some 130 ms of pauses. The second would need 40 * 100 ms = 4 s for only 40
  // KiB, so the time-out must end it.
  FetchUrlTool tool(fetch_settings(1500ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_page(tool, {{"url", server.url("/endless")}}),
            "Response is more than 4194304 bytes, over the 4194304-byte cap");
  // The server may have written more than the cap into socket buffers before it notices the end,
  // so the bound is the full 262144000 bytes and not the cap.
  EXPECT_LT(server.body_bytes_written(), 4000u * 65536) << "the body was read to its end";
  EXPECT_EQ(fetch_page(tool, {{"url", server.url("/slow")}}), "Fetch timed out after 1.5s");
  // The bound covers both fetches together. The pauses of the first body alone would add up to 8 s
  // if it were read to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(FetchUrlTool, FiveRedirectsAreFollowedAndTheSixthIsRefused) {
  FakeLlmServer server;
  server.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    // Drops "/r/" and reads the number of redirects still to come: "/r/5" gives 5 and leads
    // through 4, 3, 2 and 1 to 0, which is five hops. "/r/6" needs a sixth.
    const int n = std::stoi(r.target.substr(3));
    if (n == 0) return Reply::text(200, "landed", "text/plain");
    // The Location is relative, so the tool also has to resolve it against the current address.
    return Reply::text(302, "").header("Location", "/r/" + std::to_string(n - 1));
  });
  FetchUrlTool tool(fetch_settings());
  // The header names the page where the redirects ended, /r/0, and not the address asked for.
  EXPECT_EQ(fetch_page(tool, {{"url", server.url("/r/5")}}),
            page_header(server.url("/r/0"), "text/plain") + "landed");
  EXPECT_EQ(fetch_page(tool, {{"url", server.url("/r/6")}}),
            "Fetch failed: too many redirects (more than 5)");
}

TEST(FetchUrlTool, RefusalsAndFailuresHaveTheirTexts) {
  FakeLlmServer server;
  server.push(Reply::text(404, "<p>missing</p>", "text/html"));
  FetchUrlTool open(fetch_settings());
  EXPECT_EQ(fetch_page(open, {{"url", server.url("/gone")}}),
            "Fetch returned HTTP 404 for " + server.url("/gone"));
  // Default settings allow no private range, so this tool refuses the very server that the other
  // one has just reached.
  FetchUrlTool strict{web::WebToolSettings{}};
  EXPECT_EQ(fetch_page(strict, {{"url", server.url("/")}}),
            "Invalid input: requests to private/internal IP 127.0.0.1 are not allowed");
  EXPECT_EQ(fetch_page(strict, {{"nope", 1}}), "Invalid input: missing 'url'");
  EXPECT_EQ(fetch_page(strict, {{"url", "ftp://x/"}}),
            "Invalid input: unsupported scheme 'ftp'. Only http and https are allowed");
  // Only the 404 fetch arrived; the three refusals by the strict tool came before any request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchUrlTool, TheSummaryShowsTheUrlAndTheStartOfTheText) {
  // No request is made here: the summary is read from the result text alone, so default settings
  // will do.
  FetchUrlTool tool{web::WebToolSettings{}};
  std::string long_text(200, 'w');
  const std::string content = "URL: https://a.b/\nHTTP 200\nContent-Type: text/plain\n\n" + long_text;
  // The excerpt stops after 180 of the 200 letters. The byte count covers the whole result, header
  // included: 53 + 200 = 253.
  EXPECT_EQ(tool.summarize(content), "URL: https://a.b/ — " + std::string(180, 'w') + "… (" +
                                         std::to_string(content.size()) + " bytes total)");
  // With no URL line a question mark takes its place, and the empty excerpt leaves two blanks side
  // by side.
  EXPECT_EQ(tool.summarize(""), "URL: ? —  (0 bytes total)");
  // The header must also be recognised with CRLF line ends, and the blanks round the body are
  // trimmed from the excerpt though still counted in the size.
  EXPECT_EQ(tool.summarize("URL: x\r\nHTTP 200\r\nContent-Type: t\r\n\r\n  short  "),
            "URL: x — short (" +
                std::to_string(std::string("URL: x\r\nHTTP 200\r\nContent-Type: t\r\n\r\n  short  ").size()) +
                " bytes total)");
  EXPECT_EQ(tool.result_size_threshold(), 0u);
}

}  // namespace
