// The built-in contracts are read from the embedded manifest rather than
// written out again, so the two can never disagree.
#include "arm32_to_a64/abi.hpp"

#include "arm32_to_a64/game_config.hpp"

namespace abi {

ExternalAccessMap ko2vr_default_external_access() {
  auto cfg = game_config::load_builtin_game_config();
  if (!cfg) platform::die("built-in game manifest does not read: " + cfg.error());
  return std::move(cfg->external_access);
}

std::string mangle_execute_symbol(std::string_view name) {
  // _ZN <15 Ko2vrNativeGame> <17 GeneratedWholeAot> <len Execute_name> E, then the parameters:
  // R NS_ 18Ko2vrWholeAotFrame E, R NS_ 20Ko2vrWholeAotContext E,
  // R NS_ 26Ko2vrAotArchitecturalState E, j (unsigned int); NS_ refers back to Ko2vrNativeGame.
  std::string s = "Execute_" + std::string(name);
  return "_ZN15Ko2vrNativeGame17GeneratedWholeAot" + std::to_string(s.size()) + s +
         "ERNS_18Ko2vrWholeAotFrameERNS_20Ko2vrWholeAotContextERNS_26Ko2vrAotArchitecturalStateEj";
}

}  // namespace abi
