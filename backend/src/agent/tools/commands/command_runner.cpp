/*
 * Runs one shell command as a child process and gathers what it prints until it ends, stalls, runs
 * out of total time or is stopped. A single poll loop watches both pipes and the stop descriptor.
 * Standard output is split into lines, checked as UTF-8, capped and reported as progress, while
 * standard error is gathered raw and decoded after the loop. Two clocks steer the loop: the last
 * output decides whether a running command is stuck, and the last activity decides how long to go
 * on draining once the shell has exited.
 */
#include "agent/tools/commands/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "agent/tool.hpp"
#include "agent/tools/commands/execute_command.hpp"
#include "platform/process.hpp"
#include "platform/safe_files.hpp"
#include "platform/sandbox.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace {

using Clock = std::chrono::steady_clock;
using tool::ToolError;

// How often the loop asks whether the shell has exited while its pipes stay open.
constexpr std::chrono::milliseconds kExitPoll{200};

// A line longer than this is passed on in pieces, so that one endless line cannot fill
// the memory before a line feed comes.
constexpr std::size_t kMaxPendingLine = 1048576;

// Lines of one pipe: each "\n" ends a line, one "\r" before it is dropped.
class Lines {
 public:
  void feed(const char* data, std::size_t n) { pending_.append(data, n); }
  // The next complete line; with `at_end`, an unfinished last line too. A piece of an overlong
  // line comes without `ended`.
  struct Line {
    std::string text;
    bool ended = true;
  };
  // Call it until it returns nothing after each feed. With `at_end`, the rest of the buffer comes
  // back as an ended line even without a line feed, so callers add one to it.
  std::optional<Line> next(bool at_end) {
    if (start_ >= pending_.size()) return std::nullopt;
    auto lf = pending_.find('\n', start_);
    std::size_t end;
    if (lf == std::string::npos) {
      // Below the limit an unfinished line stays buffered, because its line feed may come with the
      // next feed.
      if (!at_end && pending_.size() - start_ < kMaxPendingLine) return std::nullopt;
      if (!at_end) {
        // A piece ending on a character boundary.
        end = start_ + kMaxPendingLine;
        while (end > start_ && (static_cast<unsigned char>(pending_[end]) & 0xC0) == 0x80) --end;
        Line piece{pending_.substr(start_, end - start_), false};
        start_ = end;
        compact();
        return piece;
      }
      end = pending_.size();
      lf = end;
    } else {
      end = lf;
    }
    // The "\r" goes only when a line feed follows it: "ab\r\n" gives "ab", while an unfinished
    // "ab\r" at the end of the stream keeps it.
    if (end > start_ && pending_[end - 1] == '\r' && lf != pending_.size()) --end;
    Line line{pending_.substr(start_, end - start_), true};
    start_ = lf == pending_.size() ? lf : lf + 1;
    compact();
    return line;
  }

 private:
  // Erasing moves the remaining bytes, so consumed text is left in place until it passes 64 KiB
  // instead of being removed after each line.
  void compact() {
    if (start_ > 65536) {
      pending_.erase(0, start_);
      start_ = 0;
    }
  }

  std::string pending_;
  // Bytes before this offset have already been handed out.
  std::size_t start_ = 0;
};

// An eventfd that becomes readable when the stop token fires.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // A token that has already fired runs the callback right here, so `fd_` must be set first; it
    // is, being declared before `callback_`.
    callback_.emplace(std::move(stop), [this] { wake(); });
  }
  ~StopSignal() {
    // The callback first: a stop on another thread then either wrote before this or never
    // writes, and no write reaches the number of a descriptor opened after the close.
    callback_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  void wake() const {
    std::uint64_t one = 1;
    // Without a descriptor this does nothing: poll skips a negative one, and the loop then notices
    // the stop from the token within one kExitPoll wait.
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends what the pipe holds now; false at its end. Throws the system's error text.
bool read_some(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    throw std::runtime_error(platform::safe_files::os_error_text(errno));
  }
}

}  // namespace

// The cast drops fractions before the clamp, so 2500 ms counts as 2 s. The minimum must not exceed
// the maximum.
std::chrono::seconds stall_limit(std::chrono::milliseconds timeout, const RunnerLimits& limits) {
  return std::clamp(std::chrono::duration_cast<std::chrono::seconds>(timeout), limits.min_stall,
                    limits.max_stall);
}

std::string progress_message(std::string_view output) {
  return progress_message(output, output.size());
}

