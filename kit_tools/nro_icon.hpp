// The Switch runtime NRO on the SD card: reading its display version from the
// NACP, rebuilding its asset section around the title's JPEG icon, and putting
// it in the SD-card folder. Every write of the runtime goes to a temporary
// sibling that is synced and then renamed over the target, so the NRO there is
// never left half-written and a second name of the source (a hard link) is
// never truncated while it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace switch_setup {

using Bytes = std::vector<std::uint8_t>;

// The NACP's display version (trimmed, never empty), if it has one.
platform::Result<std::optional<std::string>> inspect_nro_file(const std::filesystem::path& path);

// New NRO bytes: the NRO proper unchanged, then an asset section holding the
// icon, the old NACP and the old RomFS, packed in that order.
platform::Result<Bytes> patch_nro_aset_icon(const Bytes& nro, const Bytes& icon);

// Patches the file through "<nro>.icon.tmp"; false (nothing changed) when the
// icon path is not a regular file.
platform::Result<bool> patch_nro_aset_icon_file(const std::filesystem::path& nro,
                                                const std::filesystem::path& icon);

// Copies unchanged through "<destination>.copy.tmp", synced, then renamed;
// the number of bytes, or the system's error text ("rename {} -> {}: {}" when
// the last step fails).
platform::Result<std::uint64_t> copy_file_synced(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

struct RuntimePlacement {
  bool nro_present = false;    // a runtime lies at the place after the call
  bool icon_embedded = false;  // it carries the title's icon
  // "warning: keeping default icon in {} ({})\n" for standard error, when the
  // icon could not be applied.
  std::optional<std::string> warning;
};

// Puts the runtime at `place` (the SD-card folder joined with `nro_name`):
// without `nro`, a runtime already there is patched in place; with `nro`, it
// is copied there (patched with the icon when the icon is a file and accepted).
platform::Result<RuntimePlacement> place_runtime_nro(const std::optional<std::filesystem::path>& nro,
                                                     const std::filesystem::path& place,
                                                     const std::filesystem::path& icon,
                                                     std::string_view nro_name);

}  // namespace switch_setup
