#include "services/llm/llm_key_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/crypto.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = zarvo_backend::services::llm_key_service;
using zarvo_backend::error::AppError;

constexpr const char* kDecryptionFailed = "Decryption failed (wrong key or corrupted data)";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string base64_of_length(std::size_t n, std::uint8_t first = 0x11) {
  std::vector<std::uint8_t> raw(n, 0x5a);
  if (n > 0) raw[0] = first;
  return platform::crypto::base64_encode(raw);
}

// Runs `fn` and returns the message of the internal AppError it throws; fails the
// test when it throws nothing or another kind.
template <class Fn>
std::string internal_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal) << e.text();
    return e.text();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error was thrown";
  return {};
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Paths in messages are quoted; the test folders hold no characters that need escapes.
std::string q(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// Saves ENCRYPTION_KEY and the umask before each test and puts them back after it;
// gives each test a fresh temporary folder.
class LlmKeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ENCRYPTION_KEY")) saved_key_ = std::string(v);
    saved_umask_ = ::umask(022);
    ::umask(saved_umask_);
    std::string pattern = (fs::temp_directory_path() / "zarvo-llm-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    if (saved_key_) {
      ::setenv("ENCRYPTION_KEY", saved_key_->c_str(), 1);
    } else {
      ::unsetenv("ENCRYPTION_KEY");
    }
    ::umask(saved_umask_);
    // Give back any permission a test took away so the folder can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->symlink_status().type() != fs::file_type::symlink) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(root_.c_str(), 0700);
    fs::remove_all(root_, ec);
  }

  static void set_env_key(const std::string& value) { ::setenv("ENCRYPTION_KEY", value.c_str(), 1); }

  // Every entry under the folder with its kind and content, to show that a failed
  // bootstrap left everything as it was.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      auto type = it->symlink_status().type();
      std::string value = std::to_string(static_cast<int>(type));
      if (type == fs::file_type::regular) value += ":" + read_all(it->path());
      if (type == fs::file_type::symlink) value += ":" + fs::read_symlink(it->path()).string();
      out[it->path().string()] = value;
    }
    return out;
  }

  std::optional<std::string> saved_key_;
  mode_t saved_umask_ = 022;
  fs::path root_;
};

// ---- get_encryption_key ----

TEST_F(LlmKeyServiceTest, GetEncryptionKeyAcceptsTheBase64Of32Bytes) {
  auto expected = counting_key();
  std::string text = platform::crypto::base64_encode(expected);
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  set_env_key(text);
  EXPECT_EQ(svc::get_encryption_key(), expected);
}

TEST_F(LlmKeyServiceTest, GetEncryptionKeyRefusesBadValues) {
  const std::string good = platform::crypto::base64_encode(counting_key());
  // 0xfb 0xff at the front encode as "+/8", so the URL-safe form starts with "-_8".
  std::string url_safe = base64_of_length(32, 0xfb);
  url_safe[1] = '/';
  ASSERT_EQ(url_safe[0], '+');
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "ENCRYPTION_KEY not configured"},
      {"not unicode", std::string("\xff\xfe", 2), "ENCRYPTION_KEY not configured"},
      {"trailing newline", good + "\n",
       "Invalid ENCRYPTION_KEY (not valid base64): Invalid symbol 10, offset 44."},
      {"leading space", " " + good,
       "Invalid ENCRYPTION_KEY (not valid base64): Invalid symbol 32, offset 0."},
      {"unpadded", good.substr(0, 43), "Invalid ENCRYPTION_KEY (not valid base64): Invalid padding"},
      {"url-safe", url_safe, "Invalid ENCRYPTION_KEY (not valid base64): Invalid symbol 45, offset 0."},
      {"empty", "", "ENCRYPTION_KEY must be 32 bytes (got 0)"},
      {"16 bytes", base64_of_length(16), "ENCRYPTION_KEY must be 32 bytes (got 16)"},
      {"31 bytes", base64_of_length(31), "ENCRYPTION_KEY must be 32 bytes (got 31)"},
      {"33 bytes", base64_of_length(33), "ENCRYPTION_KEY must be 32 bytes (got 33)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      set_env_key(*c.value);
    } else {
      ::unsetenv("ENCRYPTION_KEY");
    }
    EXPECT_EQ(internal_error_of([] { svc::get_encryption_key(); }), c.message);
  }
}

