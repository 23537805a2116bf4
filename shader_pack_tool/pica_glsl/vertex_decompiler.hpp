// PICA200 vertex programs to GLSL: the program is split into routines (each
// call, if part, else part and loop body is one), and every routine becomes
// a GLSL function that returns true once the program has reached its end.
// The text is part of each shader job's key, so it is written line by line
// from fixed templates.
#pragma once

#include <span>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace Pica::Shader::Generator::GLSL {

// Raised inside the decompiler for programs it cannot translate; never leaves
// DecompileProgram.
class DecompileFail : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ProgramCode = std::span<const std::uint32_t, 4096>;
using SwizzleData = std::span<const std::uint32_t, 4096>;
using RegisterNamer = std::function<std::string(std::uint32_t)>;

// The GLSL functions and globals that run the program from main_offset, or an
// empty string when it cannot be decompiled. An empty output name drops the
// write; sanitize_mul makes products of possibly non-finite factors NaN-safe.
std::string DecompileProgram(ProgramCode program_code, SwizzleData swizzle_data,
                             std::uint32_t main_offset, const RegisterNamer& inputreg_getter,
                             const RegisterNamer& outputreg_getter, bool sanitize_mul);

}  // namespace Pica::Shader::Generator::GLSL
