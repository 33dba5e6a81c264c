// "verify_edits" of the local-only tools over fixture projects: configured commands that the
// command policy allows run in order and report their output; one it does not allow is not
// run; detected checkers run through stand-in programs on PATH.
#include <sys/stat.h>

#include "agent/tool_sets.hpp"
#include "file_tools_support.hpp"
#include "platform/sandbox.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_file_tools_test {
namespace {

// The note of a result whose commands were detected; with configured commands the note is null.
constexpr std::string_view kNote =
    "No .qelmar/project.json — these checkers were auto-detected from the project files.";

// Writes out all five keys, the unused ones empty. A file holding "verify_commands" alone is
// rejected as unparsable, which the last test of this file relies on.
std::string config_with(const bj::array& verify) {
  return bj::serialize(bj::object{{"frameworks", bj::array{}},
                                  {"build_commands", bj::array{}},
                                  {"test_commands", bj::array{}},
                                  {"verify_commands", verify},
                                  {"conventions", bj::object{}}});
}

// Without the execute bit the shell could not start the script, whether by its path or through
// PATH.
void write_script(const fs::path& path, const std::string& body) {
  zarvo_test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

class VerifyEdits : public FileTools {
 protected:
  void SetUp() override {
    // Has to come first, since the scripts below are written under the root that the base fixture
    // provides.
    FileTools::SetUp();
    zarvo_backend::agent::registry::register_local_only_tools(local_);
    // Stand-ins for the checkers: each prints its name and arguments. They lie inside the
    // write root, since the checks run in the sandbox, where the rest of /tmp is private.
    for (const char* name : {"cargo", "npm", "pnpm", "ruff"})
      write_script(fs::path(root_) / ".stand-ins" / name, std::string("echo ") + name + " \"$@\"\n");
  }
  ToolResult verify(const bj::object& args, const ToolContext& c) const {
    return local_.execute("verify_edits", args, c);
  }
  // The default context requires approval, so a test that needs a looser one passes it explicitly.
  ToolResult verify(const bj::object& args = {}) const { return verify(args, ctx()); }
  // Replaces the whole configuration, so a test can call it again for its next case.
  void configure(const bj::array& verify) const {
    zarvo_test::write_file(fs::path(root_) / ".qelmar/project.json", config_with(verify));
  }

  ToolRegistry local_;
  // Keeps the results independent of the SHELL that the tests were started with.
  zarvo_test::ScopedEnv shell_{"SHELL", "/bin/sh"};
  zarvo_test::ScopedEnv path_{
      "PATH", (fs::canonical(tmp_.path).string() + "/root/.stand-ins:" + std::getenv("PATH")).c_str()};
};

TEST_F(VerifyEdits, ConfiguredCommandsRunInOrderAndReportEach) {
  // One command for each outcome: success, failure, text on both streams, and output longer than
  // the limit.
  configure(
      bj::array{"true", "false", "printf 'h\\303\\251llo\\nline2'; printf warn >&2", "printf '%5000s' x"});
  auto r = verify();
  // A failing check is a normal result with status "failed" and not an error of the tool.
  ASSERT_FALSE(r.is_error()) << r.content;
  auto o = object_of(r);
  EXPECT_EQ(o.at("status"), "failed");
  EXPECT_EQ(o.at("all_passed"), false);
  EXPECT_EQ(o.at("inferred"), false);
  EXPECT_TRUE(o.at("note").is_null());
  const auto& results = o.at("results").as_array();
  ASSERT_EQ(results.size(), 4u);
  struct Expected {
    std::string command;
    int exit_code;
    std::string stdout_text, stderr_text;
  };
  // The octal bytes 303 251 are "é" in UTF-8. Both streams of the third command end without a line
  // break and gain one in the report. The fourth prints 4999 spaces and an "x"; the first 4096
  // characters are kept, so the "x" is cut off and the marker follows.
  const Expected expected[] = {
      {"true", 0, "", ""},
      {"false", 1, "", ""},
      {"printf 'h\\303\\251llo\\nline2'; printf warn >&2", 0, "héllo\nline2\n", "warn\n"},
      {"printf '%5000s' x", 0, std::string(4096, ' ') + "... [truncated]", ""},
  };
  // The results stand in the configured order, and the two after "false" prove that a failure does
  // not stop the list.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& e = results[i].as_object();
    EXPECT_EQ(e.at("command"), bj::value(expected[i].command));
    EXPECT_EQ(e.at("exit_code"), expected[i].exit_code) << i;
    EXPECT_EQ(e.at("passed"), expected[i].exit_code == 0) << i;
    // The time varies from run to run, so its type is all that can be checked.
    EXPECT_TRUE(e.at("duration_ms").is_number());
    EXPECT_EQ(e.at("stderr"), bj::value(expected[i].stderr_text)) << i;
    EXPECT_EQ(e.at("stdout"), bj::value(expected[i].stdout_text)) << i;
  }
  EXPECT_TRUE(r.content.starts_with(
      R"({"all_passed":false,"inferred":false,"note":null,"results":[{"command":"true",)"))
      << r.content;
}

TEST_F(VerifyEdits, AConfiguredCommandOutsideThePolicyIsNotRun) {
  zarvo_test::write_file(fs::path(root_) / "keep.txt", "x");
  // The refused command stands second. That "touch" leaves no file shows that the whole list is
  // checked before the first command starts.
  configure(bj::array{"touch ran.txt", "my-checker --all"});
  EXPECT_EQ(
      verify().content,
      "The verify command `my-checker --all` from .qelmar/project.json was not run: `my-checker` is not on "
      "the command allow list and needs the user's approval before it runs, so no verify command ran. Ask "
      "the user to run the check themselves, or to allow `my-checker` in Settings → LLM → Commands.");
  EXPECT_FALSE(fs::exists(fs::path(root_) / "ran.txt")) << "no command of the list ran";

  // The denied program is hidden behind "ls &&", so the check has to look at every program of a
  // command line and not just the first. Auto-approve does not lift the deny list.
  configure(bj::array{"ls && rm -f keep.txt"});
  auto denied = verify(bj::object{}, ctx(true));
  EXPECT_TRUE(denied.is_error());
  EXPECT_NE(denied.content.find("`rm` is on the command deny list"), std::string::npos) << denied.content;
  EXPECT_TRUE(fs::exists(fs::path(root_) / "keep.txt"));

  // The user's allow list lets a program run; so does a context that needs no approval.
  write_script(fs::path(root_) / "my-checker.sh", "echo checked \"$@\"\n");
  configure(bj::array{"./my-checker.sh --all"});
  // Shows the refusal first, so that the success after the next step can be put down to the allow
  // list.
  EXPECT_TRUE(verify().is_error());
  // The entry "my-checker" also covers "./my-checker.sh": neither the folder nor the ".sh" ending
  // has to be part of it.
  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_, {"my-checker"});
  auto allowed = object_of(verify());
  EXPECT_EQ(allowed.at("results").as_array()[0].at("stdout"), "checked --all\n");
  // Clears the list again, so that the run below passes solely because its context needs no
  // approval.
  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_, {});
  auto open = ctx();
  open.require_approval = false;
  EXPECT_EQ(object_of(verify(bj::object{}, open)).at("status"), "passed");
}

