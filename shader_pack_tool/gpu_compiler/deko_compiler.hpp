// The GPU shader compiler as the tool binds to it: a process-wide front-end
// initialisation and one compiler object per compile, whose DKSH image is
// produced straight into memory. The console compiler is an SDK library that
// cannot be had here; this backend is our own on glslang and SPIRV-Tools. It
// makes the OpenGL-dialect checks of the console front end, compiles and links
// one stage, runs the SPIR-V performance passes and validates the result. Its
// DKSH images describe their own layout truthfully and carry SPIR-V in the
// code section, not GPU code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu_compiler {

// Stage numbers of the compiler's pipeline: 0 vertex .. 5 compute.
enum PipelineStage : unsigned {
  kStageVertex = 0,
  kStageTessCtrl = 1,
  kStageTessEval = 2,
  kStageGeometry = 3,
  kStageFragment = 4,
  kStageCompute = 5,
};

// Once per process, before the first compile. Not thread-safe.
void glsl_frontend_init();

class DekoCompiler {
 public:
  DekoCompiler(unsigned pipeline_stage, int opt_level);
  ~DekoCompiler();
  DekoCompiler(const DekoCompiler&) = delete;
  DekoCompiler& operator=(const DekoCompiler&) = delete;

  // False when the text does not compile, link or validate for the stage.
  // Diagnostics go to standard error, as the console compiler's do.
  bool CompileGlsl(const char* glsl);

  // With a null buffer: the size the image needs. With a buffer of at least
  // that size: fills it and returns the size. 0 before a successful compile.
  std::size_t OutputDkshMemory(void* buffer, std::size_t size);

 private:
  unsigned stage_;
  int opt_level_;
  std::vector<std::uint8_t> image_;
};

}  // namespace gpu_compiler
