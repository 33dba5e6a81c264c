// The command policy (binaries of a line, the deny and allow lists, the decision under the
// call's flags, the output cut) and the runner over real child processes, with small limits.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/commands/command_policy.hpp"
#include "agent/tools/commands/command_runner.hpp"
#include "platform/channel.hpp"
#include "process_group_support.hpp"
#include "support/test_util.hpp"

namespace {

namespace cmd = zarvo_backend::agent::tools::execute_command;
namespace types = zarvo_backend::agent::types;
using namespace std::chrono_literals;
using zarvo_backend::agent::tool::ToolError;

// One program is named for the whole line. Commands such as cd and echo are passed over when
// another follows, so "echo a | grep a" gives grep, but "cd src" alone gives cd. The name is the
// last part of the path without its extension: "./scripts/run.sh" gives run and "python3.11" gives
// python3, while the leading dot of ".venv" stays.
TEST(CommandPolicy, TheBinaryOfALine) {
  // A blank line has no binary, and a no-break space on its own still counts as blank.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
      {"cd build && rm -rf out", "rm"},
      {"ls; rm -rf out", "ls"},
      {"npm test && rm -rf dist", "npm"},
      {"FOO=1 make", "FOO=1"},
      {"./scripts/run.sh --fast", "run"},
      {"/bin/rm -r x", "rm"},
      {"RM x", "RM"},
      {"/usr/bin/python3 -V", "python3"},
      {"python3.11 x.py", "python3"},
      {".venv", ".venv"},
      {"./x=1 y", "x=1"},
      {"cd src", "cd"},
      {"export A=1", "export"},
      {"time make", "make"},
      {"echo a | grep a", "grep"},
      // The shell splits words on spaces and tabs only: an em space between two words keeps
      // them one word, the program it would look up (and the line waits as unresolved).
      {"\u2003git\u2003status", "git\u2003status"},
      {"2>&1", "2>&1"},
  };
  // The answer is not a verdict on the line: "npm test && rm -rf dist" gives npm here, while
  // classify_command names rm for it.
  for (const auto& [line, binary] : cases) EXPECT_EQ(cmd::extract_binary(line), binary) << line;
  // Here every segment is reported, in order, so the rm behind ls is listed too.
  EXPECT_EQ(cmd::line_binaries("ls; rm -rf out|wc -l"), (std::vector<std::string>{"ls", "rm", "wc"}));
  // A line made only of passed-over commands reports just the first of them, hence cd without
  // export.
  EXPECT_EQ(cmd::line_binaries("cd a && export B=2"), (std::vector<std::string>{"cd"}));
  EXPECT_TRUE(cmd::line_binaries("  ").empty());
  // The "&" of a redirection does not start a segment.
  EXPECT_EQ(cmd::line_binaries("cargo check 2>&1"), (std::vector<std::string>{"cargo"}));
  // "&>", ">&2" and "<&0" all belong to redirections. The printf segment is left out because other
  // programs are present.
  EXPECT_EQ(cmd::line_binaries("npm test &> log; printf x >&2 && ls <&0"),
            (std::vector<std::string>{"npm", "ls"}));
  // A lone "&" does end a segment, so what follows a background command is found.
  EXPECT_EQ(cmd::line_binaries("make & rm -rf out"), (std::vector<std::string>{"make", "rm"}));
}

