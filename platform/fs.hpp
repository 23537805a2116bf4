// File services shared by every writer of the kit. Failures come back as the
// finished "write {path}: {reason}" style messages the callers print as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.hpp"

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// "write {path}: {system error text}".
std::string context_error(const std::filesystem::path& path, const std::error_code& ec);

// The system's text for an errno value.
std::string errno_text(int err);

Result<Bytes> read_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes the whole file (truncating) and flushes it to disk when sync is set;
// the bare system error, for callers that word their own message.
std::error_code write_file_ec(const std::filesystem::path& path, const void* data, std::size_t size,
                              bool sync = false);

// The same, failing with "write {path}: {reason}".
Result<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size,
                        bool sync = false);
inline Result<void> write_file(const std::filesystem::path& path, const Bytes& data,
                               bool sync = false) {
  return write_file(path, data.data(), data.size(), sync);
}
inline Result<void> write_file(const std::filesystem::path& path, std::string_view text,
                               bool sync = false) {
  return write_file(path, text.data(), text.size(), sync);
}

// Renames a finished temporary file over its target; removes the temporary
// file when the rename fails, so no stray sibling is left behind. Fails with
// "rename {tmp} -> {target}: {reason}".
Result<void> replace_file_atomically(const std::filesystem::path& tmp,
                                     const std::filesystem::path& target);

}  // namespace platform
