// The host a login belongs to, and which pages may receive its secret.
#include "services/vault/site_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace site_host = zarvo_backend::services::site_host;

TEST(SiteHost, NormalizesHostsAndUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"bank.example", "bank.example"},
      {"  Bank.EXAMPLE  ", "bank.example"},
      {"https://Bank.Example:8443/login?next=/home#top", "bank.example"},
      {"https://user:pw@bank.example/", "bank.example"},
      {"bank.example/login", "bank.example"},
      {"bank.example.", "bank.example"},
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"[::1]:3000", "[::1]"},
      {"https://b\xc3\xbc"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"localhost", "localhost"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"bank..example", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"https:///path-only", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(site_host::normalize(c.text), c.host);
  }
}

// A site is stored as its normal form: that form must read back as itself. The input the
// fuzzer found (an ignorable mark before an address of many parts) read back as another host.
TEST(SiteHost, ANormalFormReadsBackAsItself) {
  const auto corpus = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/vault_site_host";
  std::ifstream in(corpus / "regression-unstable-host", std::ios::binary);
  ASSERT_TRUE(in) << "the regression input is missing";
  const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& text : {found, std::string("0.20.0.20.20.20.0.5"), std::string("bank.example")}) {
    SCOPED_TRACE(text);
    if (auto host = site_host::normalize(text)) EXPECT_EQ(site_host::normalize(*host), host);
  }
}

TEST(SiteHost, APageMatchesItsSiteLabelByLabel) {
  struct Case {
    std::string page;
    std::string site;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"bank.example", "bank.example", true},             // exact
      {"www.bank.example", "bank.example", true},         // subdomain
      {"a.b.login.bank.example", "bank.example", true},   // deeper subdomain
      {"bank.example", "www.bank.example", false},        // the parent of the site
      {"evilbank.example", "bank.example", false},        // look-alike suffix
      {"bank.example.evil.test", "bank.example", false},  // the site as a prefix
      {"bank.examples", "bank.example", false},
      {"xbank.example", "bank.example", false},
      {"127.0.0.1", "127.0.0.1", true},  // IP literal: itself only
      {"10.127.0.0.1", "127.0.0.1", false},
      {"1.2.3.4", "2.3.4", false},
      {"[::1]", "[::1]", true},
      {"[::2]", "[::1]", false},
      {"example", "bank.example", false},
      {"", "bank.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " on " + c.site);
    EXPECT_EQ(site_host::host_matches(c.page, c.site), c.matches);
  }
  // Upper case comes in normalised.
  auto page = site_host::normalize("HTTPS://WWW.BANK.EXAMPLE/Login");
  ASSERT_TRUE(page);
  EXPECT_TRUE(site_host::host_matches(*page, "bank.example"));
}

TEST(SiteHost, PublicSuffixesAreNotSites) {
  EXPECT_TRUE(site_host::is_public_suffix("com"));
  EXPECT_TRUE(site_host::is_public_suffix("co.uk"));
  EXPECT_TRUE(site_host::is_public_suffix("github.io"));
  EXPECT_FALSE(site_host::is_public_suffix("bank.co.uk"));
  EXPECT_FALSE(site_host::is_public_suffix("localhost"));
  EXPECT_FALSE(site_host::is_public_suffix("127.0.0.1"));
}

}  // namespace
