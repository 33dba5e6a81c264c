/*
 * Turns JSON text into typed C++ objects and back, with a boost::json::value as the middle form.
 * parse_tracking drives Boost's parser with a Handler that builds the value and notes keys given
 * twice in one object; a Codec, a set of functions over untyped pointers, then reads the value
 * into an object while a Context tracks the path from the root. Errors report that path, and its
 * coded form finds an object's repeated keys. Writing runs the other way: a codec fills a value,
 * and a serializer turns it into compact, sorted or indented text. Tables of records and
 * enumerations are completed by finish_record and finish_enum before their codecs use them.
 */
#include "platform/json.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "platform/json_record.hpp"
#include "platform/json_writer.hpp"

namespace platform::json {

namespace detail {

// Keys a parsed text gave twice, by the path of their object.
struct Duplicates {
  // The map key is the path as Context::append_code spells it, so the root object has the empty
  // string. A key is listed once here even if the text gives it three times.
  std::unordered_map<std::string, std::vector<std::string>> by_path;
};

}  // namespace detail

// The stack of steps from the root to the value being read. A reader pushes a step before it
// descends and pops it afterwards; when a read throws, the pop is skipped, but fail has copied the
// path by then.
class Context {
 public:
  struct Segment {
    // A view, not a copy: the text of the key must stay alive until the segment is popped.
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;
  };

  // dups may be null, which means that nothing is known about repeated keys. Otherwise it is kept
  // as a plain pointer and must outlive the Context.
  explicit Context(const detail::Duplicates* dups) : dups_(dups) {}

  void push_key(std::string_view key) { path_.push_back({key, 0, false}); }
  void push_index(std::size_t i) { path_.push_back({{}, i, true}); }
  void pop() { path_.pop_back(); }

  // Builds the readable path: key items, index 2, key id gives "items[2].id". At the root the
  // result is empty, and compose then leaves the prefix out.
  std::string location() const {
    std::string out;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      const auto& s = path_[i];
      if (s.is_index) {
        out += '[';
        out += std::to_string(s.index);
        out += ']';
      } else {
        // The dot separates a key from what precedes it, so a key in first place gets none; an
        // index brings its own brackets.
        if (i > 0) out += '.';
        out += s.key;
      }
    }
    return out;
  }

  // The keys given twice in the object at the current location, or null.
  const std::vector<std::string>* duplicates_here() const {
    // Leaves before any path is coded, so text without repeated keys costs no string building for
    // each object read.
    if (!dups_ || dups_->by_path.empty()) return nullptr;
    std::string code;
    for (const auto& s : path_) append_code(code, s.is_index, s.key, s.index);
    auto it = dups_->by_path.find(code);
    return it == dups_->by_path.end() ? nullptr : &it->second;
  }

  const detail::Duplicates* duplicates() const { return dups_; }

  // Copies the keys into strings of their own, because the error that carries the steps can
  // outlive the parsed value the views point into.
  std::vector<ReadError::Step> steps() const {
    std::vector<ReadError::Step> out;
    out.reserve(path_.size());
    for (const auto& s : path_) out.push_back({std::string(s.key), s.index, s.is_index});
    return out;
  }

  // Reading a request body: an array with values beyond a record's members is a syntax fault.
  bool body_mode = false;

  // Appends one step in a form that cannot be mistaken for another path: key a then index 3 gives
  // "k1:ai3;". The length before the key keeps digits, colons or semicolons inside it from being
  // read as structure. Handler::note_key and duplicates_here must both use this spelling, or the
  // lookup finds nothing.
  static void append_code(std::string& code, bool is_index, std::string_view key, std::size_t index) {
    if (is_index) {
      code += 'i';
      code += std::to_string(index);
      code += ';';
    } else {
      code += 'k';
      code += std::to_string(key.size());
      code += ':';
      code += key;
    }
  }

 private:
  std::vector<Segment> path_;
  const detail::Duplicates* dups_;
};

// Thrown in body mode for a record array with more values than members: the path of the array
// and the index of the first value too many.
struct TrailingValues {
  std::vector<ReadError::Step> path;
  std::size_t index = 0;
};

namespace {

std::string compose(const std::string& message, const std::string& location) {
  return location.empty() ? message : location + ": " + message;
}

// ---------------------------------------------------------------------------------------------
// Texts of messages.

// A finite double the way ryu writes it: "1.0", "0.001", "1e20", "1.5e-7", appended to `out`
// without a text of its own (a list writes many).
void append_double(std::string& out, double d) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, and
  // the scientific form puts them where they are easy to split from the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Relies on d being finite: "inf" and "nan" have no 'e' to find. Both callers test for that
  // first.
  const auto e_pos = sci.find('e');
  // The shortest digits that read back as d: at most 17.
  char digit_buf[32];
  int length = 0;
  for (char ch : sci.substr(0, e_pos))
    if (ch != '.') digit_buf[length++] = ch;
  const std::string_view digits(digit_buf, static_cast<std::size_t>(length));
  std::string_view exp_text = sci.substr(e_pos + 1);
  // to_chars writes "e+20", but from_chars does not accept a plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Example: 1.5e-07 has digits "15" and length 2, so k is -7 - 1 = -8 and kk is 2 - 8 = -6.
  int k = exp - (length - 1);  // value = digits * 10^k
  int kk = length + k;         // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // Whole numbers below 1e16: 1e15 has k 15 and kk 16 and is written out with its zeros and
    // ".0", while 1e16 has kk 17 and goes to the exponent form. Zero has k 0 and kk 1 and gives
    // "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so it splits into "12"
    // and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions down to 0.00001: 0.001 has digit "1" and kk -2, so two zeros follow the
    // point. At 1e-6 kk is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit before the point, so the exponent is kk - 1: with kk -6 and digits "15" this gives
    // "1.5e-7". A single digit takes no point, as in "1e20".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    char exp_buf[8];
    const auto e = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, kk - 1);
    out.append(exp_buf, e.ptr);
  }
}

std::string format_double(double d) {
  // These have no digits or exponent for append_double to take apart, so they are named here.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  append_double(out, d);
  return out;
}

// A text quoted and escaped as Rust's Debug writes it.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned, so those of a multi-byte UTF-8 character are not below 0x20
  // and pass through unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

// Words the list by its length: `a`, then `a` or `b`, then one of `a`, `b`, `c`. The list must not
// be empty; unknown_variant handles that case before calling.
std::string expected_one_of(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`' + names[i] + '`';
  }
  return out;
}

std::string unknown_variant(std::string_view text, const std::vector<std::string>& tags) {
  if (tags.empty()) return "unknown variant `" + std::string(text) + "`, there are no variants";
  return "unknown variant `" + std::string(text) + "`, expected " + expected_one_of(tags);
}

