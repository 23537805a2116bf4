// File services shared by every writer of the kit. Failures come back as
// finished messages: "read {path}: {reason}" / "write {path}: {reason}", or
// "{what}: {reason}" where the caller names the file its own way.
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

// Writes all bytes to an open descriptor, retrying short writes and EINTR;
// 0, or the errno of the failure (EIO when the system wrote nothing).
int write_all(int fd, const void* data, std::size_t size);

Result<Bytes> read_file(const std::filesystem::path& path);
Result<Bytes> read_file_as(const std::filesystem::path& path, std::string_view what);
Result<std::string> read_text_file(const std::filesystem::path& path);

// Whether the path is a regular file holding exactly these bytes. The file
// is compared a block at a time and never held whole, and a size that
// differs ends the check before any read; every failure counts as false.
bool file_holds(const std::filesystem::path& path, const void* data, std::size_t size);

// Writes the whole file (truncating) and flushes it to disk when sync is set;
// a symbolic link or a pipe at the path is refused.
Result<void> write_file_as(const std::filesystem::path& path, const void* data, std::size_t size,
                           std::string_view what, bool sync = false);
inline Result<void> write_file_as(const std::filesystem::path& path, std::string_view text, std::string_view what) {
  return write_file_as(path, text.data(), text.size(), what);
}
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

// Replaces the file crash-safely: the bytes go to "<path>.tmp", which is
// synced and renamed over the path, so the path holds the old content or the
// new one and never a cut-off file. Every failure removes the temporary file
// and reads "{what}: {reason}".
Result<void> write_file_replacing(const std::filesystem::path& path, const void* data, std::size_t size,
                                  std::string_view what);
inline Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                         std::string_view what) {
  return write_file_replacing(path, text.data(), text.size(), what);
}

// Renames a finished temporary file over its target; removes the temporary
// file when the rename fails, so no stray sibling is left behind. Fails with
// "rename {tmp} -> {target}: {reason}".
Result<void> replace_file_atomically(const std::filesystem::path& tmp,
                                     const std::filesystem::path& target);

}  // namespace platform
