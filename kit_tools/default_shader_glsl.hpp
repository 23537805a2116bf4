// The fragment-shader template the runtime's renderer starts from; it ships in
// resources.o2r as shaders/opengl/default.shader.glsl. The runtime fills the
// @-marked lines with the combiner stages of each draw.
#pragma once

#include <string_view>

namespace switch_setup {

inline constexpr std::string_view kDefaultShaderGlsl = R"glsl(#version 330 core
// Default fragment template: texture combiner with up to three textures.
@prism_version

in vec4 v_color;
in vec2 v_tex0;
in vec2 v_tex1;
in vec2 v_tex2;

uniform sampler2D u_tex0;
uniform sampler2D u_tex1;
uniform sampler2D u_tex2;
uniform vec4 u_const_color;
uniform float u_alpha_ref;

out vec4 frag_color;

vec4 combine(vec4 previous, vec4 texel0, vec4 texel1, vec4 texel2) {
@combiner_stages
  return previous;
}

void main() {
  vec4 texel0 = texture(u_tex0, v_tex0);
  vec4 texel1 = texture(u_tex1, v_tex1);
  vec4 texel2 = texture(u_tex2, v_tex2);
  vec4 color = combine(v_color, texel0, texel1, texel2);
@alpha_test
  frag_color = color;
}
)glsl";

}  // namespace switch_setup
