// The lossy UTF-8 decoder and the line splitter of streamed bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace {

using platform::text::from_utf8_lossy;
using platform::text::LineSplitter;

const std::string kFffd = "\xef\xbf\xbd";

TEST(Utf8Lossy, EachMaximalBadPartBecomesOneReplacement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xffz", "a" + kFffd + "z"},
      {"\xc3", kFffd},             // cut off at the end
      {"\xe2\x82", kFffd},         // two bytes of three, at the end
      {"\xe2\x82z", kFffd + "z"},  // two bytes of three, then ASCII
      {"\xf0\x9f\x98z\xf0\x9f\x98\x80", kFffd + "z\xf0\x9f\x98\x80"},
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},              // a surrogate: each byte on its own
      {"\xc0\xaf", kFffd + kFffd},                          // overlong
      {"\x80\x80", kFffd + kFffd},                          // lone continuation bytes
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(from_utf8_lossy(in), out) << in;
}

TEST(LineSplitter, SameLinesWhereverTheTranscriptIsSplit) {
  const std::string transcript =
      "event: message\r\n"
      "data: {\"text\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}\r\n"
      "\r\n"
      ": keep-alive\n"
      "data: bad \xff byte\n"
      "\n"
      "data: [DONE]\n"
      "tail without end";
  const std::vector<std::string> expected = {
      "event: message\r",
      "data: {\"text\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}\r",
      "\r",
      ": keep-alive",
      "data: bad " + kFffd + " byte",
      "",
      "data: [DONE]",
  };
  auto run = [&](const std::vector<std::string_view>& blocks) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (auto block : blocks) {
      splitter.feed(block);
      while (auto line = splitter.next_line()) lines.push_back(*line);
    }
    EXPECT_EQ(splitter.tail(), "tail without end");
    return lines;
  };
  std::string_view all(transcript);
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(run({all.substr(0, cut), all.substr(cut)}), expected);
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(run(bytes), expected);
}

TEST(LineSplitter, LinesCanBeTakenOneAtATime) {
  LineSplitter splitter;
  splitter.feed("a\nb\nc");
  EXPECT_EQ(splitter.next_line(), "a");
  // Feeding more before the remaining lines are taken keeps them in order.
  splitter.feed("d\n");
  EXPECT_EQ(splitter.next_line(), "b");
  EXPECT_EQ(splitter.next_line(), "cd");
  EXPECT_EQ(splitter.next_line(), std::nullopt);
  EXPECT_EQ(splitter.tail(), "");
}

}  // namespace
