// Which components of the temporaries may hold an infinity or NaN before
// each instruction: only exp, log, rcp and rsq make one, comparisons make
// finite values, everything else carries its sources' marks. A fixed point
// over the routines (entry and exit masks, unions only), so products with
// finite factors keep plain multiplication.
#include "shader_pack_tool/pica_glsl/vertex_program_emitter.hpp"

namespace Pica::Shader::Generator::GLSL {

using namespace pica_glsl;

namespace {

// Each temporary owns four bits, x lowest: register 17, component z is bit 4 * 1 + 2 = 6. The
// is_temporary test must come first, since reg - 16 would wrap for inputs; inputs and uniforms
// thus count as finite.
bool nf(NonFiniteMask in, std::uint32_t reg, unsigned component) {
  return is_temporary(reg) && ((in >> (4 * (reg - 16) + component)) & 1);
}

// Looks at the components that the first n selectors of source k pick, not at the first n
// components of the register.
bool any_nf(NonFiniteMask in, std::uint32_t reg, std::uint32_t desc, unsigned k, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (nf(in, reg, selector(desc, k, i))) return true;
  return false;
}

}  // namespace

// Gives the marks after one instruction from those before it. Sources are read from in and results
// go to out, so an instruction that overwrites its own source still sees the old marks.
NonFiniteMask NonFiniteTransfer(std::uint32_t word, std::uint32_t desc, NonFiniteMask in) {
  const OpInfo& info = op_info(word);
  if (info.type == OpType::Other) return in;
  const std::uint32_t opcode = opcode_of(word);
  const Operands ops = decode_operands(word);
  if (!is_temporary(ops.dest)) return in;
  const std::uint32_t s1 = ops.src[0], s2 = ops.src[1], s3 = ops.src[2];
  NonFiniteMask out = in;
  for (unsigned c = 0; c < 4; ++c) {
    // Components outside the destination mask keep their earlier mark, as the instruction leaves
    // them untouched.
    if (!dest_enabled(desc, c)) continue;
    bool mark;
    // The destination field overlaps the low three opcode bits of the multiply-add forms: a mad
    // into register 16 reads as opcode 0x3C, not 0x38. Testing the type folds these variants into
    // one case.
    switch (info.type == OpType::MultiplyAdd ? op::kMad : opcode) {
      case op::kAdd:
      case op::kMul:
      case op::kMax:
      case op::kMin: mark = nf(in, s1, selector(desc, 1, c)) || nf(in, s2, selector(desc, 2, c)); break;
      case op::kDp3: mark = any_nf(in, s1, desc, 1, 3) || any_nf(in, s2, desc, 2, 3); break;
      case op::kDp4: mark = any_nf(in, s1, desc, 1, 4) || any_nf(in, s2, desc, 2, 4); break;
      case op::kDph:
      // The first source's w is not read, because dph takes it as 1.
      case op::kDphi: mark = any_nf(in, s1, desc, 1, 3) || any_nf(in, s2, desc, 2, 4); break;
      case op::kExp:
      case op::kLog:
      case op::kRcp:
      case op::kRsq: mark = true; break;
      case op::kSge:
      case op::kSlt:
      case op::kSgei:
      case op::kSlti: mark = false; break;
      case op::kFlr:
      case op::kMov: mark = nf(in, s1, selector(desc, 1, c)); break;
      case op::kMad:
        mark = nf(in, s1, selector(desc, 1, c)) || nf(in, s2, selector(desc, 2, c)) || nf(in, s3, selector(desc, 3, c));
        break;
      default: return in;  // dst, lit, dsti, mova, cmp: no change
    }
    const NonFiniteMask bit = NonFiniteMask{1} << (4 * (ops.dest - 16) + c);
    // A finite result clears the mark, since the write replaces the old value.
    out = mark ? out | bit : out & ~bit;
  }
  return out;
}

// Fills masks[i] with the marks that may hold before instruction i. Routines are keyed by their
// word range; entry collects what callers pass in and exit what leaves at the end. The main
// routine starts with no marks. Early passes may read masks that are still too small, so the
// result holds only once a whole pass changes nothing.
void ProgramEmitter::AnalyseNonFiniteValues() {
  std::map<RangeKey, NonFiniteMask> entry{{{main_offset_, kProgramWords}, 0}};
  std::map<RangeKey, NonFiniteMask> exit;
  bool changed = true;
  auto merge = [&changed](NonFiniteMask& into, NonFiniteMask m) {
    if ((into | m) != into) changed = true;
    into |= m;
  };
  // A new key counts as a change even with an empty mask, because the routine must still be walked
  // in a later pass to produce its exit.
  auto enter = [&](const RangeKey& key, NonFiniteMask m) {
    auto [it, fresh] = entry.try_emplace(key, 0);
    if (fresh) changed = true;
    merge(it->second, m);
  };
  auto always_ends = [&](std::uint32_t begin, std::uint32_t end) {
    return Routine(begin, end).exit == RoutineExit::Ends;
  };
  // Masks only grow, so the passes end; each walk moves forward because the
  // routine analysis refused backward if and loop targets.
  while (changed) {
    changed = false;
    for (const auto& [routine_key, r] : routines_) {
      const RangeKey key = routine_key;  // a copy: clang 14 lambdas cannot capture a structured binding
      auto e = entry.find(key);
      if (e == entry.end()) continue;
      const std::uint32_t limit = effective_end(r.begin, r.end);
      if (r.begin < kProgramWords) merge(masks[r.begin], e->second);
      // Running past the last word of the routine leaves it, so the state goes to its exit instead
      // of the next word's mask.
      auto deliver = [&](std::uint32_t j, NonFiniteMask m) {
        if (j < limit)
          merge(masks[j], m);
        else
          merge(exit[key], m);
      };
      // There is no step in the header: each branch moves i itself, so that if parts and loop
      // bodies are skipped here and walked as routines of their own.
      for (std::uint32_t i = r.begin; i < limit;) {
        const std::uint32_t word = code_[i];
        const std::uint32_t opcode = opcode_of(word);
        const std::uint32_t target = flow_target(word), count = flow_count(word);
        const NonFiniteMask in = masks[i];
        if (opcode == op::kEnd) break;
        // The condition is unknown, so both the target and the next word receive the state. If the
        // target was walked already, the changed flag brings another pass.
        if (opcode == op::kJmpc || opcode == op::kJmpu) {
          merge(masks[target], in);
          deliver(i + 1, in);
          i = i + 1;
        } else if (opcode == op::kCall || opcode == op::kCallc || opcode == op::kCallu) {
          const RangeKey callee{target, target + count};
          enter(callee, in);
          NonFiniteMask out = exit[callee];
          // A conditional call may be skipped, so the state before it also reaches the next word.
          if (opcode != op::kCall) out |= in;
          if (opcode == op::kCall && always_ends(target, target + count)) break;
          deliver(i + 1, out);
          i = i + 1;
        } else if (opcode == op::kIfu || opcode == op::kIfc) {
          // The then part ends before target and the else part takes the next count words: an if
          // at 1 with target 4 and count 1 has 2-3, then 4, and goes on at 5.
          const RangeKey then_part{i + 1, target};
          enter(then_part, in);
          const bool then_ends = always_ends(i + 1, target);
          const NonFiniteMask then_out = then_ends ? 0 : exit[then_part];
          NonFiniteMask out;
          if (count != 0) {
            const RangeKey else_part{target, target + count};
            enter(else_part, in);
            if (always_ends(target, target + count)) {
              if (then_ends) break;
              out = then_out;
            } else {
              out = then_out | exit[else_part];
            }
          } else {
            // Without an else part the untaken path carries the state from before the if.
            out = then_out | in;
          }
          deliver(target + count, out);
          i = target + count;
        } else if (opcode == op::kLoop) {
          // The target is the last word of the body, hence target + 1 as its end.
          const RangeKey body{i + 1, target + 1};
          enter(body, in);
          if (always_ends(i + 1, target + 1)) break;
          // The end of one round feeds the start of the next. Only the body's exit goes on past
          // the loop, as the body runs at least once.
          enter(body, exit[body]);
          deliver(target + 1, exit[body]);
          i = target + 1;
        } else {
          // Flow words that get here, such as nop, pass through unchanged, but their low seven
          // bits still index swizzles_, which therefore needs 128 entries.
          const Operands ops = decode_operands(word);
          deliver(i + 1, NonFiniteTransfer(word, swizzles_[ops.desc_index], in));
          i = i + 1;
        }
      }
    }
  }
}

}  // namespace Pica::Shader::Generator::GLSL