TEST_F(VerifyEdits, DetectedCheckersRunWhenNothingIsConfigured) {
  const fs::path root(root_);
  zarvo_test::write_file(root / "Cargo.toml", "[package]\n");
  // With both scripts present, "check" is the one that runs; "lint" does not appear in the
  // results.
  zarvo_test::write_file(root / "package.json", R"({"scripts":{"lint":"x","check":"y"}})");
  // Both tools are configured, but just ruff is run, so three project files give three results.
  zarvo_test::write_file(root / "pyproject.toml", "[tool.ruff]\n[tool.mypy]\n");
  // An empty list counts as nothing configured, and detection takes over even though the
  // configuration file exists.
  configure(bj::array{});
  // Detected commands meet the command policy too: cargo and npm run what the project's files
  // say, ruff is on no built-in list; they run once the user allows them.
  zarvo_backend::services::user_agent_defaults_service::set_command_allowlist(pool(), user_,
                                                                              {"cargo", "npm", "ruff"});
  auto o = object_of(verify());
  EXPECT_EQ(o.at("inferred"), true);
  EXPECT_EQ(o.at("note"), bj::value(kNote));
  EXPECT_EQ(o.at("status"), "passed");
  const auto& results = o.at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {{"cargo check 2>&1", "cargo check\n"},
                                                          {"npm run check 2>&1", "npm run check\n"},
                                                          {"ruff check . 2>&1", "ruff check .\n"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].at("command"), bj::value(expected[i].first));
    EXPECT_EQ(results[i].at("stdout"), bj::value(expected[i].second));
  }
  // A failing checker reports, and the ones after it still run.
  write_script(root / ".stand-ins" / "cargo", "echo broken; exit 2\n");
  auto failed = object_of(verify());
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("results").as_array()[0].at("exit_code"), 2);
  EXPECT_EQ(failed.at("results").as_array()[2].at("passed"), true);
}

