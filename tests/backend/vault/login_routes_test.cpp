// The vault's login identity endpoints over a real listener and database: what answers
// show and hide, how changes touch the encrypted object, the caller's scope, and the
// look-ups the browser tools make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/llm/settings/settings_api_support.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/totp.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/vault/login_credential_service.hpp"
#include "support/log_capture.hpp"

namespace {

namespace pg = platform::pg;
namespace json = boost::json;
namespace logins = zarvo_backend::services::login_credential_service;
using ::testing::HasSubstr;
using zarvo_backend::error::AppError;
using zarvo_settings_test::SettingsApi;

// The three collections of the vault. An id after a slash addresses one item, and a federated
// login refers to a provider account by its id.
constexpr const char* kLogins = "/api/agent/login-credentials";
constexpr const char* kAccounts = "/api/agent/provider-accounts";
constexpr const char* kFederated = "/api/agent/federated-logins";
constexpr const char* kPassword = "Correct-Horse-9-Battery";
// The canonical form, upper case without spaces. login_body sends the same secret in lower case
// and in groups of four, so reading this value back shows that it was normalised.
constexpr const char* kTotp = "JBSWY3DPEHPK3PXP";

// Builds the JSON by joining text, so `label` must need no escaping and `extra` must begin with a
// comma. The site is given as a mixed-case URL with a path, so that a stored "bank.example" proves
// the host was extracted.
std::string login_body(const std::string& label, const std::string& extra = "") {
  return R"({"label":")" + label +
         R"(","site_host":"https://Bank.Example/login","username":"alice@example.com","password":")" +
         kPassword + R"(","totp_secret":"jbsw y3dp ehpk 3pxp")" + extra + "}";
}

// Sends requests to the running server and checks the outcome at three levels: the answer, the
// encrypted columns as stored, and the object inside them after decryption. The current user comes
// from the environment, which a test overrides to act as somebody else.
class VaultRoutes : public SettingsApi {
 protected:
  void SetUp() override {
    SettingsApi::SetUp();
    // The tests count rows and reuse the label "Main" for the same site, so a login left from an
    // earlier test could answer 409. Federated logins need no statement of their own, as they go
    // with their provider account.
    pool().exec("DELETE FROM login_credentials");
    pool().exec("DELETE FROM provider_accounts");
  }

  // Creation answers 200 on these routes. A wrong status is recorded without stopping the test,
  // and the answer is then still read as an object.
  json::object created(const std::string& path, const std::string& body) {
    auto answer = call("POST", path, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).as_object();
  }
  // The name of the id differs by kind: credential_id, account_id or federated_login_id.
  static std::string id_of(const json::object& o, const char* member) {
    return std::string(o.at(member).as_string());
  }

  // The encrypted object and its nonce as stored. Comparing both before and after a change tells
  // whether the server encrypted again.
  struct Blob {
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> nonce;
  };
  // Table and column names cannot be bound as parameters, so they are joined into the text and
  // come from literals in the tests; the id is bound.
  static Blob blob(const char* table, const char* key, const std::string& id) {
    auto row = pool()
                   .exec(std::string("SELECT encrypted_value, nonce FROM ") + table + " WHERE " + key +
                             " = $1::uuid",
                         {pg::text(id)})
                   .one();
    return {row.get<std::vector<std::uint8_t>>(0), row.get<std::vector<std::uint8_t>>(1)};
  }
  // The stored object of a login, decrypted.
  static json::object secrets(const char* table, const char* key, const std::string& id) {
    auto b = blob(table, key, id);
    namespace keys = zarvo_backend::services::llm_key_service;
    // Uses the key helper and decryption of the LLM key service, so the result is what the row
    // really holds and not what a route chose to show.
    return json::parse(keys::decrypt(b.ciphertext, b.nonce, keys::get_encryption_key())).as_object();
  }
  static std::string other_user() {
    // Gives the new user's id as text, the form in which ZARVO_USER_ID takes it.
    auto id = new_user();
    return id.str();
  }
};

