// Dump extraction in two halves: prepare_dump_for_setup (main thread) checks the
// dump, writes code.bin, exheader.bin and the ExeFS sections and checks the
// edition; PendingDumpFinish::finish (extraction thread) copies the RomFS,
// writes title.txt and icon.jpg and, last, the extraction stamp that lets a
// later run reuse the game folder without rewriting anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit_tools/ctr_extract_containers.hpp"
#include "kit_tools/ctr_extract_decompress.hpp"
#include "kit_tools/ctr_extract_editions.hpp"
#include "platform/result.hpp"

namespace ctr_extract {

// The extraction stamp in the game folder: fingerprint, code digest and
// ExHeader digest, one per line.
inline constexpr std::string_view kExtractStampName = ".extract-stamp";

enum class RomfsSource { Folder, Image, Reused };

// The second half of an extraction, owned by the thread that finishes it.
struct PendingExtraction {
  RomfsSource romfs_source = RomfsSource::Reused;
  std::uint64_t romfs_offset = 0;  // absolute, in the dump file (Image)
  std::uint64_t romfs_size = 0;
  std::filesystem::path dump_path;
  std::filesystem::path game_dir;
  std::string fingerprint;
  std::string code_sha256;
  std::string exheader_sha256;
};

// Called with (bytes copied, bytes in total) while the RomFS is copied.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct PendingDumpFinish {
  std::optional<PendingExtraction> pending;  // absent when an earlier extraction is reused
  std::string version_name;  // edition name, control characters replaced
  std::string title;         // display title (or title.txt on reuse), control characters replaced
  std::string region;        // the icon's region text, control characters replaced
  bool listed = false;       // the edition name came from a supported-versions list
  bool reused = false;
  Bytes code;      // decompressed code, as in code.bin
  Bytes exheader;  // as in exheader.bin
  std::string code_sha256;

  // Copies the RomFS, writes title.txt, icon.jpg and the stamp; returns the
  // title text written. Any failure before the stamp removes the game folder.
  static platform::Result<std::string> finish(PendingExtraction pending, const CopyProgress& progress = {});
};

// The edition as the setup shows it: the name, and on reuse "{name} (reused)",
// with the region kept inside the brackets of a name made from it
// ("any-title (Europe, reused)").
std::string edition_detail(const PendingDumpFinish& dump);

// True for a file name whose extension (ASCII case ignored) is one of the
// archive formats a download comes in: 7z, gz, xz, zip, rar, tar.
bool has_archive_extension(const std::filesystem::path& path);

// "{name} is a compressed archive; extract it first (...)".
std::string archive_message(const std::filesystem::path& path);

// The checks made before anything is read or written: the dump exists and is a
// file or folder, it and the game folder do not contain each other, and it is
// no archive. The caller runs them before it creates the game folder, so a
// refused dump leaves nothing behind.
platform::Result<void> check_dump_for_setup(const std::filesystem::path& dump_path,
                                            const std::filesystem::path& game_dir);

// Without a list (the user passed --allow-any) every readable dump is accepted.
platform::Result<PendingDumpFinish> prepare_dump_for_setup(const std::filesystem::path& dump_path,
                                                           const std::filesystem::path& game_dir,
                                                           const std::optional<SupportedVersions>& supported);

struct SizeAndMtime {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // since 1970-01-01 UTC; 0 before it
};

platform::Result<SizeAndMtime> file_size_and_mtime(const std::filesystem::path& path);

// "file:...", "dir:..." or "invalid" (a folder lacking an input).
platform::Result<std::string> dump_fingerprint(const std::filesystem::path& dump_path);

}  // namespace ctr_extract
