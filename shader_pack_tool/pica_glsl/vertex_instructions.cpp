// One PICA vertex-program instruction to GLSL: operand names with swizzles
// and negation, the write mask, a template per opcode, and flow control as
// calls of the routine functions. Float uniforms read relative to an address
// register get one pica_off variable per straight-line stretch.
#include "shader_pack_tool/pica_glsl/vertex_program_emitter.hpp"

namespace Pica::Shader::Generator::GLSL {

using namespace pica_glsl;

namespace {

// Writes the GLSL for a single instruction and tells the caller where to go on. EmitInstruction
// picks a branch by instruction type: the arithmetic ones build operand texts, then a value, then
// a masked assignment, while EmitFlow writes control statements and returns the next offset, or
// kProgramWords when nothing after it can run. Building an operand may itself write a declaration
// line, so operand texts must be made before the statement that uses them. The names of those
// declarations are shared through offset_registers_, which has to be cleared wherever a value or
// its scope may no longer hold.
constexpr char kComponent[] = "xyzw";

// Comparison codes of "cmp": operator and GLSL function; 6 and 7 have none.
struct Comparison {
  const char* op;
  const char* function;
};
// Indexed by the comparison code. The operator serves a single component, the function both
// components at once.
constexpr Comparison kComparisons[6] = {
    {"==", "equal"}, {"!=", "notEqual"}, {"<", "lessThan"},
    {"<=", "lessThanEqual"}, {">", "greaterThan"}, {">=", "greaterThanEqual"},
};

// Spells out all four selectors, even for an unchanged order: selectors 0, 1, 2, 3 give xyzw, and
// four zeros give xxxx.
std::string selector_letters(std::uint32_t desc, unsigned k) {
  std::string s;
  for (unsigned c = 0; c < 4; ++c) s += kComponent[selector(desc, k, c)];
  return s;
}

// Being noreturn, it can close functions and switch branches that would otherwise need a return
// value.
[[noreturn]] void unhandled() { throw DecompileFail("Unhandled instruction"); }

}  // namespace

// Registers 0 to 15 are inputs, 16 to 31 temporaries, and from 32 on float uniforms. The address
// index counts from 1, with 0 meaning none, and matters only for uniforms.
std::string ProgramEmitter::SourceRegisterName(std::uint32_t reg, std::uint32_t address_index, std::uint32_t offset,
                                               unsigned k) {
  if (reg < 16) return inputs_(reg);
  if (reg < 32) return fmt::format("reg_tmp{}", reg - 16);
  const std::uint32_t index = reg - 32;
  if (address_index == 0) return fmt::format("uniforms.f[{}]", index);
  // The key is uniform and address component, so a second read in the same stretch reuses the
  // variable. Uniform 10 through x, first read by operand 1 at offset 2, is declared as
  // pica_off_2_1.
  auto [it, fresh] = offset_registers_.try_emplace({index, address_index});
  if (fresh) {
    it->second = fmt::format("pica_off_{}_{}", offset, k);
    out_.WriteLine("vec4 {} = get_offset_register({}, address_registers.{});", it->second, index,
                   kComponent[address_index - 1]);
  }
  return it->second;
}

// For an output the name may be empty, which EmitMaskedAssignment takes as a dropped write.
std::string ProgramEmitter::DestRegisterName(std::uint32_t reg) const {
  return reg < 16 ? outputs_(reg) : fmt::format("reg_tmp{}", reg - 16);
}

std::string ProgramEmitter::SourceText(std::uint32_t desc, const Operands& ops, unsigned k, std::uint32_t offset) {
  // At most one operand per instruction is address-relative. Operand numbers k start at 1, the src
  // array at 0.
  const std::uint32_t address = ops.address_operand == k ? ops.address_index : 0;
  return fmt::format("{}{}.{}", source_negated(desc, k) ? "-" : "",
                     SourceRegisterName(ops.src[k - 1], address, offset, k), selector_letters(desc, k));
}

// Writes only the enabled components and shapes the value to match. With x and z enabled, a
// four-component value becomes (value).xz and a scalar becomes vec2(value).
void ProgramEmitter::EmitMaskedAssignment(std::uint32_t desc, const std::string& dest, const std::string& value,
                                          unsigned dest_components, unsigned value_components) {
  std::string mask = ".";
  for (unsigned c = 0; c < dest_components; ++c)
    if (dest_enabled(desc, c)) mask += kComponent[c];
  const unsigned m = static_cast<unsigned>(mask.size() - 1);
  // A lone dot would not be valid GLSL, so an empty mask writes nothing, just like an empty name.
  if (dest.empty() || m == 0) return;
  std::string rhs;
  if (value_components == 1)
    rhs = m == 1 ? value : fmt::format("vec{}({})", m, value);
  else
    rhs = m == value_components ? value : fmt::format("({}){}", value, mask);
  out_.WriteLine("{} = {};", dest + mask, rhs);
}

// Tests the first n selected components of operand k. The mask holds four bits per temporary, so z
// of register 17 is bit 4 * 1 + 2 = 6. Inputs and uniforms count as finite.
bool ProgramEmitter::MayBeNonFinite(NonFiniteMask mask, std::uint32_t reg, std::uint32_t desc, unsigned k,
                                    unsigned n) const {
  if (!is_temporary(reg)) return false;
  for (unsigned i = 0; i < n; ++i)
    if ((mask >> (4 * (reg - 16) + selector(desc, k, i))) & 1) return true;
  return false;
}

// The per-component test of "mul", "mad" and "madi": an enabled destination
// component whose first or second factor may be non-finite.
bool ProgramEmitter::ProductMayBeNonFinite(NonFiniteMask mask, const Operands& ops, std::uint32_t desc) const {
  for (unsigned c = 0; c < 4; ++c) {
    // A component that is not written cannot spread a NaN, so its factors are ignored.
    if (!dest_enabled(desc, c)) continue;
    for (unsigned k = 1; k <= 2; ++k)
      if (is_temporary(ops.src[k - 1]) && ((mask >> (4 * (ops.src[k - 1] - 16) + selector(desc, k, c))) & 1))
        return true;
  }
  return false;
}

void ProgramEmitter::EmitArithmetic(std::uint32_t offset, std::uint32_t word) {
  const Operands ops = decode_operands(word);
  const std::uint32_t desc = swizzles_[ops.desc_index];
  const std::uint32_t opcode = opcode_of(word);
  const std::string src1 = SourceText(desc, ops, 1, offset);
  // One-source instructions skip this, since asking for the text could declare an address-relative
  // variable.
  const std::string src2 = ops.sources == 2 ? SourceText(desc, ops, 2, offset) : std::string();
  const std::string dest = DestRegisterName(ops.dest);
  const NonFiniteMask mask = masks[offset];
  // n1 and n2 say how many components of each factor the dot product can turn into NaN.
  auto dot_sanitized = [&](unsigned n1, unsigned n2) {
    return sanitize_mul_ && (MayBeNonFinite(mask, ops.src[0], desc, 1, n1) || MayBeNonFinite(mask, ops.src[1], desc, 2, n2));
  };
  auto assign = [&](const std::string& value, unsigned components) {
    EmitMaskedAssignment(desc, dest, value, 4, components);
  };
  // rcp and rsq without NaN-safe code guard their assignment; the guard is
  // written only when an assignment follows, or it would govern the next line.
  auto guarded = [&](const char* guard) {
    // These are the two conditions under which EmitMaskedAssignment drops a write. Both places
    // have to stay in step, as the guard has no braces.
    bool writes = !dest.empty();
    bool any = false;
    for (unsigned c = 0; c < 4; ++c) any |= dest_enabled(desc, c);
    if (!sanitize_mul_ && writes && any) out_.WriteLine(fmt::runtime(guard), src1);
  };
  switch (opcode) {
    case op::kAdd: return assign(fmt::format("{} + {}", src1, src2), 4);
    case op::kDp3:
      // sanitize_mul works on four components, and vec3 then drops w from the sum.
      return assign(dot_sanitized(3, 3) ? fmt::format("dot(vec3(sanitize_mul({}, {})), vec3(1.0))", src1, src2)
                                        : fmt::format("dot(vec3({}), vec3({}))", src1, src2),
                    1);
    case op::kDp4:
      return assign(dot_sanitized(4, 4) ? fmt::format("dot(sanitize_mul({}, {}), vec4(1.0))", src1, src2)
                                        : fmt::format("dot({}, {})", src1, src2),
                    1);
    case op::kDph:
    case op::kDphi: {
      // The w of the first factor is replaced by 1.0. Three components are enough for the test,
      // because 1.0 times an infinite w stays infinite and makes no new NaN.
      const std::string first = fmt::format("vec4({}.xyz, 1.0)", src1);
      return assign(dot_sanitized(3, 3) ? fmt::format("dot(sanitize_mul({}, {}), vec4(1.0))", first, src2)
                                        : fmt::format("dot({}, {})", first, src2),
                    1);
    }
    case op::kExp: return assign(fmt::format("exp2({}.x)", src1), 1);
    case op::kLog: return assign(fmt::format("log2({}.x)", src1), 1);
    case op::kMul:
      return assign(sanitize_mul_ && ProductMayBeNonFinite(mask, ops, desc) ? fmt::format("sanitize_mul({}, {})", src1, src2)
                                                                             : fmt::format("{} * {}", src1, src2),
                    4);
    case op::kSge:
    case op::kSgei: return assign(fmt::format("vec4(greaterThanEqual({}, {}))", src1, src2), 4);
    case op::kSlt:
    case op::kSlti: return assign(fmt::format("vec4(lessThan({}, {}))", src1, src2), 4);
    case op::kFlr: return assign(fmt::format("floor({})", src1), 4);
    case op::kMax:
      // The mix form takes the first operand only if it compares greater. A comparison with NaN is
      // false, so NaN against 2 gives 2, and 2 against NaN gives NaN. Plain GLSL max leaves such
      // cases undefined.
      return assign(sanitize_mul_ ? fmt::format("mix({1}, {0}, greaterThan({0}, {1}))", src1, src2)
                                  : fmt::format("max({}, {})", src1, src2),
                    4);
    case op::kMin:
      return assign(sanitize_mul_ ? fmt::format("mix({1}, {0}, lessThan({0}, {1}))", src1, src2)
                                  : fmt::format("min({}, {})", src1, src2),
                    4);
    case op::kRcp:
      // With the guard, an input of 0 leaves the destination as it was. With NaN-safe code on, the
      // division is unconditional.
      guarded("if ({}.x != 0.0)");
      return assign(fmt::format("(1.0 / {}.x)", src1), 1);
    case op::kRsq:
      guarded("if ({}.x > 0.0)");
      return assign(fmt::format("inversesqrt({}.x)", src1), 1);
    case op::kMov: return assign(src1, 4);
    case op::kMova:
      // Only x and y can be written here, z belonging to the loop counter. The ivec2 constructor
      // takes the first two components and drops their fractions.
      EmitMaskedAssignment(desc, "address_registers", fmt::format("ivec2({})", src1), 2, 2);
      // Variables declared earlier were read with the old addresses, so later operands must load
      // again.
      offset_registers_.clear();
      return;
    case op::kCmp:
    case op::kCmp + 1: {
      // The x code takes bits 24 to 26 and so overlaps the lowest opcode bit, which is why two
      // opcode values lead here.
      const std::uint32_t x = bits(word, 24, 3), y = bits(word, 21, 3);
      // Codes without a comparison write nothing, and conditional_code keeps its value.
      if (x >= 6 || y >= 6) return;
      if (x == y) {
        out_.WriteLine("conditional_code = {}(vec2({}), vec2({}));", kComparisons[x].function, src1, src2);
      } else {
        // With different codes each component gets its own line: codes 2 and 4 give a less-than
        // for x and a greater-than for y.
        out_.WriteLine("conditional_code.x = {}.x {} {}.x;", src1, kComparisons[x].op, src2);
        out_.WriteLine("conditional_code.y = {}.y {} {}.y;", src1, kComparisons[y].op, src2);
      }
      return;
    }
    default: unhandled();  // dst, dsti, lit
  }
}

void ProgramEmitter::EmitMultiplyAdd(std::uint32_t offset, std::uint32_t word) {
  const Operands ops = decode_operands(word);
  const std::uint32_t desc = swizzles_[ops.desc_index];
  const std::string src1 = SourceText(desc, ops, 1, offset);
  const std::string src2 = SourceText(desc, ops, 2, offset);
  const std::string src3 = SourceText(desc, ops, 3, offset);
  // Only the product is made NaN-safe. The addition stays plain, so opposite infinities can still
  // give NaN there.
  const std::string value = sanitize_mul_ && ProductMayBeNonFinite(masks[offset], ops, desc)
                                ? fmt::format("sanitize_mul({}, {}) + {}", src1, src2, src3)
                                : fmt::format("{} * {} + {}", src1, src2, src3);
  EmitMaskedAssignment(desc, DestRegisterName(ops.dest), value, 4, 4);
}

// Bits 25 and 24 hold the values wanted for x and y, and the two bits from 22 choose any, all, x
// alone or y alone. Mode 1 with x true and y false gives all(bvec2(conditional_code.x,
// !conditional_code.y)).
std::string ProgramEmitter::ConditionText(std::uint32_t word) const {
  const bool ref_x = bits(word, 25, 1), ref_y = bits(word, 24, 1);
  const std::string x = ref_x ? "conditional_code.x" : "!conditional_code.x";
  const std::string y = ref_y ? "conditional_code.y" : "!conditional_code.y";
  switch (bits(word, 22, 2)) {
    case 2: return x;
    case 3: return y;
    default: {
      const std::string inner = ref_x && ref_y    ? "conditional_code"
                                : !ref_x && !ref_y ? "not(conditional_code)"
                                                   : fmt::format("bvec2({}, {})", x, y);
      return fmt::format("{}({})", bits(word, 22, 2) == 0 ? "any" : "all", inner);
    }
  }
}

// Index 3 tests mask 8. Inverting asks for the bit to be clear.
std::string ProgramEmitter::BoolUniformText(std::uint32_t index, bool invert) {
  return fmt::format("(uniforms.b & {}u) {} 0u", 1u << index, invert ? "==" : "!=");
}

std::uint32_t ProgramEmitter::EmitFlow(std::uint32_t offset, std::uint32_t word) {
  const std::uint32_t opcode = opcode_of(word);
  // A nop returns before the clearing below, so it does not split a stretch and loaded uniforms
  // stay usable across it.
  if (opcode == op::kNop) return offset + 1;
  // A called routine may change the address registers, and a branch opens or leaves a scope, so
  // earlier names are dropped.
  offset_registers_.clear();
  const std::uint32_t target = flow_target(word), count = flow_count(word);
  const std::uint32_t bool_index = bits(word, 22, 4);
  switch (opcode) {
    case op::kEmit:
    case op::kSetemit: return offset + 1;
    case op::kEnd: out_.WriteLine("return true;"); return kProgramWords;
    case op::kJmpc:
    case op::kJmpu:
      out_.WriteLine("if ({}) {{", opcode == op::kJmpc ? ConditionText(word) : BoolUniformText(bool_index, word & 1));
      ++out_.indent;
      // The break needs the switch of EmitDispatchBody around it. EmitForwardOnlyBody writes its
      // jumps itself and does not come here for them.
      out_.WriteLine("{{ jmp_to = {}u; break; }}", target);
      --out_.indent;
      out_.WriteLine("}}");
      return offset + 1;
    case op::kCall:
    case op::kCallc:
    case op::kCallu: {
      if (opcode == op::kCall)
        out_.WriteLine("{{");
      else
        out_.WriteLine("if ({}) {{", opcode == op::kCallc ? ConditionText(word) : BoolUniformText(bool_index, false));
      ++out_.indent;
      const RoutineRange& r = Routine(target, target + count);
      EmitRoutineCall(r);
      --out_.indent;
      out_.WriteLine("}}");
      // After a conditional call emission goes on even if the callee always ends, since the
      // condition may be false.
      return opcode == op::kCall && r.exit == RoutineExit::Ends ? kProgramWords : offset + 1;
    }
    case op::kIfu:
    case op::kIfc: {
      out_.WriteLine("if ({}) {{", opcode == op::kIfc ? ConditionText(word) : BoolUniformText(bool_index, false));
      ++out_.indent;
      const RoutineRange& then_part = Routine(offset + 1, target);
      EmitRoutineCall(then_part);
      bool both_end = false;
      if (count != 0) {
        --out_.indent;
        out_.WriteLine("}} else {{");
        ++out_.indent;
        const RoutineRange& else_part = Routine(target, target + count);
        EmitRoutineCall(else_part);
        both_end = then_part.exit == RoutineExit::Ends && else_part.exit == RoutineExit::Ends;
      }
      --out_.indent;
      out_.WriteLine("}}");
      // Without an else part a false condition continues at target. With one, both parts must end
      // to stop here. An if with target 12 and count 1 continues at 13.
      return count == 0 ? target : both_end ? kProgramWords : target + count;
    }
    case op::kLoop: {
      const std::string u = fmt::format("uniforms.i[{}]", bits(word, 22, 2));
      out_.WriteLine("address_registers.z = int({}.y);", u);
      const std::string v = fmt::format("loop{}", offset);
      // The bound is inclusive, so x = 3 makes four passes. The address component z starts at y
      // and grows by the uniform's z after each pass.
      out_.WriteLine("for (uint {0} = 0u; {0} <= {1}.x; address_registers.z += int({1}.z), ++{0}) {{", v, u);
      ++out_.indent;
      // The range must be formed exactly as in the analysis, with the target word included, or the
      // lookup fails.
      const RoutineRange& body = Routine(offset + 1, target + 1);
      EmitRoutineCall(body);
      --out_.indent;
      out_.WriteLine("}}");
      return body.exit == RoutineExit::Ends ? kProgramWords : target + 1;
    }
    default: unhandled();  // break, breakc, invalid opcodes
  }
}

// Writes the comment line with offset and name, then the code, and returns the offset of the next
// instruction to emit, which for an if or loop lies past its parts.
std::uint32_t ProgramEmitter::EmitInstruction(std::uint32_t offset) {
  const std::uint32_t word = code_[offset];
  const OpInfo& info = op_info(word);
  out_.WriteLine("// {}: {}", offset, info.name);
  switch (info.type) {
    case OpType::Arithmetic: EmitArithmetic(offset, word); return offset + 1;
    case OpType::MultiplyAdd: EmitMultiplyAdd(offset, word); return offset + 1;
    case OpType::Other: return EmitFlow(offset, word);
  }
  unhandled();
}

}  // namespace Pica::Shader::Generator::GLSL
