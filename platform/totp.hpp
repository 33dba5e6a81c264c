#pragma once
// Time-based one-time passwords (RFC 6238: HMAC-SHA-1, a 30-second step counted from
// the Unix epoch, 6 digits) over base32 secrets, as authenticator apps show them.
// liboath does the work; this file and its .cpp are the only ones that know it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::totp {

inline constexpr unsigned kDigits = 6;
inline constexpr unsigned kStepSeconds = 30;

// The secret as it is kept: upper case, without the blanks and hyphens that apps put
// between groups, and without "=" padding. None when what remains is empty or not
// base32 (RFC 4648 alphabet A-Z and 2-7, in a length that decodes to whole bytes).
std::optional<std::string> normalize_secret(std::string_view text);

// The code of the secret for the time `unix_seconds`: six digits, leading zeros kept.
// Throws std::invalid_argument (naming no part of the secret) when normalize_secret
// refuses it, std::runtime_error when the library fails.
std::string code(std::string_view base32_secret, std::int64_t unix_seconds);

// The same for the current time.
std::string code_now(std::string_view base32_secret);

// Seconds until the code of `unix_seconds` changes (1 to 30).
unsigned seconds_left(std::int64_t unix_seconds);

}  // namespace platform::totp
