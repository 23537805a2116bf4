// Writes that fail on a full disk: the plugin, the SD-card files and the
// shader pack each fail with the system's reason, keep the file that was
// there and leave no temporary or cut-off file. The disk is a small tmpfs
// mounted in a mount namespace of this test process alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit_tools/sd_files.hpp"
#include "kit_tools/title_compile.hpp"
#include "platform/fs.hpp"
#include "shader_pack/shader_pack.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using ko2vr_fixtures::sample;

// The system's text for ENOSPC. The tests compare it inside complete messages, so the reason must
// reach the user unchanged.
constexpr std::string_view kFull = "No space left on device";

// A tmpfs of `bytes` on a fresh scratch folder, unmounted again at the end.
struct SmallDisk {
  fs::path dir;

  explicit SmallDisk(const std::string& name, std::size_t bytes) : dir(test_process::scratch_dir(name)) {
    // A static, so the process enters its own mount namespace once and later disks reuse the
    // result, 0 or the errno of the failed call.
    static const int private_mounts = [] {
      if (::unshare(CLONE_NEWNS) != 0) return errno;
      // A new namespace can still share mount events with its parent. Making the whole tree
      // private keeps the tmpfs from showing up outside this process.
      return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    }();
    if (private_mounts != 0) {
      ADD_FAILURE() << "a private tmpfs needs root (mount namespaces): " << std::strerror(private_mounts);
      return;
    }
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
      ADD_FAILURE() << "mount tmpfs on " << dir << ": " << std::strerror(errno);
  }
  // A detached unmount also works while a file on the disk is still open.
  ~SmallDisk() { ::umount2(dir.c_str(), MNT_DETACH); }

  // Takes every free byte but `leave`, so the next write that needs more fails.
  void fill(std::size_t leave = 0) const {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    static const std::vector<char> block(4096, 'f');
    // Whole blocks go in until a write fails; the single bytes after that use up any remainder
    // smaller than a block.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    std::vector<char> byte(1, 'f');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    // Space is given back by shortening the filler. fill(16 << 10) cuts 16,384 bytes off its end,
    // and a request larger than the file empties it, as a negative length would make ftruncate
    // fail.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(fd, size > off_t(leave) ? size - off_t(leave) : 0), 0);
    ::close(fd);
  }
  void unfill() const { fs::remove(dir / "filler"); }
};

// Folders are listed too, so a forgotten empty folder shows up. The sort is needed because
// directory iteration has no fixed order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be read gives empty bytes and no failure of its own.
platform::Bytes bytes_of(const fs::path& p) {
  auto r = platform::read_file(p);
  return r.ok() ? *r : platform::Bytes{};
}

// The old plugin is written before the disk is filled and must survive the failed compile. The
// listing after it proves that no partial file is left beside it.
TEST(WriteFailures, PluginOnAFullDiskKeepsTheOldPlugin) {
  SmallDisk disk("full-plugin", 1 << 20);
  const fs::path plugin = disk.dir / "ko2vr_title_aot.so";
  ASSERT_TRUE(platform::write_file(plugin, std::string_view("old plugin")).ok());
  disk.fill();
  const auto code = bytes_of(sample("title/code.bin")), exheader = bytes_of(sample("title/exheader.bin"));
  switch_setup::CompileRequest request;
  request.code = code;
  request.exheader = exheader;
  request.plugin_path = plugin;
  request.jobs = 2;
  auto r = switch_setup::compile_title(request);
  ASSERT_FALSE(r.ok());
  // The message names the final path, the one the caller asked for, and no temporary name.
  EXPECT_EQ(r.error(), "write " + plugin.string() + ": " + std::string(kFull));
  EXPECT_EQ(test_process::slurp(plugin), "old plugin");
  EXPECT_EQ(files_in(disk.dir), (std::vector<std::string>{"filler", "ko2vr_title_aot.so"}));

  disk.unfill();
  // The same request succeeds once there is room, so the failure above came from the disk and not
  // from the inputs.
  ASSERT_TRUE(switch_setup::compile_title(request).ok());
  // This compiles once more and compares the size it reports with the file already on disk, so it
  // relies on repeated compiles giving the same size.
  EXPECT_EQ(bytes_of(plugin).size(), switch_setup::compile_title(request)->plugin_bytes);
}

// Four writers run against one full disk, and each must report the reason and keep the old file.
// The logs folder and the old contents are created first, while there is still space.
TEST(WriteFailures, SdCardFilesOnAFullDiskKeepTheirOldContent) {
  SmallDisk disk("full-sd-files", 256 << 10);
  const fs::path root = disk.dir;
  fs::create_directories(root / "logs");
  struct Case {
    const char* file;
    // The write is wrapped in a function so that it runs in the loop, after the fill, and not
    // while the table is built.
    std::function<platform::Result<void>()> write;
  } cases[] = {
      {"resources.o2r", [&] { return switch_setup::write_resources_o2r(root); }},
      {"version.txt", [&] { return switch_setup::write_version_txt(root, "1.2.3"); }},
      {"logs/build-info.txt", [&] { return switch_setup::write_build_info(root, {"1", "G", "g", "p.so", 1, 2, 3}); }},
      {"ko2vr_native_process_manifest.json",
       [&] { return switch_setup::write_named(root / "ko2vr_native_process_manifest.json", "{}", "manifest.json"); }},
  };
  for (const auto& c : cases) ASSERT_TRUE(platform::write_file(root / c.file, std::string_view("old")).ok());
  disk.fill();
  // write_named takes a separate name for messages, so the manifest's error shows that name and
  // not the file name.
  const std::map<std::string, std::string> names = {{"ko2vr_native_process_manifest.json", "manifest.json"}};
  for (const auto& c : cases) {
    auto r = c.write();
    ASSERT_FALSE(r.ok()) << c.file;
    const std::string shown = names.count(c.file) ? names.at(c.file) : c.file;
    EXPECT_EQ(r.error(), "write " + shown + ": " + std::string(kFull));
    EXPECT_EQ(test_process::slurp(root / c.file), "old") << c.file;
  }
  EXPECT_EQ(files_in(root), (std::vector<std::string>{"filler", "ko2vr_native_process_manifest.json", "logs",
                                                      "logs/build-info.txt", "resources.o2r", "version.txt"}));
}

