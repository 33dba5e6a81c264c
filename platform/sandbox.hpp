#pragma once
// A child process confined by bubblewrap (`bwrap`): it sees the whole file system read-only,
// a private /tmp, its own /dev and /proc, a PID namespace of its own, no network unless the
// caller allows it, and read-write only the folders it is given. It dies with its parent and
// runs in a session of its own (no terminal to inject keystrokes into).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace platform::sandbox {

// What a confined child may do beyond reading.
struct Limits {
  // Folders bound read-write, each as itself. Missing folders are left out; the caller's
  // working folder should lie inside one of them.
  std::vector<std::filesystem::path> write_roots;
  bool network = false;
  // Files or folders kept read-only even inside a write root (those that exist).
  std::vector<std::filesystem::path> read_only;
};

// Whether children can be confined on this machine, and why not.
struct Availability {
  bool available = false;
  std::string bwrap;   // the launcher's absolute path when found
  std::string reason;  // why not, when not available
};

// Looks for `bwrap` on PATH and starts one confined `true` with it. Takes a few
// milliseconds; the outcome is kept as the process's availability (see availability()).
Availability probe();

// The outcome of the last probe; the first call probes.
Availability availability();

// The child of `inner` run confined: bwrap in front of its program and arguments, the working
// folder and the environment kept (bwrap passes its environment on). Each confined child gets
// an id of its own (see end_leftovers). Throws std::runtime_error with the reason when the
// sandbox is not available.
process::Options confine(const process::Options& inner, const Limits& limits);

// The id of a confined child's options; none for options that confine() did not make.
std::optional<std::string> sandbox_id(const process::Options& confined);

// Kills what is left of the sandbox `id` once its launcher has been ended. bwrap sets up the
// sandbox in a child of its own, which dies with the launcher only once its setup has armed
// that; a launcher ended in the first milliseconds leaves the sandbox running, reparented.
// Killing the sandbox's first process ends its PID namespace, everything in it included.
void end_leftovers(const std::string& id);

// The bwrap arguments (without the program itself) that confine a child to `limits` with
// `cwd` as its working folder; exposed for tests.
std::vector<std::string> bwrap_arguments(const Limits& limits, const std::filesystem::path& cwd);

}  // namespace platform::sandbox