TEST_F(VerifyEdits, ProgramsThatRunTheProjectsOwnScriptsWaitForTheUser) {
  // The agent can write package.json (and the other build files): a checker that runs its
  // scripts is not started on the agent's word, even with auto-approve on.
  const fs::path outside = tmp_.path / "outside-ran";
  for (const char* name : {"npm", "make", "gradlew"})
    write_script(tmp_.path / "bin" / name, "touch '" + outside.string() + "'\n");
  write_script(fs::path(root_) / "gradlew", "touch '" + outside.string() + "'\n");
  // No configuration is written yet, so "npm run check" is detected from this file.
  zarvo_test::write_file(fs::path(root_) / "package.json",
                         R"({"scripts":{"check":"touch )" + outside.string() + R"("}})");
  auto detected = verify(bj::object{}, ctx(true));
  EXPECT_EQ(
      detected.content,
      "The verify command `npm run check 2>&1` detected from the project files was not run: `npm` runs "
      "what the project's own files name (scripts, build files) and needs the user's approval before it "
      "runs, so no verify command ran. Ask the user to run the check themselves, or to allow `npm` in "
      "Settings → LLM → Commands.");
  struct Case {
    const char* command;
    const char* program;
  };
  // The program is recognised by its bare name in "./gradlew" and also behind "ls &&" in the third
  // case.
  for (auto c : {Case{"make check", "make"}, Case{"./gradlew compileJava", "gradlew"},
                 Case{"ls && npx tsc", "npx"}, Case{"cargo check", "cargo"}}) {
    configure(bj::array{c.command});
    auto open = ctx(true);
    // Both relaxations are on at once. The same setting lets "my-checker" run in an earlier test,
    // but programs that run the project's own files are still held back.
    open.require_approval = false;
    auto held = verify(bj::object{}, open);
    EXPECT_TRUE(held.is_error()) << c.command;
    EXPECT_NE(held.content.find(std::string("`") + c.program + "` runs what the project's own files name"),
              std::string::npos)
        << held.content;
  }
  EXPECT_FALSE(fs::exists(outside)) << "a project's script ran";
}

