#pragma once
// A child process confined by bubblewrap (`bwrap`): it sees the whole file system read-only,
// a private /tmp and /dev/shm of bounded size, a read-only /dev of its own and /proc, a PID
// namespace of its own, and read-write only the folders it is given, each bound by the
// descriptor of a folder opened without following links. The program's private folders,
// /run, the user's runtime folder, ~/.ssh and ~/.gnupg are empty even inside a root, and every
// other root the program knows is empty unless it holds one of the call's. A system-call filter
// refuses unix sockets (socketpair stays), io_uring and other ABIs. It always has a network
// namespace of its own: without the network only its loopback; with it, outbound traffic
// through slirp4netns, which cannot reach this machine's loopback. A cgroup per child bounds
// its processes and memory where the cgroups are writable, else resource limits do. It dies
// with the thread that started it and runs in a session of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace platform::sandbox {

// What a confined child may do beyond reading.
struct Limits {
  // Folders bound read-write, each as itself. Missing folders, and folders whose path passes
  // a link, are left out; the caller's working folder should lie inside one of them.
  std::vector<std::filesystem::path> write_roots;
  bool network = false;
  // Files or folders kept read-only even inside a write root (those that exist).
  std::vector<std::filesystem::path> read_only;
  // Folders bound read-only after the hidden ones (a call's read roots).
  std::vector<std::filesystem::path> read_roots;
  // Folders the child sees empty unless they are or hold one of its own roots: the roots of
  // other conversations, projects and workflows ("/" never).
  std::vector<std::filesystem::path> hidden;
  std::uint64_t tmp_bytes = 1024ull * 1024 * 1024;
  std::uint64_t shm_bytes = 64ull * 1024 * 1024;
  std::uint64_t max_processes = 1024;
  std::uint64_t memory_bytes = 8ull * 1024 * 1024 * 1024;
};

// Whether children can be confined on this machine, and why not.
struct Availability {
  bool available = false;
  std::string bwrap;   // the launcher's absolute path when found
  std::string reason;  // why not, when not available
  std::string slirp;   // the network helper's path; empty when missing
};

// Looks for `bwrap` on PATH and starts one confined `true` with it. Takes a few
// milliseconds; the outcome is kept as the process's availability (see availability()).
Availability probe();

// The outcome of the last probe; the first call probes.
Availability availability();

// Why a child allowed the network gets none on this machine (slirp4netns is missing); none
// when it gets one.
std::optional<std::string> network_unavailable_reason();

// Folders of the program (its home folder with the database's password and the encryption
// key) that no confined child sees; they are empty in every sandbox from now on.
void set_private_folders(std::vector<std::filesystem::path> folders);

// The child of `inner` run confined: bwrap in front of its program and arguments, the working
// folder kept, the environment of an agent's child (Options::agent_child). Each confined
// child gets an id of its own (see end_leftovers). With the network, the child is held
// until its network is up (run and spawn_piped do that set-up; spawn refuses such options).
// The options start one child: the descriptors they carry are read by its launcher. Throws
// std::runtime_error with the reason when the sandbox is not available.
process::Options confine(const process::Options& inner, const Limits& limits);

// The id of a confined child's options; none for options that confine() did not make.
std::optional<std::string> sandbox_id(const process::Options& confined);

// Kills what is left of the sandbox `id` once its launcher has been ended. bwrap sets up the
// sandbox in a child of its own, which dies with the launcher only once its setup has armed
// that; a launcher ended in the first milliseconds leaves the sandbox running, reparented.
// Killing the sandbox's first process ends its PID namespace, everything in it included.
void end_leftovers(const std::string& id);

// The bwrap arguments (without the program itself) that confine a child to `limits` with
// `cwd` as its working folder, descriptors named as the child would see them; exposed for
// tests.
std::vector<std::string> bwrap_arguments(const Limits& limits, const std::filesystem::path& cwd);

// Whether a child's processes are bounded by a cgroup here (a pids hierarchy this process may
// make groups in); else by RLIMIT_NPROC, which does not bind root.
bool process_groups_available();

// The system-call filter of every confined child, as the BPF program bwrap installs.
std::string seccomp_program();

}  // namespace platform::sandbox
