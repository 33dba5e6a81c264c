/*
 * Stores each user's local LLM providers and the per-user switch that selects one. Text from a
 * request goes through the normalize functions first, then a key, if given, is encrypted into its
 * columns, and only then does a write reach the database. Reads for display go through one column
 * list and one row mapper that leave the encrypted key out; get_decrypted is the single path that
 * turns the stored key back into plain text. The statements on the provider table match on the
 * user id, and the selection itself lives on the users row.
 */
#include "services/llm/local_provider_service.hpp"

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::local_provider_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Compared exactly after trimming. The error text in normalize_kind spells out the same list, so a
// new kind has to be added in both places.
constexpr std::string_view kKinds[] = {"ollama", "lmstudio", "custom"};
// Shared by the SELECT and RETURNING clauses whose rows go to provider_from, so it must name every
// column read there. The ciphertext and nonce are left out on purpose of display; only key_hint
// speaks for the key.
constexpr const char* kColumns = "id, user_id, name, kind, base_url, model, key_hint, created_at, updated_at";
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kForeignKeyViolation = "23503";

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. For "é" (C3
// A9), C3 masks to C0 and counts, A9 masks to 80 and does not, so the result is 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Reads columns by name but fills LocalProvider by position, so the order here has to follow the
// order of its members.
LocalProvider provider_from(const pg::Row& row) {
  return LocalProvider{
      row.get<platform::Uuid>("id"),        row.get<platform::Uuid>("user_id"),
      row.get<std::string>("name"),         row.get<std::string>("kind"),
      row.get<std::string>("base_url"),     row.get<std::string>("model"),
      row.get<std::string>("key_hint"),     row.get<pg::Timestamp>("created_at"),
      row.get<pg::Timestamp>("updated_at"),
  };
}

// The key columns of a row: ciphertext, nonce and hint, or NULL, NULL and "".
struct KeyColumns {
  // The defaults describe a row without a key, so writing an untouched KeyColumns clears whatever
  // key was stored.
  pg::Param ciphertext = pg::null(pg::oid::kBytea);
  pg::Param nonce = pg::null(pg::oid::kBytea);
  std::string hint;
};

// Encrypts a key that is given and not empty; the key is used as sent, not trimmed.
KeyColumns key_columns(const std::optional<std::string>& api_key) {
  KeyColumns out;
  if (!api_key || api_key->empty()) return out;
  auto key = get_encryption_key();
  auto sealed = encrypt(*api_key, key);
  // The encryption key is needed only for the one call above, so its local copy is wiped before
  // the row values are built.
  platform::crypto::cleanse(key);
  out.ciphertext = pg::bytea(sealed.ciphertext);
  out.nonce = pg::bytea(sealed.nonce);
  // The hint is taken from the plain text now and stored beside the ciphertext, which lets list
  // and get show it without decrypting anything.
  out.hint = mask_key(*api_key);
  return out;
}

// Runs a write whose unique violation means a name already in use.
template <class Fn>
auto unique_write(Fn&& fn) {
  // Only pg::Error is caught here. It leaves as an AppError, a conflict or a database error as
  // map_unique_error decides; other exceptions pass unchanged.
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw map_unique_error(e);
  }
}

}  // namespace

std::string normalize_kind(std::string_view kind) {
  std::string_view trimmed = platform::text::trim(kind);
  // " ollama " is accepted and comes back as "ollama", while "Ollama" matches no entry and falls
  // through to the throw.
  for (auto k : kKinds)
    if (k == trimmed) return std::string(trimmed);
  throw AppError::bad_request("invalid kind '" + std::string(trimmed) +
                              "'. Supported: ollama, lmstudio, custom");
}

std::string normalize_name(std::string_view name) {
  std::string_view trimmed = platform::text::trim(name);
  if (trimmed.empty()) throw AppError::bad_request("local provider name cannot be empty");
  // The limit applies to the trimmed text and to characters, not bytes: 80 times "é" is 160 bytes
  // and passes, 81 characters fail.
  if (char_count(trimmed) > kMaxNameChars) {
    throw AppError::bad_request("local provider name too long (max " + std::to_string(kMaxNameChars) +
                                " characters)");
  }
  return std::string(trimmed);
}

