// The two ways a fragment shader is built: for whom (the runtime has the
// lookup-table data, the offline extraction only registers) and how (stages
// baked into the text, or read from the uniform block by fixed evaluators).
#pragma once

#include <cstdint>

namespace Ko2vrNativeGame {

enum class Ko2vrPicaShaderBuildPurpose : std::uint8_t { Runtime = 0, OfflineRegisterOnly = 1 };
enum class Ko2vrPicaTevMode : std::uint8_t { Specialised = 0, Parametric = 1 };

}  // namespace Ko2vrNativeGame
