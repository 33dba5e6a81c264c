/*
 * Converts UUIDs between text and 16 bytes kept in text order, so parsing what str() wrote gives
 * back an equal value, and draws random ones from the kernel.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  // Only 38 characters lose their braces, which leaves 36 and so demands the hyphenated form;
  // braces around 32 bare digits (34 characters) are refused below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::array<std::uint8_t, 16> bytes{};
  if (text.size() == 36) {
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  int n = 0;
  int hi = -1;
  // hi keeps the first digit of a pair and is -1 between pairs: "4f" sets hi to 4, then stores 4 *
  // 16 + 15 = 79. Both accepted lengths leave exactly 32 digits, so n cannot pass the end of
  // bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      bytes[n++] = static_cast<std::uint8_t>(hi * 16 + v);
      hi = -1;
    }
  }
  return Uuid(bytes);
}

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // The kernel may give fewer bytes than asked, so each round fills on from got.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is gone: nothing sensible to do
    }
    got += static_cast<std::size_t>(n);
  }
  // Version 4 goes into the high half of byte 6 and the variant bits 10 into the top of byte 8:
  // 0xff becomes 0x4f and 0xbf. The other 122 bits stay random.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return Uuid(bytes);
}

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where parse() looks for
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 15]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

}  // namespace platform