TEST_F(VaultRoutes, AnswersShowHintsAndNeverASecret) {
  auto login = created(kLogins, login_body("Main"));
  EXPECT_EQ(login.at("label").as_string(), "Main");
  EXPECT_EQ(login.at("site_host").as_string(), "bank.example");
  // The first four characters, three dots and the last four: "alic", "..." and ".com" give four
  // dots in a row.
  EXPECT_EQ(login.at("username_hint").as_string(), "alic....com");
  EXPECT_EQ(login.at("has_totp").as_bool(), true);
  // The request does not name require_approval, so approval is on unless it is turned off.
  EXPECT_EQ(login.at("require_approval").as_bool(), true);

  auto listed = call("GET", kLogins);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto all = json_of(listed).as_array();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("credential_id"), login.at("credential_id"));
  // Searches the raw text, so a secret would be found under whatever member name it appeared.
  // "JBSW" and "alice@" are starts that the hint does not contain.
  for (const auto* answer : {&listed.body}) {
    EXPECT_THAT(*answer, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_THAT(*answer, ::testing::Not(HasSubstr("JBSW")));
    EXPECT_THAT(*answer, ::testing::Not(HasSubstr("alice@")));
  }
  // The object holds the three members, the TOTP secret in its canonical form.
  auto stored = secrets("login_credentials", "credential_id", id_of(login, "credential_id"));
  // The user name belongs to the encrypted object too, which is why the answers carry a hint in
  // its place.
  EXPECT_EQ(stored.at("username").as_string(), "alice@example.com");
  EXPECT_EQ(stored.at("password").as_string(), kPassword);
  EXPECT_EQ(stored.at("totp_secret").as_string(), kTotp);
}

TEST_F(VaultRoutes, BadValuesAreRefusedNamingTheMember) {
  // An existing login gives the PATCH cases a real row to fail on, and makes the second "Main" for
  // the same site a duplicate.
  auto login = created(kLogins, login_body("Main"));
  const std::string path = std::string(kLogins) + "/" + id_of(login, "credential_id");
  // A request together with the exact status and message it must get.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    long status;
    std::string message;
  };
  // Base32 uses the letters and the digits 2 to 7, so "ABC1" and "0000" both fail. A key URI is
  // refused when its parameters ask for codes the server does not make: 8 digits, SHA256 or
  // counter-based keys. "co.uk" is a host name in form, but it is a public suffix under which
  // unrelated sites live. A label of one space counts as empty. A duplicate gives 409 and an
  // unknown id 404, while bad values give 400.
  const std::vector<Case> cases = {
      {"POST", kLogins,
       R"({"label":"x","site_host":"bank.example","username":"u","password":"p","totp_secret":"ABC1"})", 400,
       "totp_secret is not valid base32"},
      {"PATCH", path, R"({"totp_secret":"0000"})", 400, "totp_secret is not valid base32"},
      {"PATCH", path, R"({"totp_secret":"otpauth://totp/Bank:alice?secret=JBSWY3DPEHPK3PXP&digits=8"})", 400,
       "totp_secret: only SHA1 codes of 6 digits every 30 seconds are supported"},
      {"PATCH", path,
       R"({"totp_secret":"otpauth://totp/Bank:alice?secret=JBSWY3DPEHPK3PXP&algorithm=SHA256"})", 400,
       "totp_secret: only SHA1 codes of 6 digits every 30 seconds are supported"},
      {"PATCH", path, R"({"totp_secret":"otpauth://hotp/Bank:alice?secret=JBSWY3DPEHPK3PXP&counter=1"})", 400,
       "totp_secret: only time-based (otpauth://totp/) keys are supported"},
      {"PATCH", path, R"({"totp_secret":"otpauth://totp/Bank:alice?issuer=Bank"})", 400,
       "totp_secret: the key URI has no secret"},
      {"POST", kLogins, R"({"label":"x","site_host":"bank.example","username":"u","password":""})", 400,
       "password cannot be empty"},
      {"POST", kLogins, R"({"label":" ","site_host":"bank.example","username":"u","password":"p"})", 400,
       "label cannot be empty"},
      {"POST", kLogins, R"({"label":"x","site_host":"bank.example","username":"  ","password":"p"})", 400,
       "username cannot be empty"},
      {"POST", kLogins, R"({"label":"x","site_host":"co.uk","username":"u","password":"p"})", 400,
       "site_host is a public suffix, not a site: co.uk"},
      {"POST", kLogins, R"({"label":"x","site_host":"not a host","username":"u","password":"p"})", 400,
       "site_host must be a host name or a URL"},
      {"POST", kLogins, login_body("Main"), 409, "a login with this label already exists for this site"},
      {"PATCH", std::string(kLogins) + "/" + platform::Uuid::v4().str(), R"({"label":"y"})", 404,
       "login not found"},
  };
  // The cases share one stored login and run in order, which works because a refused request
  // leaves it as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(error_message(answer), c.message);
  }
  // A secret of the wrong type is refused without quoting it back.
  auto typed = call("POST", kLogins,
                    R"({"label":"x","site_host":"bank.example","username":"u","password":918273645})");
  // A wrong JSON type gives 422, apart from the 400 of a well-typed but unusable value. The
  // message names the member and the expected type; quoting the number would send the secret back.
  EXPECT_EQ(typed.status, 422);
  EXPECT_THAT(typed.body, HasSubstr("password: invalid type, expected a string"));
  EXPECT_THAT(typed.body, ::testing::Not(HasSubstr("918273645")));
  // The same rule on the update route, where the TOTP secret may be null or a string but not a
  // number.
  auto totp_typed = call("PATCH", path, R"({"totp_secret":123456})");
  EXPECT_EQ(totp_typed.status, 422);
  EXPECT_THAT(totp_typed.body, ::testing::Not(HasSubstr("123456")));
  // Nothing of the refused writes was stored.
  EXPECT_EQ(json_of(call("GET", kLogins)).as_array().size(), 1u);
}

