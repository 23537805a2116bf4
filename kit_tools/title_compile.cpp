// Discovery and the IR build run here. The plugin compiler that turns the IR
// into the title plugin is the last stage and is not part of this build yet,
// so the step ends with a plain message once the IR stands.
#include "kit_tools/title_compile.hpp"

#include "arm32_to_a64/ir.hpp"
#include "ctr_discover/discover.hpp"

namespace switch_setup {

platform::Result<CompileSummary> compile_title(const CompileRequest& request) {
  if (request.exheader.size() < 64)
    return platform::fail("exheader too small (" + std::to_string(request.exheader.size()) + " bytes)");
  KO2VR_TRY(program, ctr_discover::discover::discover_program(request.code, request.exheader, "ctr"));
  auto ir = arm32_to_a64::ir::build_ir_from_program(program, request.code, std::nullopt, {});
  return platform::fail("the AOT plugin compiler is not part of this build yet (" +
                        std::to_string(ir.size()) + " functions ready to compile)");
}

}  // namespace switch_setup
