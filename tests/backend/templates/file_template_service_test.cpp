// File templates on the suite's database: names may repeat, an update keeps what it does
// not name, and another user's template is not found.
#include <gtest/gtest.h>

#include <functional>

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/templates/file_template_service.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_file_template_test {
namespace {

namespace pg = platform::pg;
namespace service = zarvo_backend::services::file_template_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Calls the service functions directly, with the user passed as an argument. The two users let a
// test address one user's template in the name of the other.
class FileTemplates : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user_), pg::uuid(other_)});
  }
  // Turns a thrown AppError into its display text. "no error" matches none of the expected
  // messages, so a call that wrongly succeeds fails the comparison. Another kind of exception
  // passes through and fails the test.
  static std::string not_found_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.display();
    }
    return "no error";
  }
  // The fixture is built anew for each test, so both ids are fresh and rows from another test do
  // not enter the lists.
  Uuid user_ = Uuid::v4();
  Uuid other_ = Uuid::v4();
};

TEST_F(FileTemplates, NamesRepeatAndUpdatesKeepWhatTheyDoNotName) {
  // The braces hold name, description, body and file extension in that order; the update below
  // uses the same order, where nullopt means leave the member as it is.
  auto first =
      service::create_file_template(pool(), user_, {"Meeting", std::nullopt, "# {{date}}\n", std::nullopt});
  auto second = service::create_file_template(pool(), user_, {"Meeting", "weekly", "# Week\n", "md"});
  EXPECT_NE(first.template_id, second.template_id);
  EXPECT_FALSE(first.description);
  EXPECT_FALSE(first.file_extension);
  auto listed = service::list_file_templates(pool(), user_);
  ASSERT_EQ(listed.size(), 2u);

  auto renamed = service::update_file_template(pool(), user_, first.template_id,
                                               {"Standup", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(renamed.name, "Standup");
  EXPECT_EQ(renamed.body, "# {{date}}\n");
  // Equal times are allowed here, so the test needs no pause between the two writes.
  EXPECT_GE(renamed.updated_at, first.updated_at);
  // An empty string is a value and not an omission: "weekly" becomes "", while the extension "md",
  // given as nullopt, stays.
  auto emptied = service::update_file_template(pool(), user_, second.template_id,
                                               {std::nullopt, "", std::nullopt, std::nullopt});
  EXPECT_EQ(emptied.description, std::string());
  EXPECT_EQ(emptied.file_extension, std::string("md"));
}

TEST_F(FileTemplates, AnotherUsersTemplateIsNotFoundAndStaysIntact) {
  auto mine = service::create_file_template(pool(), user_, {"Mine", std::nullopt, "body", std::nullopt});
  // The display text is the kind's prefix "Not found: " followed by the message "not found", hence
  // the repetition.
  EXPECT_EQ(not_found_of([&] {
              service::update_file_template(pool(), other_, mine.template_id,
                                            {"Theirs", std::nullopt, std::nullopt, std::nullopt});
            }),
            "Not found: not found");
  EXPECT_EQ(not_found_of([&] { service::delete_file_template(pool(), other_, mine.template_id); }),
            "Not found: not found");
  // Read after both foreign calls, so it shows that neither the rename nor the delete took effect.
  EXPECT_EQ(service::list_file_templates(pool(), user_).at(0).name, "Mine");
  EXPECT_TRUE(service::list_file_templates(pool(), other_).empty());
  service::delete_file_template(pool(), user_, mine.template_id);
  // The owner gets the same error once the row is gone, so a foreign template and a missing one
  // cannot be told apart.
  EXPECT_EQ(not_found_of([&] { service::delete_file_template(pool(), user_, mine.template_id); }),
            "Not found: not found");
}

}  // namespace
}  // namespace zarvo_file_template_test