// The rows vary the lists as well as the flags, and show which of several programs is named: a
// denied one before an unknown one, and the first program when nothing holds the line.
TEST(CommandPolicy, TheDecisionUnderTheCallsFlags) {
  struct Case {
    std::string line;
    // Both lists add to the built-in names. Allowing my-tool lets "git status | my-tool" run and
    // moves the deciding name back to git, but a name in both lists is denied, even with
    // auto-approve on.
    std::vector<std::string> allow, deny;
    bool require_approval, auto_approve;
    bool run_now;
    std::optional<std::string> deciding;
    bool denied;
  };
  // Names are compared with their case, so "RM x" is not denied; it waits as an unknown program. A
  // blank line has no deciding name: it waits when approval is required, even with auto-approve,
  // and runs otherwise.
  const Case cases[] = {
      {"git status | head -5", {}, {}, true, false, true, "git", false},
      {"git status | my-tool", {}, {}, true, false, false, "my-tool", false},
      {"git status | my-tool", {}, {}, true, true, true, "my-tool", false},
      {"git status | my-tool", {"my-tool"}, {}, true, false, true, "git", false},
      {"ls; rm -rf out", {}, {}, true, false, false, "rm", true},
      {"ls; rm -rf out", {}, {}, true, true, false, "rm", true},
      {"ls; rm -rf out", {}, {}, false, false, false, "rm", true},
      {"npm test && rm -rf dist", {}, {}, true, false, false, "rm", true},
      {"FOO=1 make", {}, {}, true, false, false, "FOO=1", false},
      {"FOO=1 make", {}, {}, true, true, true, "FOO=1", false},
      {"my-tool x", {"my-tool"}, {"my-tool"}, true, true, false, "my-tool", true},
      {"git push", {}, {"git"}, true, false, false, "git", true},
      {"RM x", {}, {}, true, false, false, "RM", false},
      {"   ", {}, {}, true, true, false, std::nullopt, false},
      {"   ", {}, {}, false, false, true, std::nullopt, false},
      {"sudo reboot", {}, {}, false, false, false, "sudo", true},
      {"true && printf x", {}, {}, true, false, true, "true", false},
      {"cargo check 2>&1", {}, {}, true, false, true, "cargo", false},
  };
  for (const auto& c : cases) {
    // No write roots are given, which these rows can afford because none of them redirects to a
    // file.
    auto d = cmd::classify_command(c.line, c.allow, c.deny, {}, c.require_approval, c.auto_approve);
    EXPECT_EQ(d.run_now, c.run_now) << c.line << " " << c.require_approval << c.auto_approve;
    EXPECT_EQ(d.deciding_binary, c.deciding) << c.line;
    EXPECT_EQ(d.denied, c.denied) << c.line;
  }
  // The whole name is compared: rmdir is not caught by rm and is denied only once the extra list
  // names it.
  EXPECT_TRUE(cmd::is_denylisted("umount", {}));
  EXPECT_FALSE(cmd::is_denylisted("rmdir", {}));
  EXPECT_TRUE(cmd::is_denylisted("rmdir", {"rmdir"}));
}

TEST(CommandPolicy, LongOutputKeepsItsEnds) {
  std::string exact;
  // Each "é" is two bytes in UTF-8, so this text is 65536 bytes but 32768 characters. It comes
  // back unchanged because the limit counts characters.
  for (int i = 0; i < 32768; ++i) exact += "é";
  EXPECT_EQ(cmd::truncate_keep_ends(exact), exact);
  const std::string head(8192, 'a');
  const std::string tail(24576, 'b');
  // 8192 + 1 + 24576 is one character over the limit, so exactly the "é" is dropped. The notice
  // makes the result longer than the input, which is accepted.
  EXPECT_EQ(cmd::truncate_keep_ends(head + "é" + tail),
            head +
                "\n…[1 chars elided — kept first 8192 + last 24576; the end is where failures usually "
                "are]…\n" +
                tail);
}

// Runs real commands through sh in a fresh folder that is both the working folder and the only
// write root. Tests that need another folder, shell, id or event sender call run_command_inner
// themselves.
class CommandRunner : public ::testing::Test {
 protected:
  // No tool id and no sender are passed, so no progress is reported. The 120s is the call's own
  // timeout; the limits argument can still shorten what it allows.
  cmd::CommandResult run(const std::string& command, const cmd::RunnerLimits& limits = {},
                         std::stop_token stop = {}) {
    return cmd::run_command_inner(std::nullopt, 120s, command, tmp_.path, nullptr, "sh", confined(), stop,
                                  limits);
  }
  // Returns the text of the error the run must throw. A run that succeeds gives "no failure"
  // instead, so the caller's comparison fails and shows it.
  std::string failure(const std::string& command, const cmd::RunnerLimits& limits = {},
                      std::stop_token stop = {}) {
    try {
      run(command, limits, stop);
    } catch (const ToolError& e) {
      // Checked here so that each expected failure is also held to its kind, not only to its text.
      EXPECT_EQ(e.kind(), ToolError::Kind::Internal);
      return e.display();
    }
    return "no failure";
  }
  // The sandbox, writing only in the test's folder.
  cmd::Confinement confined() const { return {true, {tmp_.path.string()}, false}; }
  zarvo_test::TempDir tmp_;
};