// Why a text is not a UUID, in the words of the usual UUID parser.
std::string uuid_error(std::string_view input) {
  // Called once Uuid::parse has refused the text, to find the reason. It checks in a fixed order:
  // foreign characters, then the number of groups, then the length of each group from left to
  // right, and reports the first mismatch.
  std::string_view s = input;
  std::size_t offset = 0;
  bool simple = true;
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    // Counts what was stripped in front, so that the position in a message refers to the whole
    // input: in "{x...}" the x is at index 0 of s and is reported at 2.
    offset = 1;
    simple = false;
  } else if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x80) {
      // The whole UTF-8 sequence of the character.
      std::size_t len = ch >= 0xf0 ? 4 : ch >= 0xe0 ? 3 : ch >= 0xc0 ? 2 : 1;
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
             "`" +
             std::string(s.substr(i, len)) + "` at " + std::to_string(i + offset + 1);
    }
    if (ch == '-') {
      // Four positions are enough for the group checks, but counting goes on so that the message
      // can give the true number of groups.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (!std::isxdigit(ch)) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
             "`" +
             std::string(1, static_cast<char>(ch)) + "` at " + std::to_string(i + offset + 1);
    }
  }
  // The plain form is measured on the whole input. Braces or the urn prefix without hyphens fall
  // through and are reported as one group instead of five.
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  // Offsets at which the groups of the 8-4-4-4-12 form begin, so the hyphens belong at 8, 13, 18
  // and 23.
  static constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t expected[5] = {8, 4, 4, 4, 12};
  // Going from left to right matters: when group i is examined, the hyphen before it is known to
  // sit at starts[i] - 1, so bounds[i] is at least starts[i] and the subtraction cannot wrap. A
  // hyphen at 7 gives "group 0: expected 8, found 7".
  for (std::size_t i = 0; i < 4; ++i) {
    if (bounds[i] != starts[i + 1] - 1)
      return "invalid group length in group " + std::to_string(i) + ": expected " +
             std::to_string(expected[i]) + ", found " + std::to_string(bounds[i] - starts[i]);
  }
  // The four hyphens are in place here, so s has at least 24 bytes. A text of 29 bytes has 5 in
  // the last group.
  return "invalid group length in group 4: expected 12, found " + std::to_string(s.size() - starts[4]);
}

// ---------------------------------------------------------------------------------------------
// Timestamps: RFC 3339 in (any offset, 'T', 't' or ' ' between date and time), "…Z" out with
// 0, 3 or 6 digits of fraction.

struct TimestampResult {
  // Meaningful only when error is null; the error texts are string literals, so nobody frees them.
  Timestamp value{};
  const char* error = nullptr;
};

// Walks the text once with the cursor i, which the two lambdas advance. A lambda that fails sets
// error and returns false, and the || chain stops at the first failure. The shape of the text is
// checked before the ranges of month, day and time, so a malformed text is reported as such even
// when its numbers are also impossible.
TimestampResult parse_rfc3339(std::string_view s) {
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kLong = "trailing input";
  static constexpr const char* kRange = "input is out of range";
  std::size_t i = 0;
  const char* error = nullptr;
  // Takes exactly n digits; running out of text and meeting another character give different
  // errors.
  auto digits = [&](std::size_t n, int& out) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k, ++i) {
      if (i >= s.size()) {
        error = kShort;
        return false;
      }
      if (s[i] < '0' || s[i] > '9') {
        error = kInvalid;
        return false;
      }
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto expect = [&](auto pred) {
    if (i >= s.size()) {
      error = kShort;
      return false;
    }
    if (!pred(s[i])) {
      error = kInvalid;
      return false;
    }
    ++i;
    return true;
  };
  auto is = [](char want) { return [want](char ch) { return ch == want; }; };
  int y, mo, d, h, mi, se;
  if (!digits(4, y) || !expect(is('-')) || !digits(2, mo) || !expect(is('-')) || !digits(2, d) ||
      !expect([](char ch) { return ch == 'T' || ch == 't' || ch == ' '; }) || !digits(2, h) ||
      !expect(is(':')) || !digits(2, mi) || !expect(is(':')) || !digits(2, se))
    return {{}, error};
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the sixth are read but dropped, not rounded: ".1234567" gives 123456
      // microseconds.
      if (n < 6) micros = micros * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (n == 0) return {{}, i >= s.size() ? kShort : kInvalid};
    // Scales a short fraction up to microseconds: ".5" has n 1 and micros 5, and five
    // multiplications give 500000.
    for (int k = std::min(n, 6); k < 6; ++k) micros *= 10;
  }
  // An offset is required: a date and time without one is refused, as its instant would be
  // unknown.
  if (i >= s.size()) return {{}, kShort};
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh)) return {{}, error};
    // The colon is optional, so "+05:30" and "+0530" both give 19800 seconds.
    if (i < s.size() && s[i] == ':') ++i;
    if (!digits(2, om)) return {{}, error};
    if (oh > 23 || om > 59) return {{}, kRange};
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return {{}, kInvalid};
  }
  if (i != s.size()) return {{}, kLong};
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates the calendar lacks, such as 30 February. Second 60 is refused too, so leap
  // seconds are not accepted.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return {{}, kRange};
  // The text gives local time, so the offset is subtracted to reach UTC: 2024-01-01T00:00:00+05:30
  // becomes 18:30 on 31 December 2023.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + microseconds(micros) - seconds(offset);
  return {time_point_cast<microseconds>(t), nullptr};
}

// ---------------------------------------------------------------------------------------------
// Text (query parameters and path captures) in the words of Rust's number parsers.

template <class I>
std::optional<detail::TextError> parse_int_text(std::string_view s, I& out, std::string_view type_name) {
  if (s.empty()) return detail::TextError{"cannot parse integer from empty string", type_name};
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    // A minus sign is refused for unsigned types whatever follows it, so even "-0" is an invalid
    // digit.
    if (negative && std::is_unsigned_v<I>)
      return detail::TextError{"invalid digit found in string", type_name};
    digits.remove_prefix(1);
    if (digits.empty()) return detail::TextError{"invalid digit found in string", type_name};
  }
  // All characters are checked before conversion, so a long text with a letter at its end is
  // reported for the letter and not as too large.
  for (char ch : digits)
    if (ch < '0' || ch > '9') return detail::TextError{"invalid digit found in string", type_name};
  // from_chars understands a leading minus but not a plus, so the sign is kept only for negative
  // numbers.
  std::string_view number = negative ? s : digits;
  auto r = std::from_chars(number.data(), number.data() + number.size(), out);
  // "300" as u8 is too large and "-129" as i8 is too small; the sign alone decides which message
  // applies.
  if (r.ec == std::errc::result_out_of_range)
    return detail::TextError{
        negative ? "number too small to fit in target type" : "number too large to fit in target type",
        type_name};
  if (r.ec != std::errc() || r.ptr != number.data() + number.size())
    return detail::TextError{"invalid digit found in string", type_name};
  return std::nullopt;
}

