// POSIX descriptors rather than iostreams: short writes, EINTR and fsync are
// handled in one place, and errors keep the system's own text.
#include "platform/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string context_error(const std::filesystem::path& path, const std::error_code& ec) {
  return "write " + path.string() + ": " + ec.message();
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error read_error(const std::filesystem::path& path, int err) {
  return fail("read " + path.string() + ": " + errno_text(err));
}

}  // namespace

Result<Bytes> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return read_error(path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return read_error(path, errno);
  if (!S_ISREG(st.st_mode)) return read_error(path, EISDIR);
  Bytes out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  KO2VR_TRY(bytes, read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

std::error_code write_file_ec(const std::filesystem::path& path, const void* data, std::size_t size,
                              bool sync) {
  auto err = [](int e) { return std::error_code(e, std::generic_category()); };
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return err(errno);
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(f.fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(f.fd) != 0) return err(errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return err(errno);
  return {};
}

Result<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size,
                        bool sync) {
  if (auto ec = write_file_ec(path, data, size, sync)) return fail(context_error(path, ec));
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
