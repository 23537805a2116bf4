// The pack writer beside whatever an earlier run or another program left at
// its temporary name: a link is not written through (outside the cache
// folder), a pipe is not waited on, and the pack ends up in place.
#include "shader_pack/shader_pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ShaderPackRobust, LinksAndPipesAtTheTemporaryName) {
  auto image = platform::read_file(ko2vr_fixtures::sample("spjb/dksh-job-0.bin"));
  ASSERT_TRUE(image.ok()) << "fixtures missing: build ko2vr_fixtures";
  for (bool pipe : {false, true}) {
    const auto dir = test_support::scratch_dir("robust-pack-tmp");
    const auto cache = dir / "cache", pack = cache / "p.pack", tmp = cache / "p.pack.tmp", outside = dir / "outside";
    fs::create_directories(cache);
    ASSERT_TRUE(platform::write_file(outside, std::string("keep")).ok());
    if (pipe) {
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, tmp);
    }
    auto w = shader_pack::write_deko3d_shader_pack(pack, {{*image, 7, 0}});
    ASSERT_TRUE(w.ok()) << (pipe ? "pipe: " : "link: ") << w.error();
    EXPECT_EQ(w->entry_count, 1u);
    EXPECT_TRUE(test_support::slurp(outside) == "keep") << (pipe ? "pipe" : "link");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pack))) << (pipe ? "pipe" : "link");
    EXPECT_EQ(fs::file_size(pack), w->file_bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

}  // namespace
