// The no-park setters of a block (see no_park.hpp).
#include "arm32_to_a64/emitter/framed/no_park.hpp"

#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Word classes (word AND mask = value).
constexpr std::uint32_t kMulSMask = 0x0FD000F0, kMulS = 0x00100090;  // MULS or MLAS (bit 21), S set
constexpr std::uint32_t kCondAl = 14;
constexpr std::uint8_t kCv = liveness::kFlagC | liveness::kFlagV;

// AND, EOR, ORR, MOV, BIC, MVN with a result; TST, TEQ without one.
constexpr bool kLogicalWithRd[16] = {true, true, false, false, false, false, false, false,
                                     false, false, false, false, true, true, true, true};
constexpr bool kLogicalTest[16] = {false, false, false, false, false, false, false, false,
                                   true, true, false, false, false, false, false, false};

}  // namespace

bool is_no_park_setter(std::uint32_t w) {
  if ((w & kMulSMask) == kMulS) return field(w, 16) != 15;
  if ((w & 0x0C000000) != 0 || !bit(w, 20)) return false;
  if (!bit(w, 25) && bit(w, 7) && bit(w, 4)) return false;  // multiplies and extra loads and stores
  if (!bit(w, 25) && (w & 0xFF0) == 0x060) return false;    // RRX reads the carry
  const std::uint32_t op = field(w, 21) & 0xF;
  return kLogicalTest[op] || (kLogicalWithRd[op] && field(w, 12) != 15);
}

AddrSet scan_no_park_pcs(const ir::IrBlock& block, const AddrMap<std::uint8_t>& flags_after) {
  AddrSet out;
  for (const ir::IrInsn& insn : block.insns) {
    if (field(insn.word, 28) != kCondAl || !is_no_park_setter(insn.word)) continue;
    const auto it = flags_after.find(insn.address);
    if (it != flags_after.end() && (it->second & kCv) == 0) out.insert(insn.address);
  }
  return out;
}

}  // namespace arm32_to_a64::emitter
