// The binding keeps the compiler's calling pattern: one compiler object per
// attempt at optimisation level 3, the image size asked first, then the
// image written straight into memory.
#include "shader_pack_tool/glsl_compile.hpp"

#include <cstdlib>
#include <string>

#include "shader_pack/shader_pack.hpp"
#include "shader_pack_tool/gpu_compiler/deko_compiler.hpp"
#include "shader_pack_tool/tool_constants.hpp"

namespace Ko2vrNativeGame {
namespace {

constexpr std::uint32_t kMaxPipelineStage = 5;
constexpr int kOptimisationLevel = 3;

// Set after the first initialisation and never cleared, so the front end's exit handler is
// registered only once.
bool g_frontend_ready = false;

}  // namespace

int CompileGlslToDksh(std::uint32_t pipeline_stage, const char* glsl, void** image, std::size_t* image_size) {
  if (!g_frontend_ready) {
    gpu_compiler::glsl_frontend_init();
    g_frontend_ready = true;
  }
  // Refused arguments leave both outputs as the caller had them. Past this check they are reset,
  // so later failures give null and 0.
  if (pipeline_stage > kMaxPipelineStage || glsl == nullptr || image == nullptr || image_size == nullptr) return 0;
  *image = nullptr;
  *image_size = 0;
  gpu_compiler::DekoCompiler compiler(pipeline_stage, kOptimisationLevel);
  if (!compiler.CompileGlsl(glsl)) return 0;
  const std::size_t size = compiler.OutputDkshMemory(nullptr, 0);
  if (size == 0) return 0;
  // The block must come from malloc because FreeDkshImage releases it with free. It passes to the
  // caller only on success.
  void* buffer = std::malloc(size);
  if (buffer == nullptr) return 0;
  if (compiler.OutputDkshMemory(buffer, size) != size) {
    std::free(buffer);
    return 0;
  }
  *image = buffer;
  *image_size = size;
  return 1;
}

void FreeDkshImage(void* image) { std::free(image); }

bool CompileGlslToValidatedDksh(int stage, std::string_view glsl, std::vector<std::uint8_t>& image) {
  image.clear();
  if (glsl.empty() || glsl.size() > shader_pack_tool::kMaxGlslBytes) return false;
  if (glsl.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, and the compiler takes a C string, hence the copy.
  const std::string text(glsl);
  void* raw = nullptr;
  std::size_t size = 0;
  const int ok = CompileGlslToDksh(stage == 0 ? gpu_compiler::kStageVertex : gpu_compiler::kStageFragment,
                                   text.c_str(), &raw, &size);
  if (ok == 0 || raw == nullptr || size == 0) {
    // Freeing null does nothing, so one path serves a failed compile and an empty result.
    FreeDkshImage(raw);
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(raw);
  image.assign(bytes, bytes + size);
  FreeDkshImage(raw);
  // The check reads the copy, so the compiler's own buffer is already released whichever way it
  // turns out.
  if (!shader_pack::dksh_image_is_sound(image)) {
    image.clear();
    return false;
  }
  return true;
}

}  // namespace Ko2vrNativeGame
