// A cursor over the bytes; each read that runs past the end names the kind of
// field it wanted, which is the message the caller shows.
#include "shader_pack/shader_pack_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/text.hpp"

namespace shader_pack {

namespace {

constexpr std::uint32_t kMagic = 0x424A5053;  // "SPJB" read little-endian
constexpr std::uint32_t kStreamVersion = 1;
// Limits only the initial reservation, not the number of jobs: a count of 4294967295 reserves room
// for 65536, and the vector grows further only as jobs are really parsed.
constexpr std::size_t kReserveCap = 65536;

class Cursor {
 public:
  explicit Cursor(const std::vector<std::uint8_t>& b) : b_(b) {}
  // Reads n bytes, at most 8, lowest first: 53 50 4A 42 gives 0x424A5053. When too few remain it
  // returns nothing and leaves the position unchanged.
  std::optional<std::uint64_t> le(std::size_t n) {
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (b_.size() - at_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(b_[at_ + i]) << (8 * i);
    at_ += n;
    return v;
  }
  std::optional<std::string> take(std::size_t n) {
    if (b_.size() - at_ < n) return std::nullopt;
    std::string s(b_.begin() + static_cast<std::ptrdiff_t>(at_),
                  b_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return s;
  }

 private:
  // A reference, not a copy: the bytes must outlive the cursor.
  const std::vector<std::uint8_t>& b_;
  std::size_t at_ = 0;
};

}  // namespace

platform::Result<ShaderJobBundle> parse_job_bundle(const std::vector<std::uint8_t>& bytes) {
  using platform::fail;
  Cursor c(bytes);
  auto magic = c.le(4);
  if (!magic) return fail("truncated SPJB u32");
  if (*magic != kMagic) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(*magic));
    return fail(std::string("invalid SPJB magic 0x") + hex);
  }
  auto version = c.le(4);
  if (!version) return fail("truncated SPJB u32");
  if (*version != kStreamVersion) return fail("unsupported SPJB version " + std::to_string(*version));
  auto recipe = c.le(4);
  if (!recipe) return fail("truncated SPJB u32");
  auto fast = c.le(1);
  // Read only if the mode byte was there, so one test of id_len covers both, and *fast is valid
  // further down. The sizes below are chained the same way.
  auto id_len = fast ? c.le(1) : std::nullopt;
  if (!id_len) return fail("truncated SPJB header");
  auto identity = c.take(static_cast<std::size_t>(*id_len));
  if (!identity) return fail("truncated SPJB uam identity");
  if (!platform::is_utf8(*identity)) return fail("non-UTF8 uam identity in SPJB");
  auto romfs = c.le(8);
  auto code = romfs ? c.le(8) : std::nullopt;
  if (!code) return fail("truncated SPJB u64");
  auto count = c.le(4);
  if (!count) return fail("truncated SPJB u32");

  ShaderJobBundle b;
  b.uam_identity = std::move(*identity);
  b.recipe = static_cast<std::uint32_t>(*recipe);
  // Any nonzero byte means fast mode.
  b.fast = *fast != 0;
  b.romfs_size = *romfs;
  b.code_size = *code;
  b.jobs.reserve(std::min<std::size_t>(*count, kReserveCap));
  // A job takes at least 13 bytes (1 + 8 + 4), so an inflated count ends in a truncation error
  // once the input runs out.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto stage = c.le(1);
    if (!stage) return fail("truncated SPJB header");
    if (*stage > 1) return fail("invalid shader stage " + std::to_string(*stage) + " in SPJB");
    auto key = c.le(8);
    if (!key) return fail("truncated SPJB u64");
    auto len = c.le(4);
    if (!len) return fail("truncated SPJB u32");
    // take compares the length with the bytes left before it builds the string, so a false length
    // allocates nothing.
    auto glsl = c.take(static_cast<std::size_t>(*len));
    if (!glsl) return fail("truncated SPJB shader GLSL body");
    b.jobs.push_back({std::move(*glsl), *key, static_cast<std::uint8_t>(*stage)});
  }
  return b;
}

}  // namespace shader_pack
