// glslang backend of the compiler layer: dialect check, parse and link as
// OpenGL GLSL 4.30 core, SPIR-V for OpenGL 4.5, the performance passes at an
// optimisation level above 0, then validation. Any failure is a failed
// compile with its diagnostics on standard error; nothing half-done is kept.
#include "shader_pack_tool/gpu_compiler/deko_compiler.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>

#include "shader_pack_tool/gpu_compiler/dksh_layout.hpp"
#include "shader_pack_tool/gpu_compiler/gl_dialect.hpp"

namespace gpu_compiler {
namespace {

// Pipeline stage numbers 0..5 to glslang's stages.
constexpr EShLanguage kStages[] = {EShLangVertex,   EShLangTessControl, EShLangTessEvaluation,
                                   EShLangGeometry, EShLangFragment,    EShLangCompute};
// Six stages, and also the bound CompileGlsl checks before it indexes kStages.
constexpr unsigned kStageCount = sizeof kStages / sizeof kStages[0];

// Passed to the parser as the default and not forced, so it applies to a text without a #version
// line of its own.
constexpr int kGlslVersion = 430;
constexpr spv_target_env kSpirvEnv = SPV_ENV_OPENGL_4_5;

void report(unsigned stage, const char* what, const std::string& log) {
  std::fprintf(stderr, "Error compiling program: %u\n%s\n%s", stage, what, log.c_str());
  // Ends the log with a newline if it lacks one, so the next message starts on its own line.
  if (!log.empty() && log.back() != '\n') std::fputc('\n', stderr);
}

// Has the signature spirv-tools expects of a message consumer. The position is a word index into
// the module, not a line of GLSL.
void print_spirv_message(spv_message_level_t, const char*, const spv_position_t& at, const char* message) {
  std::fprintf(stderr, "spirv-tools: word %zu: %s\n", at.index, message);
}

}  // namespace

void glsl_frontend_init() {
  // glslang needs this once per process before a shader object is used. The matching release is
  // left to process exit, so compiles can follow one another without setting it up again.
  glslang::InitializeProcess();
  std::atexit([] { glslang::FinalizeProcess(); });
}

DekoCompiler::DekoCompiler(unsigned pipeline_stage, int opt_level)
    : stage_(pipeline_stage), opt_level_(opt_level) {}

DekoCompiler::~DekoCompiler() = default;

bool DekoCompiler::CompileGlsl(const char* glsl) {
  // Cleared before any check, so after a failed compile OutputDkshMemory returns 0 instead of an
  // earlier image.
  image_.clear();
  if (glsl == nullptr || stage_ >= kStageCount) return false;
  // Runs before glslang sees the text, so a violation is reported under its own heading and
  // nothing is parsed.
  if (auto violation = find_dialect_violation(glsl)) {
    report(stage_, "dialect:", *violation);
    return false;
  }
  const EShLanguage stage = kStages[stage_];
  glslang::TShader shader(stage);
  // glslang keeps the pointer and does not copy the text, so glsl must stay valid until parsing is
  // done.
  shader.setStrings(&glsl, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientOpenGL, 100);
  shader.setEnvClient(glslang::EShClientOpenGL, glslang::EShTargetOpenGL_450);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules);
  if (!shader.parse(GetDefaultResources(), kGlslVersion, ECoreProfile, false, false, messages)) {
    report(stage_, "parse:", shader.getInfoLog());
    return false;
  }
  // Declared after the shader so that it is destroyed first, as glslang requires. The intermediate
  // form used below belongs to the program.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    report(stage_, "link:", program.getInfoLog());
    return false;
  }
  std::vector<std::uint32_t> spirv;
  spv::SpvBuildLogger logger;
  glslang::SpvOptions options;
  options.validate = false;  // done below, on the optimised module
  glslang::GlslangToSpv(*program.getIntermediate(stage), spirv, &logger, &options);
  if (spirv.empty()) {
    report(stage_, "code generation:", logger.getAllMessages());
    return false;
  }
  // Only zero or above zero matters: levels 1 and 3 run the same passes.
  if (opt_level_ > 0) {
    spvtools::Optimizer optimizer(kSpirvEnv);
    optimizer.SetMessageConsumer(print_spirv_message);
    optimizer.RegisterPerformancePasses();
    std::vector<std::uint32_t> optimised;
    if (!optimizer.Run(spirv.data(), spirv.size(), &optimised) || optimised.empty()) {
      report(stage_, "optimisation failed", "");
      return false;
    }
    spirv = std::move(optimised);
  }
  spvtools::SpirvTools tools(kSpirvEnv);
  tools.SetMessageConsumer(print_spirv_message);
  // Checks the module that will be stored, whether or not the optimiser ran.
  if (!tools.Validate(spirv)) {
    report(stage_, "validation failed", "");
    return false;
  }
  // The only place where the image is filled, reached once every step has succeeded.
  image_ = build_dksh_image(stage_, spirv);
  return true;
}

// Meant to be called twice, first with null for the size and then with a buffer. For an image of
// 96 bytes, null returns 96, a buffer of 95 returns 0 with nothing copied, and one of 96 or more
// is filled and returns 96.
std::size_t DekoCompiler::OutputDkshMemory(void* buffer, std::size_t size) {
  if (image_.empty()) return 0;
  if (buffer == nullptr) return image_.size();
  if (size < image_.size()) return 0;
  std::memcpy(buffer, image_.data(), image_.size());
  return image_.size();
}

}  // namespace gpu_compiler