TEST_F(LlmKeyServiceTest, GetEncryptionKeyReadsTheEnvironmentOnEveryCall) {
  std::array<std::uint8_t, 32> first{};
  first.fill(0x01);
  std::array<std::uint8_t, 32> second{};
  second.fill(0x02);
  set_env_key(platform::crypto::base64_encode(first));
  EXPECT_EQ(svc::get_encryption_key(), first);
  set_env_key(platform::crypto::base64_encode(second));
  EXPECT_EQ(svc::get_encryption_key(), second);
  ::unsetenv("ENCRYPTION_KEY");
  EXPECT_EQ(internal_error_of([] { svc::get_encryption_key(); }), "ENCRYPTION_KEY not configured");
}

// ---- encrypt and decrypt ----

TEST_F(LlmKeyServiceTest, EncryptThenDecryptGivesTheTextBack) {
  const auto key = counting_key();
  const std::vector<std::string> texts = {
      "",
      "sk-proj-abc123",
      "caf\xc3\xa9 \xf0\x9f\x94\x91 \xe6\x97\xa5\xe6\x9c\xac",
      R"({"username":"ann","password":"p@ss","totp_secret":null})",
      std::string("nul\0inside", 10),
      std::string(10000, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto sealed = svc::encrypt(text, key);
    EXPECT_EQ(sealed.nonce.size(), 12u);
    EXPECT_EQ(sealed.ciphertext.size(), text.size() + 16);
    EXPECT_EQ(svc::decrypt(sealed.ciphertext, sealed.nonce, key), text);
  }
}

TEST_F(LlmKeyServiceTest, EmptyTextGivesTheTagAlone) {
  auto sealed = svc::encrypt("", counting_key());
  EXPECT_EQ(sealed.ciphertext.size(), 16u);
  EXPECT_EQ(sealed.nonce.size(), 12u);
  EXPECT_EQ(svc::decrypt(sealed.ciphertext, sealed.nonce, counting_key()), "");
}

TEST_F(LlmKeyServiceTest, EveryEncryptionDrawsAFreshNonce) {
  const auto key = counting_key();
  auto a = svc::encrypt("same secret", key);
  auto b = svc::encrypt("same secret", key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(svc::decrypt(a.ciphertext, a.nonce, key), "same secret");
  EXPECT_EQ(svc::decrypt(b.ciphertext, b.nonce, key), "same secret");
}

TEST_F(LlmKeyServiceTest, ReadsValuesSealedByAnyStandardAesGcm) {
  // Made elsewhere with AES-256-GCM, key 00..1f, nonce 00..0b, no associated data.
  auto ciphertext = from_hex("3469fb6fa096b636bc73a4ab72400b38f13fdf583a73c93b5fa63e876e95");
  std::vector<std::uint8_t> nonce(12);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(svc::decrypt(ciphertext, nonce, counting_key()), "sk-test-123 \xc3\xa9");
}

TEST_F(LlmKeyServiceTest, AnyChangeOrAnotherKeyFailsDecryption) {
  const auto key = counting_key();
  const auto sealed = svc::encrypt("sk-ant-secret", key);
  for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i) {
    auto changed = sealed.ciphertext;
    changed[i] ^= 0x01;
    EXPECT_EQ(internal_error_of([&] { svc::decrypt(changed, sealed.nonce, key); }), kDecryptionFailed)
        << "ciphertext byte " << i;
  }
  for (std::size_t i = 0; i < sealed.nonce.size(); ++i) {
    auto changed = sealed.nonce;
    changed[i] ^= 0x01;
    EXPECT_EQ(internal_error_of([&] { svc::decrypt(sealed.ciphertext, changed, key); }), kDecryptionFailed)
        << "nonce byte " << i;
  }
  auto other_key = key;
  other_key[31] ^= 0x01;
  EXPECT_EQ(internal_error_of([&] { svc::decrypt(sealed.ciphertext, sealed.nonce, other_key); }),
            kDecryptionFailed);
  auto cut = std::span(sealed.ciphertext).first(10);
  EXPECT_EQ(internal_error_of([&] { svc::decrypt(cut, sealed.nonce, key); }), kDecryptionFailed);
  EXPECT_EQ(svc::decrypt(sealed.ciphertext, sealed.nonce, key), "sk-ant-secret");
}

TEST_F(LlmKeyServiceTest, NonceOfAnotherLengthFailsThatCall) {
  const auto key = counting_key();
  const auto sealed = svc::encrypt("x", key);
  for (std::size_t len : {0u, 11u, 13u, 16u, 24u}) {
    std::vector<std::uint8_t> nonce(len, 0x42);
    std::copy_n(sealed.nonce.begin(), std::min<std::size_t>(len, 12), nonce.begin());
    EXPECT_EQ(internal_error_of([&] { svc::decrypt(sealed.ciphertext, nonce, key); }),
              "Invalid nonce length: " + std::to_string(len) + " (expected 12)");
  }
}

TEST_F(LlmKeyServiceTest, PlaintextThatIsNotUtf8IsRefused) {
  const auto key = counting_key();
  const std::array<std::uint8_t, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  struct Case {
    std::string plaintext;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"abc\xff", "Decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xc0\xaf", "Decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", "Decrypted data is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only data not written by encrypt can hold such bytes: seal them directly.
    auto sealed = platform::crypto::aes256gcm_encrypt(key, nonce, bytes_of(c.plaintext));
    EXPECT_EQ(internal_error_of([&] { svc::decrypt(sealed, nonce, key); }), c.message);
  }
}

// ---- bootstrap_encryption_key ----

void expect_fresh_key_file(const fs::path& path, const std::string& key) {
  EXPECT_EQ(key.size(), 44u);
  auto decoded = platform::crypto::base64_decode(key);
  ASSERT_TRUE(decoded.has_value()) << key;
  EXPECT_EQ(decoded->size(), 32u);
  EXPECT_EQ(read_all(path), key);  // no line break
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LlmKeyServiceTest, BootstrapCreatesTheFolderChainAndAPrivateKey) {
  const fs::path path = root_ / "home" / "user" / ".zarvo" / "encryption_key";
  std::string key = svc::bootstrap_encryption_key(path);
  expect_fresh_key_file(path, key);
  // Nothing else was left beside the key file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().string());
  EXPECT_EQ(names, std::vector<std::string>{path.string()});
  // The key works as ENCRYPTION_KEY.
  set_env_key(key);
  auto sealed = svc::encrypt("hello", svc::get_encryption_key());
  EXPECT_EQ(svc::decrypt(sealed.ciphertext, sealed.nonce, svc::get_encryption_key()), "hello");
}

TEST_F(LlmKeyServiceTest, BootstrapKeyFileIsPrivateWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    // The folder exists already: a umask that takes the owner's bits away would also
    // lock a new folder.
    const fs::path path = root_ / ("umask" + std::to_string(mask)) / "encryption_key";
    fs::create_directories(path.parent_path());
    ::umask(mask);
    std::string key = svc::bootstrap_encryption_key(path);
    expect_fresh_key_file(path, key);
  }
}

