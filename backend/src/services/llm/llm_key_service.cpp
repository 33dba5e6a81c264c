/*
 * Keeps users' LLM provider keys encrypted in the database, with the choice of active provider and
 * cloud model, and manages the key file that can hold the master key. save_key normalises the
 * provider name, checks the provider's options, encrypts with AES-256-GCM and stores ciphertext,
 * nonce and a masked hint in one row; get_decrypted_key takes the same path backwards. Both read
 * the master key from ENCRYPTION_KEY on each call. bootstrap_encryption_key loads or creates the
 * key file and only returns the text, so its caller must put it into the environment before keys
 * can be saved or read.
 */
#include "services/llm/llm_key_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::llm_key_service {

namespace {

namespace crypto = platform::crypto;
namespace fs = std::filesystem;
namespace pg = platform::pg;
using error::AppError;

constexpr std::string_view kTarget = "zarvo_backend::services::llm_key_service";
// The key length of AES-256. It has to agree with the 32-element arrays that encrypt and decrypt
// take.
constexpr std::size_t kKeySize = 32;
// Shared by the two ways decryption can fail after the cipher is set up, an empty result and a
// CipherError, so both read the same to the caller.
constexpr const char* kDecryptionFailed = "Decryption failed (wrong key or corrupted data)";
// Keys shorter than this show no characters at all: four at each end would give
// away too much of a short key.
constexpr std::size_t kMaskMinBytes = 16;
// With the minimum of 16 bytes above, showing four at each end still hides at least eight.
constexpr std::size_t kMaskEndBytes = 4;

// Functions that store, read or delete by provider name go through here first, so an alias and its
// canonical name reach the same row: a key saved as "anthropic" is found as "claude".
std::string canonical_or_throw(std::string_view name) {
  auto canonical = canonical_provider(name);
  if (!canonical) throw AppError::bad_request("Unknown provider: " + std::string(name));
  return *canonical;
}

// `db` is the pool or a transaction.
template <class Db>
void store_active_provider(Db& db, const platform::Uuid& user_id,
                           const std::optional<std::string>& provider) {
  // The name is checked before the update runs, so an unknown provider leaves the user's choice as
  // it was. An absent provider skips the check.
  std::optional<std::string> canonical;
  if (provider) canonical = canonical_or_throw(*provider);
  db.exec("UPDATE users SET active_llm_provider = $2 WHERE user_id = $1",
          {pg::uuid(user_id), pg::text(canonical)});
}

std::string quoted(const fs::path& path) {
  return platform::log::quoted(path.string());
}

// The operating system's description of an errno value.
std::string system_text(int err) {
  return std::system_category().message(err);
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in the meantime.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; close errors of a written file matter.
  int close() {
    int rc = ::close(fd_);
    // Cleared whatever close returned: Linux releases the descriptor even when close reports an
    // error, so the destructor must not try again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The whole content of a file, or the errno of the failing call.
std::optional<std::string> read_file(const fs::path& path, int& err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, because the close in Fd's destructor may overwrite errno.
    err = errno;
    return std::nullopt;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      err = errno;
      // What was read so far may already be part of the key, so it is wiped before the string is
      // freed.
      crypto::cleanse({reinterpret_cast<std::uint8_t*>(content.data()), content.size()});
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // The buffer still holds the last chunk, which for a short key file is the whole key.
  crypto::cleanse({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
  return content;
}

// write may accept fewer bytes than offered, so the view shrinks until nothing is left: after 20
// of 44 bytes, 24 remain for the next round. On false, errno still belongs to the failing write,
// and the caller reports it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a rename inside `dir` durable. Best effort: the key file is complete and
// in place either way; only a crash right now could lose the new name.
void sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the working directory.
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

enum class WriteOutcome { Written, AlreadyExists };

// Writes `content` as a new file at `path` without ever exposing a partial file or
// one readable by others: a temporary file beside it, created exclusively with
// mode 0600, is filled, synced and renamed into place. The rename does not replace
// a file that appeared meanwhile (another process won the race); then the caller
// reads that one instead.
WriteOutcome write_new_key_file(const fs::path& path, std::string_view content) {
  // Returns the error instead of throwing it, so that each call site shows its own throw.
  auto fail = [&](int err) {
    return AppError::internal("Failed to write " + quoted(path) + ": " + system_text(err));
  };

  fs::path tmp;
  int raw_fd = -1;
  // A leftover file with the same process id must not block the start. For a path "key" and
  // process 4711 the names tried are key.tmp-4711-0 to key.tmp-4711-7; only EEXIST moves on to the
  // next, any other error ends the search.
  for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // O_EXCL makes the open fail when the name exists in any form, a symbolic link included, so
    // the key is never written into somebody else's file.
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw_fd < 0 && errno != EEXIST) throw fail(errno);
  }
  if (raw_fd < 0) throw fail(EEXIST);
  Fd fd(raw_fd);

  // The caller's errno is passed by value and thus read before unlink runs, so the cleanup cannot
  // change the reported reason.
  auto fail_and_remove = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(err);
  };
  if (!write_all(fd.get(), content)) throw fail_and_remove(errno);
  // The content has to reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial key file.
  if (::fsync(fd.get()) != 0) throw fail_and_remove(errno);
  // Closed explicitly, because an error that only shows at close must stop the file from getting
  // its final name.
  if (fd.close() != 0) throw fail_and_remove(errno);

  // RENAME_NOREPLACE checks and renames in one atomic step. A separate existence check would leave
  // a gap in which another process could put its key there and have it replaced.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return WriteOutcome::AlreadyExists;
    }
    // A file system without no-replace renames: the key file was missing a moment
    // ago, so a plain rename is what remains.
    if (err != EINVAL && err != ENOSYS) throw fail_and_remove(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail_and_remove(errno);
  }
  sync_directory(path.parent_path());
  return WriteOutcome::Written;
}

// Steps for a key file that exists: read, trim, decode, check the length. The
// file is never changed here.
std::string load_existing_key(const fs::path& path) {
  int err = 0;
  auto content = read_file(path, err);
  if (!content) throw AppError::internal("Failed to read " + quoted(path) + ": " + system_text(err));
  if (!platform::text::is_valid_utf8(*content)) {
    throw AppError::internal("Failed to read " + quoted(path) + ": stream did not contain valid UTF-8");
  }
  // Trimming accepts a file that ends in a newline, for instance one written by hand. The trimmed
  // base64 text is also what the function returns, not the decoded bytes.
  std::string key(platform::text::trim(*content));
  // Only now that `key` owns its copy can the buffer be wiped.
  crypto::cleanse({reinterpret_cast<std::uint8_t*>(content->data()), content->size()});

  std::string decode_error;
  auto decoded = crypto::base64_decode(key, &decode_error);
  if (!decoded) {
    throw AppError::internal("Stored encryption key at " + quoted(path) +
                             " is not valid base64: " + decode_error);
  }
  std::size_t length = decoded->size();
  // The decoded bytes serve only to check the length, so they are wiped before the check can
  // throw.
  crypto::cleanse(*decoded);
  if (length != kKeySize) {
    throw AppError::internal("Stored encryption key at " + quoted(path) + " is " + std::to_string(length) +
                             " bytes (expected 32). Delete the file to regenerate.");
  }
  return key;
}

// Generates a key, writes it and returns its base64 text. The value returned always matches the
// file: either this process's key was put in place, or another process came first and its key is
// loaded instead.
std::string create_key_file(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // An existing directory is no error here, so the call needs no check beforehand.
    fs::create_directories(parent, ec);
    if (ec) throw AppError::internal("Failed to create " + quoted(parent) + ": " + ec.message());
  }