std::optional<detail::TextError> parse_float_text(std::string_view s, double& out,
                                                  std::string_view type_name) {
  if (s.empty()) return detail::TextError{"cannot parse float from empty string", type_name};
  std::string_view t = s;
  // from_chars does not take a plus sign, so one is removed here; a second one is refused by the
  // next test.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || (t.size() > 1 && (t[1] == 'x' || t[1] == 'X')))
    return detail::TextError{"invalid float literal", type_name};
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    out = t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  // The whole text must be used up: "1.5x" converts as far as the x and is refused here.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return detail::TextError{"invalid float literal", type_name};
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Built-in conversions.

using detail::Codec;
using detail::TextError;
namespace bj = boost::json;

[[noreturn]] void invalid_type(Context& c, const bj::value& v, std::string_view expected) {
  fail_invalid_type(c, v, expected);
}

// The functions of a codec receive the codec itself first; the built-in ones ignore it, while
// those for records and enumerations find their tables through it. The casts from void* are
// unchecked, so the pointers must lead to a live object of exactly the codec's type.
Codec string_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_string()) invalid_type(c, v, "a string");
    auto& s = v.get_string();
    static_cast<std::string*>(out)->assign(s.data(), s.size());
  };
  k.write = [](const Codec&, const void* in, bj::value& out) { out = *static_cast<const std::string*>(in); };
  k.read_text = [](const Codec&, std::string_view s, void* out) -> std::optional<TextError> {
    static_cast<std::string*>(out)->assign(s);
    return std::nullopt;
  };
  return k;
}

Codec bool_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_bool()) invalid_type(c, v, "a boolean");
    *static_cast<bool*>(out) = v.get_bool();
  };
  k.write = [](const Codec&, const void* in, bj::value& out) { out = *static_cast<const bool*>(in); };
  k.read_text = [](const Codec&, std::string_view s, void* out) -> std::optional<TextError> {
    // Only these two lower-case spellings count; "1" and "True" are refused.
    if (s == "true") {
      *static_cast<bool*>(out) = true;
    } else if (s == "false") {
      *static_cast<bool*>(out) = false;
    } else {
      return TextError{"provided string was not `true` or `false`", "bool"};
    }
    return std::nullopt;
  };
  return k;
}

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  // Names a type by width and sign alone, as the messages need it. The default takes the 8-byte
  // types.
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class I>
Codec int_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    constexpr auto name = int_name<I>();
    // An integer can be held as int64 or as uint64, the latter for values beyond the int64 range,
    // so both are tried for every target type. A number written 1.0 is held as a double and is an
    // invalid type here.
    if (v.is_int64()) {
      std::int64_t x = v.get_int64();
      // in_range compares mathematically, without converting the sign: -1 and 300 are both refused
      // for u8, where a plain cast would yield 255 and 44.
      if (!std::in_range<I>(x))
        fail(c, "invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(name));
      *static_cast<I*>(out) = static_cast<I>(x);
    } else if (v.is_uint64()) {
      std::uint64_t x = v.get_uint64();
      if (!std::in_range<I>(x))
        fail(c, "invalid value: integer `" + std::to_string(x) + "`, expected " + std::string(name));
      *static_cast<I*>(out) = static_cast<I>(x);
    } else {
      invalid_type(c, v, name);
    }
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    I x = *static_cast<const I*>(in);
    if constexpr (std::is_signed_v<I>) {
      out = static_cast<std::int64_t>(x);
    } else {
      out = static_cast<std::uint64_t>(x);
    }
  };
  k.read_text = [](const Codec&, std::string_view s, void* out) {
    return parse_int_text(s, *static_cast<I*>(out), int_name<I>());
  };
  return k;
}

template <class F>
Codec float_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    // Integers are accepted as well, so 3 reads as 3.0. Large ones are rounded to what F can hold.
    if (v.is_double()) {
      *static_cast<F*>(out) = static_cast<F>(v.get_double());
    } else if (v.is_int64()) {
      *static_cast<F*>(out) = static_cast<F>(v.get_int64());
    } else if (v.is_uint64()) {
      *static_cast<F*>(out) = static_cast<F>(v.get_uint64());
    } else {
      invalid_type(c, v, std::is_same_v<F, float> ? "f32" : "f64");
    }
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    double d = static_cast<double>(*static_cast<const F*>(in));
    // JSON has no text for NaN or the infinities, so they become null.
    if (std::isfinite(d)) {
      out = d;
    } else {
      out = nullptr;
    }
  };
  k.read_text = [](const Codec&, std::string_view s, void* out) -> std::optional<TextError> {
    double d = 0;
    auto e = parse_float_text(s, d, std::is_same_v<F, float> ? "f32" : "f64");
    // The target is assigned only on success and keeps its old content otherwise.
    if (!e) *static_cast<F*>(out) = static_cast<F>(d);
    return e;
  };
  return k;
}

Codec uuid_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_string()) invalid_type(c, v, "a formatted UUID string");
    std::string_view s = v.get_string();
    auto u = Uuid::parse(s);
    // The parser only says that the text is no UUID; uuid_error goes over it again to say why.
    if (!u) fail(c, "UUID parsing failed: " + uuid_error(s));
    *static_cast<Uuid*>(out) = *u;
  };
  k.write = [](const Codec&, const void* in, bj::value& out) { out = static_cast<const Uuid*>(in)->str(); };
  k.read_text = [](const Codec&, std::string_view s, void* out) -> std::optional<TextError> {
    auto u = Uuid::parse(s);
    if (!u) return TextError{"UUID parsing failed: " + uuid_error(s), {}};
    *static_cast<Uuid*>(out) = *u;
    return std::nullopt;
  };
  return k;
}

Codec timestamp_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_string()) invalid_type(c, v, "a formatted date and time string or a unix timestamp");
    auto r = parse_rfc3339(v.get_string());
    // The error is thrown before the assignment, so a bad text leaves the target as it was.
    if (r.error) fail(c, r.error);
    *static_cast<Timestamp*>(out) = r.value;
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    out = platform::format_rfc3339(*static_cast<const Timestamp*>(in));
  };
  k.read_text = [](const Codec&, std::string_view s, void* out) -> std::optional<TextError> {
    auto r = parse_rfc3339(s);
    if (r.error) return TextError{r.error, {}};
    *static_cast<Timestamp*>(out) = r.value;
    return std::nullopt;
  };
  return k;
}

Codec value_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context&) {
    auto& o = *static_cast<bj::value*>(out);
    // Takes a copy, as the parsed value is const, and sorts it, so the stored value does not
    // depend on the order of keys in the text.
    o = v;
    sort_keys(o);
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    out = *static_cast<const bj::value*>(in);
    sort_keys(out);
  };
  return k;
}