TEST_F(LlmKeyServiceTest, BootstrapKeepsAnExistingKeyAndDrawsNewOnesPerFile) {
  const fs::path path = root_ / "encryption_key";
  std::string first = svc::bootstrap_encryption_key(path);
  auto before = snapshot();
  EXPECT_EQ(svc::bootstrap_encryption_key(path), first);
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(svc::bootstrap_encryption_key(root_ / "other" / "encryption_key"), first);
}

TEST_F(LlmKeyServiceTest, BootstrapReadsAnExistingFileWithoutChangingIt) {
  const std::string good = platform::crypto::base64_encode(counting_key());
  std::string url_safe = good;
  for (char& c : url_safe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  url_safe[0] = '-';
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> result;  // nullopt: the error below
    std::string error;                  // with {path} for the quoted path
  };
  const std::vector<Case> cases = {
      {"exact", good, good, ""},
      {"trailing newline", good + "\n", good, ""},
      {"white space around", " \t" + good + "\r\n\n", good, ""},
      {"empty", "", std::nullopt,
       "Stored encryption key at {path} is 0 bytes (expected 32). Delete the file to regenerate."},
      {"blank", "\n", std::nullopt,
       "Stored encryption key at {path} is 0 bytes (expected 32). Delete the file to regenerate."},
      {"31 bytes", base64_of_length(31), std::nullopt,
       "Stored encryption key at {path} is 31 bytes (expected 32). Delete the file to regenerate."},
      {"33 bytes", base64_of_length(33), std::nullopt,
       "Stored encryption key at {path} is 33 bytes (expected 32). Delete the file to regenerate."},
      {"url-safe", url_safe, std::nullopt,
       "Stored encryption key at {path} is not valid base64: Invalid symbol 45, offset 0."},
      {"unpadded", good.substr(0, 43), std::nullopt,
       "Stored encryption key at {path} is not valid base64: Invalid padding"},
      {"two keys", good + "\n" + good, std::nullopt,
       "Stored encryption key at {path} is not valid base64: Invalid symbol 10, offset 44."},
      {"not text", "\xff" + good, std::nullopt, "Failed to read {path}: stream did not contain valid UTF-8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path path = root_ / std::to_string(i) / "encryption_key";
    fs::create_directories(path.parent_path());
    write_all(path, c.content);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto before = snapshot();
    if (c.result) {
      EXPECT_EQ(svc::bootstrap_encryption_key(path), *c.result);
    } else {
      std::string expected = c.error;
      expected.replace(expected.find("{path}"), 6, q(path));
      EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(path); }), expected);
    }
    EXPECT_EQ(snapshot(), before);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // an existing file's permissions are not touched
  }
}