TEST_F(CommandRunner, CollectsLinesExitCodesAndTheWorkingFolder) {
  auto r = run("printf 'one\\r\\ntwo\\nthree'; printf 'e1\\ne2' >&2; exit 3");
  // Lines come back with "\n" alone: the carriage return of "one\r\n" is dropped, and the
  // unfinished last line "three" gains a line feed.
  EXPECT_EQ(r.stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(r.stderr_text, "e1\ne2\n");
  EXPECT_EQ(r.exit_code, 3);

  // Silence gives an empty text, not a lone line feed.
  EXPECT_EQ(run("true").stdout_text, "");
  // In the sandbox the launcher reports a shell ended by a signal as the shell would: 128 + its
  // number.
  EXPECT_EQ(run("kill -9 $$").exit_code, 137);
  zarvo_test::write_file(tmp_.path / "here.txt", "x");
  // The listing is exact, so it also shows that the run leaves no files of its own in the folder.
  EXPECT_EQ(run("ls").stdout_text, "here.txt\n");
  std::string many;
  for (int i = 0; i < 3000; ++i) many += std::to_string(i) + "\n";
  EXPECT_EQ(run("i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done").stdout_text, many);

  // A program that cannot be found is not a runner failure: the shell did start, so its code 127
  // and its message come back as a normal result.
  auto missing = run("no-such-program-zarvo");
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.stderr_text.find("not found"), std::string::npos) << missing.stderr_text;
}

TEST_F(CommandRunner, StandardErrorIsReadWhileTheCommandRuns) {
  // More than a pipe holds on standard error before anything on standard output.
  auto r = run("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done");
  // If standard error were read only after standard output ended, tr would block on the full pipe,
  // echo would never be reached and the run would stall.
  EXPECT_EQ(r.stdout_text, "done\n");
  EXPECT_EQ(r.stderr_text, std::string(300000, 'e') + "\n");
}

TEST_F(CommandRunner, TextThatIsNotUtf8) {
  // \377 is the byte 0xFF, which cannot occur in UTF-8. On standard output it fails the whole run.
  EXPECT_TRUE(failure("printf 'ok\\n\\377\\n'").starts_with("Internal error: Failed to read stdout: "));
  auto r = run("printf 'ok\\n\\377\\nlater\\n' >&2; echo out");
  // On standard error the same byte only ends the collecting: "ok" is kept, "later" is lost, and
  // the run still returns its output.
  EXPECT_EQ(r.stderr_text, "ok\n");
  EXPECT_EQ(r.stdout_text, "out\n");
}

TEST_F(CommandRunner, TheLimitsEndTheCommand) {
  // The call's timeout is held between 90s and 600s and cut to whole seconds, so 120999ms becomes
  // 120s.
  EXPECT_EQ(cmd::stall_limit(30s), 90s);
  EXPECT_EQ(cmd::stall_limit(120s), 120s);
  EXPECT_EQ(cmd::stall_limit(120999ms), 120s);
  EXPECT_EQ(cmd::stall_limit(900s), 600s);

  // The third value is the total time. The first two bring the stall limit down to 1s although
  // run() passes a timeout of 120s.
  const cmd::RunnerLimits quick{1s, 1s, 30s, 300ms};
  EXPECT_EQ(failure("sleep 5", quick),
            "Internal error: Command was stuck — no output for 1s. Last output: (none)");
  // The last line seen goes into the message; with no output at all it reads "(none)", as above.
  EXPECT_EQ(failure("echo first; sleep 5", quick),
            "Internal error: Command was stuck — no output for 1s. Last output: first");
  // Standard error is activity: a compiler reporting there is not stuck.
  auto reporting = run("for i in 1 2 3 4 5 6 7 8; do echo e >&2; sleep 0.3; done; echo done", quick);
  // Eight rounds of 0.3s leave standard output silent for about 2.4s, well past the 1s limit, so
  // only the writes to standard error keep this run alive.
  EXPECT_EQ(reporting.stdout_text, "done\n");
  EXPECT_EQ(reporting.exit_code, 0);
  // The stall limit stays well above the total, so a slow tick on a busy machine cannot end it first.
  EXPECT_EQ(failure("while true; do echo tick; sleep 0.2; done", {10s, 10s, 2s, 300ms}),
            "Internal error: Command exceeded maximum total time of 2s");
  // A command that closed its output and hangs is stopped too.
  EXPECT_EQ(failure("echo gone; exec >&-; sleep 5", quick),
            "Internal error: Command was stuck — no output for 1s. Last output: gone");
}

