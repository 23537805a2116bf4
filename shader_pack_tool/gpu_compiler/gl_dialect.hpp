// The OpenGL dialect the console's GLSL front end takes: GLSL 4.30 with
// OpenGL-style bindings. glslang in OpenGL mode is more lenient (it accepts
// Vulkan-only constructs), so these are refused before it sees the text:
// any version line but "#version 430" (a missing one too), descriptor sets
// in layout qualifiers, push constants, and separate texture and sampler
// types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gpu_compiler {

// The first construct outside the dialect, as a message; nothing when the
// text is within it.
std::optional<std::string> find_dialect_violation(std::string_view glsl);

}  // namespace gpu_compiler
