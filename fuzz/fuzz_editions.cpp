// The list of supported editions and the match of a dump against it.
#include <string_view>

#include "kit_tools/ctr_extract_editions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ctr_extract::parse_supported_versions_str(text, "fuzz.json");
  if (list.ok()) {
    const std::string digest(64, 'a');
    (void)ctr_extract::describe_title_kind(*list, digest, digest, "Europe", 0x000400000FF3C000ull, "Title");
  }
  (void)ctr_extract::json_string_field(text, "name");
  return 0;
}
