// The shared default shader state.
#include "shader_pack_tool/pica/draw_packet.hpp"

namespace Ko2vrNativeGame {

const Ko2vrPicaSharedShaderState& Ko2vrPicaSharedShaderState::DefaultValue() {
  static const Ko2vrPicaSharedShaderState kDefault;
  return kDefault;
}

}  // namespace Ko2vrNativeGame
