// Finding what the user did not name on the command line: the dump (working
// folder, then next to the program), the runtime NRO, the shader helper, and
// recognising a program started from inside an archive tool's temporary
// folder, where the rest of the kit is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace switch_setup {

// Metadata, following symbolic links, says regular file; any failure says no.
bool names_regular_file(const std::filesystem::path& p);

struct FoundDump {
  std::filesystem::path path;
  bool next_to_program = false;
};

// Nothing, one dump file (.3ds, .cci, .cia, .cxi, any case; regular files
// only, symbolic links followed), or a message for an unreadable folder or
// several dumps.
platform::Result<std::optional<std::filesystem::path>> find_single_dump_in_dir(const std::filesystem::path& dir);

// The working folder first (its messages are returned), then the program's
// folder when it differs (its messages count as nothing found).
platform::Result<std::optional<FoundDump>> locate_dump(const std::filesystem::path& working_dir,
                                                       const std::optional<std::filesystem::path>& program_dir);

// An archive (.zip, .7z, .rar, ...; regular files only) in the folder, for
// the hint when the search finds no dump: the first by name, or nothing.
std::optional<std::filesystem::path> find_archive_in_dir(const std::filesystem::path& dir);

// The first regular file among program folder / name and working folder / name.
std::optional<std::filesystem::path> find_default_nro_named(const std::optional<std::filesystem::path>& program_dir,
                                                            const std::filesystem::path& working_dir,
                                                            std::string_view nro_name);

// True when a component of the folder looks like an archive tool's temporary
// extraction folder (Temp1_x.zip, 7zO..., Rar$EX..., .fr-...).
bool inside_archive_temp_dir(const std::filesystem::path& dir);

std::string no_dump_found_message_for_tool(const std::optional<std::filesystem::path>& program_dir,
                                           std::string_view tool_name);

}  // namespace switch_setup

namespace shader_pack {

// tillerane-shader-pack in the program's folder, then its tools/ folder: the
// first regular file. The working folder is never searched: a program found
// there would be whatever happens to lie where the user stands.
std::optional<std::filesystem::path> find_shader_pack_tool(const std::optional<std::filesystem::path>& program_dir);

}  // namespace shader_pack