TEST_F(VaultRoutes, OnlyASecretChangeEncryptsAgain) {
  auto login = created(kLogins, login_body("Main"));
  const auto id = id_of(login, "credential_id");
  const std::string path = std::string(kLogins) + "/" + id;
  // The state to compare with, taken before the first change.
  auto before = blob("login_credentials", "credential_id", id);

  // Label, approval and site are plain columns outside the encrypted object, so this update has no
  // need to decrypt anything.
  auto renamed =
      call("PATCH", path, R"({"label":"Everyday","require_approval":false,"site_host":"www.bank.example"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json_of(renamed).at("label").as_string(), "Everyday");
  EXPECT_EQ(json_of(renamed).at("site_host").as_string(), "www.bank.example");
  EXPECT_EQ(json_of(renamed).at("require_approval").as_bool(), false);
  auto after_label = blob("login_credentials", "credential_id", id);
  // Both columns must be untouched. The ciphertext alone would say less, so the nonce is compared
  // as well.
  EXPECT_EQ(after_label.ciphertext, before.ciphertext);
  EXPECT_EQ(after_label.nonce, before.nonce);

  auto repassed = call("PATCH", path, R"({"password":"a-new-password-77"})");
  ASSERT_EQ(repassed.status, 200) << repassed.body;
  EXPECT_THAT(repassed.body, ::testing::Not(HasSubstr("a-new-password")));
  auto after_password = blob("login_credentials", "credential_id", id);
  // A new secret means a new encryption of the whole object, under a new nonce.
  EXPECT_NE(after_password.ciphertext, before.ciphertext);
  EXPECT_NE(after_password.nonce, before.nonce);
  auto stored = secrets("login_credentials", "credential_id", id);
  // The three secrets sit in one object, so changing the password means decrypting, replacing one
  // member and encrypting again. The user name and TOTP secret must come through that unchanged.
  EXPECT_EQ(stored.at("password").as_string(), "a-new-password-77");
  EXPECT_EQ(stored.at("username").as_string(), "alice@example.com");
  EXPECT_EQ(stored.at("totp_secret").as_string(), kTotp);

  // A key URI, as an authenticator's QR code holds it, gives its secret.
  auto from_uri =
      call("PATCH", path,
           R"({"totp_secret":"otpauth://totp/Bank:alice?secret=gezdgnbvgy3tqojq&issuer=Bank&period=30"})");
  ASSERT_EQ(from_uri.status, 200) << from_uri.body;
  // The URI carries the secret in lower case and it is stored in upper case. The period of 30 in
  // the URI is accepted, as it is the one the server supports.
  EXPECT_EQ(secrets("login_credentials", "credential_id", id).at("totp_secret").as_string(),
            "GEZDGNBVGY3TQOJQ");

  // null removes the TOTP secret; a new user name changes the hint.
  auto cleared = call("PATCH", path, R"({"totp_secret":null,"username":"bob.builder@example.org"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json_of(cleared).at("has_totp").as_bool(), false);
  // "bob." and ".org" around three dots give five dots in a row.
  EXPECT_EQ(json_of(cleared).at("username_hint").as_string(), "bob.....org");
  // The member is removed from the object and not stored as null. Leaving totp_secret out of a
  // request keeps it, as the password change above showed, so null is the way to remove it.
  EXPECT_FALSE(secrets("login_credentials", "credential_id", id).contains("totp_secret"));
}

// Password and TOTP secret live in one encrypted object, so each change rewrites both. If a
// request read the object before it had the row's lock, the later write would put back the old
// value of the other member.
TEST_F(VaultRoutes, TwoChangesAtOnceBothSurvive) {
  auto login = created(kLogins, login_body("Main"));
  const auto id = id_of(login, "credential_id");
  const std::string path = std::string(kLogins) + "/" + id;
  // The row is held while both changes start, so both read it only after the holder lets go.
  auto holder = pool().begin();
  holder.exec("SELECT 1 FROM login_credentials WHERE credential_id = $1::uuid FOR UPDATE", {pg::text(id)});
  // Each answer is written by one thread and read after that thread has been joined, so they need
  // no lock.
  zarvo_test::HttpAnswer a, b;
  std::thread password([&] { a = call("PATCH", path, R"({"password":"changed-password-1"})"); });
  std::thread totp([&] { b = call("PATCH", path, R"({"totp_secret":"GEZDGNBVGY3TQOJQ"})"); });
  // Waits until two sessions are blocked on a lock, which proves that both requests have reached
  // the row. Committing earlier could let them run one after the other, and the test would pass
  // without testing anything.
  zarvo_test::wait_for_lock_waits(url(), 2);
  // Ends the transaction and with it the row lock, so the two updates go through in turn.
  holder.commit();
  password.join();
  totp.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  auto stored = secrets("login_credentials", "credential_id", id);
  // Both new values must be there, whichever request went first.
  EXPECT_EQ(stored.at("password").as_string(), "changed-password-1");
  EXPECT_EQ(stored.at("totp_secret").as_string(), "GEZDGNBVGY3TQOJQ");
  EXPECT_EQ(stored.at("username").as_string(), "alice@example.com");
}

TEST_F(VaultRoutes, AnotherUsersIdsAreNotFound) {
  auto mine = created(kLogins, login_body("Main"));
  auto account =
      created(kAccounts, R"({"label":"Work","account_name":"alice@work.example","password":"g-pass-123"})");
  // The account has to exist first, since the link is made by its id.
  auto federated = created(kFederated, R"({"site_host":"app.example","provider_account_id":")" +
                                           id_of(account, "account_id") + R"("})");
  const std::string login_path = std::string(kLogins) + "/" + id_of(mine, "credential_id");
  const std::string account_path = std::string(kAccounts) + "/" + id_of(account, "account_id");
  const std::string federated_path = std::string(kFederated) + "/" + id_of(federated, "federated_login_id");

  auto stranger = other_user();
  {
    // Requests in this block are made as the stranger; when it ends, the caller is the default
    // user again.
    zarvo_auth_test::ScopedEnv as_stranger("ZARVO_USER_ID", stranger.c_str());
    EXPECT_TRUE(json_of(call("GET", kLogins)).as_array().empty());
    EXPECT_TRUE(json_of(call("GET", kAccounts)).as_array().empty());
    EXPECT_TRUE(json_of(call("GET", kFederated)).as_array().empty());
    // The answer is 404 for all three kinds, the same as for an id that does not exist, so the
    // status does not tell the stranger that the row is there.
    for (const auto& path : {login_path, account_path, federated_path}) {
      SCOPED_TRACE(path);
      // label is a member of all three kinds, so one body serves each path.
      EXPECT_EQ(call("PATCH", path, R"({"label":"stolen"})").status, 404);
      EXPECT_EQ(call("DELETE", path).status, 404);
    }
    // A password change is tried separately because it takes the route through decryption, unlike
    // a label.
    EXPECT_EQ(call("PATCH", login_path, R"({"password":"stolen"})").status, 404);
    // The stranger's own account cannot be linked to a site of theirs with my account.
    auto linked =
        call("POST", kFederated,
             R"({"site_host":"x.example","provider_account_id":")" + id_of(account, "account_id") + R"("})");
    EXPECT_EQ(linked.status, 404) << linked.body;
    EXPECT_EQ(error_message(linked), "provider account not found");
  }
  // Everything of mine is as it was.
  auto listed = json_of(call("GET", kLogins)).as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("label").as_string(), "Main");
  // The decrypted object shows that the stranger's password change did not reach the row, which
  // the list could not show.
  EXPECT_EQ(
      secrets("login_credentials", "credential_id", id_of(mine, "credential_id")).at("password").as_string(),
      kPassword);
  EXPECT_EQ(json_of(call("GET", kFederated)).as_array().size(), 1u);
  // The same path works for its owner, so the 404s above came from the caller and not from a wrong
  // path.
  EXPECT_EQ(call("DELETE", login_path).status, 204);
  EXPECT_EQ(call("DELETE", login_path).status, 404);
}