TEST_F(CommandRunner, AChildLeftInTheBackgroundDoesNotHoldTheResult) {
  // The background sleep inherits standard output and holds the pipe open for 3s after the shell
  // exits. Waiting for the end of the pipe would run into the 1s stall limit, so the shell's own
  // exit has to finish the run.
  auto r = run("sleep 3 & echo started", {1s, 1s, 30s, 300ms});
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CommandRunner, StoppingTheTurnKillsTheCommand) {
  std::stop_source stopped;
  // A token that is already stopped must be noticed too, not only a stop that arrives during the
  // run.
  stopped.request_stop();
  EXPECT_EQ(failure("echo never", {}, stopped.get_token()),
            "Internal error: Command was stopped with the turn");
  std::stop_source later;
  // failure() blocks this thread, so the stop has to come from another. The thread is declared
  // after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    later.request_stop();
  });
  EXPECT_EQ(failure("echo a; sleep 20", {}, later.get_token()),
            "Internal error: Command was stopped with the turn");
}

TEST_F(CommandRunner, SpawnFailuresAndWithheldSecrets) {
  // The fixture's helper always uses the test's folder, so this one takes the folder as an
  // argument. A missing folder is thrown as an error, unlike a missing program.
  auto failed = [&](const std::filesystem::path& dir) {
    try {
      cmd::run_command_inner(std::nullopt, 120s, "true", dir, nullptr, "sh", confined());
    } catch (const ToolError& e) {
      return e.display();
    }
    return std::string("no failure");
  };
  EXPECT_TRUE(failed(tmp_.path / "missing").starts_with("Internal error: Failed to spawn command: "))
      << failed(tmp_.path / "missing");
  zarvo_test::ScopedEnv key("ENCRYPTION_KEY", "c2VjcmV0");
  zarvo_test::ScopedEnv other("PROJECT_TEST_VISIBLE", "seen");
  // "${NAME-unset}" prints "unset" only when the variable is absent; an empty one would print
  // nothing. The second variable shows that the rest of the environment still reaches the command.
  EXPECT_EQ(run("printf '%s %s' \"${ENCRYPTION_KEY-unset}\" \"$PROJECT_TEST_VISIBLE\"").stdout_text,
            "unset seen\n");
}

TEST_F(CommandRunner, ProgressEventsOnlyWithAnIdAndASender) {
  // The events are read only after the run has returned, so the channel must hold them all; three
  // are expected against room for 64.
  auto [sender, receiver] = platform::channel<types::AgentEvent>(64);
  auto events = std::make_shared<types::EventSender>(std::move(sender));
  auto r = cmd::run_command_inner("toolu_7", 120s, "printf 'a\\nb\\n'; exit 3", tmp_.path, events, "sh",
                                  confined());
  EXPECT_EQ(r.exit_code, 3);
  std::vector<std::string> messages;
  while (auto e = receiver.try_receive()) {
    const auto* progress = e->get_if<types::AgentEvent::ToolProgress>();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->tool_use_id, "toolu_7");
    messages.push_back(progress->message);
  }
  // Each message carries the whole output so far, not just the new line, so a reader can replace
  // what it shows. The closing message is sent for a failing exit code as well.
  EXPECT_EQ(messages, (std::vector<std::string>{"a\n", "a\nb\n", "✔ Done (exit code: 3)"}));
  cmd::run_command_inner(std::nullopt, 120s, "echo x", tmp_.path, events, "sh", confined());
  // The sender alone is not enough: without an id nothing is queued.
  EXPECT_FALSE(receiver.try_receive());
  // A receiver that is gone does not stop the run.
  receiver.close();
  EXPECT_EQ(
      cmd::run_command_inner("toolu_8", 120s, "echo y", tmp_.path, events, "sh", confined()).stdout_text,
      "y\n");

  // Exactly 16384 bytes still pass without a notice.
  EXPECT_EQ(cmd::progress_message(std::string(16384, 'x')), std::string(16384, 'x'));
  // 3616 + 16384 = 20000 bytes, so the cut falls exactly where the "t" part begins.
  const std::string big = std::string(3616, 'h') + std::string(16384, 't');
  EXPECT_EQ(cmd::progress_message(big),
            "... [20000 total bytes, showing last 16 KB]\n" + std::string(16384, 't'));
  // The cut moves forward to the next character.
  const std::string accented = "é" + std::string(16383, 'z');
  // Of 16386 bytes the last 16384 would start at offset 2, the second byte of "é". The cut moves
  // on to offset 3, leaving 16383 bytes.
  EXPECT_EQ(cmd::progress_message("x" + accented),
            "... [16386 total bytes, showing last 16 KB]\n" + std::string(16383, 'z'));
}