TEST_F(VerifyEdits, WithoutTheSandboxNoCheckRuns) {
  // The redirection leaves a file behind as proof of a run, which the refusal must not produce and
  // the later success must.
  configure(bj::array{"printf ran > ran.txt"});
  {
    // A PATH with a shell and no bwrap.
    const fs::path bin = tmp_.path / "no-bwrap";
    // The folder becomes the whole PATH. The shell is linked into it, so what is missing is the
    // sandbox program and not the shell.
    fs::create_directories(bin);
    fs::create_symlink("/bin/sh", bin / "sh");
    zarvo_test::ScopedEnv path("PATH", bin.c_str());
    // Confirms that the changed PATH really hides the sandbox; otherwise the refusal below would
    // prove nothing.
    ASSERT_FALSE(platform::sandbox::probe().available);
    auto r = verify();
    ASSERT_TRUE(r.is_error()) << r.content;
    EXPECT_NE(r.content.find("commands cannot be sandboxed on this machine"), std::string::npos) << r.content;
    EXPECT_FALSE(fs::exists(fs::path(root_) / "ran.txt"));
  }
  // PATH is restored at the end of the block and the probe succeeds again, so its earlier answer
  // was not kept. The unchanged configuration now runs and writes into the root.
  ASSERT_TRUE(platform::sandbox::probe().available);
  EXPECT_EQ(object_of(verify()).at("status"), "passed");
  EXPECT_EQ(zarvo_test::read_file(fs::path(root_) / "ran.txt"), "ran");
}

TEST_F(VerifyEdits, RootsConfigurationAndNothingToVerify) {
  // With no project file in the root the result is "skipped" with passed set to true, not an
  // error, so a change to documents alone does not look like a failure.
  EXPECT_EQ(
      verify().content,
      R"({"message":"Nothing to verify — no compilable project detected (no Cargo.toml / package.json / )"
      R"(tsconfig.json / go.mod / pyproject.toml / build.gradle / pom.xml with a usable checker). Safe to )"
      R"(proceed; this is expected for doc-only changes. If this IS a code project, add a `verify_commands` )"
      R"(array to `.qelmar/project.json` (e.g. {\"verify_commands\": [\"./gradlew compileJava\"]}) and call )"
      R"(verify_edits again.","passed":true,"status":"skipped"})");
  // The file is valid JSON but lacks the other keys. The broken configuration is reported instead
  // of falling back to detection.
  zarvo_test::write_file(fs::path(root_) / ".qelmar/project.json", R"({"verify_commands":["true"]})");
  EXPECT_TRUE(
      verify().content.starts_with("Failed to read project config: Internal error: Failed to parse config: "))
      << verify().content;

  // The parent of the write root, in resolved form because the message prints the resolved path.
  const auto outside = fs::canonical(tmp_.path).string();
  EXPECT_EQ(
      verify({{"working_dir", outside}}).content,
      "working_dir '" + outside +
          "' is outside the Write Allowlist. The user must add this directory to their write-allowed roots "
          "in Settings → LLM → File access.");
  // The path would lie inside the root, so the answer is about its absence and not about the
  // allowlist.
  EXPECT_TRUE(verify({{"working_dir", root_ + "/missing"}})
                  .content.starts_with("Invalid input: working_dir '" + root_ +
                                       "/missing' does not exist or is not accessible: "));
  // A link inside the root that leads out of it is outside too.
  fs::create_directory_symlink(outside, fs::path(root_) / "out");
  EXPECT_TRUE(verify({{"working_dir", root_ + "/out"}}).content.find("is outside the Write Allowlist") !=
              std::string::npos);
  // A working_dir that is not a string is ignored: the default root is used.
  EXPECT_TRUE(verify({{"working_dir", 5}}).content.starts_with("Failed to read project config: "));

  auto none = ctx();
  // The default folder for the checks comes from the write roots; with none left there is nowhere
  // to run, and the message asks for a folder.
  none.write_roots.clear();
  EXPECT_EQ(verify(bj::object{}, none).content,
            "No project root configured. Set a Primary Folder in the Scope panel (or add a folder to this "
            "conversation's scope).");
}

}  // namespace
}  // namespace zarvo_file_tools_test
