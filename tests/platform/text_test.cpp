/*
 * Pins the byte-level behaviour of the UTF-8 text helpers: validation, trimming and eliding.
 * Non-ASCII input is spelled as escaped bytes, so the cases don't depend on the encoding of the
 * source. Error messages are compared whole, including the byte index they report.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::text::is_valid_utf8;
using platform::text::trim;

TEST(Utf8, WellFormedTextIsAccepted) {
  // The string with a NUL inside needs its explicit length of 10 (3 + 1 + 6); built from the
  // literal alone it would end at the NUL.
  const std::vector<std::string> cases = {
      "",
      "plain ascii",
      std::string("nul\0inside", 10),
      "\xc2\x80 \xdf\xbf",                  // two-byte limits
      "\xe0\xa0\x80 \xef\xbf\xbf",          // three-byte limits
      "\xed\x9f\xbf \xee\x80\x80",          // around the surrogates
      "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",  // four-byte limits
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  for (const auto& c : cases) {
    // A successful check must leave the caller's error string as it was, not clear it.
    std::string error = "untouched";
    EXPECT_TRUE(is_valid_utf8(c, &error)) << error;
    EXPECT_EQ(error, "untouched");
  }
}

struct BadCase {
  std::string bytes;
  std::string error;
};

TEST(Utf8, MalformedTextIsRefusedWithPosition) {
  // The byte count covers the part that could still have begun a character: in "x\xe2\x82" "A" two
  // bytes fit before the A breaks the sequence, so it is 2 bytes from index 1. When the text ends
  // there instead, the sequence is called incomplete. Those literals are split because the A would
  // otherwise be read as another hex digit of the escape.
  const std::vector<BadCase> cases = {
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},              // lone continuation
      {"ab\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},        // overlong NUL
      {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong three-byte
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong four-byte
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error;
    EXPECT_FALSE(is_valid_utf8(c.bytes, &error));
    EXPECT_EQ(error, c.error);
    // The error pointer may be left out; the verdict is the same.
    EXPECT_FALSE(is_valid_utf8(c.bytes));
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"key", "key"},
      {"key\n", "key"},
      {"\r\n\t key \x0b\x0c", "key"},
      {"a b", "a b"},
      {"\xc2\xa0key\xe3\x80\x80", "key"},          // NBSP, ideographic space
      {"\xe2\x80\xa8key\xc2\x85", "key"},          // line separator, NEL
      {"key\xe2\x80\x8b", "key\xe2\x80\x8b"},      // zero-width space is not white space
      {"\xc3\xa9 \xc3\xa9", "\xc3\xa9 \xc3\xa9"},  // multi-byte text kept whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

}  // namespace

namespace {

TEST(ElideMiddle, CutsOnlyAtCharacterBoundaries) {
  using platform::text::elide_middle;
  using platform::text::offset_after_chars;
  using platform::text::offset_of_last_chars;
  // The characters start at bytes 0, 2 and 3, which is where the offsets below come from. Counts
  // larger than the text stop at its end, or at its start when counted from the back.
  const std::string word = "\xc3\xa9t\xc3\xa9";  // "été": 5 bytes, 3 characters
  EXPECT_EQ(offset_after_chars(word, 0), 0u);
  EXPECT_EQ(offset_after_chars(word, 1), 2u);
  EXPECT_EQ(offset_after_chars(word, 2), 3u);
  EXPECT_EQ(offset_after_chars(word, 9), 5u);
  EXPECT_EQ(offset_of_last_chars(word, 0), 5u);
  EXPECT_EQ(offset_of_last_chars(word, 1), 3u);
  EXPECT_EQ(offset_of_last_chars(word, 3), 0u);
  EXPECT_EQ(offset_of_last_chars(word, 9), 0u);
  // A byte offset inside a character moves to its start for the head, past it for the tail.
  EXPECT_EQ(elide_middle(word, 1, 4), "...");
  // The two numbers are byte offsets: the head ends at the first and the tail starts at the
  // second, so 2 and 3 drop only the t. In the case above, 1 moves back to 0 and 4 moves on to 5,
  // leaving nothing but the dots.
  EXPECT_EQ(elide_middle(word, 2, 3), "\xc3\xa9...\xc3\xa9");
  // Equal offsets drop nothing, yet the dots are still put in.
  EXPECT_EQ(elide_middle("abcdefgh", 4, 4), "abcd...efgh");
}

}  // namespace