Codec object_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_object()) invalid_type(c, v, "a map");
    // sort_keys works on a whole value, so the copy stays a value until it is sorted and only then
    // gives up its object.
    bj::value copy = v;
    sort_keys(copy);
    *static_cast<bj::object*>(out) = std::move(copy.get_object());
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    out = *static_cast<const bj::object*>(in);
    sort_keys(out);
  };
  return k;
}

Codec array_codec() {
  Codec k;
  k.read = [](const Codec&, const bj::value& v, void* out, Context& c) {
    if (!v.is_array()) invalid_type(c, v, "a sequence");
    bj::value copy = v;
    sort_keys(copy);
    *static_cast<bj::array*>(out) = std::move(copy.get_array());
  };
  k.write = [](const Codec&, const void* in, bj::value& out) {
    out = *static_cast<const bj::array*>(in);
    sort_keys(out);
  };
  return k;
}

// ---------------------------------------------------------------------------------------------
// Records and enumerations.

[[noreturn]] void defect(const std::string& what) {
  // For mistakes in the program's own tables, not in input: they are not thrown as errors a caller
  // could handle, but end the process with a message.
  std::fprintf(stderr, "platform::json: %s\n", what.c_str());
  std::abort();
}

std::string short_name(std::string_view type_text) {
  // Keeps what follows the last "::", so "app::model::Order" becomes "Order".
  auto pos = type_text.rfind("::");
  if (pos != std::string_view::npos) type_text.remove_prefix(pos + 2);
  while (!type_text.empty() && type_text.front() == ' ') type_text.remove_prefix(1);
  return std::string(type_text);
}

std::string snake_case(std::string_view id) {
  // Drops a constant-style k only before a capital: "kInProgress" becomes "in_progress", but
  // "kind" stays whole.
  if (id.size() > 1 && id[0] == 'k' && std::isupper(static_cast<unsigned char>(id[1]))) id.remove_prefix(1);
  while (!id.empty() && id.back() == '_') id.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(id[i]);
    if (std::isupper(ch)) {
      // Each capital begins a new word unless it is first or follows an underscore, so a run of
      // capitals is split up: "IOError" becomes "i_o_error".
      if (i > 0 && id[i - 1] != '_') out += '_';
      out += static_cast<char>(std::tolower(ch));
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// Accepts a record as an object by key or as an array by position. Members are written into out
// one by one, so a failure halfway leaves the earlier ones already changed.
void read_record(const Codec& self, const bj::value& v, void* out, Context& c) {
  const auto& info = *self.record;
  const auto& members = info.members;
  if (v.is_object()) {
    const auto& obj = v.get_object();
    // Looked up once while the path still ends at this object; after a push_key it would answer
    // for the member instead.
    const auto* dups = c.duplicates_here();
    std::vector<char> seen(members.size(), 0);
    for (const auto& kv : obj) {
      std::string_view key = kv.key();
      std::size_t m = 0;
      while (m < members.size() && members[m].key != key) ++m;
      // A key that no member has is ignored, also when it is given twice, because the duplicate
      // test comes after this one.
      if (m == members.size()) continue;
      // Tested before the key is pushed and its value read, so the error is placed at the object
      // and takes precedence over a bad value.
      if (dups && std::find(dups->begin(), dups->end(), key) != dups->end())
        fail(c, "duplicate field `" + std::string(key) + "`");
      const Codec& mc = members[m].codec();
      c.push_key(key);
      mc.read(mc, kv.value(), members[m].access(out), c);
      c.pop();
      seen[m] = 1;
    }
    for (std::size_t m = 0; m < members.size(); ++m) {
      // A member with a default keeps whatever out already holds, so the caller must have
      // constructed out with its defaults in place.
      if (seen[m] || members[m].has_default) continue;
      const Codec& mc = members[m].codec();
      // A codec with is_none belongs to a type that can be empty: an absent member is then set to
      // none. For other types it is an error.
      if (!mc.is_none) fail(c, "missing field `" + members[m].key + "`");
      mc.set_none(members[m].access(out));
    }
    return;
  }
  if (v.is_array()) {
    const auto& arr = v.get_array();
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m >= arr.size()) {
        // Goes on instead of stopping, so a later member without a default is still reported when
        // the array is too short.
        if (members[m].has_default) continue;
        fail(c, "invalid length " + std::to_string(arr.size()) + ", expected struct " + info.name + " with " +
                    std::to_string(members.size()) + (members.size() == 1 ? " element" : " elements"));
      }
      const Codec& mc = members[m].codec();
      c.push_index(m);
      mc.read(mc, arr[m], members[m].access(out), c);
      c.pop();
    }
    if (arr.size() > members.size()) {
      // Checked after the members, so a bad value among them is reported first. In body mode a
      // separate type is thrown, because parse_body_root turns it into a ParseError placed at the
      // first extra value.
      if (c.body_mode) throw TrailingValues{c.steps(), members.size()};
      fail(c, "invalid length " + std::to_string(arr.size()) + ", expected fewer elements in array");
    }
    return;
  }
  invalid_type(c, v, "struct " + info.name);
}

void write_record(const Codec& self, const void* in, bj::value& out) {
  auto& obj = out.emplace_object();
  void* record = const_cast<void*>(in);  // the accessors only compute member addresses
  for (const auto& m : self.record->members) {
    const void* p = m.access(record);
    const Codec& mc = m.codec();
    // is_none is called without a test for its presence: finish_record ends the process if
    // skip_if_none names a member whose codec lacks it.
    if (m.skip_if_none && mc.is_none(p)) continue;
    // The lookup by key inserts the member, so keys appear in the order of the record's table
    // until something sorts them.
    mc.write(mc, p, obj[m.key]);
  }
}

std::optional<TextError> read_enum_text(const Codec& self, std::string_view s, void* out) {
  const auto& info = *self.enumeration;
  // tags and values run in parallel, and a tag must match exactly, including case. On failure out
  // is untouched.
  for (std::size_t i = 0; i < info.tags.size(); ++i) {
    if (info.tags[i] == s) {
      info.store(out, info.values[i]);
      return std::nullopt;
    }
  }
  return TextError{unknown_variant(s, info.tags), {}};
}

void read_enum(const Codec& self, const bj::value& v, void* out, Context& c) {
  if (!v.is_string()) invalid_type(c, v, "string or map");
  auto e = read_enum_text(self, v.get_string(), out);
  if (e) fail(c, e->message);
}

void write_enum(const Codec& self, const void* in, bj::value& out) {
  // Ends the process if the value has no tag, for instance an integer cast to the enumeration.
  out = detail::enum_tag_of(*self.enumeration, self.enumeration->load(in));
}

