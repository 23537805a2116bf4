// Routine analysis and program emission of the vertex-program decompiler.
// Program words are title data: if and loop targets must lie after their
// instruction (so every walk moves forward), and the recursion depth and the
// number of scanned ranges are bounded, so no program makes the walk endless
// or unbounded in memory; such programs are refused like untranslatable ones.
#include "shader_pack_tool/pica_glsl/vertex_decompiler.hpp"

#include "shader_pack_tool/pica_glsl/vertex_program_emitter.hpp"

namespace Pica::Shader::Generator::GLSL {

using namespace pica_glsl;

namespace {

constexpr unsigned kMaxScanDepth = 2048;
// Counts distinct begin and end pairs in memo_, not words: one word can be walked again under many
// ranges.
constexpr std::size_t kMaxScannedRanges = 1u << 16;

// Exit of a branch whose two sides are both possible. Pending is neutral, so a side that leads
// back into a range still being scanned leaves the answer to the other side, while Ends with
// Returns gives Mixed.
RoutineExit JoinAlternatives(RoutineExit a, RoutineExit b) {
  if (a == RoutineExit::Pending) return b;
  if (b == RoutineExit::Pending) return a;
  return a == b ? a : RoutineExit::Mixed;
}

// a is never Ends here.
RoutineExit JoinSequence(RoutineExit a, RoutineExit b) {
  // Exit of a followed by b. If a returns, b alone decides. If a is Mixed, the paths that came
  // back go on into b, so Mixed then Ends is Ends, and Mixed then Returns stays Mixed.
  switch (a) {
    case RoutineExit::Pending: return RoutineExit::Pending;
    case RoutineExit::Returns: return b;
    default: return b == RoutineExit::Pending || b == RoutineExit::Ends ? RoutineExit::Ends : RoutineExit::Mixed;
  }
}

// Finds the routines reachable from a start range and their exits. ScanRange and AddRoutine call
// each other through Walk: AddRoutine is for ranges that become functions, ScanRange for the
// remainder of a range after a branch.
class RoutineAnalysis {
 public:
  explicit RoutineAnalysis(ProgramCode code) : code_(code) {}

  // Returns the routine for [begin, end), scanning it on first request. The entry is stored only
  // after its scan, so a routine that calls itself misses the lookup, meets its own Pending mark
  // in memo_ and is refused, since GLSL does not allow recursion.
  const RoutineRange& AddRoutine(std::uint32_t begin, std::uint32_t end) {
    if (auto it = routines_.find({begin, end}); it != routines_.end()) return it->second;
    RoutineRange r{begin, end, RoutineExit::Pending, {}};
    r.exit = ScanRange(begin, end, r.labels);
    if (r.exit == RoutineExit::Pending) throw DecompileFail("Recursive function detected");
    return routines_.emplace(RangeKey{begin, end}, std::move(r)).first->second;
  }

  // Moves the set out, so this is the last call on an analysis.
  RoutineSet take() { return std::move(routines_); }

 private:
  // Memoised form of Walk. The labels go to the routine being scanned, which may be larger than
  // this range.
  RoutineExit ScanRange(std::uint32_t begin, std::uint32_t end, std::set<std::uint32_t>& labels) {
    if (auto it = memo_.find({begin, end}); it != memo_.end()) return it->second;
    if (memo_.size() >= kMaxScannedRanges || depth_ >= kMaxScanDepth)
      throw DecompileFail("Program control flow is too complex");
    // The mark must be set before Walk, as it is what stops a backward jump. With add at 0, jmpc
    // to 0 at 1 and end at 2, the jump finds the range from 0 Pending, the fall-through gives
    // Ends, and the join is Ends.
    memo_[{begin, end}] = RoutineExit::Pending;
    ++depth_;
    const RoutineExit result = Walk(begin, end, labels);
    --depth_;
    memo_[{begin, end}] = result;
    return result;
  }

