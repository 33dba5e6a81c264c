/*
 * Stores website logins, provider accounts and the federated logins that tie a site to such an
 * account, and releases their secrets only for a matching page. Writes first check and normalize
 * the request, then seal the secret members as one encrypted JSON object; labels, sites and hints
 * stay in clear columns so that listing needs no decryption. Updates that touch a secret lock the
 * row, open the object, merge the change and seal it again. Reveals look up the user's row,
 * compare hosts, and only then decrypt and compute the current one-time code.
 */
#include "services/vault/login_credential_service.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <stdexcept>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "platform/totp.hpp"
#include "services/vault/credential_service.hpp"
#include "services/vault/site_host.hpp"

namespace zarvo_backend::services::login_credential_service {

namespace pg = platform::pg;
namespace json = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

// PostgreSQL error codes that the write wrappers below turn into a conflict or a not-found answer.
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kForeignKeyViolation = "23503";
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxAccountNameBytes = 320;
// Compared with a byte count, which equals the character count because checked_provider has by
// then let only ASCII through.
constexpr std::size_t kMaxProviderChars = 50;

// These lists name no ciphertext or nonce, so rows returned to callers through them carry no
// secret. The mapping functions below read the columns by name, so both must change together.
constexpr const char* kLoginColumns =
    "credential_id, label, site_host, username_hint, has_totp, require_approval, created_at, updated_at";
constexpr const char* kAccountColumns =
    "account_id, provider, label, account_name, has_totp, created_at, updated_at";
// The columns of a federated login joined with its account (f: the login, a: the account).
constexpr const char* kFederatedColumns =
    "f.federated_login_id, f.site_host, f.provider_account_id, a.provider, a.label AS account_label, "
    "a.account_name, f.label, f.require_approval, f.created_at, f.updated_at";

// Overwrites this string's own bytes in place. Every copy of a secret has its own buffer and needs
// its own wipe.
void wipe(std::string& text) {
  platform::crypto::cleanse({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// The secret members of one encrypted object; their bytes are wiped when it goes.
struct Secrets {
  std::optional<std::string> username;  // logins only
  std::string password;
  std::optional<std::string> totp_secret;

  // Copying is disabled so that secrets do not multiply unnoticed. Callers fill one object in
  // place, and the destructor wipes whatever members are set when the scope ends, also when an
  // exception leaves it.
  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  ~Secrets() {
    if (username) wipe(*username);
    wipe(password);
    if (totp_secret) wipe(*totp_secret);
  }
};

struct Sealed {
  std::vector<std::uint8_t> ciphertext;
  std::vector<std::uint8_t> nonce;
};

// Encrypts the secrets' JSON object under a fresh nonce.
Sealed seal(const Secrets& secrets) {
  // Absent members are left out rather than written as null. A provider account without a one-time
  // code secret is sealed as an object holding only "password", and open_into accepts exactly that
  // form.
  json::object object;
  if (secrets.username) object["username"] = *secrets.username;
  object["password"] = secrets.password;
  if (secrets.totp_secret) object["totp_secret"] = *secrets.totp_secret;
  std::string text = json::serialize(object);
  // The JSON object holds its own copies of the values, so they are wiped as soon as the
  // serialized text exists.
  for (auto& member : object)
    if (member.value().is_string()) {
      auto& s = member.value().as_string();
      platform::crypto::cleanse({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
    }
  auto key = credential_service::get_encryption_key();
  llm_key_service::EncryptedValue sealed;
  // Both the key and the plaintext are wiped before an encryption error travels on, just as they
  // are after a success.
  try {
    sealed = credential_service::encrypt(text, key);
  } catch (...) {
    platform::crypto::cleanse(key);
    wipe(text);
    throw;
  }
  platform::crypto::cleanse(key);
  wipe(text);
  return {std::move(sealed.ciphertext), std::move(sealed.nonce)};
}

// Decrypts a stored object into `out`. A row the key cannot open answers the helper's
// error; one that opens to something else is unreadable, said without its content.
void open_into(const pg::Row& row, Secrets& out) {
  // The query that produced the row has to select both columns, since the nonce stored beside a
  // ciphertext is needed to open it.
  auto ciphertext = row.get<std::vector<std::uint8_t>>("encrypted_value");
  auto nonce = row.get<std::vector<std::uint8_t>>("nonce");
  auto key = credential_service::get_encryption_key();
  std::string text;
  try {
    text = credential_service::decrypt(ciphertext, nonce, key);
  } catch (...) {
    platform::crypto::cleanse(key);
    throw;
  }
  platform::crypto::cleanse(key);
  // Parsing reports a syntax error through the code instead of throwing, so the decrypted text is
  // wiped before the result is judged.
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  wipe(text);
  auto fail = [] { return AppError::internal("Stored login is not readable"); };
  if (ec || !value.is_object()) throw fail();
  auto& object = value.as_object();
  // A missing member and a null one both count as absent, while any other type that is not a
  // string makes the whole object unreadable.
  auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    const auto* member = object.if_contains(name);
    if (member == nullptr || member->is_null()) return std::nullopt;
    if (!member->is_string()) throw fail();
    return std::string(member->as_string());
  };
  out.username = text_member("username");
  // The password is the one member both kinds of record must have. The username is missing for
  // provider accounts, and the one-time code secret is optional everywhere.
  auto password = text_member("password");
  if (!password) throw fail();
  out.password = std::move(*password);
  out.totp_secret = text_member("totp_secret");
  // The members were copied into `out`, so the parsed object's own strings are wiped here; `out`
  // wipes its copies when it is destroyed.
  for (auto& member : object)
    if (member.value().is_string()) {
      auto& s = member.value().as_string();
      platform::crypto::cleanse({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
    }
}

// Trimmed, not empty, at most kMaxLabelChars characters.
std::string checked_label(std::string_view value, std::string_view member = "label") {
  // The limit is counted in characters after trimming, so surrounding blanks never make a label
  // too long, and a label of blanks only is refused as empty.
  auto trimmed = platform::text::trim(value);
  if (trimmed.empty()) throw AppError::bad_request(std::string(member) + " cannot be empty");
  if (platform::text::code_points(trimmed) > kMaxLabelChars)
    throw AppError::bad_request(std::string(member) + " too long (max " + std::to_string(kMaxLabelChars) +
                                " characters)");
  return std::string(trimmed);
}

// An optional label: absent is "", given is trimmed and at most kMaxLabelChars characters.
std::string optional_label(const std::optional<std::string>& value) {
  if (!value) return {};
  // Unlike checked_label, a text of blanks only is accepted here and becomes "", the same value as
  // an absent label.
  auto trimmed = platform::text::trim(*value);
  if (platform::text::code_points(trimmed) > kMaxLabelChars)
    throw AppError::bad_request("label too long (max " + std::to_string(kMaxLabelChars) + " characters)");
  return std::string(trimmed);
}

std::string checked_site(std::string_view value) {
  // The value is stored in normalized form because later lookups compare it as exact text with
  // normalized page hosts.
  auto host = site_host::normalize(value);
  if (!host || host->size() > kMaxHostBytes)
    throw AppError::bad_request("site_host must be a host name or a URL");
  // A login applies to hosts below its site as well, so an entry for a suffix such as "co.uk"
  // would reach every site registered under it.
  if (site_host::is_public_suffix(*host))
    throw AppError::bad_request("site_host is a public suffix, not a site: " + *host);
  return *host;
}

// A secret text member: not empty and at most `max_bytes`; kept as given (a password may
// begin or end with a blank). The message names the member only.
void check_secret_text(std::string_view value, std::string_view member, std::size_t max_bytes) {
  // The limit counts bytes, not characters, so a password of accented letters reaches it sooner
  // than its visible length suggests.
  if (value.empty()) throw AppError::bad_request(std::string(member) + " cannot be empty");
  if (value.size() > max_bytes)
    throw AppError::bad_request(std::string(member) + " too long (max " + std::to_string(max_bytes) +
                                " bytes)");
}

std::string checked_username(std::string_view value) {
  // Surrounding blanks are dropped from a username before the length check, whereas a password
  // goes through check_secret_text exactly as typed.
  auto trimmed = platform::text::trim(value);
  check_secret_text(trimmed, "username", kMaxUsernameBytes);
  return std::string(trimmed);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Folding works byte by byte, which is enough for the ASCII keywords compared here. The casts in
  // the loop matter: passing a negative char to std::tolower is undefined behaviour.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The secret of a key URI ("otpauth://totp/Bank:alice?secret=...&issuer=Bank", what an
// authenticator's QR code holds), when its settings are those codes are made with here.
std::string secret_of_key_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw AppError::bad_request("totp_secret is not valid base32");
  if (!equals_ignoring_case(parsed->host(), "totp"))
    throw AppError::bad_request("totp_secret: only time-based (otpauth://totp/) keys are supported");
  std::optional<std::string> secret;
  // An absent algorithm, digits or period passes as the supported default, and unknown parameters
  // such as the issuer are ignored. With "digits=8" the URI is refused, since the codes made from
  // it would not match. If "secret" appears twice, the last one wins.
  for (auto param : parsed->params()) {
    const std::string& key = param.key;
    // A parameter written without "=" counts as an empty value, so a bare "digits" is refused
    // rather than taken as the default.
    const std::string value = param.has_value ? param.value : std::string();
    bool supported = true;
    if (equals_ignoring_case(key, "secret")) {
      secret = value;
    } else if (equals_ignoring_case(key, "algorithm")) {
      supported = equals_ignoring_case(value, "SHA1");
    } else if (equals_ignoring_case(key, "digits")) {
      supported = value == "6";
    } else if (equals_ignoring_case(key, "period")) {
      supported = value == "30";
    }
    if (!supported)
      throw AppError::bad_request("totp_secret: only SHA1 codes of 6 digits every 30 seconds are supported");
  }
  if (!secret) throw AppError::bad_request("totp_secret: the key URI has no secret");
  return *secret;
}

// None for an absent, null or empty secret; else its stored form (upper case, no blanks).
// A key URI gives its secret.
std::optional<std::string> checked_totp(const std::optional<std::string>& value) {
  // Blank text counts as no secret, which lets an update remove a stored secret by sending an
  // empty one.
  if (!value || platform::text::trim(*value).empty()) return std::nullopt;
  std::string_view text = platform::text::trim(*value);
  std::string from_uri;
  if (text.size() > 10 && equals_ignoring_case(text.substr(0, 10), "otpauth://")) {
    from_uri = secret_of_key_uri(text);
    // The view now points into from_uri, so that string must stay alive and unwiped until
    // normalization is done.
    text = from_uri;
  }
  auto normalized = platform::totp::normalize_secret(text);
  wipe(from_uri);
  if (!normalized) throw AppError::bad_request("totp_secret is not valid base32");
  // The limit applies to the normalized form, so blanks that group the characters of a typed
  // secret do not count towards it.
  if (normalized->size() > kMaxTotpSecretChars) {
    wipe(*normalized);
    throw AppError::bad_request("totp_secret too long (max " + std::to_string(kMaxTotpSecretChars) +
                                " characters)");
  }
  return normalized;
}

std::string checked_provider(const std::optional<std::string>& value) {
  // Only an absent provider defaults to google; a given one that is blank fails the empty check
  // below.
  if (!value) return "google";
  std::string provider(platform::text::trim(*value));
  // Lower-casing matters because sign_in_hosts compares names exactly: " Google " is stored as
  // "google" and so finds its hosts. The first character outside letters, digits, "-", "_" and "."
  // ends the check with an error.
  for (char& c : provider) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) throw AppError::bad_request("provider must be a short name such as google");
  }
  if (provider.empty() || provider.size() > kMaxProviderChars)
    throw AppError::bad_request("provider must be a short name such as google");
  return provider;
}

std::string checked_account_name(std::string_view value) {
  // The account name is kept in a clear column and not in the sealed object, so it can be listed
  // without the key.
  auto trimmed = platform::text::trim(value);
  if (trimmed.empty()) throw AppError::bad_request("account_name cannot be empty");
  if (trimmed.size() > kMaxAccountNameBytes)
    throw AppError::bad_request("account_name too long (max " + std::to_string(kMaxAccountNameBytes) +
                                " bytes)");
  return std::string(trimmed);
}

// Runs a write whose unique violation means a name already in use.
template <class Fn>
auto unique_write(std::string_view conflict, Fn&& fn) {
  // Other database errors are rethrown unchanged, which federated_write relies on to recognize a
  // foreign key violation.
  try {
    return fn();
  } catch (const pg::Error& e) {
    if (e.sqlstate() == kUniqueViolation) throw AppError::conflict(std::string(conflict));
    throw;
  }
}

// Expects the kLoginColumns set, whether it comes from a SELECT or from the RETURNING clause of a
// write.
LoginCredential login_from(const pg::Row& row) {
  return LoginCredential{row.get<Uuid>("credential_id"),
                         row.get<std::string>("label"),
                         row.get<std::string>("site_host"),
                         row.get<std::string>("username_hint"),
                         row.get<bool>("has_totp"),
                         row.get<bool>("require_approval"),
                         row.get<pg::Timestamp>("created_at"),
                         row.get<pg::Timestamp>("updated_at")};
}

ProviderAccount account_from(const pg::Row& row) {
  return ProviderAccount{row.get<Uuid>("account_id"),         row.get<std::string>("provider"),
                         row.get<std::string>("label"),       row.get<std::string>("account_name"),
                         row.get<bool>("has_totp"),           row.get<pg::Timestamp>("created_at"),
                         row.get<pg::Timestamp>("updated_at")};
}

FederatedLogin federated_from(const pg::Row& row) {
  return FederatedLogin{row.get<Uuid>("federated_login_id"),   row.get<std::string>("site_host"),
                        row.get<Uuid>("provider_account_id"),  row.get<std::string>("provider"),
                        row.get<std::string>("account_label"), row.get<std::string>("account_name"),
                        row.get<std::string>("label"),         row.get<bool>("require_approval"),
                        row.get<pg::Timestamp>("created_at"),  row.get<pg::Timestamp>("updated_at")};
}

constexpr const char* kLoginConflict = "a login with this label already exists for this site";
constexpr const char* kAccountConflict = "a provider account with this label already exists";
constexpr const char* kFederatedConflict = "this site already has a federated login with this account";
constexpr const char* kAccountNotFound = "provider account not found";

// Runs a federated login write; a provider account that is not the user's (the pair key of
// the table) is not found.
template <class Fn>
auto federated_write(Fn&& fn) {
  try {
    // A duplicate is already turned into a conflict by the inner wrapper. A foreign key violation
    // comes through it as a database error and is handled below.
    return unique_write(kFederatedConflict, fn);
  } catch (const pg::Error& e) {
    if (e.sqlstate() == kForeignKeyViolation) throw AppError::not_found(kAccountNotFound);
    throw;
  }
}

// Every suffix of a host that is a whole number of labels, the host first: the sites that
// may cover it. An IP address has only itself.
std::vector<std::string> covering_sites(const std::string& host) {
  std::vector<std::string> out{host};
  if (site_host::is_ip_literal(host)) return out;
  // For "app.shop.example.com" the list is that host, "shop.example.com", "example.com" and "com".
  // The last entry does no harm to the query, because it only selects rows stored under exactly
  // that site.
  for (std::size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
    out.push_back(host.substr(dot + 1));
  return out;
}

}  // namespace

// The account name is not wiped because it is not a secret here; it is stored and listed in clear.
RevealedAccount::~RevealedAccount() {
  wipe(password);
  if (totp_code) wipe(*totp_code);
}

// The username is wiped too, since for a website login it is stored only inside the encrypted
// object, with just a masked hint outside.
RevealedLogin::~RevealedLogin() {
  wipe(username);
  wipe(password);
  if (totp_code) wipe(*totp_code);
}

// --- website logins ---------------------------------------------------------------------

std::vector<LoginCredential> list_logins(pg::Pool& pool, const Uuid& user_id) {
  std::vector<LoginCredential> out;
  for (auto row : pool.exec(std::string("SELECT ") + kLoginColumns +
                                " FROM login_credentials WHERE user_id = $1 ORDER BY site_host, label",
                            {pg::uuid(user_id)}))
    out.push_back(login_from(row));
  return out;
}

LoginCredential create_login(pg::Pool& pool, const Uuid& user_id, const CreateLoginRequest& request) {
  // Everything is checked before encryption and before the database is reached, so a bad request
  // leaves no trace. The first failing member decides the error message.
  auto label = checked_label(request.label);
  auto site = checked_site(request.site_host);
  Secrets secrets;
  secrets.username = checked_username(request.username);
  check_secret_text(request.password, "password", kMaxPasswordBytes);
  secrets.password = request.password;
  secrets.totp_secret = checked_totp(request.totp_secret);
  auto sealed = seal(secrets);
  auto hint = credential_service::mask_secret(*secrets.username);
  // The insert relies on the table's unique key to detect a taken label, so two simultaneous
  // requests cannot both succeed. Approval is required unless the request says otherwise.
  return unique_write(kLoginConflict, [&] {
    return login_from(
        pool.exec(std::string("INSERT INTO login_credentials (user_id, label, site_host, "
                              "encrypted_value, nonce, username_hint, has_totp, require_approval) "
                              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ") +
                      kLoginColumns,
                  {pg::uuid(user_id), pg::text(label), pg::text(site), pg::bytea(sealed.ciphertext),
                   pg::bytea(sealed.nonce), pg::text(hint), pg::boolean(secrets.totp_secret.has_value()),
                   pg::boolean(request.require_approval.value_or(true))})
            .one());
  });
}

LoginCredential update_login(pg::Pool& pool, const Uuid& user_id, const Uuid& id,
                             const UpdateLoginRequest& request) {
  // A value that stays empty here reaches the statement as null and leaves its column as it was.
  // All checks run before the transaction opens, so no lock is held while a request is refused.
  std::optional<std::string> label, site, username;
  if (request.label) label = checked_label(*request.label);
  if (request.site_host) site = checked_site(*request.site_host);
  if (request.username) username = checked_username(*request.username);
  if (request.password) check_secret_text(*request.password, "password", kMaxPasswordBytes);
  // The outer optional tells whether the request mentions the secret, the inner one what it
  // becomes. Left out, the stored secret stays; sent as blank, the outer is set and the inner is
  // empty, which removes it.
  std::optional<std::optional<std::string>> totp;
  if (request.totp_secret) totp = checked_totp(*request.totp_secret);
  // A change of label, site or approval alone skips decryption, so it needs no key and leaves the
  // ciphertext and nonce untouched.
  const bool secrets_change = username || request.password || totp;

  // The row lock lasts until the commit below, and an error on the way leaves the update
  // uncommitted. Another user's login looks the same as a missing one.
  auto tx = pool.begin();
  auto locked = tx.exec(
                      "SELECT encrypted_value, nonce FROM login_credentials "
                      "WHERE credential_id = $1 AND user_id = $2 FOR UPDATE",
                      {pg::uuid(id), pg::uuid(user_id)})
                    .maybe_one();
  if (!locked) throw AppError::not_found("login not found");

  // These fill $1 to $5 in this order. The secret branch appends $6 to $9, so the order of its
  // push_back calls must follow the numbers in its SQL text.
  std::vector<pg::Param> params = {pg::uuid(id), pg::uuid(user_id), pg::text(label), pg::text(site),
                                   pg::boolean(request.require_approval)};
  std::string sql =
      "UPDATE login_credentials SET label = COALESCE($3, label), site_host = COALESCE($4, site_host), "
      "require_approval = COALESCE($5, require_approval), updated_at = now()";
  if (secrets_change) {
    // The stored object is merged under the row lock: a concurrent change of another member
    // waits for this one and then merges into its result.
    Secrets secrets;
    // The whole object has to be opened even for one new member, because it is sealed as a unit
    // and the members not sent must survive.
    open_into(*locked, secrets);
    if (username) secrets.username = *username;
    if (request.password) secrets.password = *request.password;
    if (totp) secrets.totp_secret = *totp;
    auto sealed = seal(secrets);
    sql += ", encrypted_value = $6, nonce = $7, username_hint = $8, has_totp = $9";
    params.push_back(pg::bytea(sealed.ciphertext));
    params.push_back(pg::bytea(sealed.nonce));
    // The hint is computed again from the merged username, so after a change of password alone it
    // comes out as before.
    params.push_back(pg::text(credential_service::mask_secret(secrets.username.value_or(""))));
    params.push_back(pg::boolean(secrets.totp_secret.has_value()));
  }
  sql += std::string(" WHERE credential_id = $1 AND user_id = $2 RETURNING ") + kLoginColumns;
  // The row is locked and selected by the same two keys, so the update finds exactly one. A label
  // already used for the site surfaces here as a conflict.
  auto row = unique_write(kLoginConflict, [&] { return tx.exec(sql, params).one(); });
  tx.commit();
  return login_from(row);
}

bool delete_login(pg::Pool& pool, const Uuid& user_id, const Uuid& id) {
  // The result is false both when the login does not exist and when it belongs to another user, so
  // a caller cannot tell the two apart.
  return pool.exec("DELETE FROM login_credentials WHERE credential_id = $1 AND user_id = $2",
                   {pg::uuid(id), pg::uuid(user_id)})
             .rows_affected() > 0;
}

// --- provider accounts ------------------------------------------------------------------

std::vector<ProviderAccount> list_provider_accounts(pg::Pool& pool, const Uuid& user_id) {
  std::vector<ProviderAccount> out;
  for (auto row : pool.exec(std::string("SELECT ") + kAccountColumns +
                                " FROM provider_accounts WHERE user_id = $1 ORDER BY label",
                            {pg::uuid(user_id)}))
    out.push_back(account_from(row));
  return out;
}

ProviderAccount create_provider_account(pg::Pool& pool, const Uuid& user_id,
                                        const CreateProviderAccountRequest& request) {
  auto provider = checked_provider(request.provider);
  auto label = checked_label(request.label);
  auto account_name = checked_account_name(request.account_name);
  // The username member stays unset for an account, so the sealed object holds only the password
  // and, if given, the one-time code secret.
  Secrets secrets;
  check_secret_text(request.password, "password", kMaxPasswordBytes);
  secrets.password = request.password;
  secrets.totp_secret = checked_totp(request.totp_secret);
  auto sealed = seal(secrets);
  return unique_write(kAccountConflict, [&] {
    return account_from(pool.exec(std::string("INSERT INTO provider_accounts (user_id, provider, label, "
                                              "account_name, encrypted_value, nonce, has_totp) "
                                              "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING ") +
                                      kAccountColumns,
                                  {pg::uuid(user_id), pg::text(provider), pg::text(label),
                                   pg::text(account_name), pg::bytea(sealed.ciphertext),
                                   pg::bytea(sealed.nonce), pg::boolean(secrets.totp_secret.has_value())})
                            .one());
  });
}

ProviderAccount update_provider_account(pg::Pool& pool, const Uuid& user_id, const Uuid& id,
                                        const UpdateProviderAccountRequest& request) {
  std::optional<std::string> provider, label, account_name;
  // The value is known to be present here, so the google default in checked_provider does not
  // apply and an omitted provider keeps its stored value.
  if (request.provider) provider = checked_provider(request.provider);
  if (request.label) label = checked_label(*request.label);
  if (request.account_name) account_name = checked_account_name(*request.account_name);
  if (request.password) check_secret_text(*request.password, "password", kMaxPasswordBytes);
  std::optional<std::optional<std::string>> totp;
  if (request.totp_secret) totp = checked_totp(*request.totp_secret);
  // The account name is not part of this test: it lives in its own column and changes without
  // opening the sealed object.
  const bool secrets_change = request.password || totp;

  // As with website logins, the row is locked before its secrets are read, so two updates of
  // different members cannot overwrite each other's result.
  auto tx = pool.begin();
  auto locked = tx.exec(
                      "SELECT encrypted_value, nonce FROM provider_accounts "
                      "WHERE account_id = $1 AND user_id = $2 FOR UPDATE",
                      {pg::uuid(id), pg::uuid(user_id)})
                    .maybe_one();
  if (!locked) throw AppError::not_found(kAccountNotFound);

  std::vector<pg::Param> params = {pg::uuid(id), pg::uuid(user_id), pg::text(provider), pg::text(label),
                                   pg::text(account_name)};
  std::string sql =
      "UPDATE provider_accounts SET provider = COALESCE($3, provider), label = COALESCE($4, label), "
      "account_name = COALESCE($5, account_name), updated_at = now()";
  if (secrets_change) {
    Secrets secrets;
    open_into(*locked, secrets);
    // An account's object is written without a username, even if the stored one happened to
    // contain that member.
    secrets.username.reset();
    if (request.password) secrets.password = *request.password;
    if (totp) secrets.totp_secret = *totp;
    auto sealed = seal(secrets);
    // Three parameters follow the five fixed ones, one fewer than for a website login, because
    // accounts have no username hint.
    sql += ", encrypted_value = $6, nonce = $7, has_totp = $8";
    params.push_back(pg::bytea(sealed.ciphertext));
    params.push_back(pg::bytea(sealed.nonce));
    params.push_back(pg::boolean(secrets.totp_secret.has_value()));
  }
  sql += std::string(" WHERE account_id = $1 AND user_id = $2 RETURNING ") + kAccountColumns;
  auto row = unique_write(kAccountConflict, [&] { return tx.exec(sql, params).one(); });
  tx.commit();
  return account_from(row);
}

bool delete_provider_account(pg::Pool& pool, const Uuid& user_id, const Uuid& id) {
  // The federated logins through the account go with it (ON DELETE CASCADE).
  return pool.exec("DELETE FROM provider_accounts WHERE account_id = $1 AND user_id = $2",
                   {pg::uuid(id), pg::uuid(user_id)})
             .rows_affected() > 0;
}

// --- federated logins -------------------------------------------------------------------

std::vector<FederatedLogin> list_federated_logins(pg::Pool& pool, const Uuid& user_id) {
  std::vector<FederatedLogin> out;
  // The join also compares the user ids, so a federated login never shows an account owned by
  // someone else.
  for (auto row : pool.exec(std::string("SELECT ") + kFederatedColumns +
                                " FROM federated_logins f JOIN provider_accounts a "
                                "ON a.account_id = f.provider_account_id AND a.user_id = f.user_id "
                                "WHERE f.user_id = $1 ORDER BY f.site_host, f.label, a.label",
                            {pg::uuid(user_id)}))
    out.push_back(federated_from(row));
  return out;
}

FederatedLogin create_federated_login(pg::Pool& pool, const Uuid& user_id,
                                      const CreateFederatedLoginRequest& request) {
  auto site = checked_site(request.site_host);
  auto label = optional_label(request.label);
  // The account is looked up among the user's own in the same statement that inserts.
  auto row = federated_write([&] {
    // If the account is missing or not the user's, the inner SELECT gives no row, nothing is
    // inserted and the outer query is empty. Otherwise the new row is read from the RETURNING
    // result named f, which the shared column list expects, and joined with its account.
    return pool
        .exec(std::string("WITH f AS (INSERT INTO federated_logins "
                          "(user_id, provider_account_id, site_host, label, require_approval) "
                          "SELECT $1, account_id, $3, $4, $5 FROM provider_accounts "
                          "WHERE account_id = $2 AND user_id = $1 RETURNING *) SELECT ") +
                  kFederatedColumns +
                  " FROM f JOIN provider_accounts a ON a.account_id = f.provider_account_id",
              {pg::uuid(user_id), pg::uuid(request.provider_account_id), pg::text(site), pg::text(label),
               pg::boolean(request.require_approval.value_or(true))})
        .maybe_one();
  });
  // An empty result can only mean that the account was not found, since a duplicate has already
  // been thrown as a conflict.
  if (!row) throw AppError::not_found(kAccountNotFound);
  return federated_from(*row);
}

FederatedLogin update_federated_login(pg::Pool& pool, const Uuid& user_id, const Uuid& id,
                                      const UpdateFederatedLoginRequest& request) {
  std::optional<std::string> site, label;
  if (request.site_host) site = checked_site(*request.site_host);
  // A label sent as blank becomes "" and clears the stored one, because COALESCE falls back only
  // on null. An omitted label is null and changes nothing.
  if (request.label) label = optional_label(request.label);
  // A new account is checked against the user's accounts in the statement itself: the
  // table's key on (account, user) refuses another user's account.
  auto row = federated_write([&] {
    return pool
        .exec(std::string("WITH f AS (UPDATE federated_logins SET site_host = COALESCE($3, site_host), "
                          "label = COALESCE($4, label), require_approval = COALESCE($5, require_approval), "
                          "provider_account_id = COALESCE($6, provider_account_id), updated_at = now() "
                          "WHERE federated_login_id = $1 AND user_id = $2 RETURNING *) SELECT ") +
                  kFederatedColumns +
                  " FROM f JOIN provider_accounts a ON a.account_id = f.provider_account_id "
                  "AND a.user_id = f.user_id",
              {pg::uuid(id), pg::uuid(user_id), pg::text(site), pg::text(label),
               pg::boolean(request.require_approval), pg::uuid(request.provider_account_id)})
        .maybe_one();
  });
  // No row means that the federated login itself is unknown for this user. A wrong provider
  // account is reported earlier, by federated_write, with a different message.
  if (!row) throw AppError::not_found("federated login not found");
  return federated_from(*row);
}

bool delete_federated_login(pg::Pool& pool, const Uuid& user_id, const Uuid& id) {
  return pool.exec("DELETE FROM federated_logins WHERE federated_login_id = $1 AND user_id = $2",
                   {pg::uuid(id), pg::uuid(user_id)})
             .rows_affected() > 0;
}

// --- the browser tools ------------------------------------------------------------------

std::vector<LoginMatch> list_logins_for_host(pg::Pool& pool, const Uuid& user_id, std::string_view page) {
  // A page without a usable host, such as a blank one, simply has no logins; the reveal functions
  // answer the same case with an error.
  auto host = site_host::normalize(page);
  if (!host) return {};
  std::vector<LoginMatch> out;
  // The candidate sites are matched as exact text, and the longest comes first: on app.example.com
  // a login stored for that host is listed before one for example.com.
  for (auto row :
       pool.exec("SELECT credential_id, label, site_host, username_hint, has_totp, require_approval "
                 "FROM login_credentials WHERE user_id = $1 AND site_host = ANY($2) "
                 "ORDER BY length(site_host) DESC, label",
                 {pg::uuid(user_id), pg::text_array(covering_sites(*host))})) {
    auto site = row.get<std::string>("site_host");
    // The query only narrows the rows. The final decision is left to the same host test that
    // reveal_login_for_host applies, so a listed login is not refused there for its site.
    if (!site_host::host_matches(*host, site)) continue;
    out.push_back(LoginMatch{row.get<Uuid>("credential_id"), row.get<std::string>("label"), std::move(site),
                             row.get<std::string>("username_hint"), row.get<bool>("has_totp"),
                             row.get<bool>("require_approval")});
  }
  return out;
}

namespace {

// The current code of a stored TOTP secret; none without one.
std::optional<std::string> code_of(const std::optional<std::string>& secret, std::int64_t unix_seconds) {
  if (!secret) return std::nullopt;
  // A failure of the code computation is replaced by a fixed message, so the original error text
  // does not reach the caller.
  try {
    return platform::totp::code(*secret, unix_seconds);
  } catch (const std::exception&) {
    throw AppError::internal("Stored TOTP secret cannot be used");
  }
}

}  // namespace

RevealedLogin reveal_login_for_host(pg::Pool& pool, const Uuid& user_id, const Uuid& credential_id,
                                    std::string_view page, std::int64_t unix_seconds) {
  // Only the owner's row is found. Its stored site is read together with the ciphertext, so the
  // host test and the decryption work on the same version of the row.
  auto row = pool.exec(
                     "SELECT site_host, encrypted_value, nonce, require_approval FROM login_credentials "
                     "WHERE credential_id = $1 AND user_id = $2",
                     {pg::uuid(credential_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("login not found");
  // The page is checked before anything is decrypted, so a request from the wrong site ends
  // without the key being fetched.
  auto host = site_host::normalize(page);
  if (!host) throw AppError::forbidden("this login does not belong to this page");
  if (!site_host::host_matches(*host, row->get<std::string>("site_host")))
    throw AppError::forbidden("this login does not belong to " + *host);
  Secrets secrets;
  open_into(*row, secrets);
  RevealedLogin out;
  out.username = secrets.username.value_or("");
  // The values are copied, and each holder wipes its own: `secrets` at the end of this function,
  // the result when the caller lets it go.
  out.password = secrets.password;
  // The flag is only reported. The credentials are returned whatever its value, so acting on it is
  // up to the caller.
  out.require_approval = row->get<bool>("require_approval");
  // The code belongs to the moment passed in, so a caller has to supply the current time. Without
  // a stored secret it stays empty.
  out.totp_code = code_of(secrets.totp_secret, unix_seconds);
  return out;
}

std::vector<FederatedLogin> list_federated_logins_for_host(pg::Pool& pool, const Uuid& user_id,
                                                           std::string_view page) {
  auto host = site_host::normalize(page);
  if (!host) return {};
  std::vector<FederatedLogin> out;
  for (auto row : pool.exec(std::string("SELECT ") + kFederatedColumns +
                                " FROM federated_logins f JOIN provider_accounts a "
                                "ON a.account_id = f.provider_account_id AND a.user_id = f.user_id "
                                "WHERE f.user_id = $1 AND f.site_host = ANY($2) "
                                "ORDER BY length(f.site_host) DESC, f.label, a.label",
                            {pg::uuid(user_id), pg::text_array(covering_sites(*host))})) {
    auto login = federated_from(row);
    // The host test is repeated on each row here as well, matching the check made before an
    // account is revealed.
    if (site_host::host_matches(*host, login.site_host)) out.push_back(std::move(login));
  }
  return out;
}

// The views point to string literals and stay valid for the whole program. A provider not listed
// here gets no hosts, so its accounts can be stored and listed but not revealed for a sign-in.
std::vector<std::string_view> sign_in_hosts(std::string_view provider) {
  if (provider == "google") return {"accounts.google.com"};
  if (provider == "microsoft") return {"login.microsoftonline.com", "login.live.com"};
  if (provider == "apple") return {"appleid.apple.com"};
  if (provider == "github") return {"github.com"};
  return {};
}

RevealedAccount reveal_account_for_sign_in(pg::Pool& pool, const Uuid& user_id,
                                           const Uuid& federated_login_id, std::string_view site_page,
                                           std::string_view sign_in_page, std::int64_t unix_seconds) {
  auto row = pool.exec(
                     "SELECT f.site_host, f.require_approval, a.provider, a.account_name, a.encrypted_value, "
                     "a.nonce FROM federated_logins f JOIN provider_accounts a "
                     "ON a.account_id = f.provider_account_id AND a.user_id = f.user_id "
                     "WHERE f.federated_login_id = $1 AND f.user_id = $2",
                     {pg::uuid(federated_login_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("federated login not found");
  // Two pages must fit: the site that started the sign-in has to match the federated login, and
  // the page asking for the password has to be one of the provider's own.
  auto site = site_host::normalize(site_page);
  if (!site || !site_host::host_matches(*site, row->get<std::string>("site_host")))
    throw AppError::forbidden("this federated login does not belong to " + site.value_or("this page"));
  auto provider = row->get<std::string>("provider");
  auto sign_in = site_host::normalize(sign_in_page);
  bool known = false;
  // The sign-in host must be equal to a listed one, so a subdomain of accounts.google.com does not
  // count. A page without a usable host leaves `known` false.
  for (auto host : sign_in_hosts(provider)) known = known || (sign_in && *sign_in == host);
  if (!known) throw AppError::forbidden("this page is not a sign-in page of " + provider);
  // Both page checks have passed by now, so the account's password is decrypted only for a
  // permitted pair of pages.
  Secrets secrets;
  open_into(*row, secrets);
  RevealedAccount out;
  out.account_name = row->get<std::string>("account_name");
  out.password = secrets.password;
  out.require_approval = row->get<bool>("require_approval");
  out.totp_code = code_of(secrets.totp_secret, unix_seconds);
  return out;
}

}  // namespace zarvo_backend::services::login_credential_service
