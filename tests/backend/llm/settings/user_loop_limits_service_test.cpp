// The loop-limit overrides: their bounds checks and the profile rows on the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_loop_limits_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace limits = zarvo_backend::services::user_loop_limits_service;
using limits::LoopLimitOverrides;
using zarvo_backend::error::AppError;

// The bad-request text of a failed check, or none when it passed.
template <class Fn>
std::optional<std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.display();
    return e.text();
  }
  return std::nullopt;
}

TEST(LoopLimitValidation, BoundsAreInclusiveAndNamesExact) {
  struct Case {
    const char* limit;
    std::int32_t value;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"max_iterations", 0, "max_iterations must be between 1 and 100"},
      {"max_iterations", 1, std::nullopt},
      {"max_iterations", 100, std::nullopt},
      {"max_iterations", 101, "max_iterations must be between 1 and 100"},
      {"max_iterations", -5, "max_iterations must be between 1 and 100"},
      {"max_same_tool_same_input", 1, "max_same_tool_same_input must be between 2 and 50"},
      {"max_same_tool_same_input", 2, std::nullopt},
      {"max_same_tool_same_input", 50, std::nullopt},
      {"stuck_cap", 51, "stuck_cap must be between 1 and 50"},
      {"stuck_cap", 1, std::nullopt},
      {"max_consecutive_tool_errors", 21, "max_consecutive_tool_errors must be between 1 and 20"},
      {"max_consecutive_tool_errors", 20, std::nullopt},
      {"max_consecutive_tool_errors", std::numeric_limits<std::int32_t>::min(),
       "max_consecutive_tool_errors must be between 1 and 20"},
      {"Max_Iterations", 10, "unknown loop limit: Max_Iterations"},
      {"max_iterations ", 10, "unknown loop limit: max_iterations "},
      {"", 10, "unknown loop limit: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { limits::validate(c.limit, c.value); }), c.refused) << c.limit << " " << c.value;
}

TEST(LoopLimitValidation, AllReportsOnlyTheFirstFailureInMemberOrder) {
  EXPECT_EQ(refusal([] {
              limits::validate_all({0, std::nullopt, 99, std::nullopt});
            }),
            "max_iterations must be between 1 and 100");
  EXPECT_EQ(refusal([] {
              limits::validate_all({std::nullopt, 60, 99, 0});
            }),
            "max_same_tool_same_input must be between 2 and 50");
  EXPECT_EQ(refusal([] {
              limits::validate_all({std::nullopt, std::nullopt, std::nullopt, 0});
            }),
            "max_consecutive_tool_errors must be between 1 and 20");
  EXPECT_EQ(refusal([] { limits::validate_all({}); }), std::nullopt);
  EXPECT_EQ(refusal([] { limits::validate_all({100, 2, 50, 20}); }), std::nullopt);
}

class LoopLimitStore : public zarvo_test::DatabaseSuite {
 protected:
  static platform::Uuid new_user() {
    auto user = platform::Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
  static std::int64_t rows_of(const platform::Uuid& user) {
    return pool()
        .exec("SELECT count(*) FROM user_loop_limits WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(LoopLimitStore, NoRowAndUnknownProfilesReadAsAllAbsent) {
  const auto user = new_user();
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "cloud", "manual"), LoopLimitOverrides{});
  limits::set_loop_limit(pool(), user, "cloud", "manual", {40, std::nullopt, std::nullopt, 3});
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "cloud", "manual"),
            (LoopLimitOverrides{40, std::nullopt, std::nullopt, 3}));
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "remote", "manual"), LoopLimitOverrides{});
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "Cloud", "manual"), LoopLimitOverrides{});
  EXPECT_EQ(limits::get_loop_limit(pool(), platform::Uuid::v4(), "cloud", "manual"), LoopLimitOverrides{});
}

