// DKSH images and shader packs: an existing pack read back against its stamp,
// and the input as an image handed to the pack writer.
#include "fuzz/fuzz_support.hpp"
#include "shader_pack/shader_pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_support;
  const fs::path cache = fresh_dir("cache");
  const auto paths = shader_pack::pack_and_stamp_paths(cache, true);
  const std::string stamp = shader_pack::stamp_text(1, "fuzz", true, 0, 0);
  put(paths.pack, std::span(data, size));
  put(paths.stamp, std::span(reinterpret_cast<const std::uint8_t*>(stamp.data()), stamp.size()));
  (void)shader_pack::existing_pack_entry_count(cache, true, stamp);
  const Bytes image = bytes_of(data, size);
  (void)shader_pack::dksh_image_is_sound(image);
  (void)shader_pack::write_deko3d_shader_pack(cache / "written.pack", {{image, 2, 0}, {image, 1, 1}});
  return 0;
}
