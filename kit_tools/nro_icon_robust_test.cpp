// Damaged runtime NROs and icons through the version reader and the icon
// patch: every input gives a value or a message, the same on a second call,
// and a patched NRO is bounded by its inputs.
#include "kit_tools/nro_icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"
#include "tests/support/test_support.hpp"

namespace {

using mutate::Bytes;

// A missing fixture is recorded as a non-fatal failure and gives empty bytes, because a function
// that returns a value cannot use the ASSERT macros. The callers therefore test for empty and stop
// before they index into the data.
Bytes load(std::string_view rel) {
  auto b = platform::read_file(ko2vr_fixtures::sample(rel));
  EXPECT_TRUE(b.ok()) << rel << " missing: build ko2vr_fixtures";
  return b.ok() ? *b : Bytes{};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // A read that would run past the end gives 0, so a short buffer makes the caller take the asset
  // header to be at offset 0 instead of reading out of range.
  if (at + 4 > b.size()) return 0;
  // The top byte is widened before its shift: promoted to plain int, a byte of 0x80 or more moved
  // up by 24 bits would reach the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// The NRO size and, at the asset header behind the NRO proper, the version
// and both halves of every (offset, size) pair.
std::vector<std::size_t> fields_of(const Bytes& nro) {
  std::vector<std::size_t> f = {0x18, 0x14, 0x1C};
  const std::size_t aset = le32(nro, 0x18);
  // Starts at 4 to leave the magic alone and stops before 56. That gives 13 words: one for the
  // version and two for each of the six 64-bit numbers.
  for (std::size_t off = 4; off < 56; off += 4) f.push_back(aset + off);
  return f;
}

// Folds a result into one string so that two calls on the same input can be compared with a single
// EXPECT_EQ. The checks inside also run when a caller throws the string away.
std::string patch_outcome(const Bytes& nro, const Bytes& icon) {
  auto r = switch_setup::patch_nro_aset_icon(nro, icon);
  if (!r.ok()) {
    EXPECT_FALSE(r.error().empty());
    return "error: " + r.error();
  }
  // The output holds parts of the two inputs plus a header, so a small allowance is enough. A
  // damaged size field that drove the output length would break this bound.
  EXPECT_LE(r->size(), nro.size() + icon.size() + 4096);
  return "ok " + std::to_string(r->size());
}

// Gives three kinds of text: an error, a version, or no version. The prefixes keep an error
// message from comparing equal to a version string.
std::string inspect_outcome(const std::filesystem::path& file) {
  auto r = switch_setup::inspect_nro_file(file);
  if (!r.ok()) {
    EXPECT_FALSE(r.error().empty());
    return "error: " + r.error();
  }
  // A version that is present must have text in it; a blank field has to come back as no version
  // instead.
  if (*r) {
    EXPECT_FALSE((*r)->empty());
  }
  return *r ? "version " + **r : "no version";
}

TEST(NroRobust, DamagedNros) {
  const Bytes nro = load("nro/ko2vr.nro"), icon = load("nro/icon-new.jpg");
  ASSERT_FALSE(nro.empty() || icon.empty());
  // The undamaged pair has to patch first. Otherwise the damaged cases below could all stop at the
  // same early check and show nothing about the later ones.
  ASSERT_TRUE(switch_setup::patch_nro_aset_icon(nro, icon).ok());
  const auto fields = fields_of(nro);
  const auto dir = test_support::scratch_dir("robust-nro");
  const auto file = dir / "ko2vr.nro";
  // The seed is a constant and one generator runs through the whole test, so a case depends on the
  // draws made before it. Adding or moving a draw changes the inputs of the cases that follow.
  mutate::Rng rng(61);
  for (int i = 0; i < 600; ++i) {
    const Bytes bad = mutate::damage(nro, rng, fields);
    EXPECT_EQ(patch_outcome(bad, icon), patch_outcome(bad, icon)) << "case " << i;
    ASSERT_TRUE(platform::write_file(file, bad).ok());
    // Both calls read the same path because the error messages contain it; two file names would
    // give two different texts.
    EXPECT_EQ(inspect_outcome(file), inspect_outcome(file)) << "case " << i;
  }
  // Truncated files are run for the checks inside the outcome functions, so the returned strings
  // are dropped. The iterator arithmetic needs each length to be no more than the file size.
  for (std::size_t n : mutate::cut_lengths(nro.size(), fields, rng, 64)) {
    const Bytes cut(nro.begin(), nro.begin() + n);
    patch_outcome(cut, icon);
    ASSERT_TRUE(platform::write_file(file, cut).ok());
    inspect_outcome(file);
  }
  // Every huge value at every field, one at a time.
  for (std::size_t at : fields)
    for (std::uint32_t v : mutate::kHugeWords) {
      // Starts again from the intact file, so exactly one field is wrong in each round and an
      // earlier value cannot hide the effect of the next.
      Bytes b = nro;
      mutate::put_le32(b, at, v);
      patch_outcome(b, icon);
      ASSERT_TRUE(platform::write_file(file, b).ok());
      inspect_outcome(file);
    }
}

TEST(NroRobust, DamagedIcons) {
  const Bytes nro = load("nro/ko2vr.nro"), icon = load("nro/icon-new.jpg");
  ASSERT_FALSE(nro.empty() || icon.empty());
  mutate::Rng rng(62);
  for (int i = 0; i < 600; ++i) {
    const Bytes bad = mutate::damage(icon, rng);
    EXPECT_EQ(patch_outcome(nro, bad), patch_outcome(nro, bad)) << "case " << i;
  }
  // The upper limit is included on purpose: the lengths run from the empty icon through each cut
  // to the complete one.
  for (std::size_t n = 0; n <= icon.size(); ++n) patch_outcome(nro, Bytes(icon.begin(), icon.begin() + n));
  for (int i = 0; i < 200; ++i) patch_outcome(nro, mutate::random_bytes(rng, rng.below(512)));
}

// A named pipe where the runtime or the icon is expected is refused at once,
// not waited on.
TEST(NroRobust, PipesInsteadOfFiles) {
  const Bytes nro = load("nro/ko2vr.nro"), icon = load("nro/icon-new.jpg");
  ASSERT_FALSE(nro.empty() || icon.empty());
  const auto dir = test_support::scratch_dir("robust-nro-pipe");
  const auto pipe = dir / "pipe", nro_file = dir / "ko2vr.nro", icon_file = dir / "icon.jpg";
  // Nothing ever opens the other end. A plain blocking open for reading would wait for a writer,
  // so a regression here shows up as a test that hangs, not as a failed expectation.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(platform::write_file(nro_file, nro).ok());
  ASSERT_TRUE(platform::write_file(icon_file, icon).ok());
  EXPECT_FALSE(switch_setup::inspect_nro_file(pipe).ok());
  EXPECT_FALSE(switch_setup::patch_nro_aset_icon_file(pipe, icon_file).ok());
  // A pipe at the icon path counts as having no icon, which is success with the value false. A
  // pipe at the runtime path, tested just above, is an error.
  auto no_icon = switch_setup::patch_nro_aset_icon_file(nro_file, pipe);
  EXPECT_TRUE(no_icon.ok() && !*no_icon);
  EXPECT_FALSE(switch_setup::copy_file_synced(pipe, dir / "copy.nro").ok());
  // The source has to be refused before the destination is created, or an empty copy would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.nro"));
  EXPECT_EQ(test_support::slurp(nro_file), mutate::as_text(nro));
}

// A link or a pipe left at the temporary name beside the runtime: the
// placement neither writes through the link (outside the SD-card folder)
// nor waits on the pipe, and the runtime ends up in place.
TEST(NroRobust, LinksAndPipesAtTheTemporaryNames) {
  const Bytes nro = load("nro/ko2vr.nro"), icon = load("nro/icon-new.jpg");
  ASSERT_FALSE(nro.empty() || icon.empty());
  enum class Mode { PatchInPlace, CopyPatched, CopyPlain };
  for (Mode mode : {Mode::PatchInPlace, Mode::CopyPatched, Mode::CopyPlain})
    for (const char* suffix : {".icon.tmp", ".copy.tmp"})
      for (bool pipe : {false, true}) {
        // The folder is set up anew for each of the 12 combinations, since mkfifo and
        // create_symlink both fail when their name already exists.
        const auto dir = test_support::scratch_dir("robust-nro-tmp");
        const auto sd = dir / "sd", place = sd / "ko2vr.nro", outside = dir / "outside.txt";
        const auto source = dir / "runtime.nro", icon_file = dir / "icon.jpg";
        std::filesystem::create_directories(sd);
        ASSERT_TRUE(platform::write_file(outside, std::string("keep")).ok());
        ASSERT_TRUE(platform::write_file(source, nro).ok());
        ASSERT_TRUE(platform::write_file(icon_file, icon).ok());
        // In the two copy modes the place starts out empty, so a runtime found there afterwards
        // must have come from the source.
        if (mode == Mode::PatchInPlace) {
          ASSERT_TRUE(platform::write_file(place, nro).ok());
        }
        const auto tmp = sd / (std::string("ko2vr.nro") + suffix);
        if (pipe) {
          ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
        } else {
          std::filesystem::create_symlink(outside, tmp);
        }
        const std::string label = std::string(suffix) + (pipe ? " pipe" : " link") + " mode " + std::to_string(int(mode));
        // No source means that the runtime already at the place is to be used. The second arm is
        // spelled out as an optional because both arms of the conditional need a common type.
        const std::optional<std::filesystem::path> from =
            mode == Mode::PatchInPlace ? std::nullopt : std::optional<std::filesystem::path>(source);
        auto r = switch_setup::place_runtime_nro(from, place, mode == Mode::CopyPlain ? dir / "no-icon.jpg" : icon_file,
                                                 "ko2vr.nro");
        ASSERT_TRUE(r.ok()) << label << ": " << r.error();
        EXPECT_TRUE(r->nro_present) << label;
        EXPECT_EQ(r->icon_embedded, mode != Mode::CopyPlain) << label;
        EXPECT_TRUE(test_support::slurp(outside) == "keep") << label << ": written through the link";
        // Looks at the entry itself without following links. If the planted link had been renamed
        // into place, a check that follows links would accept its regular target.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(place))) << label;
        auto info = switch_setup::inspect_nro_file(place);
        EXPECT_TRUE(info.ok()) << label << ": " << (info.ok() ? "" : info.error());
      }
}

}  // namespace