std::string normalize_non_empty(std::string_view value, std::string_view field) {
  std::string_view trimmed = platform::text::trim(value);
  if (trimmed.empty()) throw AppError::bad_request(std::string(field) + " cannot be empty");
  return std::string(trimmed);
}

std::string normalize_base_url(std::string_view value) {
  std::string url = normalize_non_empty(value, "base_url");
  // The check sees the trimmed URL, the very string that is returned and stored.
  llm_key_service::check_base_url(url);
  return url;
}

AppError map_unique_error(const pg::Error& e) {
  // Only the SQLSTATE is looked at, not the constraint's name, so this mapping fits statements
  // where the provider name is the one value that can collide.
  if (e.sqlstate() == kUniqueViolation)
    return AppError::conflict("a local provider with this name already exists");
  return AppError::database(e);
}

std::vector<LocalProvider> list(pg::Pool& pool, const platform::Uuid& user_id) {
  std::vector<LocalProvider> out;
  for (auto row : pool.exec(std::string("SELECT ") + kColumns +
                                " FROM user_local_providers WHERE user_id = $1 ORDER BY updated_at DESC",
                            {pg::uuid(user_id)}))
    out.push_back(provider_from(row));
  return out;
}

LocalProvider get(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id) {
  // Matching id and owner in one query gives the same "not found" for a missing provider and for
  // one of another user.
  auto row = pool.exec(std::string("SELECT ") + kColumns +
                           " FROM user_local_providers WHERE id = $1 AND user_id = $2",
                       {pg::uuid(id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return provider_from(*row);
}

LocalProvider create(pg::Pool& pool, const platform::Uuid& user_id, const CreateLocalProviderRequest& req) {
  // All values are validated, and the key encrypted, before the insert. With several bad values
  // the client sees the first in this order: name, kind, base_url, model.
  auto name = normalize_name(req.name);
  auto kind = normalize_kind(req.kind);
  auto base_url = normalize_base_url(req.base_url);
  auto model = normalize_non_empty(req.model, "model");
  auto key = key_columns(req.api_key);
  return unique_write([&] {
    return provider_from(
        pool.exec(std::string("INSERT INTO user_local_providers "
                              "(user_id, name, kind, base_url, model, encrypted_key, nonce, key_hint) "
                              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ") +
                      kColumns,
                  {pg::uuid(user_id), pg::text(name), pg::text(kind), pg::text(base_url), pg::text(model),
                   key.ciphertext, key.nonce, pg::text(key.hint)})
            .one());
  });
}

LocalProvider update(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id,
                     const UpdateLocalProviderRequest& req) {
  // The row is locked before the change is merged into it: two edits of one provider run one
  // after the other, and the second keeps what the first changed.
  auto tx = pool.begin();
  auto locked = tx.exec(std::string("SELECT ") + kColumns +
                            " FROM user_local_providers WHERE id = $1 AND user_id = $2 FOR UPDATE",
                        {pg::uuid(id), pg::uuid(user_id)})
                    .maybe_one();
  if (!locked) throw AppError::not_found("not found");
  const auto current = provider_from(*locked);
  // A member missing from the request takes its value from the locked row, so the UPDATE can
  // always write all four columns. A request with only a model keeps name, kind and base_url as
  // they were.
  auto name = req.name ? normalize_name(*req.name) : current.name;
  auto kind = req.kind ? normalize_kind(*req.kind) : current.kind;
  auto base_url = req.base_url ? normalize_base_url(*req.base_url) : current.base_url;
  auto model = req.model ? normalize_non_empty(*req.model, "model") : current.model;

  // The position in this vector is the placeholder number: id is $1 and model is $6, which makes
  // $7 the next free one for the key columns.
  std::vector<pg::Param> params = {pg::uuid(id),   pg::uuid(user_id),  pg::text(name),
                                   pg::text(kind), pg::text(base_url), pg::text(model)};
  std::string sql =
      "UPDATE user_local_providers SET name = $3, kind = $4, base_url = $5, model = $6, updated_at = now()";
  if (req.api_key) {
    // Clear (null or "") or replace; an absent key keeps the stored columns.
    auto key = key_columns(*req.api_key);
    // The three pushes below must keep this order, since they become $7, $8 and $9.
    sql += ", encrypted_key = $7, nonce = $8, key_hint = $9";
    params.push_back(key.ciphertext);
    params.push_back(key.nonce);
    params.push_back(pg::text(key.hint));
  }
  // The WHERE clause comes last because the SET list may just have grown.
  sql += std::string(" WHERE id = $1 AND user_id = $2 RETURNING ") + kColumns;
  // A rename to a name already taken fails in this statement, so the conflict is raised before the
  // commit.
  auto row = unique_write([&] { return tx.exec(sql, params).one(); });
  tx.commit();
  return provider_from(row);
}

bool remove(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& id) {
  return pool.exec("DELETE FROM user_local_providers WHERE id = $1 AND user_id = $2",
                   {pg::uuid(id), pg::uuid(user_id)})
             .rows_affected() > 0;
}

void set_active(pg::Pool& pool, const platform::Uuid& user_id, const std::optional<platform::Uuid>& id) {
  // Called only for its exception. The UPDATE below does not compare the provider's owner, so this
  // look-up is what keeps a user from selecting someone else's provider.
  if (id) get(pool, user_id, *id);
  try {
    pool.exec("UPDATE users SET active_local_provider_id = $2 WHERE user_id = $1",
              {pg::uuid(user_id), pg::uuid(id)});
  } catch (const pg::Error& e) {
    // The provider was deleted between the look-up and the write.
    if (e.sqlstate() == kForeignKeyViolation) throw AppError::not_found("not found");
    throw;
  }
}

void set_use_local(pg::Pool& pool, const platform::Uuid& user_id, bool enabled) {
  // One statement, so the switch and the cleared cloud choice change together.
  pool.exec(
      "UPDATE users SET use_local = $2, "
      "active_llm_provider = CASE WHEN $2 THEN active_llm_provider ELSE NULL END WHERE user_id = $1",
      {pg::uuid(user_id), pg::boolean(enabled)});
}

// Both values come from one row in one query, so the switch and the provider id belong to the same
// state.
Selection get_selection(pg::Pool& pool, const platform::Uuid& user_id) {
  auto row = pool.exec("SELECT use_local, active_local_provider_id FROM users WHERE user_id = $1",
                       {pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return {};
  return {row->get<bool>("use_local"), row->get<std::optional<platform::Uuid>>("active_local_provider_id")};
}

std::optional<LocalProviderRow> get_decrypted(pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& id) {
  auto row = pool.exec(
                     "SELECT id, user_id, name, kind, base_url, model, encrypted_key, nonce "
                     "FROM user_local_providers WHERE id = $1 AND user_id = $2",
                     {pg::uuid(id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  // The key starts as none and is filled in below only when the row stores one.
  LocalProviderRow out{row->get<platform::Uuid>("id"),
                       row->get<platform::Uuid>("user_id"),
                       row->get<std::string>("name"),
                       row->get<std::string>("kind"),
                       row->get<std::string>("base_url"),
                       row->get<std::string>("model"),
                       std::nullopt};
  auto ciphertext = row->get<std::optional<std::vector<std::uint8_t>>>("encrypted_key");
  auto nonce = row->get<std::optional<std::vector<std::uint8_t>>>("nonce");
  // Decryption needs both columns; key_columns writes them together or leaves both NULL. A row
  // without them is still returned, for providers that need no key.
  if (ciphertext && nonce) {
    auto key = get_encryption_key();
    out.api_key = decrypt(*ciphertext, *nonce, key);
    platform::crypto::cleanse(key);
  }
  return out;
}

}  // namespace zarvo_backend::services::local_provider_service
