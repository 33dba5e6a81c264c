// Bodies decoded by their declared charset or byte order mark into UTF-8.
#include <gtest/gtest.h>

#include "platform/charset.hpp"

namespace {

namespace cs = platform::charset;

// Covers two steps: reading the charset name out of a content type, and turning a body into UTF-8
// with the help of that content type. Names come back in lower case, and a missing, empty or
// unsuitable one gives no value. Decoding never fails in these cases: bytes that cannot be read
// turn into the replacement character, EF BF BD in UTF-8.
TEST(Charset, TheCharsetParameterIsReadInAnyCaseAndQuoting) {
  EXPECT_EQ(cs::charset_of("text/html; charset=ISO-8859-1"), "iso-8859-1");
  EXPECT_EQ(cs::charset_of("text/html;Charset=\"UTF-8\";q=1"), "utf-8");
  EXPECT_EQ(cs::charset_of("text/plain; format=flowed; charset=windows-1252"), "windows-1252");
  EXPECT_EQ(cs::charset_of("text/html"), std::nullopt);
  EXPECT_EQ(cs::charset_of(""), std::nullopt);
  // Nothing but a plain name reaches iconv.
  EXPECT_EQ(cs::charset_of("text/html; charset=utf-8//TRANSLIT"), std::nullopt);
  EXPECT_EQ(cs::charset_of("text/html; charset="), std::nullopt);
}

// The body is a std::string so that it can hold NUL bytes, which the UTF-16 cases build with an
// explicit length.
struct DecodeCase {
  const char* label;
  std::string body;
  const char* content_type;
  std::string expected;
};

TEST(Charset, BodiesDecodeByMarkThenDeclarationThenUtf8) {
  // The cases also fix the order of precedence: a UTF-8 mark wins over a declared iso-8859-1 and
  // is itself removed. In the cut UTF-16 case, five bytes are the mark, a whole "h" and half a
  // unit, giving "h" and one replacement character.
  const DecodeCase cases[] = {
      {"latin-1", "caf\xE9 \xFC", "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xC3\xBC"},
      {"windows-1252 quotes", "\x93hi\x94", "text/plain; charset=windows-1252", "\xE2\x80\x9Chi\xE2\x80\x9D"},
      {"windows-1252 undefined byte", "a\x81z", "text/plain; charset=windows-1252", "a\xEF\xBF\xBDz"},
      {"utf-8 declared, malformed", "ok\xFF\xFEok", "text/plain; charset=utf-8",
       "ok\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"nothing declared", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"unknown charset", "caf\xE9", "text/plain; charset=x-no-such", "caf\xEF\xBF\xBD"},
      {"utf-8 mark", "\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},
      {"utf-16le mark", std::string("\xFF\xFEh\0i\0", 6), "text/plain", "hi"},
      {"utf-16be mark", std::string("\xFE\xFF\0h\0i", 6), "", "hi"},
      {"utf-16 cut in a unit", std::string("\xFF\xFEh\0i", 5), "", "h\xEF\xBF\xBD"},
      {"shift_jis bad lead", "\x82\xA0\xFF", "text/plain; charset=shift_jis", "\xE3\x81\x82\xEF\xBF\xBD"},
      {"empty", "", "text/plain; charset=iso-8859-1", ""},
  };
  for (const auto& c : cases) {
    // Adds the label to a failure message, since all cases share one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cs::decode_to_utf8(c.body, c.content_type), c.expected);
  }
}

TEST(Charset, ALongLatin1BodyDecodesWhole) {
  std::string body(100000, '\xE9');
  std::string out = cs::decode_to_utf8(body, "text/html; charset=latin1");
  // Each E9 byte becomes the two bytes C3 A9, so 100000 bytes in give 200000 out; a shorter result
  // would mean the output was cut.
  ASSERT_EQ(out.size(), 200000u);
  EXPECT_EQ(out.substr(0, 4), "\xC3\xA9\xC3\xA9");
}

}  // namespace
