// The few process services the standard library lacks: the arguments and
// environment as raw bytes, the running program's path, terminal detection,
// the online processor count and ignoring SIGPIPE. Text conversion is the
// caller's (platform/text.hpp), so every byte the system gives is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Records the process arguments once, at entry; process_args() returns those
// after the program name, unchanged.
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

// The variable's value as bytes, or nothing when it is not set.
std::optional<std::string> env_var(std::string_view name);

// The current folder, or "." when the system cannot give it.
std::filesystem::path working_dir();

// The running program's file (symbolic links resolved) and its folder.
std::optional<std::filesystem::path> running_program_path();
std::optional<std::filesystem::path> program_dir();

bool is_terminal(int fd);
inline bool stdout_is_terminal() { return is_terminal(1); }
inline bool stderr_is_terminal() { return is_terminal(2); }

// Online processors as the system reports them; 4 when it reports none.
std::uint64_t online_processors();

// A write into a pipe whose reader has gone then fails with EPIPE instead of
// ending the process.
void ignore_broken_pipe();

// A path as text for messages: its bytes with invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

}  // namespace platform