// ---------------------------------------------------------------------------------------------
// Parsing with every key seen, so that a key given twice can be refused.

class Handler {
 public:
  // Boost's parser requires these limits from its handler. The largest size_t means no limit on
  // size; nesting is limited in parse_tracking.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // One for each array or object still open. In an array count is also the index of the element
  // being parsed, and in an object current_key is the key whose value is being parsed; together
  // they give the path without storing it.
  struct Frame {
    bool is_array = false;
    std::size_t count = 0;  // elements completed (arrays)
    std::string current_key;
    std::vector<std::string> keys;        // while small
    std::unordered_set<std::string> set;  // once large
  };

  bj::value_stack stack;
  // Not unwound when parsing fails: syntax_message looks at what was still open to choose its
  // words.
  std::vector<Frame> frames;
  detail::Duplicates duplicates;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    frames.push_back({true});
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    // The frame goes before done() runs, so the finished array counts as an element of its parent
    // and not of itself.
    frames.pop_back();
    stack.push_array(n);
    done();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    frames.push_back({false});
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    frames.pop_back();
    stack.push_object(n);
    done();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    // A long or escaped string arrives in parts. The stack gathers them until push_string
    // completes the value.
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    done();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    // The same parts are gathered a second time, because note_key needs the whole key as text of
    // its own.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    key_.append(s.data(), s.size());
    note_key();
    return true;
  }
  // The text of a number that arrives in pieces (only a double needs it).
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    // Parts of a number may have been gathered before it proved to be an integer. Left in place,
    // they would be put in front of the next double.
    number_.clear();
    stack.push_int64(i);
    done();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    done();
    return true;
  }
  // Boost.JSON's own conversion can be off by one unit in the last place for long mantissas
  // or large exponents, so a value written and read again would differ: the text is read
  // again, correctly rounded. A number beyond the range of a double is refused, as JSON has
  // no text for the infinity it would become.
  bool on_double(double d, bj::string_view s, bj::error_code& error) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto [end, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // If from_chars reports a failure such as out of range, d keeps Boost's value and the test for
    // a finite number decides.
    if (ec == std::errc() && end == number_.data() + number_.size()) d = exact;
    number_.clear();
    if (!std::isfinite(d)) {
      error = bj::error::exponent_overflow;
      return false;
    }
    stack.push_double(d);
    done();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    done();
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    done();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  void done() {
    // Called after each completed value. Objects need no count, and a value at the root has no
    // frame.
    if (!frames.empty() && frames.back().is_array) ++frames.back().count;
  }

  void note_key() {
    Frame& f = frames.back();
    bool seen;
    // Up to 16 distinct keys are searched one by one, which needs no hashing. The next key moves
    // them all into the set, and since the set is then not empty, this branch is not taken again
    // for the object.
    if (f.set.empty() && f.keys.size() < 16) {
      seen = std::find(f.keys.begin(), f.keys.end(), key_) != f.keys.end();
      if (!seen) f.keys.push_back(key_);
    } else {
      if (f.set.empty()) {
        f.set.insert(f.keys.begin(), f.keys.end());
        f.keys.clear();
      }
      seen = !f.set.insert(key_).second;
    }
    if (seen) {
      std::string code;
      // The last frame is left out, because the path wanted is that of the object and not of its
      // member. For {"a":[{"x":1,"x":2}]} the two outer frames give "k1:ai0;", and x is listed
      // under that.
      for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        Context::append_code(code, frames[i].is_array, frames[i].current_key, frames[i].count);
      auto& list = duplicates.by_path[code];
      if (std::find(list.begin(), list.end(), key_) == list.end()) list.push_back(key_);
    }
    f.current_key = std::move(key_);
    // A moved-from string has no defined content, so it is cleared before the next key is appended
    // to it.
    key_.clear();
  }

  std::string key_;
  std::string number_;
};

