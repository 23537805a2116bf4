// The deko3d shader pack ("DKP1") and its stamp in the SD card's shadercache
// folder. The pack holds only images that pass the DKSH header checks, one per
// key, in key order; the stamp is one line naming the compiler, recipe, mode
// and input sizes the pack was built for, and a later run reuses the pack only
// when that line matches byte for byte and the pack header is sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace shader_pack {

struct CompiledShaderEntry {
  std::vector<std::uint8_t> dksh;
  std::uint64_t key = 0;
  std::uint8_t stage = 0;  // 0 vertex, 1 fragment
};

struct ExistingShaderPack {
  std::filesystem::path pack_path;
  std::filesystem::path stamp_path;
  std::uint32_t entry_count = 0;
  std::uint64_t pack_bytes = 0;
};

struct PackAndStamp {
  std::filesystem::path pack;
  std::filesystem::path stamp;
};

struct WrittenPack {
  std::uint32_t entry_count = 0;
  std::uint64_t file_bytes = 0;
};

// Fast mode: "deko3d-fast.pack" / "precompile-fast.stamp"; exact mode:
// "deko3d.pack" / "precompile-exact.stamp".
PackAndStamp pack_and_stamp_paths(const std::filesystem::path& cache_dir, bool fast);

// "recipe={} uam={} fast={} romfs={} code={}\n"; an empty identity reads "none".
std::string stamp_text(std::uint32_t recipe, const std::string& uam_identity, bool fast,
                       std::uint64_t romfs_size, std::uint64_t code_size);

// Whether a DKSH image passes the header checks the pack writer applies.
bool dksh_image_is_sound(const std::vector<std::uint8_t>& image);

// A vertex or fragment entry whose image is sound: what the pack keeps.
bool packable(const CompiledShaderEntry& entry);

// Drops unsound images, sorts by key keeping the first of equal keys, and
// writes "<pack>.tmp" (synced) before renaming it over the pack.
platform::Result<WrittenPack> write_deko3d_shader_pack(const std::filesystem::path& pack_path,
                                                       std::vector<CompiledShaderEntry> entries);

// A pack of this mode whose stamp equals `expected_stamp` and whose header says
// DKP1 version 1 with at least one entry; any doubt gives nothing.
std::optional<ExistingShaderPack> existing_pack_entry_count(const std::filesystem::path& cache_dir,
                                                            bool fast,
                                                            const std::string& expected_stamp);

}  // namespace shader_pack
