// What leaves the tool compiled: the DKP1 shader pack (same layout as the
// setup program's), the append-only "KVRP" partial-precompile log, and the
// stamp line of a pack. Only images that pass the DKSH check reach a pack or
// come back from a log.
//
// Log layout (little-endian): "KVRP", u32 version 1, then records of
// {u64 hash, u32 stage 0|1, u32 image size 24..4 MiB, image bytes}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Ko2vrNativeGame {

struct CompiledShaderBlob {
  std::int32_t stage = 0;  // 0 vertex, 1 fragment
  std::uint64_t hash = 0;  // the job's key
  std::vector<std::uint8_t> image;
};

// Keeps the blobs that pass the DKSH check, one per hash in ascending hash
// order (the first of equal hashes in input order), writes them to a fresh
// "<pack>.tmp", syncs it and renames it over the pack. `written` (may be
// null) is the entry count on success, else 0.
bool WriteDeko3dShaderPack(const std::filesystem::path& pack_path, std::vector<CompiledShaderBlob> blobs,
                           std::size_t* written, std::string* error);

// The records accepted, up to the first damaged one; records whose image
// fails the DKSH check are skipped.
std::size_t LoadPartialPrecompileLog(const std::filesystem::path& log_path, std::vector<CompiledShaderBlob>& out);
// Creates the log when it is missing or empty; a file that does not begin
// with a sound log header is left alone and gives false.
bool AppendPartialPrecompileLog(const std::filesystem::path& log_path, std::span<const CompiledShaderBlob> blobs);

std::string BuildShaderPrecompileStamp(std::string_view identity, bool fast, std::uint64_t romfs_size,
                                       std::uint64_t code_size, std::uint32_t recipe);
// Compares only the identity and the mode.
bool ShaderPrecompileStampMatchesCompiler(std::string_view stamp, std::string_view identity, bool fast);

// Seconds left for two kinds of work from the time spent on each so far; a
// kind without a rate of its own is taken as four times (A) or a quarter (B)
// of the other.
double EstimatePrecompileRemainingSeconds(std::uint64_t done_a, std::uint64_t remaining_a, double seconds_a,
                                          std::uint64_t done_b, std::uint64_t remaining_b, double seconds_b);

// The precompile of a running console; nothing to do on the desktop.
bool RunSwitchShaderPrecompileIfNeeded(const std::filesystem::path& game_dir, const std::filesystem::path& cache_dir,
                                       const std::filesystem::path& pack_path);

}  // namespace Ko2vrNativeGame