TEST_F(LoopLimitStore, AWriteReplacesAllFourCellsAndAllAbsentDeletesTheProfile) {
  const auto user = new_user();
  limits::set_loop_limit(pool(), user, "local", "workflow", {50, 6, std::nullopt, std::nullopt});
  limits::set_loop_limit(pool(), user, "cloud", "manual", {10, std::nullopt, std::nullopt, std::nullopt});
  limits::set_loop_limit(pool(), user, "local", "workflow", {std::nullopt, std::nullopt, 5, std::nullopt});
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "local", "workflow"),
            (LoopLimitOverrides{std::nullopt, std::nullopt, 5, std::nullopt}));
  auto cells =
      pool()
          .exec(
              "SELECT max_iterations IS NULL, max_same_tool_same_input IS NULL FROM user_loop_limits "
              "WHERE user_id = $1 AND model_kind = 'local' AND conversation_class = 'workflow'",
              {pg::uuid(user)})
          .one();
  EXPECT_TRUE(cells.get<bool>(0));
  EXPECT_TRUE(cells.get<bool>(1));

  limits::set_loop_limit(pool(), user, "local", "workflow", {});
  EXPECT_EQ(rows_of(user), 1);
  auto all = limits::get_all_loop_limits(pool(), user);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].model_kind, "cloud");
  EXPECT_EQ(all[0].conversation_class, "manual");
  EXPECT_EQ(all[0].overrides, (LoopLimitOverrides{10, std::nullopt, std::nullopt, std::nullopt}));

  // Clearing a profile that has no row is fine.
  limits::set_loop_limit(pool(), user, "local", "manual", {});
  EXPECT_EQ(rows_of(user), 1);
}

TEST_F(LoopLimitStore, EveryProfileIsListedOnce) {
  const auto user = new_user();
  const char* kinds[] = {"local", "cloud"};
  const char* classes[] = {"manual", "workflow"};
  int n = 1;
  for (auto kind : kinds)
    for (auto cls : classes)
      limits::set_loop_limit(pool(), user, kind, cls, {n++, std::nullopt, std::nullopt, std::nullopt});
  auto all = limits::get_all_loop_limits(pool(), user);
  ASSERT_EQ(all.size(), 4u);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return *a.overrides.max_iterations < *b.overrides.max_iterations;
  });
  EXPECT_EQ(all[0].model_kind + "/" + all[0].conversation_class, "local/manual");
  EXPECT_EQ(all[3].model_kind + "/" + all[3].conversation_class, "cloud/workflow");
  EXPECT_TRUE(limits::get_all_loop_limits(pool(), new_user()).empty());
}

TEST_F(LoopLimitStore, BadProfilesAndValuesAreRefusedBeforeTheTableIsTouched) {
  const auto user = new_user();
  limits::set_loop_limit(pool(), user, "cloud", "manual", {30, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(refusal([&] {
              limits::set_loop_limit(pool(), user, "remote", "manual", {5, {}, {}, {}});
            }),
            "invalid model_kind: remote");
  EXPECT_EQ(refusal([&] {
              limits::set_loop_limit(pool(), user, "cloud", "chat", {5, {}, {}, {}});
            }),
            "invalid conversation_class: chat");
  EXPECT_EQ(refusal([&] { limits::set_loop_limit(pool(), user, "Cloud", "manual", {}); }),
            "invalid model_kind: Cloud");
  EXPECT_EQ(refusal([&] {
              limits::set_loop_limit(pool(), user, "cloud", "manual", {101, {}, {}, {}});
            }),
            "max_iterations must be between 1 and 100");
  EXPECT_EQ(limits::get_loop_limit(pool(), user, "cloud", "manual"),
            (LoopLimitOverrides{30, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(LoopLimitStore, TheTableChecksRepeatTheBounds) {
  const auto user = new_user();
  struct Case {
    const char* column;
    int min;
    int max;
  };
  const Case cases[] = {{"max_iterations", 1, 100},
                        {"max_same_tool_same_input", 2, 50},
                        {"stuck_cap", 1, 50},
                        {"max_consecutive_tool_errors", 1, 20}};
  const std::string upsert_head = "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, ";
  for (const auto& c : cases) {
    const std::string sql = upsert_head + c.column +
                            ") VALUES ($1, 'cloud', 'workflow', $2) ON CONFLICT (user_id, model_kind, "
                            "conversation_class) DO UPDATE SET " +
                            c.column + " = EXCLUDED." + c.column;
    for (int ok : {c.min, c.max})
      EXPECT_NO_THROW(pool().exec(sql, {pg::uuid(user), pg::int4(ok)})) << c.column;
    for (int bad : {c.min - 1, c.max + 1})
      EXPECT_THROW(pool().exec(sql, {pg::uuid(user), pg::int4(bad)}), pg::Error) << c.column << " " << bad;
  }
  EXPECT_THROW(pool().exec("INSERT INTO user_loop_limits (user_id, model_kind, conversation_class) "
                           "VALUES ($1, 'gpu', 'manual')",
                           {pg::uuid(user)}),
               pg::Error);
  // Rows go with their user.
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(user)});
  EXPECT_EQ(rows_of(user), 0);
}

}  // namespace