TEST_F(VaultRoutes, FederatedLoginsUseOnlyTheCallersAccounts) {
  auto mine =
      created(kAccounts, R"({"label":"Personal","account_name":"alice@gmail.example","password":"g-pass-1",)"
                         R"("totp_secret":"GEZDGNBVGY3TQOJQ"})");
  // The provider was not named in the request, so google is the default.
  EXPECT_EQ(mine.at("provider").as_string(), "google");
  EXPECT_EQ(mine.at("has_totp").as_bool(), true);
  auto stranger = other_user();
  json::object theirs;
  {
    // The account must belong to the stranger, so it is created while the stranger is the caller.
    zarvo_auth_test::ScopedEnv as_stranger("ZARVO_USER_ID", stranger.c_str());
    theirs = created(kAccounts,
                     R"({"label":"Theirs","account_name":"mallory@gmail.example","password":"m-pass"})");
  }
  auto foreign =
      call("POST", kFederated,
           R"({"site_host":"app.example","provider_account_id":")" + id_of(theirs, "account_id") + R"("})");
  // A foreign account gets the same status as the random id tried next, so the answer does not
  // show that it exists.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(error_message(foreign), "provider account not found");
  auto unknown =
      call("POST", kFederated,
           R"({"site_host":"app.example","provider_account_id":")" + platform::Uuid::v4().str() + R"("})");
  EXPECT_EQ(unknown.status, 404);

  auto federated = created(kFederated, R"({"site_host":"https://App.Example/signin","label":"App",)"
                                       R"("provider_account_id":")" +
                                           id_of(mine, "account_id") + R"("})");
  EXPECT_EQ(federated.at("site_host").as_string(), "app.example");
  // The federated login takes its account name from the linked account and shows it in full, where
  // a password login shows just a hint.
  EXPECT_EQ(federated.at("account_name").as_string(), "alice@gmail.example");
  EXPECT_EQ(federated.at("require_approval").as_bool(), true);
  const std::string path = std::string(kFederated) + "/" + id_of(federated, "federated_login_id");
  // Moving it to another user's account is refused, and nothing changes.
  auto moved = call("PATCH", path,
                    R"({"provider_account_id":")" + id_of(theirs, "account_id") + R"(","label":"moved"})");
  // The request is refused as a whole: the label sent with the foreign account must not be applied
  // either.
  EXPECT_EQ(moved.status, 404) << moved.body;
  EXPECT_EQ(json_of(call("GET", kFederated)).as_array()[0].at("label").as_string(), "App");
  auto relabelled = call("PATCH", path, R"({"label":"App 2","require_approval":false})");
  ASSERT_EQ(relabelled.status, 200) << relabelled.body;
  EXPECT_EQ(json_of(relabelled).at("require_approval").as_bool(), false);

  // A provider account's password change re-encrypts; its label change does not.
  const auto account_id = id_of(mine, "account_id");
  const std::string account_path = std::string(kAccounts) + "/" + account_id;
  auto before = blob("provider_accounts", "account_id", account_id);
  ASSERT_EQ(call("PATCH", account_path, R"({"label":"Personal Google"})").status, 200);
  // The label is outside the encrypted object here too, so the stored bytes stay the same.
  EXPECT_EQ(blob("provider_accounts", "account_id", account_id).ciphertext, before.ciphertext);
  auto repassed = call("PATCH", account_path, R"({"password":"g-pass-2"})");
  ASSERT_EQ(repassed.status, 200) << repassed.body;
  EXPECT_THAT(repassed.body, ::testing::Not(HasSubstr("g-pass")));
  auto stored = secrets("provider_accounts", "account_id", account_id);
  EXPECT_EQ(stored.at("password").as_string(), "g-pass-2");
  // The password change keeps the TOTP secret, by the same decrypt, replace and encrypt as for a
  // login.
  EXPECT_EQ(stored.at("totp_secret").as_string(), "GEZDGNBVGY3TQOJQ");

  // Deleting the account removes its federated logins.
  EXPECT_EQ(call("DELETE", account_path).status, 204);
  EXPECT_TRUE(json_of(call("GET", kFederated)).as_array().empty());
  // Counts in the table, since the list could simply hide links whose account is gone. The count
  // takes in all users, so no link may be left from anyone.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM federated_logins").one().get<std::int64_t>(0), 0);
}

