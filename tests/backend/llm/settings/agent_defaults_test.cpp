// The command lists and agent shell settings over a real listener and database, and the
// readers of the agent defaults row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "connection_registry.hpp"
#include "fresh_user_api.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace {

namespace pg = platform::pg;
namespace defaults = zarvo_backend::services::user_agent_defaults_service;
using ::testing::HasSubstr;
using zarvo_settings_test::FreshUserApi;

// Each of the three paths answers both GET and PUT, and a successful PUT returns the same form of
// body that GET does.
constexpr const char* kAllow = "/api/settings/llm/command-allowlist";
constexpr const char* kDeny = "/api/settings/llm/command-denylist";
constexpr const char* kShell = "/api/settings/llm/agent-shell";

// Writes the compact form the answers use, without spaces, so whole bodies can be compared: a and
// b give ["a","b"], and no items give []. Nothing is escaped, so it suits only names without
// quotes or backslashes.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Both helpers read the table directly, so a test can check what was stored and not only what the
// API reports back.
class AgentDefaultsApi : public FreshUserApi {
 protected:
  std::int64_t rows_of(const platform::Uuid& user) const {
    return pool()
        .exec("SELECT count(*) FROM user_agent_defaults WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
  // Meant for a user who has already saved something, since exactly one row is expected; use
  // rows_of to show that there is none.
  pg::Row row_of(const platform::Uuid& user) const {
    return pool().exec("SELECT * FROM user_agent_defaults WHERE user_id = $1", {pg::uuid(user)}).one();
  }
};

TEST_F(AgentDefaultsApi, UserWithoutARowReadsEmptyAdditionsTheBuiltInListsAndNoShell) {
  auto allow = get(kAllow);
  EXPECT_EQ(allow.status, 200);
  EXPECT_EQ(allow.body,
            R"({"binaries":[],"builtin_binaries":)" + json_list(defaults::known_binaries()) + "}");
  auto deny = get(kDeny);
  EXPECT_EQ(deny.status, 200);
  // Spelled out in full, unlike the allow list above, so a change to the built-in names or their
  // order fails here.
  EXPECT_EQ(deny.body,
            R"({"binaries":[],"builtin_binaries":["rm","sudo","dd","chmod","chown","chgrp","kill","killall",)"
            R"("pkill","mkfs","fdisk","parted","mount","umount"]})");
  auto shell = get(kShell);
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.body, R"({"shell":null})");
  EXPECT_EQ(rows_of(person_), 0) << "reading creates no row";
}

// The list is part of the answer's exact body, so its order and its repeated entry are fixed here.
// Removing the second pnpm would shift everything after index 64 and break the count of 101.
TEST_F(AgentDefaultsApi, BuiltInAllowListHasItsHundredAndOneEntriesWithPnpmTwice) {
  const auto known = defaults::known_binaries();
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(known.size(), 101u);
  EXPECT_EQ(known.front(), "cargo");
  EXPECT_EQ(known[3], "pnpm");
  EXPECT_EQ(known[64], "pnpm");
  EXPECT_EQ(std::count(known.begin(), known.end(), "pnpm"), 2);
  EXPECT_EQ(known[63], "brew");
  EXPECT_EQ(known[65], "pnpx");
  EXPECT_EQ(known.back(), "touch");
  EXPECT_EQ(defaults::denylisted_binaries().size(), 14u);
}

// Repeated and empty names are kept as sent, with no trimming or merging, which differs from how
// the shell setting is treated.
TEST_F(AgentDefaultsApi, DenyListIsStoredAsSentAndTheFirstWriteMakesTheRowWithItsDefaults) {
  auto answer = put(kDeny, R"({"binaries":["git","git",""]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"binaries":["git","git",""],"builtin_binaries":)" +
                             json_list(defaults::denylisted_binaries()) + "}");
  // The user had no row before this PUT, so the columns it did not name show the defaults of a new
  // row: 5 turns, empty lists, and null for the shell and the folder roots.
  auto row = row_of(person_);
  EXPECT_EQ(row.get<std::vector<std::string>>("command_denylist"),
            (std::vector<std::string>{"git", "git", ""}));
  EXPECT_EQ(row.get<std::int32_t>("default_next_turn_n"), 5);
  EXPECT_EQ(row.get<std::vector<std::string>>("default_enabled_tools"), std::vector<std::string>{});
  EXPECT_EQ(row.get<std::vector<std::string>>("command_allowlist"), std::vector<std::string>{});
  EXPECT_TRUE(row.is_null("agent_shell"));
  EXPECT_TRUE(row.is_null("default_fs_roots"));
  // Only the start is compared, as the built-in part was already checked in the PUT's answer.
  EXPECT_THAT(get(kDeny).body, ::testing::StartsWith(R"({"binaries":["git","git",""],)"));

  // An empty list clears the additions.
  EXPECT_EQ(put(kDeny, R"({"binaries":[]})").status, 200);
  EXPECT_THAT(get(kDeny).body, ::testing::StartsWith(R"({"binaries":[],)"));
}

// A request record may also arrive as an array of its members in order. This record has one
// member, so the outer array has one element and the inner one is the list itself.
TEST_F(AgentDefaultsApi, AllowListTakesTheObjectAndTheOneElementArrayForms) {
  auto array_form = put(kAllow, R"([["just", "bazel"]])");
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_EQ(defaults::get_command_allowlist(pool(), person_), (std::vector<std::string>{"just", "bazel"}));
  EXPECT_THAT(get(kAllow).body,
              ::testing::StartsWith(R"({"binaries":["just","bazel"],"builtin_binaries":["cargo",)"));

  // The unknown member is ignored, and the new list replaces the old one: just and bazel are gone
  // afterwards.
  auto object_form = put(kAllow, R"({"binaries":["deno"],"other":1})");
  ASSERT_EQ(object_form.status, 200) << object_form.body;
  EXPECT_EQ(defaults::get_command_allowlist(pool(), person_), std::vector<std::string>{"deno"});
}

// Each endpoint has its own record name in the texts, so a handler reading the wrong record would
// be noticed. A repeated member is refused instead of letting the last one win. The empty object
// is missing here for the shell, because there it is accepted and stores null.
TEST_F(AgentDefaultsApi, BodiesThatDoNotFitAreRefusedNamingTheRecordOrMember) {
  struct Case {
    const char* path;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {kAllow, "{}", "missing field `binaries`"},
      {kAllow, "[]", "invalid length 0, expected struct UpdateCommandAllowlistRequest with 1 element"},
      {kAllow, "true", "expected struct UpdateCommandAllowlistRequest"},
      {kAllow, R"({"binaries":[],"binaries":["x"]})", "duplicate field `binaries`"},
      {kDeny, "[]", "invalid length 0, expected struct UpdateCommandDenylistRequest with 1 element"},
      {kDeny, "\"rm\"", "expected struct UpdateCommandDenylistRequest"},
      {kDeny, "{}", "missing field `binaries`"},
      {kShell, "[]", "invalid length 0, expected struct UpdateAgentShellRequest with 1 element"},
      {kShell, "7", "expected struct UpdateAgentShellRequest"},
      {kShell, R"({"shell":"zsh","shell":"bash"})", "duplicate field `shell`"},
  };
  for (const auto& c : cases) {
    auto answer = put(c.path, c.body);
    EXPECT_EQ(answer.status, 422) << c.path << " " << c.body;
    EXPECT_THAT(answer.body, HasSubstr(c.text)) << c.path << " " << c.body;
  }
  // Checked once after the loop: a row made by any of the cases would still be there.
  EXPECT_EQ(rows_of(person_), 0) << "no refused body wrote anything";
}

// The cases share one user and run in order, so each null case follows a stored shell and proves
// that it is cleared. The last one shows that leaving the member out also clears "bash" and does
// not mean "no change".
TEST_F(AgentDefaultsApi, ShellIsTrimmedAndBlankNullOrMissingStoresNull) {
  struct Case {
    const char* body;
    const char* answer;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {R"({"shell":"  zsh  "})", R"({"shell":"zsh"})", "zsh"},
      {R"({"shell":"   "})", R"({"shell":null})", std::nullopt},
      {R"({"shell":"/opt/homebrew/bin/fish"})", R"({"shell":"/opt/homebrew/bin/fish"})",
       "/opt/homebrew/bin/fish"},
      {R"({"shell":null})", R"({"shell":null})", std::nullopt},
      {R"(["\tbash\n"])", R"({"shell":"bash"})", "bash"},
      {R"({})", R"({"shell":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = put(kShell, c.body);
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
    // Read as an optional straight from the column, to tell a stored NULL from an empty string,
    // which the answer alone would not show.
    EXPECT_EQ(row_of(person_).get<std::optional<std::string>>("agent_shell"), c.stored) << c.body;
    EXPECT_EQ(get(kShell).body, c.answer) << c.body;
  }
}

TEST_F(AgentDefaultsApi, EachSaveChangesOnlyItsColumn) {
  ASSERT_EQ(put(kAllow, R"({"binaries":["a"]})").status, 200);
  ASSERT_EQ(put(kDeny, R"({"binaries":["d"]})").status, 200);
  ASSERT_EQ(put(kShell, R"({"shell":"bash"})").status, 200);
  // Set by SQL to 9, which differs from the default of 5, so a save that rebuilt the whole row
  // would be caught below.
  pool().exec("UPDATE user_agent_defaults SET default_next_turn_n = 9 WHERE user_id = $1",
              {pg::uuid(person_)});
  // This second save meets an existing row, so it takes the update path. Only its own column may
  // differ afterwards.
  ASSERT_EQ(put(kAllow, R"({"binaries":["b"]})").status, 200);
  auto row = row_of(person_);
  EXPECT_EQ(row.get<std::vector<std::string>>("command_allowlist"), std::vector<std::string>{"b"});
  EXPECT_EQ(row.get<std::vector<std::string>>("command_denylist"), std::vector<std::string>{"d"});
  EXPECT_EQ(row.get<std::string>("agent_shell"), "bash");
  EXPECT_EQ(row.get<std::int32_t>("default_next_turn_n"), 9);
}

TEST_F(AgentDefaultsApi, ConcurrentFirstSavesOfDifferentColumnsAllLand) {
  // Every thread races to make the row; each must keep its own column.
  constexpr int kRounds = 5;
  // Repeated because a race may not show in a single round. Every round needs a new person, as the
  // row can be created only once for each.
  for (int round = 0; round < kRounds; ++round) {
    const auto person = platform::Uuid::v4();
    // Set before the threads start and kept until after they are joined, so the environment does
    // not change while requests are being answered.
    zarvo_test::ScopedEnv id("ZARVO_USER_ID", person.str().c_str());
    // Each thread adds 0 or 1, so the total is the number of refused saves. It is atomic because
    // three threads add to it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { failures += put(kAllow, R"({"binaries":["a"]})").status != 200; });
    threads.emplace_back([&] { failures += put(kDeny, R"({"binaries":["d"]})").status != 200; });
    threads.emplace_back([&] { failures += put(kShell, R"({"shell":"fish"})").status != 200; });
    // All saves must have finished before the total and the row are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto row = row_of(person);
    EXPECT_EQ(row.get<std::vector<std::string>>("command_allowlist"), std::vector<std::string>{"a"});
    EXPECT_EQ(row.get<std::vector<std::string>>("command_denylist"), std::vector<std::string>{"d"});
    EXPECT_EQ(row.get<std::optional<std::string>>("agent_shell"), "fish");
  }
}

// The request is sent with a second connection selected and an organisation user set. The settings
// must follow that user and still land in the default database, whatever connection the header
// names.
TEST_F(AgentDefaultsApi, TheRowBelongsToTheActingOrganisationUserOnTheDefaultDatabase) {
  // Declared before the backend, so it is destroyed after it and the server's pool stays usable
  // until the server has gone.
  zarvo_test::TestDatabase other;
  auto state = zarvo_auth_test::state_on(shared_pool());
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", shared_pool(), std::nullopt, std::nullopt});
  registry->add({"other", "Other", other.shared_pool(), std::nullopt, std::nullopt});
  // The registry must be in the state before the state is moved into the backend below.
  state.connections = registry;
  zarvo_auth_test::RunningBackend backend(std::move(state));

  const auto org_user = platform::Uuid::v4();
  // Set only after the backend has started, so the test also relies on the acting user being read
  // later than startup.
  zarvo_test::ScopedEnv acting("ZARVO_ORG_USER_ID", org_user.str().c_str());
  // Built by hand because the put helper takes only a path and a body, while this request needs
  // the connection header and the address of the second backend.
  auto answer = zarvo_test::http_request(
      "PUT", backend.url(kDeny), {{"Content-Type", "application/json"}, {"X-Zarvo-Connection", "other"}},
      R"({"binaries":["terraform"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // pool() is the default database. The two checks that follow rule out a row under the fixture's
  // own user and a row for anyone in the other database.
  EXPECT_EQ(defaults::get_command_denylist(pool(), org_user), std::vector<std::string>{"terraform"});
  EXPECT_EQ(rows_of(person_), 0);
  EXPECT_EQ(other.pool().exec("SELECT count(*) FROM user_agent_defaults").one().get<std::int64_t>(0), 0);
}

// Calls the reading functions directly, without HTTP, on rows whose columns are set by SQL. That
// allows states the shown endpoints do not produce, such as a shell stored with a leading space.
class AgentDefaultsReaders : public zarvo_test::DatabaseSuite {
 protected:
  // A row holding only the given assignments, e.g. "default_fs_roots = '{}'".
  static platform::Uuid user_with(const std::string& assignments) {
    auto user = platform::Uuid::v4();
    // Saving an empty allow list is what creates the row with its defaults; the UPDATE below would
    // match nothing without it. The assignments are pasted into the statement as SQL text, so they
    // must be literals written in the test.
    defaults::set_command_allowlist(pool(), user, {});
    if (!assignments.empty())
      pool().exec("UPDATE user_agent_defaults SET " + assignments + " WHERE user_id = $1", {pg::uuid(user)});
    return user;
  }
};

// Goes through three states: no row, a row holding only defaults, and a row with values. Most
// readers give nullopt for the first two, so callers cannot tell them apart.
TEST_F(AgentDefaultsReaders, AbsentMeansNoPreferenceAndAnEmptyFolderListIsAChoice) {
  const auto nobody = platform::Uuid::v4();
  EXPECT_EQ(defaults::get_default_tools(pool(), nobody), std::nullopt);
  EXPECT_EQ(defaults::get_default_fs_roots(pool(), nobody), std::nullopt);
  EXPECT_EQ(defaults::get_default_preset_id(pool(), nobody), std::nullopt);
  EXPECT_EQ(defaults::get_default_persona_id(pool(), nobody), std::nullopt);
  EXPECT_EQ(defaults::get_agent_shell(pool(), nobody), std::nullopt);
  // Unlike the readers above, this one gives an empty list and not nullopt when there is no row.
  EXPECT_EQ(defaults::get_project_roots(pool(), nobody), std::vector<std::string>{});

  const auto plain = user_with("");
  EXPECT_EQ(defaults::get_default_tools(pool(), plain), std::nullopt)
      << "an empty selection is no preference";
  EXPECT_EQ(defaults::get_default_fs_roots(pool(), plain), std::nullopt);
  EXPECT_EQ(defaults::get_default_preset_id(pool(), plain), std::nullopt);

  // The default preset and persona point at rows of their tables.
  pool().exec(
      "INSERT INTO tool_presets (preset_id, user_id, name) VALUES "
      "('b2b2b2b2-b2b2-b2b2-b2b2-b2b2b2b2b2b2', $1, 'Mine')",
      {pg::uuid(nobody)});
  pool().exec(
      "INSERT INTO personas (persona_id, user_id, name, system_prompt) VALUES "
      "('c3c3c3c3-c3c3-c3c3-c3c3-c3c3c3c3c3c3', $1, 'Me', 'You help.')",
      {pg::uuid(nobody)});
  // The two empty arrays mean different things: an empty tool list reads as no preference, but
  // '{}' for the folders is returned as an empty list, and only NULL there means no preference.
  // The shell is an E'' string, so it holds a space, a tab and a space.
  const auto chosen = user_with(
      "default_enabled_tools = '{read_file,grep}', default_fs_roots = '{}', "
      "default_preset_id = 'b2b2b2b2-b2b2-b2b2-b2b2-b2b2b2b2b2b2', "
      "default_persona_id = 'c3c3c3c3-c3c3-c3c3-c3c3-c3c3c3c3c3c3', agent_shell = E' \\t '");
  EXPECT_EQ(defaults::get_default_tools(pool(), chosen), (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_EQ(defaults::get_default_fs_roots(pool(), chosen), std::vector<std::string>{});
  EXPECT_EQ(defaults::get_default_preset_id(pool(), chosen)->str(), "b2b2b2b2-b2b2-b2b2-b2b2-b2b2b2b2b2b2");
  EXPECT_EQ(defaults::get_default_persona_id(pool(), chosen)->str(), "c3c3c3c3-c3c3-c3c3-c3c3-c3c3c3c3c3c3");
  EXPECT_EQ(defaults::get_agent_shell(pool(), chosen), std::nullopt) << "a blank stored shell reads as none";

  // The reader hides a shell that is entirely blank but does not trim any other. Trimming happens
  // when the setting is saved through the endpoint, which this SQL goes around.
  const auto padded = user_with("agent_shell = ' zsh'");
  EXPECT_EQ(defaults::get_agent_shell(pool(), padded), " zsh") << "a stored shell is read unchanged";
}

// The allowed range is 0 to 1000 with both ends included, tried at each end and one step beyond
// it. The table enforces it, so it also holds for writes that bypass the service.
TEST_F(AgentDefaultsReaders, NextTurnCountIsCheckedByTheTable) {
  const auto user = user_with("");
  for (int ok : {0, 1000})
    EXPECT_NO_THROW(pool().exec("UPDATE user_agent_defaults SET default_next_turn_n = $2 WHERE user_id = $1",
                                {pg::uuid(user), pg::int4(ok)}));
  for (int bad : {-1, 1001}) {
    try {
      pool().exec("UPDATE user_agent_defaults SET default_next_turn_n = $2 WHERE user_id = $1",
                  {pg::uuid(user), pg::int4(bad)});
      // Reached only when the UPDATE did not throw.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const pg::Error& e) {
      // The constraint's name shows that the range check refused the value, and not some other
      // database error.
      EXPECT_EQ(e.details().constraint, "user_agent_defaults_default_next_turn_n_check");
    }
  }
}

}  // namespace