  // Steps over plain instructions to the first one that affects flow, and lets recursive scans
  // cover what follows it. Reaching the end of the range or of the program counts as Returns.
  RoutineExit Walk(std::uint32_t begin, std::uint32_t end, std::set<std::uint32_t>& labels) {
    for (std::uint32_t offset = begin; offset != end && offset < kProgramWords; ++offset) {
      const std::uint32_t word = code_[offset];
      const std::uint32_t target = flow_target(word), count = flow_count(word);
      switch (opcode_of(word)) {
        case op::kEnd: return RoutineExit::Ends;
        case op::kJmpc:
        case op::kJmpu: {
          // The target becomes a label of the enclosing routine, so that its body gets an entry
          // point there.
          labels.insert(target);
          const RoutineExit a = ScanRange(offset + 1, end, labels);
          const RoutineExit b = ScanRange(target, end, labels);
          return JoinAlternatives(a, b);
        }
        case op::kCall: {
          const RoutineExit r = AddRoutine(target, target + count).exit;
          // Nothing after the call can run, so the rest is not scanned. This also keeps Ends out
          // of the first argument of JoinSequence.
          if (r == RoutineExit::Ends) return RoutineExit::Ends;
          return JoinSequence(r, ScanRange(offset + 1, end, labels));
        }
        case op::kCallc:
        case op::kCallu: {
          const RoutineExit r = AddRoutine(target, target + count).exit;
          // The condition may skip the call, so Returns is joined in: a callee that always ends
          // counts as Mixed here.
          return JoinSequence(JoinAlternatives(r, RoutineExit::Returns), ScanRange(offset + 1, end, labels));
        }
        case op::kIfu:
        case op::kIfc: {
          if (target <= offset) throw DecompileFail("Backward if target");
          const RoutineExit t = AddRoutine(offset + 1, target).exit;
          // The then part is [offset + 1, target) and the else part [target, target + count). With
          // a count of 0 there is no else part, and a false condition simply carries on, hence
          // Returns.
          const RoutineExit e = count != 0 ? AddRoutine(target, target + count).exit : RoutineExit::Returns;
          const RoutineExit both = JoinAlternatives(t, e);
          if (both == RoutineExit::Ends) return RoutineExit::Ends;
          return JoinSequence(both, ScanRange(target + count, end, labels));
        }
        case op::kLoop: {
          // The target is the last word of the body, so the body is [offset + 1, target + 1). A
          // target equal to offset is allowed and gives an empty body.
          if (target < offset) throw DecompileFail("Backward loop target");
          const RoutineExit r = AddRoutine(offset + 1, target + 1).exit;
          // The emitted loop runs its body at least once, so a body that always ends makes the
          // whole range end.
          if (r == RoutineExit::Ends) return RoutineExit::Ends;
          return JoinSequence(r, ScanRange(target + 1, end, labels));
        }
        default: break;
      }
    }
    return RoutineExit::Returns;
  }

