// The candidate asset files of a title's RomFS, given as an IVFC image or as
// a folder of extracted files, by their extension. The image is never loaded
// whole: its metadata tables are read once and every candidate with one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Ko2vrNativeGame {

using AssetVisitor = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

// The eight extensions, dot included, compared with ASCII letters folded.
bool IsShaderAssetExtension(std::string_view extension);
// A RomFS file name in UTF-16LE bytes.
bool IsShaderAssetName(const std::uint8_t* utf16le, std::size_t bytes);

// Whole file as raw bytes; true when read (or empty).
bool ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out);

// Calls visit on every candidate, IVFC candidates by data offset, folder
// candidates by path. False with the message when the path is missing or
// the image or its header cannot be read; a damaged file is skipped.
bool VisitRomfsAssets(const std::filesystem::path& romfs, const AssetVisitor& visit, std::string* error);

}  // namespace Ko2vrNativeGame