TEST_F(VaultRoutes, TheBrowserToolsSeeOnlyLoginsOfThePagesSite) {
  auto bank = created(kLogins, login_body("Main"));
  // A second site, so that each page can be shown to get its own login and not the other one.
  created(kLogins, R"({"label":"Shop","site_host":"shop.example","username":"al","password":"shop-pass"})");
  auto me = default_user();
  struct Case {
    std::string page;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"https://bank.example/login", {"Main"}},
      {"https://WWW.Bank.Example/", {"Main"}},
      {"https://evilbank.example/", {}},
      {"https://bank.example.evil.test/", {}},
      {"shop.example", {"Shop"}},
      {"not a page", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<std::string> labels;
    for (const auto& m : logins::list_logins_for_host(pool(), me, c.page)) labels.push_back(m.label);
    EXPECT_EQ(labels, c.labels);
  }
  // The list for a page carries the hint and whether there is a TOTP secret; user name and
  // password come from the reveal call.
  auto matches = logins::list_logins_for_host(pool(), me, "bank.example");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].username_hint, "alic....com");
  EXPECT_TRUE(matches[0].has_totp);

  const auto id = *platform::Uuid::parse(id_of(bank, "credential_id"));
  // The page lies below the stored host, so the login is revealed. The last argument is also given
  // to totp::code below, so the expected code does not depend on the clock.
  auto revealed = logins::reveal_login_for_host(pool(), me, id, "https://login.bank.example/step1", 59);
  EXPECT_EQ(revealed.username, "alice@example.com");
  EXPECT_EQ(revealed.password, kPassword);
  EXPECT_EQ(revealed.totp_code, platform::totp::code(kTotp, 59));
  // Two look-alike hosts and an IP address. The id and the user are right in each call, so the
  // page alone causes the refusal.
  for (const char* page :
       {"https://evilbank.example/", "https://bank.example.evil.test/login", "http://127.0.0.1/"}) {
    SCOPED_TRACE(page);
    try {
      logins::reveal_login_for_host(pool(), me, id, page, 59);
      // Records the failure without leaving the loop, so the remaining pages are still tried.
      ADD_FAILURE() << "revealed";
    } catch (const AppError& e) {
      // The kind is Forbidden, not missing: the login belongs to this user but may not be used on
      // this page. The error text must not carry the password.
      EXPECT_EQ(e.kind(), AppError::Kind::Forbidden);
      EXPECT_THAT(e.text(), ::testing::Not(HasSubstr(kPassword)));
    }
  }
  // Another user cannot reveal it, whatever the page.
  EXPECT_THROW(logins::reveal_login_for_host(pool(), new_user(), id, "bank.example", 59), AppError);
}