  std::vector<std::uint8_t> raw;
  try {
    raw = crypto::random_bytes(kKeySize);
  } catch (const std::runtime_error& e) {
    throw AppError::internal(std::string("Failed to generate encryption key: ") + e.what());
  }
  // The file holds text, not raw bytes: 32 bytes become 44 base64 characters, written without a
  // newline.
  std::string key = crypto::base64_encode(raw);
  crypto::cleanse(raw);

  // The key generated here is dropped when the race is lost. Returning it would leave two
  // processes encrypting with different keys.
  if (write_new_key_file(path, key) == WriteOutcome::AlreadyExists) return load_existing_key(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw AppError::internal("Failed to stat " + quoted(path) + ": " + system_text(errno));
  }
  // Created 0600 already; this also undoes a umask that took the owner's bits away.
  if (::chmod(path.c_str(), 0600) != 0) {
    platform::log::warn(kTarget, "Failed to chmod {} to 0600: {}", platform::log::quoted(path.string()),
                        system_text(errno));
  }
  return key;
}

}  // namespace

// Reads and decodes the environment variable anew on each call and keeps no copy. The caller owns
// the returned array and should wipe it after use, as save_key and get_decrypted_key do.
std::array<std::uint8_t, 32> get_encryption_key() {
  const char* value = std::getenv("ENCRYPTION_KEY");
  if (value == nullptr || !platform::text::is_valid_utf8(value)) {
    throw AppError::internal("ENCRYPTION_KEY not configured");
  }
  std::string decode_error;
  auto decoded = crypto::base64_decode(value, &decode_error);
  if (!decoded) throw AppError::internal("Invalid ENCRYPTION_KEY (not valid base64): " + decode_error);
  if (decoded->size() != kKeySize) {
    std::size_t length = decoded->size();
    crypto::cleanse(*decoded);
    throw AppError::internal("ENCRYPTION_KEY must be 32 bytes (got " + std::to_string(length) + ")");
  }
  std::array<std::uint8_t, 32> key{};
  // The size check above guarantees that the copy fills the array exactly.
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::cleanse(*decoded);
  return key;
}

