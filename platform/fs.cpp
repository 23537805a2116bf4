// POSIX descriptors rather than iostreams: short writes, EINTR and fsync are
// handled in one place, and errors keep the system's own text.
#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_file.hpp"

namespace platform {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string context_error(const std::filesystem::path& path, const std::error_code& ec) {
  return "write " + path.string() + ": " + ec.message();
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Not an errno: the path names something other than a regular file.
constexpr int kNotRegular = -1;

std::string read_failure(int e) { return e == kNotRegular ? "not a regular file" : errno_text(e); }

// 0, kNotRegular or the errno of the failure.
int read_whole(const std::filesystem::path& path, Bytes& out) {
  // Non-blocking, so that a pipe nobody writes to is refused below instead
  // of waited on; reads of a regular file do not notice the flag.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return errno;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.insert(out.end(), buf, buf + n);
  }
}

int write_whole(const std::filesystem::path& path, const void* data, std::size_t size, bool sync) {
  // A link at the name is not written through (it may lead out of the
  // output folder) and a pipe is not waited on: both fail.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644)};
  if (f.fd < 0) return errno;
  if (int e = write_all(f.fd, data, size)) return e;
  if (sync && ::fsync(f.fd) != 0) return errno;
  int fd = f.fd;
  f.fd = -1;
  return ::close(fd) != 0 ? errno : 0;
}

}  // namespace

Result<Bytes> read_file_as(const std::filesystem::path& path, std::string_view what) {
  Bytes out;
  if (int e = read_whole(path, out)) return fail(std::string(what) + ": " + read_failure(e));
  return out;
}

Result<Bytes> read_file(const std::filesystem::path& path) { return read_file_as(path, "read " + path.string()); }

bool file_holds(const std::filesystem::path& path, const void* data, std::size_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  const auto* want = static_cast<const std::uint8_t*>(data);
  std::uint8_t buf[1 << 16];
  for (std::size_t at = 0;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file may have changed since fstat: it must end where the bytes do.
    if (n == 0) return at == size;
    if (static_cast<std::size_t>(n) > size - at || std::memcmp(buf, want + at, std::size_t(n)) != 0) return false;
    at += std::size_t(n);
  }
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  KO2VR_TRY(bytes, read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

Result<void> write_file_as(const std::filesystem::path& path, const void* data, std::size_t size,
                           std::string_view what, bool sync) {
  if (int e = write_whole(path, data, size, sync)) return fail(std::string(what) + ": " + errno_text(e));
  return {};
}

Result<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size, bool sync) {
  return write_file_as(path, data, size, "write " + path.string(), sync);
}

Result<void> write_file_replacing(const std::filesystem::path& path, const void* data, std::size_t size,
                                  std::string_view what) {
  auto failed = [&](int e) { return fail(std::string(what) + ": " + errno_text(e)); };
  TempFile tmp(sibling(path, ".tmp"));
  if (int e = tmp.error()) return failed(e);
  if (int e = write_all(tmp.fd(), data, size)) return failed(e);
  if (int e = tmp.sync_and_close()) return failed(e);
  if (auto r = tmp.rename_over(path); !r.ok()) return fail(std::string(what) + ": " + r.error());
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& tmp,
                                     const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail("rename " + tmp.string() + " -> " + target.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace platform