// Turns Boost's error and the place it stopped into a message. The order of the branches matters:
// the later ones for plain syntax errors take what the more specific ones above them let pass.
std::string syntax_message(const bj::error_code& ec, std::size_t consumed, std::string_view text,
                           const std::vector<Handler::Frame>& frames) {
  std::string what;
  bool at_end = consumed >= text.size();
  if (ec == bj::error::extra_data) {
    what = "trailing characters";
  } else if (ec == bj::error::incomplete || (ec == bj::error::syntax && at_end)) {
    at_end = true;
    // Inside a string?
    bool in_string = false;
    // Finds out whether the text stops inside a string by toggling at each quote; a backslash
    // inside a string skips the next character, so an escaped quote does not count.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"') {
        in_string = !in_string;
      } else if (text[i] == '\\' && in_string) {
        ++i;
      }
    }
    // The last character that is not blank tells what was due: after {"a": a value, while "[1"
    // ends within a list and {"a":1 within an object.
    std::size_t last = text.find_last_not_of(" \t\r\n");
    char before = last == std::string_view::npos ? '\0' : text[last];
    if (in_string) {
      what = "EOF while parsing a string";
    } else if (frames.empty() || before == ':' || before == ',') {
      what = "EOF while parsing a value";
    } else {
      what = frames.back().is_array ? "EOF while parsing a list" : "EOF while parsing an object";
    }
  } else if (ec == bj::error::too_deep) {
    what = "recursion limit exceeded";
  } else if (ec == bj::error::exponent_overflow) {
    what = "number out of range";
  } else if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    what = "lone leading surrogate in hex escape";
  } else if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) {
    what = "invalid escape";
  } else if (ec == bj::error::syntax && consumed < text.size() &&
             static_cast<unsigned char>(text[consumed]) < 0x20 && text[consumed] != '\n' &&
             text[consumed] != '\r' && text[consumed] != '\t') {
    what = "control character (\\u0000-\\u001F) found while parsing a string";
  } else if (ec == bj::error::syntax && !frames.empty() && !frames.back().is_array &&
             consumed < text.size() && text[consumed] != '"' && text[consumed] != '}' &&
             text[consumed] != ',' && text[consumed] != ':' &&
             (consumed == 0 || text[consumed - 1] == '{' || text[consumed - 1] == ',')) {
    what = "key must be a string";
  } else if (ec == bj::error::syntax && consumed < text.size() &&
             (text[consumed] == ']' || text[consumed] == '}') && consumed > 0 && text[consumed - 1] == ',') {
    // For {"a":1,} the branch above excludes the closing brace, so an object and an array both get
    // this message.
    what = "trailing comma";
  } else if (ec == bj::error::syntax) {
    what = "expected value";
  } else {
    what = ec.message();
  }
  // Line and column of the offending character (of the last character at the end of input).
  std::size_t pos = std::min(consumed, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1. "[1" ends with pos 2, and the last character is already column 2;
  // in "[x" the parser stops at pos 1, and the x is column 2 as well.
  std::size_t column = at_end ? pos - line_start : pos - line_start + 1;
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Positions in JSON text that parsed: the span of the value at a location.
class Locator {
 public:
  // Parsed values keep no offsets, so the text is scanned again when an error needs one. The scan
  // does not check syntax and relies on the text having parsed. The cursor is not reset, so each
  // span needs a new Locator.
  explicit Locator(std::string_view text) : t_(text) {}

  // [first, last] offsets of the value at `path`; where a step is not found, the span of the
  // deepest value that was.
  std::pair<std::size_t, std::size_t> span(const std::vector<ReadError::Step>& path) {
    skip_blank();
    for (const auto& step : path) {
      // A failed enter leaves i_ at the container it started from, which makes that container the
      // result.
      if (!enter(step)) break;
    }
    const std::size_t first = i_;
    skip_value();
    // skip_value stops one past the value, so the last offset is one less; the test covers empty
    // text, where nothing was passed.
    return {first, i_ == 0 ? 0 : i_ - 1};
  }

 private:
  void skip_blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  void skip_string() {
    // Starts on the opening quote and ends one past the closing one. An escape is passed as a
    // pair, so \" does not end the string.
    ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
  }
  void skip_value() {
    if (i_ >= t_.size()) return;
    const char ch = t_[i_];
    if (ch == '"') return skip_string();
    if (ch == '{' || ch == '[') {
      // One counter serves both kinds of brackets, as they are known to match. Strings are passed
      // whole, since brackets inside them do not count.
      int depth = 0;
      while (i_ < t_.size()) {
        const char d = t_[i_];
        if (d == '"') {
          skip_string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
        if (depth == 0) return;
      }
      return;
    }
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
           t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
      ++i_;
  }
  std::string read_key() {
    const std::size_t first = i_;
    skip_string();
    std::string_view token = t_.substr(first, i_ - first);
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    // The steps hold decoded keys, so a key written with escapes is decoded before it is compared.
    // The token still has its quotes and is thus a complete JSON text.
    return std::string(bj::parse(token).get_string());
  }
  // Moves into the member or element `step` of the container at i_; false (i_ unmoved) when
  // there is none.
  bool enter(const ReadError::Step& step) {
    const std::size_t start = i_;
    // An index needs an array and a key needs an object; at a scalar the search ends here.
    if (i_ >= t_.size() || t_[i_] != (step.is_index ? '[' : '{')) return false;
    ++i_;
    for (std::size_t n = 0;; ++n) {
      skip_blank();
      if (i_ >= t_.size() || t_[i_] == ']' || t_[i_] == '}') break;
      if (step.is_index) {
        if (n == step.index) return true;
      } else {
        std::string key = read_key();
        skip_blank();
        ++i_;  // ':'
        skip_blank();
        if (key == step.key) return true;
      }
      skip_value();
      skip_blank();
      if (i_ < t_.size() && t_[i_] == ',') ++i_;
    }
    // Back to the start of the container, so that span can report it when the step is not in it.
    i_ = start;
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::pair<std::size_t, std::size_t> value_span(std::string_view text,
                                               const std::vector<ReadError::Step>& path) {
  return Locator(text).span(path);
}

// " at line L column C" of the character at `pos` (columns from 1).
std::string line_column(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.empty() ? std::size_t{0} : text.size() - 1);
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start + 1);
}

// Belongs together: the duplicates describe this value, and a Context made from them points into
// this struct, which must live until the read is over.
struct Parsed {
  bj::value value;
  detail::Duplicates duplicates;
};

Parsed parse_tracking(std::string_view text) {
  bj::parse_options options;
  // Deeper text is refused with "recursion limit exceeded". The readers, sort_keys and the
  // serializers call themselves for each level, so this also bounds their stack use on parsed
  // values.
  options.max_depth = 128;
  bj::basic_parser<Handler> parser(options);
  bj::error_code ec;
  // false says that no more text will follow, so a value cut short is an error instead of a pause.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops after the first complete value and does not count what follows as an error,
  // so text such as "1 2" is refused here.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) throw ParseError(syntax_message(ec, n, text, parser.handler().frames));
  return {parser.handler().stack.release(), std::move(parser.handler().duplicates)};
}

// ---------------------------------------------------------------------------------------------
// Writing text: compact, numbers as ryu writes them.

// Whether any of the eight bytes of `w` is a control character, '"' or '\\'.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte sets its high bit by borrowing; ~v discards bytes whose high
  // bit was set before. A borrow can mark a neighbour wrongly, but it starts at a byte that is
  // itself a match, so the answer for the whole word holds.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same with 0x20 instead of 1 finds control characters. UTF-8 bytes from 0x80 up are masked
  // out by ~w.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  // XOR with eight copies of a character turns each equal byte into zero, which has_zero can find.
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

void serialize_string(std::string& out, std::string_view s) {
  out += '"';
  // Runs of characters that need no escape are copied whole; a run is skipped eight bytes at a
  // time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      // Copied because s.data() + i need not be aligned for a 64-bit read.
      std::memcpy(&w, s.data() + i, 8);
      if (word_needs_escape(w)) break;
      i += 8;
    }
    // The loop above can step exactly to the end, and s[i] would then lie outside the text.
    if (i >= s.size()) break;
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    // Writes the characters gathered since the last escape; the new run begins after the one being
    // escaped.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[ch >> 4], kHex[ch & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Writes compact text and keeps the members of an object in the order they have in the value.
void serialize(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case bj::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case bj::kind::double_:
      // A value built in code can hold a double that is not finite, which append_double cannot
      // take.
      if (std::isfinite(v.get_double())) {
        append_double(out, v.get_double());
      } else {
        out += "null";
      }
      break;
    case bj::kind::string:
      serialize_string(out, v.get_string());
      break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        serialize(out, e);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        serialize_string(out, kv.key());
        out += ':';
        serialize(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

void newline_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// serialize, with the keys of every object written in sorted order without reordering it.
void serialize_sorted(std::string& out, const bj::value& v) {
  if (const auto* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ',';
      first = false;
      serialize_sorted(out, e);
    }
    out += ']';
    return;
  }
  const auto* o = v.if_object();
  if (!o) {
    serialize(out, v);
    return;
  }
  // Sorts pointers to the members, so the const value stays as it is and no member is copied. Keys
  // are compared byte by byte.
  std::vector<const bj::key_value_pair*> order;
  order.reserve(o->size());
  for (const auto& kv : *o) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  bool first = true;
  for (const auto* kv : order) {
    if (!first) out += ',';
    first = false;
    serialize_string(out, kv->key());
    out += ':';
    serialize_sorted(out, kv->value());
  }
  out += '}';
}

// depth is the level of v itself: its elements are indented one level deeper and its closing
// bracket stands at depth. An empty array or object goes to serialize and stays on one line as []
// or {}.
void serialize_pretty(std::string& out, const bj::value& v, int depth) {
  if (v.is_array() && !v.get_array().empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      newline_indent(out, depth + 1);
      serialize_pretty(out, e, depth + 1);
    }
    newline_indent(out, depth);
    out += ']';
  } else if (v.is_object() && !v.get_object().empty()) {
    out += '{';
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first) out += ',';
      first = false;
      newline_indent(out, depth + 1);
      serialize_string(out, kv.key());
      out += ": ";
      serialize_pretty(out, kv.value(), depth + 1);
    }
    newline_indent(out, depth);
    out += '}';
  } else {
    serialize(out, v);
  }
}

}  // namespace