// Draws a fresh random nonce for each call, because GCM loses its protection when a nonce repeats
// under one key. Equal plaintexts therefore give different ciphertexts, and the nonce must be
// stored beside the ciphertext, since decrypt cannot work without it.
EncryptedValue encrypt(std::string_view plaintext, const std::array<std::uint8_t, 32>& key) {
  EncryptedValue out;
  try {
    out.nonce = crypto::random_bytes(crypto::kGcmNonceSize);
  } catch (const std::runtime_error& e) {
    throw AppError::internal(std::string("Encryption failed: ") + e.what());
  }
  try {
    out.ciphertext = crypto::aes256gcm_encrypt(
        key, std::span<const std::uint8_t, crypto::kGcmNonceSize>(out.nonce.data(), crypto::kGcmNonceSize),
        as_bytes(plaintext));
  } catch (const crypto::CipherError& e) {
    // A failure to set up the cipher gets its own text, apart from a failure while encrypting.
    if (e.stage() == crypto::CipherError::Stage::Init) {
      throw AppError::internal(std::string("Cipher init failed: ") + e.what());
    }
    throw AppError::internal(std::string("Encryption failed: ") + e.what());
  }
  return out;
}

std::string decrypt(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                    const std::array<std::uint8_t, 32>& key) {
  // A stored nonce of another length can only come from a damaged row.
  if (nonce.size() != crypto::kGcmNonceSize) {
    throw AppError::internal("Invalid nonce length: " + std::to_string(nonce.size()) + " (expected 12)");
  }
  std::optional<std::vector<std::uint8_t>> plain;
  try {
    // first<> requires at least that many bytes, which the length check above guarantees.
    plain = crypto::aes256gcm_decrypt(key, nonce.first<crypto::kGcmNonceSize>(), ciphertext);
  } catch (const crypto::CipherError& e) {
    if (e.stage() == crypto::CipherError::Stage::Init) {
      throw AppError::internal(std::string("Cipher init failed: ") + e.what());
    }
    throw AppError::internal(kDecryptionFailed);
  }
  // An empty optional means that the cipher rejected the data, while an empty stored text comes
  // back as an empty vector and passes.
  if (!plain) throw AppError::internal(kDecryptionFailed);

  std::string text(plain->begin(), plain->end());
  // The vector is wiped once the text has its copy; the returned string is the caller's to wipe.
  crypto::cleanse(*plain);
  std::string utf8_error;
  if (!platform::text::is_valid_utf8(text, &utf8_error)) {
    crypto::cleanse({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    throw AppError::internal("Decrypted data is not valid UTF-8: " + utf8_error);
  }
  return text;
}

std::string bootstrap_encryption_key(const fs::path& path) {
  struct stat st {};
  // Anything found at the path is loaded and checked, never replaced: a damaged key file gives an
  // error, not a new key.
  if (::stat(path.c_str(), &st) == 0) return load_existing_key(path);
  int err = errno;
  // Only a key file that is truly absent gets a new key: any other failure may
  // hide an existing key, and a new one would make every stored secret unreadable.
  if (err != ENOENT) throw AppError::internal("Failed to read " + quoted(path) + ": " + system_text(err));
  return create_key_file(path);
}

std::optional<std::string> canonical_provider(std::string_view name) {
  // The one alias. Other names must equal an entry of kProviderNames byte for byte, so a different
  // letter case is unknown.
  if (name == "anthropic") return std::string("claude");
  for (auto p : kProviderNames)
    if (p == name) return std::string(p);
  return std::nullopt;
}

// No row gives none, while a row that cannot be decrypted throws, so a caller can tell a missing
// key from an unreadable one.
std::optional<StoredKey> get_decrypted_key(pg::Pool& pool, const platform::Uuid& user_id,
                                           std::string_view provider) {
  auto canonical = canonical_or_throw(provider);
  auto row = pool.exec(
                     "SELECT encrypted_key, nonce, base_url, model FROM user_llm_keys "
                     "WHERE user_id = $1 AND provider = $2",
                     {pg::uuid(user_id), pg::text(canonical)})
                 .maybe_one();
  if (!row) return std::nullopt;
  auto ciphertext = row->get<std::vector<std::uint8_t>>("encrypted_key");
  auto nonce = row->get<std::vector<std::uint8_t>>("nonce");
  // Fetched only once a row exists, so a lookup without a stored key works even when
  // ENCRYPTION_KEY is not set.
  auto key = get_encryption_key();
  StoredKey out{decrypt(ciphertext, nonce, key), row->get<std::optional<std::string>>("base_url"),
                row->get<std::optional<std::string>>("model")};
  crypto::cleanse(key);
  return out;
}

// Reads the hint stored by save_key and decrypts nothing, so listing needs no ENCRYPTION_KEY and
// never touches the ciphertext.
std::vector<KeyInfo> list_keys(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<KeyInfo> out;
  for (auto row : pool.exec("SELECT provider, key_hint, base_url, model FROM user_llm_keys "
                            "WHERE user_id = $1 ORDER BY provider",
                            {pg::uuid(user_id)})) {
    out.push_back({row.get<std::string>("provider"), row.get<std::string>("key_hint"),
                   row.get<std::optional<std::string>>("base_url"),
                   row.get<std::optional<std::string>>("model")});
  }
  return out;
}

std::optional<std::string> get_active_provider(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row =
      pool.exec("SELECT active_llm_provider FROM users WHERE user_id = $1", {pg::uuid(user_id)}).maybe_one();
  // An unknown user and a user without an active provider both come back as none.
  if (!row) return std::nullopt;
  return row->get<std::optional<std::string>>(0);
}

void set_active_provider(pg::Pool& pool, const platform::Uuid& user_id,
                         const std::optional<std::string>& provider) {
  store_active_provider(pool, user_id, provider);
}

// The overload for callers that need the choice to commit together with other writes, such as a
// save_key in the same transaction.
void set_active_provider(pg::Transaction& tx, const platform::Uuid& user_id,
                         const std::optional<std::string>& provider) {
  store_active_provider(tx, user_id, provider);
}

void check_base_url(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(base_url);
  bool ok = parsed.has_value() &&
            (parsed->scheme_id() == boost::urls::scheme::http ||
             parsed->scheme_id() == boost::urls::scheme::https) &&
            parsed->has_authority() && !parsed->host().empty();
  if (!ok) throw AppError::bad_request("base_url must be an http(s) URL");
}

void save_key(pg::Transaction& tx, const platform::Uuid& user_id, std::string_view provider,
              std::string_view api_key, const std::optional<std::string>& base_url,
              const std::optional<std::string>& model) {
  // All checks come before the encryption and the insert, so a refused request leaves the stored
  // row untouched.
  auto canonical = canonical_or_throw(provider);
  if (canonical == "custom") {
    if (!base_url || base_url->empty() || !model || model->empty()) {
      throw AppError::bad_request("Custom provider requires both base_url and model");
    }
    check_base_url(*base_url);
  } else if (base_url || model) {
    // Presence alone counts here: even an empty base_url or model is refused for the other
    // providers.
    throw AppError::bad_request("base_url/model are only valid for provider='custom', not '" + canonical +
                                "'");
  }
  auto key = get_encryption_key();
  auto sealed = encrypt(api_key, key);
  crypto::cleanse(key);
  // One row per user and provider. Saving again replaces ciphertext and nonce together, which must
  // stay a pair, and also the hint, base_url and model, so nothing of the earlier key remains in
  // the row.
  tx.exec(
      "INSERT INTO user_llm_keys (user_id, provider, encrypted_key, nonce, key_hint, base_url, model, "
      "updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, now()) ON CONFLICT (user_id, provider) DO UPDATE SET "
      "encrypted_key = EXCLUDED.encrypted_key, nonce = EXCLUDED.nonce, key_hint = EXCLUDED.key_hint, "
      "base_url = EXCLUDED.base_url, model = EXCLUDED.model, updated_at = now()",
      {pg::uuid(user_id), pg::text(canonical), pg::bytea(sealed.ciphertext), pg::bytea(sealed.nonce),
       pg::text(mask_key(api_key)), pg::text(base_url), pg::text(model)});
}

void delete_key(pg::Pool& pool, const platform::Uuid& user_id, std::string_view provider) {
  auto canonical = canonical_or_throw(provider);
  // Both statements share a transaction, so the active provider is not left pointing at a key that
  // was just deleted.
  auto tx = pool.begin();
  tx.exec("DELETE FROM user_llm_keys WHERE user_id = $1 AND provider = $2",
          {pg::uuid(user_id), pg::text(canonical)});
  // Clears the choice only if it names the deleted provider: deleting "custom" while "claude" is
  // active leaves "claude" active.
  tx.exec("UPDATE users SET active_llm_provider = NULL WHERE user_id = $1 AND active_llm_provider = $2",
          {pg::uuid(user_id), pg::text(canonical)});
  tx.commit();
}

std::optional<platform::Uuid> get_active_cloud_model_id(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row = pool.exec("SELECT active_cloud_model_id FROM users WHERE user_id = $1", {pg::uuid(user_id)})
                 .maybe_one();
  // As with the provider, an unknown user and an unset model both give none.
  if (!row) return std::nullopt;
  return row->get<std::optional<platform::Uuid>>(0);
}

void set_active_cloud_model_id(pg::Transaction& tx, const platform::Uuid& user_id,
                               const std::optional<platform::Uuid>& model_id) {
  tx.exec("UPDATE users SET active_cloud_model_id = $2 WHERE user_id = $1",
          {pg::uuid(user_id), pg::uuid(model_id)});
}

std::string mask_key(std::string_view key) {
  if (key.empty()) return {};
  // A fixed text, so that not even the length of a short key shows.
  if (key.size() < kMaskMinBytes) return "****";
  // For a 20-byte key the bounds are 4 and 16: the first and last four bytes stay visible and the
  // twelve between them are elided.
  return platform::text::elide_middle(key, kMaskEndBytes, key.size() - kMaskEndBytes);
}

}  // namespace zarvo_backend::services::llm_key_service
