// The keep scan: each producer looks ahead for its first reader. Core words
// that cannot touch an S register, leave the block or jump pass; every other
// word ends the look, a conditional one included (its reader may not run).
#include "arm32_to_a64/emitter/framed/vfp_keep_results.hpp"

#include <optional>

#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Word classes (word AND mask = value).
constexpr std::uint32_t kVfpSingleOpMask = 0x0F000F10, kVfpSingleOp = 0x0E000A00;  // CDP on cp10
constexpr std::uint32_t kVmovMask = 0x0FF00F7F, kVmovSFromCore = 0x0E000A10, kVmovCoreFromS = 0x0E100A10;
constexpr std::uint32_t kVldrPcMask = 0x0F3F0F00, kVldrPc = 0x0D1F0A00;  // VLDR Sd, [PC, #+/-imm]
constexpr std::uint32_t kVstrMask = 0x0F300F00, kVstr = 0x0D000A00;      // VSTR Sd, [Rn, #+/-imm]
constexpr std::uint32_t kMovwMovtMask = 0x0FB00000, kMovwMovt = 0x03000000;
constexpr std::uint32_t kMulMask = 0x0F0000F0, kMul = 0x00000090;       // MUL, MLA and the long forms
constexpr std::uint32_t kAl = 14;

// Which operands of a single-precision operation read S registers, and
// whether it writes Sd.
enum class Reads : std::uint8_t { m, d_or_m, n_or_m, n_m_or_d };
struct SingleOp {
  bool produces;
  Reads reads;
};

// Operations with three register fields, by opc1 (bits 23, 21, 20) and bit 6.
std::optional<SingleOp> three_operand(std::uint32_t opc1, bool op) {
  switch (opc1) {
    case 0: case 1: return SingleOp{true, Reads::n_m_or_d};  // VMLA, VMLS; VNMLS, VNMLA
    case 2: case 3: return SingleOp{true, Reads::n_or_m};    // VMUL, VNMUL; VADD, VSUB
    case 4: return op ? std::nullopt : std::optional(SingleOp{true, Reads::n_or_m});  // VDIV
    default: return std::nullopt;
  }
}

// The one-source operations, by opc2 (bits 19-16) and bit 7.
std::optional<SingleOp> one_source(std::uint32_t opc2, bool b7) {
  switch (opc2) {
    case 0x0: return SingleOp{b7, Reads::m};               // VMOV.F32 (not a producer), VABS
    case 0x1: return SingleOp{true, Reads::m};             // VNEG, VSQRT
    case 0x4: return SingleOp{false, Reads::d_or_m};       // VCMP, VCMPE
    case 0x8: return SingleOp{true, Reads::m};             // VCVT.F32.U32, VCVT.F32.S32
    case 0xC: case 0xD:                                    // VCVT.U32.F32, VCVT.S32.F32 (not VCVTR)
      return b7 ? std::optional(SingleOp{true, Reads::m}) : std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<SingleOp> single_op(std::uint32_t w) {
  if ((w & kVfpSingleOpMask) != kVfpSingleOp) return std::nullopt;
  const std::uint32_t opc1 = (field(w, 23, 1) << 2) | field(w, 20, 2);
  if (opc1 != 7) return three_operand(opc1, bit(w, 6));
  if (!bit(w, 6)) return std::nullopt;  // VMOV immediate
  return one_source(field(w, 16), bit(w, 7));
}

std::uint32_t sd(std::uint32_t w) { return field(w, 12) << 1 | field(w, 22, 1); }
std::uint32_t sn(std::uint32_t w) { return field(w, 16) << 1 | field(w, 7, 1); }
std::uint32_t sm(std::uint32_t w) { return field(w, 0) << 1 | field(w, 5, 1); }

// The S register a producer writes.
std::optional<std::uint32_t> produced(std::uint32_t w) {
  if (field(w, 28) != kAl) return std::nullopt;
  if ((w & kVmovMask) == kVmovSFromCore) return sn(w);
  if ((w & kVldrPcMask) == kVldrPc) return sd(w);
  if (const auto op = single_op(w); op && op->produces) return sd(w);
  return std::nullopt;
}

enum class Look : std::uint8_t { pass, read, end };

// A core data-processing or multiply word: passes unless it writes the pc
// or moves memory.
Look core_word(std::uint32_t w) {
  if ((w & kMovwMovtMask) == kMovwMovt) return field(w, 12) == 15 ? Look::end : Look::pass;
  if ((w & 0x0C000000) != 0) return Look::end;
  if (field(w, 23, 2) == 2 && !bit(w, 20)) return Look::end;  // the miscellaneous group
  if (!bit(w, 25) && bit(w, 7) && bit(w, 4)) {
    if ((w & kMulMask) != kMul) return Look::end;  // halfword, doubleword and signed-byte transfers
    return field(w, 16) == 15 ? Look::end : Look::pass;
  }
  const std::uint32_t op = field(w, 21);
  const bool test = op >= 8 && op <= 11;
  return field(w, 12) == 15 && !test ? Look::end : Look::pass;
}

Look look_at(std::uint32_t w, std::uint32_t x) {
  if (field(w, 28) != kAl) return Look::end;
  if ((w & 0x0C000000) == 0 || (w & kMovwMovtMask) == kMovwMovt) return core_word(w);
  if ((w & kVmovMask) == kVmovSFromCore) return sn(w) == x ? Look::end : Look::pass;
  if ((w & kVmovMask) == kVmovCoreFromS) return sn(w) == x ? Look::read : Look::pass;
  if ((w & kVstrMask) == kVstr) return sd(w) == x ? Look::read : Look::end;
  const auto op = single_op(w);
  if (!op) return Look::end;
  bool reads = false;
  switch (op->reads) {
    case Reads::m: reads = sm(w) == x; break;
    case Reads::d_or_m: reads = sd(w) == x || sm(w) == x; break;
    case Reads::n_or_m: reads = sn(w) == x || sm(w) == x; break;
    case Reads::n_m_or_d: reads = sn(w) == x || sm(w) == x || sd(w) == x; break;
  }
  return reads ? Look::read : Look::end;
}

}  // namespace

AddrSet scan_vfp_keep_result_pcs(const ir::IrBlock& block, const std::array<planner::Pin, 32>& vfp_pins) {
  AddrSet out;
  const auto& insns = block.insns;
  for (std::size_t i = 0; i + 1 < insns.size(); ++i) {
    const auto x = produced(insns[i].word);
    if (!x || vfp_pins[*x].pinned) continue;
    for (std::size_t j = i + 1; j < insns.size(); ++j) {
      const Look l = look_at(insns[j].word, *x);
      if (l == Look::pass) continue;
      if (l == Look::read) out.insert(insns[i].address);
      break;
    }
  }
  return out;
}

}  // namespace arm32_to_a64::emitter