TEST_F(VaultRoutes, AProviderAccountIsRevealedOnlyOnItsProvidersSignInPage) {
  auto account = created(kAccounts, R"({"label":"Personal","account_name":"alice@gmail.example",)"
                                    R"("password":"g-pass-1","totp_secret":"GEZDGNBVGY3TQOJQ"})");
  // A provider other than the default, stored in lower case. It gives an account for which the
  // server knows no sign-in page.
  auto other = created(kAccounts, R"({"provider":"Example-IdP","label":"Odd","account_name":"a@idp.example",)"
                                  R"("password":"idp-pass"})");
  EXPECT_EQ(other.at("provider").as_string(), "example-idp");
  auto federated = created(kFederated, R"({"site_host":"app.example","provider_account_id":")" +
                                           id_of(account, "account_id") + R"("})");
  // The second link is for the same site but another account, so the list for the page has two
  // entries.
  auto odd = created(kFederated, R"({"site_host":"app.example","provider_account_id":")" +
                                     id_of(other, "account_id") + R"("})");
  auto me = default_user();
  EXPECT_EQ(logins::list_federated_logins_for_host(pool(), me, "https://www.app.example/").size(), 2u);
  EXPECT_TRUE(logins::list_federated_logins_for_host(pool(), me, "https://evilapp.example/").empty());

  const auto id = *platform::Uuid::parse(id_of(federated, "federated_login_id"));
  // Two pages have to fit: the site that asked for the sign-in and the provider's page where the
  // password is typed.
  auto revealed = logins::reveal_account_for_sign_in(pool(), me, id, "https://app.example/",
                                                     "https://accounts.google.com/o", 59);
  EXPECT_EQ(revealed.account_name, "alice@gmail.example");
  EXPECT_EQ(revealed.password, "g-pass-1");
  EXPECT_EQ(revealed.totp_code, platform::totp::code("GEZDGNBVGY3TQOJQ", 59));
  struct Case {
    std::string site;
    std::string sign_in;
  };
  // The first case fails on the site and the others on the sign-in page.
  // "accounts.google.com.evil.test" would pass a comparison of beginnings, and
  // "evil-accounts.google.com" a comparison of endings, so the host has to be the right one as a
  // whole. The last is a page of the linked site itself, which does not make it the provider's.
  const std::vector<Case> refused = {
      {"https://evil.example/", "https://accounts.google.com/"},
      {"https://app.example/", "https://accounts.google.com.evil.test/"},
      {"https://app.example/", "https://evil-accounts.google.com/"},
      {"https://app.example/", "https://app.example/fake-google"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.site + " " + c.sign_in);
    EXPECT_THROW(logins::reveal_account_for_sign_in(pool(), me, id, c.site, c.sign_in, 59), AppError);
  }
  // A provider without a known sign-in host is never revealed.
  EXPECT_THROW(
      logins::reveal_account_for_sign_in(pool(), me, *platform::Uuid::parse(id_of(odd, "federated_login_id")),
                                         "https://app.example/", "https://idp.example/", 59),
      AppError);
  // Both pages are right here, so the refusal comes from the user alone.
  EXPECT_THROW(logins::reveal_account_for_sign_in(pool(), new_user(), id, "https://app.example/",
                                                  "https://accounts.google.com/", 59),
               AppError);
}