// Sorted at every level, unlike to_string_root, which keeps the order the codec wrote.
void append(std::string& out, const bj::value& v) {
  serialize_sorted(out, v);
}

void append_string(std::string& out, std::string_view s) {
  serialize_string(out, s);
}

// -----------------------------------------------------------------------------------------------

ReadError::ReadError(std::string message, std::string location, std::vector<Step> path)
    : std::runtime_error(compose(message, location)),
      message_(std::move(message)),
      location_(std::move(location)),
      path_(std::move(path)) {}

// Takes the path as it stands at this moment, so a reader must have pushed the step of the faulty
// value before it calls this.
void fail(Context& c, std::string message) {
  throw ReadError(std::move(message), c.location(), c.steps());
}

void fail_invalid_type(Context& c, const bj::value& v, std::string_view expected) {
  fail(c, "invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

// Names what was found for an invalid type message. Scalars show their content, while an array or
// object is only named, whatever its size.
std::string found_text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case bj::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case bj::kind::double_:
      return "floating point `" + format_double(v.get_double()) + "`";
    case bj::kind::string:
      return "string " + debug_quote(v.get_string());
    case bj::kind::array:
      return "sequence";
    case bj::kind::object:
      return "map";
  }
  return "value";
}

// Answers for the object at the current location, so it has to be asked before the key itself is
// pushed.
bool is_duplicate(const Context& c, std::string_view key) {
  const auto* dups = c.duplicates_here();
  return dups && std::find(dups->begin(), dups->end(), key) != dups->end();
}

// Context is defined in this source file, so code that only holds a reference to one moves along
// the path through these functions.
void push_key(Context& c, std::string_view key) {
  c.push_key(key);
}
void push_index(Context& c, std::size_t index) {
  c.push_index(index);
}
void pop(Context& c) {
  c.pop();
}

bj::value parse_value(std::string_view text) {
  // Keys given twice are no error here: the record of them is dropped with the rest of Parsed. Bad
  // syntax throws a ParseError.
  return parse_tracking(text).value;
}