TEST_F(CommandRunner, EndingARunEndsEverythingTheCommandStarted) {
  // The stall limit, with a child in the background and one in front; each sleep is marked by
  // a duration no other process uses.
  const cmd::RunnerLimits quick{1s, 1s, 30s, 300ms};
  // Always six digits, taken from the process id: 4321 gives 104321, and the first sleep becomes
  // "sleep 301.104321". The whole number in front tells the four sleeps apart.
  const std::string mark = std::to_string(100000 + ::getpid() % 100000);
  const auto stalled = failure("echo go; sleep 301." + mark + " & sleep 302." + mark, quick);
  EXPECT_NE(stalled.find("Last output: go"), std::string::npos) << stalled;
  EXPECT_TRUE(zarvo_command_test::marked_end_within("301." + mark)) << "the background child survived";
  EXPECT_TRUE(zarvo_command_test::marked_end_within("302." + mark)) << "the foreground child survived";

  // A stop of the turn, once both sleeps run.
  std::stop_source later;
  // The shell starts 303 in the background before 304 in front, so waiting for 304 means both have
  // been started. A stop sent earlier could end the shell before there were children to kill.
  std::jthread stopper([&] {
    while (!zarvo_command_test::marked_alive("304." + mark)) std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_EQ(failure("sleep 303." + mark + " & sleep 304." + mark, {}, later.get_token()),
            "Internal error: Command was stopped with the turn");
  EXPECT_TRUE(zarvo_command_test::marked_end_within("303." + mark)) << "a child survived the stop";
  EXPECT_TRUE(zarvo_command_test::marked_end_within("304." + mark)) << "a child survived the stop";
}

TEST_F(CommandRunner, EachStreamKeepsAtMostItsCap) {
  // 8 MiB, kept as two halves of 4194304 bytes, the number that the notice names below.
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  auto r = run(
      "head -c 52428800 /dev/zero | tr '\\0' a | fold -w 99; head -c 52428800 /dev/zero | tr '\\0' e >&2");
  EXPECT_EQ(r.exit_code, 0);
  for (const auto* text : {&r.stdout_text, &r.stderr_text}) {
    // The 200 bytes above the cap leave room for the notice between the halves.
    EXPECT_LE(text->size(), kCap + 200);
    EXPECT_GE(text->size(), kCap);
    EXPECT_NE(text->find(" bytes elided — kept first 4194304 + last "), std::string::npos);
  }
  EXPECT_TRUE(r.stdout_text.starts_with(std::string(99, 'a') + "\n"));
  // 52428800 % 99 is 83, so the last folded line has 83 letters. fold does not end it, and the
  // closing line feed is the one added to an unfinished line.
  EXPECT_TRUE(r.stdout_text.ends_with("\n" + std::string(52428800 % 99, 'a') + "\n"));
  // Standard error is a single line, so its first half is cut in mid-line and the notice starts on
  // a line of its own.
  EXPECT_TRUE(r.stderr_text.starts_with(std::string(4194304, 'e') + "\n…["));

  // One endless line does not wait for its line feed in memory; it comes back whole.
  EXPECT_EQ(run("head -c 3000000 /dev/zero | tr '\\0' b").stdout_text, std::string(3000000, 'b') + "\n");
  // A kept half never ends inside a character.
  cmd::StreamCap cap(8);
  // A cap of 8 gives halves of 4 bytes. The fourth byte here is the first of "é", so the first
  // half keeps only the 3 bytes of "abc".
  cap.append("abc\xc3\xa9");
  cap.append("0123456789xyz\xc3\xa9");
  // 5 + 15 = 20 bytes came in and 3 + 4 are kept, so 13 are elided. The last half is "yz" and the
  // two bytes of "é", which fit whole.
  EXPECT_EQ(cap.text(), "abc\n…[13 bytes elided — kept first 3 + last 4]…\nyz\xc3\xa9");
}

TEST_F(CommandRunner, TheDefaultShellRunsTheLine) {
  // No shell is named here, unlike in the fixture's run(). The arithmetic has to be worked out by
  // a shell, so 42 shows that the line was interpreted and not just passed on.
  auto r = cmd::run_command_inner(std::nullopt, 120s, "echo \"$((6 * 7))\"", tmp_.path, nullptr, std::nullopt,
                                  confined());
  EXPECT_EQ(r.stdout_text, "42\n");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
