// tillerane-shader-pack's inner loops: decoding the draw state of a packet
// (once per shader candidate), copying a packet and writing one register (the
// copy-on-write path of every variant), and compiling one fragment and one
// vertex shader through the compiler layer (once per job).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shader_pack_tool/glsl_compile.hpp"
#include "shader_pack_tool/pica/draw_state.hpp"

namespace {

using namespace Ko2vrNativeGame;

// Measures packet decoding, packet copying and shader compilation, each on a fixed input.
// busy_packet() fills a register packet with many non-zero values for the first two, and the
// compile benchmark picks one of two GLSL texts by its argument. Output objects are mostly reused
// across iterations, so later rounds write into storage already filled.
Ko2vrPicaDrawPacket busy_packet() {
  Ko2vrPicaDrawPacket p;
  // Every third register from 0x40 to 0x2FE, 235 in all; 0x40 gets 0x40404040 masked to
  // 0x00400040.
  for (std::uint32_t r = 0x40; r < 0x300; r += 3) p.SetReg(r, r * 0x01010101u & 0x00FF00FF);
  // These writes must follow the loop, which also sets 0x040, 0x100 and the registers from 0x205
  // on; placed before it, their values would be lost.
  p.SetReg(0x117, 0x00020000);
  p.SetReg(0x116, 3);
  p.SetReg(0x101, 0x01010000);
  p.SetReg(0x100, 0);
  p.SetReg(0x040, 0);
  p.SetReg(0x065, 0);
  for (std::uint32_t i = 0; i < 12; ++i) p.SetReg(0x205 + 3 * i, 0x30000000);
  return p;
}

void BM_DecodeDrawState(benchmark::State& state) {
  const Ko2vrPicaDrawPacket p = busy_packet();
  Ko2vrPicaDecodedDrawState s;
  std::string error;
  for (auto _ : state) {
    if (!DecodeKo2vrPicaDrawState(p, s, &error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeDrawState);

void BM_CopyPacketAndWriteRegister(benchmark::State& state) {
  const Ko2vrPicaDrawPacket p = busy_packet();
  std::uint32_t v = 0;
  for (auto _ : state) {
    // p is never written, so each round copies the same packet; the register changed next is one
    // that busy_packet() leaves unset, and its value differs every time.
    Ko2vrPicaDrawPacket copy = p;
    copy.SetReg(0x0C0, ++v);
    benchmark::DoNotOptimize(copy.Reg(0x0C0));
  }
}
BENCHMARK(BM_CopyPacketAndWriteRegister);

const std::string kVertex =
    "#version 430\n"
    "layout(binding = 0, std140) uniform VertexUniforms { vec4 c[96]; };\n"
    "layout(location = 0) in vec4 v0;\n"
    "layout(location = 1) in vec4 v1;\n"
    "layout(location = 0) out vec4 o_color;\n"
    "out gl_PerVertex { vec4 gl_Position; };\n"
    "void main() {\n"
    "    vec4 r0 = vec4(dot(v0, c[0]), dot(v0, c[1]), dot(v0, c[2]), dot(v0, c[3]));\n"
    "    gl_Position = r0;\n"
    "    o_color = clamp(v1 * c[4] + c[5], 0.0, 1.0);\n"
    "}\n";

// Compiled on its own, not linked with the vertex text, which has no output at location 1 for
// v_uv0. Both textures are sampled before the discard, which drops fragments with alpha below 0.1.
const std::string kFragment =
    "#version 430\n"
    "layout(binding = 0) uniform sampler2D tex0;\n"
    "layout(binding = 1) uniform sampler2D tex1;\n"
    "layout(location = 0) in vec4 v_color;\n"
    "layout(location = 1) in vec2 v_uv0;\n"
    "layout(location = 0) out vec4 frag_color;\n"
    "void main() {\n"
    "    vec4 t0 = texture(tex0, v_uv0);\n"
    "    vec4 t1 = texture(tex1, v_uv0 * 2.0);\n"
    "    vec4 c = mix(t0, t1, v_color.a) * v_color;\n"
    "    if (c.a < 0.1) discard;\n"
    "    frag_color = clamp(c, 0.0, 1.0);\n"
    "}\n";

void BM_CompileShader(benchmark::State& state) {
  const int stage = static_cast<int>(state.range(0));
  // Argument 0 selects the vertex text and 1 the fragment text; the same number is passed on as
  // the stage, so the two must agree.
  const std::string& text = stage == 0 ? kVertex : kFragment;
  std::vector<std::uint8_t> image;
  for (auto _ : state) {
    if (!CompileGlslToValidatedDksh(stage, text, image)) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_CompileShader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