bool equal(const bj::value& a, const bj::value& b) {
  // Integers are compared by number, whichever of the two kinds holds them. An integer and a
  // double differ in kind, so 1 and 1.0 are not equal.
  if (a.is_int64() || a.is_uint64()) {
    if (!b.is_int64() && !b.is_uint64()) return false;
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const std::int64_t s = a.is_int64() ? a.get_int64() : b.get_int64();
    const std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
    // The sign is tested before the cast, as -1 would otherwise equal the largest uint64.
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Order plays no part. Keys are unique within an object, so with equal sizes it is enough
      // that each member of x has an equal one in y.
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (!other || !equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

void sort_keys(bj::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) sort_keys(e);
    return;
  }
  if (!v.is_object()) return;
  auto& obj = v.get_object();
  // Nested values are sorted in the same pass that checks the order here. An object already in
  // order is left as it is, without building a new one.
  bool sorted = true;
  std::string_view prev;
  bool first = true;
  for (auto& kv : obj) {
    sort_keys(kv.value());
    if (!first && kv.key() < prev) sorted = false;
    prev = kv.key();
    first = false;
  }
  if (sorted) return;
  std::vector<bj::key_value_pair*> order;
  order.reserve(obj.size());
  for (auto& kv : obj) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  // Uses the storage of the old object, so that the assignment at the end can take over its memory
  // instead of copying the members.
  bj::object out(obj.storage());
  out.reserve(obj.size());
  for (auto* kv : order) out.emplace(kv->key(), std::move(kv->value()));
  obj = std::move(out);
}

namespace detail {

bool is_null(const bj::value& v) {
  return v.is_null();
}

// Checks the kind and returns the count, so the caller can then call read_array_element for each
// index below it; that function does not check the kind again.
std::size_t read_array_begin(const bj::value& v, Context& c) {
  if (!v.is_array()) invalid_type(c, v, "a sequence");
  return v.get_array().size();
}

void read_array_element(const bj::value& v, std::size_t i, void* out, const Codec& elem, Context& c) {
  c.push_index(i);
  elem.read(elem, v.get_array()[i], out, c);
  c.pop();
}

void read_map(const bj::value& v, void* out, void* (*slot)(void*, std::string_view), const Codec& elem,
              Context& c) {
  if (!v.is_object()) invalid_type(c, v, "a map");
  for (const auto& kv : v.get_object()) {
    c.push_key(kv.key());
    // slot must return the address of a live object of the element's type for this key; it is
    // called before the read begins, with the key already on the path.
    elem.read(elem, kv.value(), slot(out, kv.key()), c);
    c.pop();
  }
}

void write_null(bj::value& out) {
  out = nullptr;
}
void write_array_begin(bj::value& out, std::size_t n) {
  // The elements start as null and are then filled in place by write_array_element, so each index
  // must be below n.
  out.emplace_array().resize(n);
}
void write_array_element(bj::value& out, std::size_t i, const void* in, const Codec& elem) {
  elem.write(elem, in, out.get_array()[i]);
}
void write_map_begin(bj::value& out) {
  out.emplace_object();
}
void write_map_entry(bj::value& out, std::string_view key, const void* in, const Codec& elem) {
  // The lookup inserts the key if it is new; writing the same key again replaces its value.
  elem.write(elem, in, out.get_object()[key]);
}

void read_root(const bj::value& v, void* out, const Codec& codec) {
  // There is no text behind this value, so repeated keys cannot be known and none are reported.
  Context c(nullptr);
  codec.read(codec, v, out, c);
}

void parse_root(std::string_view text, void* out, const Codec& codec) {
  Parsed p = parse_tracking(text);
  // c points into p, and its path holds views of keys in p.value, so p is declared first and
  // outlives it.
  Context c(&p.duplicates);
  codec.read(codec, p.value, out, c);
}

void parse_body_root(std::string_view text, void* out, const Codec& codec) {
  Parsed p = parse_tracking(text);
  Context c(&p.duplicates);
  c.body_mode = true;
  try {
    codec.read(codec, p.value, out, c);
  } catch (const TrailingValues& t) {
    auto steps = t.path;
    // The path ends at the array; this step adds the first extra value. For a record of two
    // members and the body [1,2,3] the index is 2, and the value begins at offset 5, which is
    // column 6.
    steps.push_back({{}, t.index, true});
    throw ParseError("trailing characters" + line_column(text, value_span(text, steps).first));
  } catch (const ReadError& e) {
    // Points at the last character of the value: if a in {"a":"x"} should be an integer, that is
    // offset 7, column 8. For a missing field the path names the object, so the position is its
    // closing brace. The new error gets the location separately, and the constructor puts it in
    // front again.
    throw ReadError(e.message() + line_column(text, value_span(text, e.path()).second), e.location(),
                    e.path());
  }
}

void read_nested(const bj::value& v, void* out, const Codec& codec, Context& c) {
  // Goes on with the caller's Context, so errors keep the full path and repeated keys are still
  // found further down.
  codec.read(codec, v, out, c);
}

void write_root(const void* in, const Codec& codec, bj::value& out, bool sorted) {
  codec.write(codec, in, out);
  if (sorted) sort_keys(out);
}

std::string to_string_root(const void* in, const Codec& codec) {
  bj::value v;
  codec.write(codec, in, v);
  std::string out;
  serialize(out, v);
  return out;
}

std::string to_string_pretty_root(const void* in, const Codec& codec) {
  bj::value v;
  codec.write(codec, in, v);
  std::string out;
  serialize_pretty(out, v, 0);
  return out;
}

// The result views a string in info.tags and is valid only as long as that table is unchanged. A
// value without a tag ends the process, while enum_value_of returns nothing for an unknown tag, as
// tags can come from outside.
std::string_view enum_tag_of(const EnumInfo& info, std::int64_t value) {
  for (std::size_t i = 0; i < info.values.size(); ++i)
    if (info.values[i] == value) return info.tags[i];
  defect("value " + std::to_string(value) + " of enumeration " + info.name + " has no tag");
}

std::optional<std::int64_t> enum_value_of(const EnumInfo& info, std::string_view tag) {
  for (std::size_t i = 0; i < info.tags.size(); ++i)
    if (info.tags[i] == tag) return info.values[i];
  return std::nullopt;
}

void finish_record(RecordInfo& info, std::string_view type_text, const RecordOptions& options) {
  // Set first, because the messages of defect below contain the name.
  info.name = options.name.empty() ? short_name(type_text) : std::string(options.name);
  auto member = [&](std::string_view id) -> MemberInfo& {
    for (auto& m : info.members)
      if (m.identifier == id) return m;
    defect("record " + info.name + " has no member " + std::string(id));
  };
  // Overwrites the flag of every member, so it has to come before the defaults named one by one.
  for (auto& m : info.members) m.has_default = options.all_default;
  for (auto id : options.defaults) member(id).has_default = true;
  for (auto id : options.skip_if_none) {
    auto& m = member(id);
    // write_record calls is_none for such members, so a codec without it is refused here, when the
    // table is built, and not at the first write.
    if (!m.codec().is_none) defect("member " + std::string(id) + " of " + info.name + " is not optional");
    m.skip_if_none = true;
  }
  // Members are found by identifier and not by key, so a renamed one is still listed under its C++
  // name in the other options.
  for (auto& [id, key] : options.rename) member(id).key = std::string(key);
  // Checked after renaming, which can create a clash or resolve one. With two equal keys
  // read_record would only ever fill the first member.
  for (std::size_t i = 0; i < info.members.size(); ++i)
    for (std::size_t j = i + 1; j < info.members.size(); ++j)
      if (info.members[i].key == info.members[j].key)
        defect("record " + info.name + " has two keys " + info.members[i].key);
}

Codec record_codec(const RecordInfo& info) {
  Codec k;
  k.read = &read_record;
  k.write = &write_record;
  // Only the address is kept, so info must outlive every copy of the codec.
  k.record = &info;
  return k;
}

void finish_enum(EnumInfo& info, std::string_view type_text, std::vector<std::string_view> tags) {
  info.name = short_name(type_text);
  // Either no tags are given and they are made from the identifiers, or there is one for each
  // value in the same order; a partial list would shift tags onto the wrong values.
  if (!tags.empty() && tags.size() != info.values.size())
    defect("enumeration " + info.name + " has " + std::to_string(info.values.size()) + " values but " +
           std::to_string(tags.size()) + " tags");
  info.tags.clear();
  for (std::size_t i = 0; i < info.values.size(); ++i)
    info.tags.push_back(tags.empty() ? snake_case(info.identifiers[i]) : std::string(tags[i]));
}

Codec enum_codec(const EnumInfo& info) {
  Codec k;
  k.read = &read_enum;
  k.write = &write_enum;
  k.read_text = &read_enum_text;
  k.enumeration = &info;
  return k;
}

// Defines one overload for each type, selected by its tag. The codec is a static local, so it is
// built once at first use, and it is available even to code that runs during the initialization of
// other static objects.
#define ZARVO_JSON_BUILTIN(T, make)       \
  const Codec& zarvo_json_codec(tag<T>) { \
    static const Codec codec = make;      \
    return codec;                         \
  }
ZARVO_JSON_BUILTIN(std::string, string_codec())
ZARVO_JSON_BUILTIN(bool, bool_codec())
ZARVO_JSON_BUILTIN(std::int8_t, int_codec<std::int8_t>())
ZARVO_JSON_BUILTIN(std::int16_t, int_codec<std::int16_t>())
ZARVO_JSON_BUILTIN(std::int32_t, int_codec<std::int32_t>())
ZARVO_JSON_BUILTIN(std::int64_t, int_codec<std::int64_t>())
ZARVO_JSON_BUILTIN(std::uint8_t, int_codec<std::uint8_t>())
ZARVO_JSON_BUILTIN(std::uint16_t, int_codec<std::uint16_t>())
ZARVO_JSON_BUILTIN(std::uint32_t, int_codec<std::uint32_t>())
ZARVO_JSON_BUILTIN(std::uint64_t, int_codec<std::uint64_t>())
ZARVO_JSON_BUILTIN(double, float_codec<double>())
ZARVO_JSON_BUILTIN(float, float_codec<float>())
ZARVO_JSON_BUILTIN(platform::Uuid, uuid_codec())
ZARVO_JSON_BUILTIN(Timestamp, timestamp_codec())
ZARVO_JSON_BUILTIN(bj::value, value_codec())
ZARVO_JSON_BUILTIN(bj::object, object_codec())
ZARVO_JSON_BUILTIN(bj::array, array_codec())
#undef ZARVO_JSON_BUILTIN

}  // namespace detail
}  // namespace platform::json
