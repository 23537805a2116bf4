// Supported editions: the list of (name, code digest, ExHeader digest) the kit
// accepts, the text scan of a supported-versions file, and the decision for a
// dump's digests with the message that says what the dump is instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ctr_extract {

struct SupportedVersion {
  std::string name;  // region, version, product code, title ID (16 upper-case hex)
  std::string code_sha256;
  std::string exheader_sha256;
};

using SupportedVersions = std::vector<SupportedVersion>;

platform::Result<SupportedVersions> load_supported_versions(const std::filesystem::path& path);
platform::Result<SupportedVersions> parse_supported_versions_str(std::string_view text,
                                                                 std::string_view source_name);

// The string value of "key" in an object's text (no escape decoding).
std::optional<std::string> json_string_field(std::string_view object_text, std::string_view key);

// The matched edition's name, or the message that rejects the dump.
platform::Result<std::string> describe_title_kind(const SupportedVersions& list,
                                                  std::string_view code_sha256,
                                                  std::string_view exheader_sha256,
                                                  std::string_view region_text,
                                                  std::optional<std::uint64_t> title_id,
                                                  std::string_view title);

}  // namespace ctr_extract