  ProgramCode code_;
  RoutineSet routines_;
  std::map<RangeKey, RoutineExit> memo_;
  unsigned depth_ = 0;
};

}  // namespace

RoutineSet AnalyseRoutines(ProgramCode code, std::uint32_t main_offset) {
  RoutineAnalysis analysis(code);
  // The main range must end on every path, because exec_shader gets its return statement from
  // EmitRoutineCall, which writes an unconditional one only for Ends. A main offset of 4096 gives
  // an empty range and is refused here as well.
  if (analysis.AddRoutine(main_offset, kProgramWords).exit != RoutineExit::Ends)
    throw DecompileFail("Program does not always end");
  return analysis.take();
}

void GlslLineWriter::write_text(const std::string& line) {
  // Blank lines get no padding, and a negative indent counts as zero.
  if (!line.empty()) text_.append(4 * static_cast<std::size_t>(std::max(indent, 0)), ' ');
  text_ += line;
  text_ += '\n';
}

// The routines must come from an analysis of the same code and main_offset, because every call, if
// part and loop body is looked up by its exact range.
ProgramEmitter::ProgramEmitter(RoutineSet routines, ProgramCode code, SwizzleData swizzles,
                               std::uint32_t main_offset, const RegisterNamer& inputs,
                               const RegisterNamer& outputs, bool sanitize_mul)
    : routines_(std::move(routines)),
      code_(code),
      swizzles_(swizzles),
      main_offset_(main_offset),
      inputs_(inputs),
      outputs_(outputs),
      sanitize_mul_(sanitize_mul) {}

// Finds a range the analysis has recorded. A miss throws, so no call to an undeclared function is
// written.
const RoutineRange& ProgramEmitter::Routine(std::uint32_t begin, std::uint32_t end) const {
  auto it = routines_.find({begin, end});
  if (it == routines_.end()) throw DecompileFail("Unknown routine");
  return it->second;
}

// The range is the key of the routine set, so names are unique: the range from 12 to 20 becomes
// sub_12_20.
std::string ProgramEmitter::RoutineName(const RoutineRange& r) { return fmt::format("sub_{}_{}", r.begin, r.end); }

// Passes the callee's end of program on to the caller. Mixed needs a run-time test, Ends a fixed
// return, and for Returns the result is ignored because it is false.
void ProgramEmitter::EmitRoutineCall(const RoutineRange& r) {
  if (r.exit == RoutineExit::Mixed) {
    out_.WriteLine("if ({}()) {{ return true; }}", RoutineName(r));
    return;
  }
  out_.WriteLine("{}();", RoutineName(r));
  if (r.exit == RoutineExit::Ends) out_.WriteLine("return true;");
}

std::string ProgramEmitter::EmitProgram() {
  if (sanitize_mul_) {
    out_.WriteLine("vec4 sanitize_mul(vec4 lhs, vec4 rhs) {{");
    ++out_.indent;
    out_.WriteLine("vec4 product = lhs * rhs;");
    // With a bool vector, mix picks its second value where the flag is true. A NaN product is kept
    // if either factor was NaN and otherwise becomes 0.0, so infinity times 0 gives 0 while NaN
    // times 2 stays NaN.
    out_.WriteLine("return mix(product, mix(mix(vec4(0.0), product, isnan(rhs)), product, isnan(lhs)), isnan(product));");
    --out_.indent;
    out_.WriteLine("}}\n");
  }
  out_.WriteLine("vec4 get_offset_register(int base_index, int offset) {{");
  ++out_.indent;
  out_.WriteLine("int fixed_offset = offset >= -128 && offset <= 127 ? offset : 0;");
  // The sum wraps within 128 entries before the range check: base 10 with offset -11 gives 127,
  // which is past the 96 uniforms and reads as vec4(1.0).
  out_.WriteLine("uint index = uint((base_index + fixed_offset) & 0x7F);");
  out_.WriteLine("return index < 96u ? uniforms.f[index] : vec4(1.0);");
  --out_.indent;
  out_.WriteLine("}}\n");
  out_.WriteLine("bvec2 conditional_code = bvec2(false);");
  out_.WriteLine("ivec3 address_registers = ivec3(0);");
  for (int i = 0; i < 16; ++i) out_.WriteLine("vec4 reg_tmp{} = vec4(0.0, 0.0, 0.0, 1.0);", i);
  out_.AppendNewline();
  // Prototypes for all routines come before any body, since GLSL needs a declaration before use
  // and a routine may call one that is written later.
  for (const auto& [key, r] : routines_) out_.WriteLine("bool {}();", RoutineName(r));
  out_.AppendNewline();
  out_.WriteLine("bool exec_shader() {{");
  ++out_.indent;
  EmitRoutineCall(Routine(main_offset_, kProgramWords));
  --out_.indent;
  out_.WriteLine("}}\n");
  for (const auto& [key, r] : routines_) EmitRoutineBody(r);
  return std::move(out_.text());
}

// Returns where emission stopped, which can lie past end when the last instruction is an if or
// loop that reaches further. Callers compare the result with their own limit.
std::uint32_t ProgramEmitter::EmitRange(std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t limit = effective_end(begin, end);
  std::uint32_t pc = begin;
  while (pc < limit) pc = EmitInstruction(pc);
  return pc;
}

void ProgramEmitter::EmitRoutineBody(const RoutineRange& r) {
  out_.WriteLine("bool {}() {{", RoutineName(r));
  ++out_.indent;
  if (r.labels.empty()) {
    offset_registers_.clear();
    const std::uint32_t stop = EmitRange(r.begin, r.end);
    offset_registers_.clear();
    // EmitFlow gives kProgramWords once it has written an unconditional return true, and a second
    // return is not needed then.
    if (stop != kProgramWords) out_.WriteLine("return false;");
  } else if (IsForwardOnlyRoutine(r)) {
    EmitForwardOnlyBody(r);
  } else {
    EmitDispatchBody(r);
  }
  --out_.indent;
  out_.WriteLine("}}\n");
}

// Tells whether guarded stretches can express the routine: each jump must go forward, to at most
// the end, and no label may lie inside an if or loop, whose parts are separate functions that
// cannot be entered midway.
bool ProgramEmitter::IsForwardOnlyRoutine(const RoutineRange& r) const {
  if (r.end < r.begin) return false;
  for (std::uint32_t l : r.labels)
    if (l < r.begin || l > r.end) return false;
  auto label_between = [&](std::uint32_t lo, std::uint32_t hi, bool hi_included) {
    auto it = r.labels.upper_bound(lo);
    // The lower bound is exclusive. For an if at 1 with target 4 and count 1, labels 2 to 4 are
    // inside and 5, where both parts meet, is fine. A loop includes its target, the last word of
    // its body.
    return it != r.labels.end() && (hi_included ? *it <= hi : *it < hi);
  };
  for (std::uint32_t i = r.begin; i < r.end && i < kProgramWords; ++i) {
    const std::uint32_t word = code_[i];
    const std::uint32_t target = flow_target(word);
    switch (opcode_of(word)) {
      case op::kJmpc:
      case op::kJmpu:
        if (!(i < target && target <= r.end)) return false;
        break;
      case op::kIfu:
      case op::kIfc:
        if (label_between(i, target + flow_count(word), false)) return false;
        break;
      case op::kLoop:
        if (label_between(i, target, true)) return false;
        break;
      default: break;
    }
  }
  return true;
}

// Cuts the routine at its labels and keeps jmp_to as the lowest stretch still allowed to run. A
// taken jump raises it, so stretches below the target fail their test and the first one at or
// above it runs.
void ProgramEmitter::EmitForwardOnlyBody(const RoutineRange& r) {
  std::set<std::uint32_t> labels = r.labels;
  // A jump to the end needs no stretch: jmp_to then exceeds every remaining label and control
  // falls to the final return false.
  labels.erase(r.end);
  labels.insert(r.begin);
  out_.WriteLine("uint jmp_to = {}u;", r.begin);
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    const std::uint32_t label = *it;
    const std::uint32_t next = std::next(it) != labels.end() ? *std::next(it) : r.end;
    if (label != r.begin) {
      out_.WriteLine("if (jmp_to <= {}u) {{", label);
      ++out_.indent;
    }
    offset_registers_.clear();
    const std::uint32_t limit = std::min(next, kProgramWords);
    unsigned opened = 0;
    for (std::uint32_t i = label; i < limit;) {
      const std::uint32_t word = code_[i];
      const std::uint32_t opcode = opcode_of(word);
      if (opcode != op::kJmpc && opcode != op::kJmpu) {
        i = EmitInstruction(i);
        continue;
      }
      // Jumps do not pass through EmitInstruction here, so the clearing and the comment line it
      // would bring are done by hand.
      offset_registers_.clear();
      out_.WriteLine("// {}: {}", i, op_info(word).name);
      const std::string condition = opcode == op::kJmpc ? ConditionText(word)
                                                         : BoolUniformText(bits(word, 22, 4), word & 1);
      out_.WriteLine("if ({}) {{ jmp_to = {}u; }}", condition, flow_target(word));
      if (++i < limit) {
        // The rest of the stretch goes under a new guard. A taken jump has set jmp_to above label,
        // which skips it. Several jumps in one stretch nest, and opened counts the braces to
        // close.
        out_.WriteLine("if (jmp_to <= {}u) {{", label);
        ++out_.indent;
        ++opened;
      }
    }
    // Names declared inside those braces are about to go out of scope, so later code must not
    // reuse them.
    offset_registers_.clear();
    for (; opened > 0; --opened) {
      --out_.indent;
      out_.WriteLine("}}");
    }
    if (label != r.begin) {
      --out_.indent;
      out_.WriteLine("}}");
    }
  }
  out_.WriteLine("return false;");
}

