// TOTP codes against the published test vectors of RFC 6238 (HMAC-SHA-1), and the reading
// of base32 secrets as users paste them.
#include "platform/totp.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace totp = platform::totp;

// The RFC's SHA-1 secret, the ASCII text "12345678901234567890", in base32.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, MatchesTheRfcVectors) {
  struct Case {
    std::int64_t time;
    std::string code;  // the RFC's eight digits cut to the last six
  };
  const std::vector<Case> cases = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(totp::code(kRfcSecret, c.time), c.code);
  }
}

TEST(Totp, ACodeHoldsForItsWholeStep) {
  EXPECT_EQ(totp::code(kRfcSecret, 30), totp::code(kRfcSecret, 59));
  EXPECT_NE(totp::code(kRfcSecret, 59), totp::code(kRfcSecret, 60));
  EXPECT_EQ(totp::seconds_left(59), 1u);
  EXPECT_EQ(totp::seconds_left(60), 30u);
  EXPECT_EQ(totp::code_now(kRfcSecret).size(), 6u);
}

TEST(Totp, SecretsAreReadAsAppsShowThem) {
  struct Case {
    std::string text;
    std::optional<std::string> normalized;
  };
  const std::vector<Case> cases = {
      {kRfcSecret, kRfcSecret},
      {"gezd gnbv gy3t qojq gezd gnbv gy3t qojq", kRfcSecret},
      {"GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ", kRfcSecret},
      {"JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP"},
      {"MFRA====", "MFRA"},  // padded
      {"MFRA", "MFRA"},      // the same two bytes unpadded
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"JBSWY3DPEHPK3PX1", std::nullopt},  // 1 is not a base32 digit
      {"JBSWY3DPEHPK3PX8", std::nullopt},
      {"JBSWY3DP!HPK3PXP", std::nullopt},
      {"ABC", std::nullopt},     // three digits decode to no whole byte
      {"ABCDEF", std::nullopt},  // nor do six
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(totp::normalize_secret(c.text), c.normalized);
  }
  // A pasted secret gives the same code as its canonical form.
  EXPECT_EQ(totp::code("gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59), "287082");
}

TEST(Totp, ABadSecretIsRefusedWithoutQuotingIt) {
  try {
    totp::code("NOT-BASE32-!!", 59);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("NOT"), std::string::npos) << e.what();
  }
  EXPECT_THROW(totp::code(kRfcSecret, -1), std::invalid_argument);
}

}  // namespace
