// Temporary siblings of files being replaced: created exclusively (whatever
// lay at the name goes first, so a planted link is not written through and a
// pipe is not waited on), removed on every path that does not rename them
// over their target, and listed so that an interrupt can remove them too.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace platform {

class TempFile {
 public:
  // Opens `path` for writing; error() holds the errno when that failed.
  explicit TempFile(std::filesystem::path path);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // removes the file unless it was renamed

  int error() const { return open_errno_; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // fsync, then close; 0 or the errno.
  int sync_and_close();
  // Renames the closed file over `target` (replace_file_atomically, so a
  // failure removes it) and syncs the folder.
  Result<void> rename_over(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int open_errno_ = 0;
  bool renamed_ = false;
};

// "<path><suffix>".
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);

// Ends the process on SIGINT, SIGTERM or SIGHUP with status 128 + the signal
// number, after removing every open temporary file and calling `before_exit`
// (which must only write to descriptors). Blocks those signals in the calling
// thread, so call it before any other thread starts; a watcher thread takes
// them. Child processes start with every signal unblocked.
void exit_cleanly_on_interrupt(std::function<void()> before_exit);

}  // namespace platform