// General form: a switch inside an endless loop, with one case per label in ascending order. A
// jump sets jmp_to and breaks out of the switch, so the loop enters it again at the target, and a
// case that is not left falls through to the next.
void ProgramEmitter::EmitDispatchBody(const RoutineRange& r) {
  std::set<std::uint32_t> labels = r.labels;
  labels.insert(r.begin);
  out_.WriteLine("uint jmp_to = {}u;", r.begin);
  out_.WriteLine("while (true) {{");
  ++out_.indent;
  out_.WriteLine("switch (jmp_to) {{");
  // Labels added below lie above the current one, so the walk reaches them.
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    const std::uint32_t label = *it;
    out_.WriteLine("case {}u: {{", label);
    ++out_.indent;
    const std::uint32_t next = std::next(it) != labels.end() ? *std::next(it) : r.end;
    offset_registers_.clear();
    const std::uint32_t stop = EmitRange(label, next);
    offset_registers_.clear();
    // The last instruction ran past the next label, so falling through would repeat words already
    // covered. Control is sent to stop, which then needs a case. Inserting into a std::set keeps
    // the iterator valid.
    if (stop > next && stop != kProgramWords) {
      out_.WriteLine("{{ jmp_to = {}u; break; }}", stop);
      labels.insert(stop);
    }
    --out_.indent;
    out_.WriteLine("}}");
  }
  // Also reached by falling out of the last case, which is how the routine returns normally.
  out_.WriteLine("default: return false;");
  out_.WriteLine("}}");
  --out_.indent;
  out_.WriteLine("}}");
  out_.WriteLine("return false;");
}

std::string DecompileProgram(ProgramCode program_code, SwizzleData swizzle_data,
                             std::uint32_t main_offset, const RegisterNamer& inputreg_getter,
                             const RegisterNamer& outputreg_getter, bool sanitize_mul) {
  try {
    ProgramEmitter emitter(AnalyseRoutines(program_code, main_offset), program_code, swizzle_data, main_offset,
                           inputreg_getter, outputreg_getter, sanitize_mul);
    // Must run before EmitProgram, which reads the masks to decide which products need
    // sanitize_mul.
    if (sanitize_mul) emitter.AnalyseNonFiniteValues();
    return emitter.EmitProgram();
  } catch (const DecompileFail&) {
    return {};
  }
}

}  // namespace Pica::Shader::Generator::GLSL
