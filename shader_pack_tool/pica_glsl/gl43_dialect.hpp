// The generators write "#version 450" with descriptor-set layouts; the GPU
// compiler takes OpenGL GLSL 4.30. The conversion rewrites the version line
// and every layout list (set 0 dropped, anything with no OpenGL form refused)
// and moves clip depth from [0, 1] to OpenGL's [-1, 1].
#pragma once

#include <string>
#include <string_view>

namespace Fast::Renderer3ds {

// false with a message for texts that have no OpenGL form; output is then empty.
bool TranslatePicaShaderToOpenGl43(std::string_view input, std::string& output, std::string* error);

}  // namespace Fast::Renderer3ds