TEST(WriteFailures, ShaderPackOnAFullDiskKeepsTheOldPack) {
  SmallDisk disk("full-pack", 1 << 20);
  const fs::path pack = disk.dir / "deko3d-fast.pack";
  ASSERT_TRUE(platform::write_file(pack, std::string_view("old pack")).ok());
  disk.fill();
  std::vector<shader_pack::CompiledShaderEntry> entries;
  const auto image = bytes_of(sample("spjb/dksh-job-0.bin"));
  ASSERT_FALSE(image.empty());
  // The 64 entries share one image and differ in their key.
  for (std::uint64_t key = 0; key < 64; ++key) entries.push_back({image, key, 0});
  auto r = shader_pack::write_deko3d_shader_pack(pack, entries);
  ASSERT_FALSE(r.ok());
  // Here the message names the temporary file, unlike the plugin's. Only the end is compared,
  // which leaves the words before the path open.
  EXPECT_TRUE(r.error().ends_with(pack.string() + ".tmp: " + std::string(kFull))) << r.error();
  EXPECT_EQ(test_process::slurp(pack), "old pack");
  EXPECT_EQ(files_in(disk.dir), (std::vector<std::string>{"deko3d-fast.pack", "filler"}));
}

// Builds the arguments for a complete run on the sample inputs; the extra options go last.
std::vector<std::string> sample_run(const fs::path& out, std::vector<std::string> more) {
  std::vector<std::string> args = {sample("dumps/sample.3ds").string(), "--game-config",
                                   sample("manifests/game-config.json").string(), "--nro",
                                   sample("nro/ko2vr.nro").string(), "--out", out.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The first half starts on an empty disk that is too small, the second on a card that is already
// complete. The inner block unmounts the first disk before the second is made.
TEST(WriteFailures, SetupOnAFullDiskLeavesNoTemporaryAndNoEmptyFolder) {
  const fs::path exe = fs::path(KO2VR_BINARY_DIR) / "bin" / "ko2vr-switch-setup";
  {
    // Too small for the extraction: the run fails and leaves the disk empty.
    SmallDisk disk("full-setup-early", 8 << 10);
    auto r = test_process::run_program(exe, sample_run(disk.dir / "sd", {"--skip-shaders"}), disk.dir);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.find(kFull) != std::string::npos) << r.err;
    // The listing includes folders, so an empty result means that the output folder itself was
    // removed as well.
    EXPECT_EQ(files_in(disk.dir), std::vector<std::string>{});
  }
  // A finished card, then a run with the disk nearly full: the shader pack
  // and the runtime fail, no temporary is left and the old files stay.
  SmallDisk disk("full-setup-late", 16 << 20);
  auto r = test_process::run_program(exe, sample_run(disk.dir / "sd", {"--skip-shaders"}), disk.dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path sd = disk.dir / "sd" / "switch" / "ko2vr";
  // Contents and listing are recorded before the filler exists and serve as the reference for the
  // failed second run.
  const auto resources = bytes_of(sd / "resources.o2r"), runtime = bytes_of(sd / "ko2vr.nro");
  const auto before = files_in(disk.dir);
  disk.fill(16 << 10);  // room for the process manifest and the archive, not for the pack or the runtime
  r = test_process::run_program(
      exe, sample_run(disk.dir / "sd", {"--shader-pack-tool", ko2vr_fixtures::stand_in_shader_tool().string()}),
      disk.dir, {{"KO2VR_STAND_IN_JOBS", "400"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // A failed pack is a note on standard output and the run goes on. The exit status of 1 comes
  // with the later failure to write the runtime, which is the whole of standard error.
  EXPECT_TRUE(r.out.find(".tmp: " + std::string(kFull)) != std::string::npos) << r.out;  // the pack's note
  EXPECT_EQ(r.err, "ko2vr-switch-setup error: write " + (sd / "ko2vr.nro.icon.tmp").string() + ": " +
                       std::string(kFull) + "\n");
  auto after = files_in(disk.dir);
  // The filler was not there when the first listing was made, so it is dropped before comparing.
  std::erase(after, "filler");
  EXPECT_EQ(after, before);
  EXPECT_EQ(bytes_of(sd / "resources.o2r"), resources);
  EXPECT_EQ(bytes_of(sd / "ko2vr.nro"), runtime);
}

}  // namespace
