#include "platform/totp.hpp"

#include <oath.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/crypto.hpp"

namespace platform::totp {

namespace {

// liboath keeps process-wide state of its crypto backend; it is set up once.
void init_library() {
  static std::once_flag once;
  static int status = OATH_OK;
  std::call_once(once, [] { status = oath_init(); });
  if (status != OATH_OK)
    throw std::runtime_error(std::string("liboath init failed: ") + oath_strerror(status));
}

bool is_base32_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

// Unpadded base32 text ends with a whole group of 8 digits or with 2, 4, 5 or 7
// digits of a last group (1, 2, 3 or 4 bytes); 1, 3 or 6 digits cannot be decoded.
bool is_complete_length(std::size_t digits) {
  switch (digits % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
      return true;
    default:
      return false;
  }
}

// The secret's bytes, wiped and freed when the holder goes.
class SecretBytes {
 public:
  explicit SecretBytes(const std::string& base32) {
    std::string padded = base32;
    while (padded.size() % 8 != 0) padded += '=';
    int rc = oath_base32_decode(padded.data(), padded.size(), &data_, &size_);
    crypto::cleanse({reinterpret_cast<std::uint8_t*>(padded.data()), padded.size()});
    if (rc != OATH_OK || data_ == nullptr || size_ == 0) {
      release();
      throw std::invalid_argument("the TOTP secret is not valid base32");
    }
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { release(); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() {
    if (data_ != nullptr) {
      crypto::cleanse({reinterpret_cast<std::uint8_t*>(data_), size_});
      std::free(data_);
      data_ = nullptr;
    }
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> normalize_secret(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  bool valid = !out.empty() && is_complete_length(out.size());
  for (char c : out) valid = valid && is_base32_digit(c);
  if (!valid) {
    crypto::cleanse({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return std::nullopt;
  }
  return out;
}

std::string code(std::string_view base32_secret, std::int64_t unix_seconds) {
  if (unix_seconds < 0) throw std::invalid_argument("TOTP time before the Unix epoch");
  auto normalized = normalize_secret(base32_secret);
  if (!normalized) throw std::invalid_argument("the TOTP secret is not valid base32");
  init_library();
  SecretBytes secret(*normalized);
  crypto::cleanse({reinterpret_cast<std::uint8_t*>(normalized->data()), normalized->size()});
  char otp[kDigits + 1] = {};
  int rc = oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(unix_seconds), kStepSeconds,
                              OATH_TOTP_DEFAULT_START_TIME, kDigits, otp);
  if (rc != OATH_OK) throw std::runtime_error(std::string("TOTP generation failed: ") + oath_strerror(rc));
  return std::string(otp, kDigits);
}

std::string code_now(std::string_view base32_secret) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return code(base32_secret, now);
}

unsigned seconds_left(std::int64_t unix_seconds) {
  return kStepSeconds - static_cast<unsigned>(unix_seconds % kStepSeconds);
}

}  // namespace platform::totp
