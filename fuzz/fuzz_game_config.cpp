// The JSON reader and the game manifest built on it.
#include <string_view>

#include "arm32_to_a64/manifest/game_config.hpp"
#include "arm32_to_a64/manifest/json_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json_loader::parse_json_document(text);
  auto config = game_config::parse_game_config_str(text, "fuzz.json");
  if (config.ok()) (void)config->tables_for_code_sha256(std::string(64, '0'));
  return 0;
}