// `output_end` needs to hold just the end of the output, as long as `total_bytes` counts all of
// it. The cut moves forward past continuation bytes, so the text shown may be a few bytes shorter
// than the limit but starts on a whole character.
std::string progress_message(std::string_view output_end, std::size_t total_bytes) {
  if (total_bytes <= kProgressBytes) return std::string(output_end);
  std::size_t from = output_end.size() > kProgressBytes ? output_end.size() - kProgressBytes : 0;
  while (from < output_end.size() && is_continuation(output_end[from])) ++from;
  return fmt::format("... [{} total bytes, showing last 16 KB]\n", total_bytes) +
         std::string(output_end.substr(from));
}

// Fills the head first, then the tail. Once the tail holds anything the head is closed, even if it
// stopped short of `half_` to keep a character whole; otherwise later bytes would land ahead of
// earlier ones.
void StreamCap::append(std::string_view bytes) {
  total_ += bytes.size();
  if (tail_.empty() && head_.size() < half_) {
    auto take = std::min(half_ - head_.size(), bytes.size());
    // The head ends on a character boundary; the rest of a cut character opens the tail.
    if (take < bytes.size())
      while (take > 0 && is_continuation(bytes[take])) --take;
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  // The tail may grow to twice `half_` before it is cut back, which spreads the cost of moving
  // bytes over many appends. With `half_` at 10, a tail of 21 bytes shrinks to its last 10.
  if (tail_.size() > 2 * half_) tail_.erase(0, tail_.size() - half_);
}

// The last `n` bytes, or fewer if less is held. They are contiguous for `n` up to `half_`, since a
// trimmed tail still keeps that many; beyond it, head and tail may have a gap between them.
std::string StreamCap::last(std::size_t n) const {
  if (tail_.size() >= n) return tail_.substr(tail_.size() - n);
  const std::size_t from_head = std::min(n - tail_.size(), head_.size());
  return head_.substr(head_.size() - from_head) + tail_;
}

std::string StreamCap::text() const {
  // Nothing is left out only if no trim has dropped bytes and the tail is within its half. With
  // `half_` at 10, a head of 10 and a tail of 15 still lose 5 bytes here, so the result does not
  // depend on when the last trim happened.
  if (head_.size() + tail_.size() == total_ && tail_.size() <= half_) return head_ + tail_;
  std::size_t tail_from = tail_.size() - std::min(tail_.size(), half_);
  while (tail_from < tail_.size() && is_continuation(tail_[tail_from])) ++tail_from;
  const std::size_t kept_tail = tail_.size() - tail_from;
  return head_ +
         fmt::format("\n…[{} bytes elided — kept first {} + last {}]…\n", total_ - head_.size() - kept_tail,
                     head_.size(), kept_tail) +
         tail_.substr(tail_from);
}

CommandResult run_command_inner(const std::optional<std::string>& tool_use_id,
                                std::chrono::milliseconds timeout, std::string_view command,
                                const std::filesystem::path& working_dir,
                                const std::shared_ptr<types::EventSender>& events,
                                const std::optional<std::string>& shell, const Confinement& confinement,
                                std::stop_token stop, const RunnerLimits& limits) {
  const auto started = Clock::now();
  const auto deadline = started + limits.total;
  const auto stall = stall_limit(timeout, limits);
  const bool reporting = tool_use_id && events;
  auto report = [&](std::string message) {
    if (reporting)
      events->send_or_stop(types::AgentEvent::ToolProgress{*tool_use_id, std::move(message)}, stop);
  };

  std::optional<platform::process::Child> child;
  std::optional<std::string> sandbox;
  try {
    auto options = shell_process(command, shell, working_dir, confinement);
    // Taken from the options before the spawn, so that ending the command at a limit can also
    // clear what is left in its sandbox.
    sandbox = platform::sandbox::sandbox_id(options);
    child.emplace(platform::process::spawn_piped(options));
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("Failed to spawn command: ") + e.what());
  }
  // read_some reads until the pipe is empty and relies on both descriptors not blocking.
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);

  StopSignal stop_signal(stop);
  CommandResult result;
  Lines out_lines;
  StreamCap out_text(limits.stream_cap);
  StreamCap err_raw(limits.stream_cap);
  std::optional<std::string> last_line;
  auto last_output = started;
  auto last_activity = started;
  bool out_open = true;
  bool err_open = true;
  std::optional<platform::process::Exit> exit;

  // The command and everything it started end with the call.
  auto end_by_limit = [&](std::string message) -> ToolError {
    child->end_group(limits.kill_grace);
    if (sandbox) platform::sandbox::end_leftovers(*sandbox);
    return ToolError::internal(std::move(message));
  };
  auto take_lines = [&](bool at_end) {
    while (auto line = out_lines.next(at_end)) {
      std::string error;
      // Checked line by line, so a character split between two reads is whole again by the time it
      // is judged. One invalid line ends the command.
      if (!platform::text::is_valid_utf8(line->text, &error))
        throw end_by_limit("Failed to read stdout: " + error);
      out_text.append(line->text);
      if (line->ended) out_text.append("\n");
      last_line = std::move(line->text);
      // A line handed out resets the stall clock; bytes still waiting for their line feed do not.
      last_output = Clock::now();
      if (reporting) report(progress_message(out_text.last(kProgressBytes), out_text.total()));
    }
  };

  for (;;) {
    const auto now = Clock::now();
    // After the shell exits, a background child may hold the pipes open, so the loop also ends
    // once they have been quiet for `drain_quiet`. Until then the total deadline still applies.
    if (exit && ((!out_open && !err_open) || now - last_activity >= limits.drain_quiet)) break;
    if (now >= deadline)
      throw end_by_limit(fmt::format("Command exceeded maximum total time of {}s", limits.total.count()));
    if (!exit) {
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last_output);
      if (quiet >= stall)
        throw end_by_limit(fmt::format("Command was stuck — no output for {}s. Last output: {}",
                                       quiet.count(), last_line ? *last_line : std::string("(none)")));
    }
    auto wake = std::min<Clock::time_point>(deadline,
                                            exit ? last_activity + limits.drain_quiet : last_output + stall);
    // Rounding up keeps poll from returning just before the limit and spinning. The upper bound
    // matters because the shell's exit wakes none of these descriptors.
    auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(wake - now),
                           std::chrono::milliseconds(1), kExitPoll);
    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(count);
      fds[count++] = {child->stdout_fd(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(count);
      fds[count++] = {child->stderr_fd(), POLLIN, 0};
    }
    fds[count++] = {stop_signal.fd(), POLLIN, 0};
    int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR)
      throw end_by_limit("Failed to read stdout: " + platform::safe_files::os_error_text(errno));
    if (stop.stop_requested()) throw end_by_limit("Command was stopped with the turn");
    if (ready > 0) {
      // Any event counts, not just POLLIN: a hang-up must lead to the read that returns zero and
      // closes this side.
      if (out_slot >= 0 && fds[out_slot].revents) {
        std::string chunk;
        try {
          out_open = read_some(child->stdout_fd(), chunk);
        } catch (const std::exception& e) {
          throw ToolError::internal(std::string("Failed to read stdout: ") + e.what());
        }
        out_lines.feed(chunk.data(), chunk.size());
        take_lines(!out_open);
        last_activity = Clock::now();
      }
      if (err_slot >= 0 && fds[err_slot].revents) {
        std::string chunk;
        try {
          err_open = read_some(child->stderr_fd(), chunk);
        } catch (const std::exception&) {
          // A failed read of standard error merely ends that stream; the command and its standard
          // output carry on.
          err_open = false;
        }
        err_raw.append(chunk);
        last_activity = Clock::now();
        // Compilers report on standard error: a command writing there is not stuck.
        if (!chunk.empty()) last_output = last_activity;
      }
    }
    if (!exit) {
      try {
        exit = child->try_wait();
      } catch (const std::exception& e) {
        throw ToolError::internal(std::string("Failed to wait for command: ") + e.what());
      }
      // The quiet period is counted from the exit, not from output that may lie far back.
      if (exit) last_activity = Clock::now();
    }
  }
  // Output still unread once the drain gave up belongs to a child left in the background.
  take_lines(true);
  result.stdout_text = out_text.text();
  // Collected here: a child the command left in the background keeps running.
  try {
    child->wait();
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("Failed to wait for command: ") + e.what());
  }

  // Standard error up to its first line that is not UTF-8.
  const std::string err_kept = err_raw.text();
  Lines err_lines;
  err_lines.feed(err_kept.data(), err_kept.size());
  while (auto line = err_lines.next(true)) {
    if (!platform::text::is_valid_utf8(line->text)) break;
    result.stderr_text += line->text;
    if (line->ended) result.stderr_text += '\n';
  }
  // A command ended by a signal has no exit code of its own and is reported as -1.
  result.exit_code = exit->signal ? -1 : exit->exit_code;
  report(fmt::format("✔ Done (exit code: {})", result.exit_code));
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return result;
}

}  // namespace zarvo_backend::agent::tools::execute_command