TEST_F(LlmKeyServiceTest, BootstrapNeverWritesANewKeyWhenTheFileCannotBeRead) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> setup;  // returns the key file path
    std::string reason;                                  // the system error text
  };
  const std::vector<Case> cases = {
      {"path is a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "encryption_key");
         return dir / "encryption_key";
       },
       "Is a directory"},
      {"parent is a file",
       [](const fs::path& dir) {
         write_all(dir / "home", "not a folder");
         return dir / "home" / "encryption_key";
       },
       "Not a directory"},
      {"symbolic link loop",
       [](const fs::path& dir) {
         fs::create_symlink("encryption_key", dir / "encryption_key");
         return dir / "encryption_key";
       },
       "Too many levels of symbolic links"},
      {"dangling symbolic link",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "moved" / "encryption_key", dir / "encryption_key");
         return dir / "encryption_key";
       },
       "No such file or directory"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / std::to_string(i);
    fs::create_directories(dir);
    const fs::path path = c.setup(dir);
    auto before = snapshot();
    EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(path); }),
              "Failed to read " + q(path) + ": " + c.reason);
    EXPECT_EQ(snapshot(), before);
  }
}

// Permission bits do not stop root, so these cases run only for other users.
TEST_F(LlmKeyServiceTest, BootstrapReportsPermissionFailuresWithoutWriting) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not apply to root";
  {
    SCOPED_TRACE("unreadable key file");
    const fs::path path = root_ / "a" / "encryption_key";
    fs::create_directories(path.parent_path());
    write_all(path, platform::crypto::base64_encode(counting_key()));
    ASSERT_EQ(::chmod(path.c_str(), 0000), 0);
    auto before = snapshot();
    EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(path); }),
              "Failed to read " + q(path) + ": Permission denied");
    EXPECT_EQ(snapshot(), before);
  }
  {
    SCOPED_TRACE("folder that cannot be searched");
    const fs::path dir = root_ / "b";
    fs::create_directories(dir);
    write_all(dir / "encryption_key", platform::crypto::base64_encode(counting_key()));
    ASSERT_EQ(::chmod(dir.c_str(), 0000), 0);
    EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(dir / "encryption_key"); }),
              "Failed to read " + q(dir / "encryption_key") + ": Permission denied");
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(read_all(dir / "encryption_key"), platform::crypto::base64_encode(counting_key()));
  }
  {
    SCOPED_TRACE("parent folder cannot be created");
    const fs::path locked = root_ / "c";
    fs::create_directories(locked);
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    const fs::path path = locked / "home" / "encryption_key";
    EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(path); }),
              "Failed to create " + q(path.parent_path()) + ": Permission denied");
  }
  {
    SCOPED_TRACE("key file cannot be written");
    const fs::path locked = root_ / "d";
    fs::create_directories(locked);
    ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    const fs::path path = locked / "encryption_key";
    EXPECT_EQ(internal_error_of([&] { svc::bootstrap_encryption_key(path); }),
              "Failed to write " + q(path) + ": Permission denied");
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    EXPECT_TRUE(fs::is_empty(locked));
  }
}

}  // namespace