// The log at its most verbose, across writes, reads, refusals and a failed decryption, holds
// no secret, in clear or in base64.
TEST_F(VaultRoutes, NoLogLineHoldsASecret) {
  // Has to be set before the first request, since lines the filter drops would not be captured and
  // so would not be searched.
  platform::log::set_uninstalled_filter(*platform::log::Filter::parse("trace"));
  zarvo_test::LogCapture log;
  // The values sent below, with the TOTP secret both as typed and in canonical form, and the
  // number sent in place of a password, which an error message could quote.
  const std::vector<std::string> secrets = {kPassword,
                                            kTotp,
                                            "jbsw y3dp ehpk 3pxp",
                                            "second-Password-42",
                                            "GEZDGNBVGY3TQOJQ",
                                            "account-Password-7",
                                            "5550123987"};
  auto login = created(kLogins, login_body("Main"));
  const std::string path = std::string(kLogins) + "/" + id_of(login, "credential_id");
  EXPECT_EQ(call("PATCH", path, R"({"password":"second-Password-42"})").status, 200);
  EXPECT_EQ(call("PATCH", path, R"({"totp_secret":"GEZDGNBVGY3TQOJQ"})").status, 200);
  // The parse error of a refused body is a likely place for a value to be repeated in the log.
  EXPECT_EQ(call("PATCH", path, R"({"password":5550123987})").status, 422);
  created(kAccounts, R"({"label":"G","account_name":"a@g.example","password":"account-Password-7"})");
  EXPECT_EQ(call("GET", kLogins).status, 200);
  // Called for the lines it may write while decrypting; its result is not needed.
  logins::reveal_login_for_host(pool(), default_user(), *platform::Uuid::parse(id_of(login, "credential_id")),
                                "bank.example", 59);
  {
    // Under another key the stored object cannot be opened: an internal error, logged.
    std::vector<std::uint8_t> raw(32, 0x22);
    zarvo_auth_test::ScopedEnv other("ENCRYPTION_KEY", platform::crypto::base64_encode(raw).c_str());
    // A new password still needs the old object decrypted to keep the other members, so the wrong
    // key makes this update fail.
    auto failed = call("PATCH", path, R"({"password":"third"})");
    EXPECT_EQ(failed.status, 500) << failed.body;
  }
  // The filter is not tied to this fixture, so it is put back before the checks; later tests would
  // otherwise log at trace.
  platform::log::set_uninstalled_filter(platform::log::Filter::default_info());

  // These two show that requests and the failure did reach the captured log. With an empty log the
  // searches below would pass without meaning.
  EXPECT_TRUE(log.contains("login-credentials")) << "the requests were not logged";
  EXPECT_TRUE(log.contains("Decryption failed"));
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(log.contains(secret));
    std::vector<std::uint8_t> bytes(secret.begin(), secret.end());
    auto encoded = platform::crypto::base64_encode(bytes);
    // Base64 turns three bytes into four characters, and the last group changes when other text
    // follows the secret. Dropping it leaves the part that stays the same: the 16 characters of
    // kTotp encode to 24, and the first 20 stand for its first 15 characters. This finds a secret
    // that starts on a three-byte boundary of the encoded text.
    EXPECT_FALSE(log.contains(encoded.substr(0, encoded.size() - 4)));
  }
}

}  // namespace
