// The decompiler's state for one program, shared by the routine analysis and
// program emission, the instruction translation and the non-finite analysis.
// Routines are keyed by (begin, end); ordered containers keep the emitted
// order a function of the program alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shader_pack_tool/pica_glsl/pica_opcodes.hpp"
#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"

namespace Pica::Shader::Generator::GLSL {

enum class RoutineExit { Pending, Returns, Mixed, Ends };

using RangeKey = std::pair<std::uint32_t, std::uint32_t>;  // (begin, end)

struct RoutineRange {
  std::uint32_t begin;
  std::uint32_t end;
  RoutineExit exit;
  std::set<std::uint32_t> labels;  // jump targets met in this range, not in its callees
};

using RoutineSet = std::map<RangeKey, RoutineRange>;

// Bit 4 * t + c: component c of temporary t may hold an infinity or NaN.
using NonFiniteMask = std::uint64_t;

// End of a range walk: 4096 when end lies below begin, and never past 4096.
inline std::uint32_t effective_end(std::uint32_t begin, std::uint32_t end) {
  return end < begin ? pica_glsl::kProgramWords : std::min(end, pica_glsl::kProgramWords);
}

RoutineSet AnalyseRoutines(ProgramCode code, std::uint32_t main_offset);

// The marks after one instruction that is not flow control; desc is its operand descriptor.
NonFiniteMask NonFiniteTransfer(std::uint32_t word, std::uint32_t desc, NonFiniteMask in);

class GlslLineWriter {
 public:
  template <typename... Args>
  void WriteLine(fmt::format_string<Args...> templ, Args&&... args) {
    write_text(fmt::format(templ, std::forward<Args>(args)...));
  }
  void AppendNewline() { text_ += '\n'; }
  int indent = 0;
  std::string& text() { return text_; }

 private:
  void write_text(const std::string& line);
  std::string text_;
};

class ProgramEmitter {
 public:
  ProgramEmitter(RoutineSet routines, ProgramCode code, SwizzleData swizzles, std::uint32_t main_offset,
                 const RegisterNamer& inputs, const RegisterNamer& outputs, bool sanitize_mul);

  std::string EmitProgram();

  // Instruction translation: emits the instruction at offset and returns
  // where emission continues (4096 once the program certainly ends).
  std::uint32_t EmitInstruction(std::uint32_t offset);
  std::string ConditionText(std::uint32_t word) const;
  static std::string BoolUniformText(std::uint32_t index, bool invert);

  // Non-finite analysis: fills masks from the routines and the program.
  void AnalyseNonFiniteValues();

  const RoutineRange& Routine(std::uint32_t begin, std::uint32_t end) const;
  std::array<NonFiniteMask, pica_glsl::kProgramWords> masks{};

 private:
  static std::string RoutineName(const RoutineRange& r);
  void EmitRoutineCall(const RoutineRange& r);
  void EmitRoutineBody(const RoutineRange& r);
  void EmitForwardOnlyBody(const RoutineRange& r);
  void EmitDispatchBody(const RoutineRange& r);
  std::uint32_t EmitRange(std::uint32_t begin, std::uint32_t end);
  bool IsForwardOnlyRoutine(const RoutineRange& r) const;

  std::string SourceRegisterName(std::uint32_t reg, std::uint32_t address_index, std::uint32_t offset, unsigned k);
  std::string DestRegisterName(std::uint32_t reg) const;
  std::string SourceText(std::uint32_t desc, const pica_glsl::Operands& ops, unsigned k, std::uint32_t offset);
  void EmitMaskedAssignment(std::uint32_t desc, const std::string& dest, const std::string& value,
                            unsigned dest_components, unsigned value_components);
  void EmitArithmetic(std::uint32_t offset, std::uint32_t word);
  void EmitMultiplyAdd(std::uint32_t offset, std::uint32_t word);
  std::uint32_t EmitFlow(std::uint32_t offset, std::uint32_t word);
  bool MayBeNonFinite(NonFiniteMask mask, std::uint32_t reg, std::uint32_t desc, unsigned k, unsigned n) const;
  bool ProductMayBeNonFinite(NonFiniteMask mask, const pica_glsl::Operands& ops, std::uint32_t desc) const;

  RoutineSet routines_;
  ProgramCode code_;
  SwizzleData swizzles_;
  std::uint32_t main_offset_;
  const RegisterNamer& inputs_;
  const RegisterNamer& outputs_;
  bool sanitize_mul_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> offset_registers_;  // (uniform, address reg)
  GlslLineWriter out_;
};

}  // namespace Pica::Shader::Generator::GLSL
