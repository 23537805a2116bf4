// The constant table holds, per r0-r14, a value known at this point of the
// block or nothing. Only unconditional words set entries; every word empties
// the entries of the registers it writes, and calls, supervisor calls and
// words of unknown effect empty the whole table.
#include "arm32_to_a64/emitter/context/const_addrs.hpp"

#include <array>
#include <optional>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kCondAl = 14;

// Word patterns (mask, value); S is left free where either form counts.
constexpr std::uint32_t kMovwMask = 0x0FF00000, kMovw = 0x03000000, kMovt = 0x03400000;
constexpr std::uint32_t kDpImmMask = 0x0FE00000, kMovImm = 0x03A00000, kMvnImm = 0x03E00000;
constexpr std::uint32_t kAddImm = 0x02800000, kSubImm = 0x02400000;
constexpr std::uint32_t kMovRegMask = 0x0FEF0FF0, kMovReg = 0x01A00000;       // MOV Rd, Rm, no shift
constexpr std::uint32_t kSingleMask = 0x0F200000, kSingleOffset = 0x05000000;  // LDR/STR(B) #imm12, no write-back
constexpr std::uint32_t kExtraMask = 0x0F600090, kExtraOffset = 0x01400090;    // extra transfers #imm8, no write-back
constexpr std::uint32_t kVfpMask = 0x0F200E00, kVfpOffset = 0x0D000A00;        // VLDR/VSTR

using Table = std::array<std::optional<std::uint32_t>, 15>;

std::uint32_t with_sign(std::uint32_t base, std::uint32_t off, bool up) { return up ? base + off : base - off; }

// The guest address an offset-form access of `w` starts at, for a known base.
std::optional<std::uint32_t> access_address(std::uint32_t w, const Table& t) {
  std::uint32_t off = 0;
  if ((w & kSingleMask) == kSingleOffset) {
    off = field(w, 0, 12);
  } else if ((w & kExtraMask) == kExtraOffset && field(w, 5, 2) != 0) {
    off = field(w, 8) << 4 | field(w, 0);
  } else if ((w & kVfpMask) == kVfpOffset) {
    off = 4 * field(w, 0, 8);
  } else {
    return std::nullopt;
  }
  const std::uint32_t rn = field(w, 16);
  if (rn == 15 || !t[rn]) return std::nullopt;
  return with_sign(*t[rn], off, bit(w, 23));
}

// A PC-relative literal load of the image: (register, value), and the
// second register of LDRD; nothing for other words or refused reads.
struct Literal {
  std::uint32_t rt;
  std::optional<std::uint32_t> lo, hi;
};
std::optional<Literal> literal_load(std::uint32_t w, std::uint32_t pc, const shard::CodeImageView* image) {
  const std::uint32_t rn = field(w, 16), rt = field(w, 12);
  if (rn != 15 || rt == 15) return std::nullopt;
  std::uint32_t off = 0, size = 0;
  bool sign8 = false, sign16 = false, pair = false;
  if ((w & 0x0F300000) == 0x05100000) {
    off = field(w, 0, 12);
    size = bit(w, 22) ? 1 : 4;
  } else if ((w & kExtraMask) == kExtraOffset && field(w, 5, 2) != 0) {
    const std::uint32_t op = field(w, 5, 2);
    off = field(w, 8) << 4 | field(w, 0);
    if (bit(w, 20)) {
      size = op == 2 ? 1 : 2;
      sign8 = op == 2;
      sign16 = op == 3;
    } else if (op == 2) {
      if (rt % 2 != 0 || rt >= 14) return std::nullopt;
      size = 8;
      pair = true;
    } else {
      return std::nullopt;  // STRH or STRD through the pc
    }
  } else {
    return std::nullopt;
  }
  Literal lit{rt, std::nullopt, std::nullopt};
  const auto v = image ? image->read(with_sign(pc + 8, off, bit(w, 23)), size) : std::nullopt;
  if (!v) return lit;
  auto lo = static_cast<std::uint32_t>(*v);
  if (sign8) lo = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(lo)));
  if (sign16) lo = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(lo)));
  lit.lo = lo;
  if (pair) lit.hi = static_cast<std::uint32_t>(*v >> 32);
  return lit;
}

// The value an unconditional data-processing word gives Rd, when it is one of
// the followed forms; nullopt with `followed` set empties Rd.
std::optional<std::uint32_t> dp_value(std::uint32_t w, std::uint32_t pc, const Table& t, bool& followed) {
  followed = true;
  const std::uint32_t rd = field(w, 12);
  if ((w & kMovwMask) == kMovw) return field(w, 16) << 12 | field(w, 0, 12);
  if ((w & kMovwMask) == kMovt) {
    if (rd == 15 || !t[rd]) return std::nullopt;
    return (*t[rd] & 0xFFFF) | (field(w, 16) << 12 | field(w, 0, 12)) << 16;
  }
  if ((w & kDpImmMask) == kMovImm) return insn_bits::dp_imm(w);
  if ((w & kDpImmMask) == kMvnImm) return ~insn_bits::dp_imm(w);
  if ((w & kMovRegMask) == kMovReg) {
    const std::uint32_t rm = field(w, 0);
    if (rm == 15) return pc + 8;
    return t[rm];
  }
  const bool add = (w & kDpImmMask) == kAddImm;
  if (add || (w & kDpImmMask) == kSubImm) {
    const std::uint32_t rn = field(w, 16), imm = insn_bits::dp_imm(w);
    if (rn == 15) return with_sign(pc + 8, imm, add);
    if (!t[rn]) return std::nullopt;
    return with_sign(*t[rn], imm, add);
  }
  followed = false;
  return std::nullopt;
}

}  // namespace

std::unordered_map<std::uint32_t, std::uint32_t> scan_block_const_addrs(std::span<const ir::IrInsn> insns,
                                                                        const shard::CodeImageView* image) {
  std::unordered_map<std::uint32_t, std::uint32_t> out;
  Table t{};
  for (const ir::IrInsn& insn : insns) {
    const std::uint32_t w = insn.word, pc = insn.address;
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    const bool call = field(w, 24) == 0xB || (w & 0x0FFFFFF0) == 0x012FFF30;
    if (w == 0 || insn_bits::cond(w) == 0xF || call || rw.unknown) {
      t.fill(std::nullopt);
      continue;
    }
    const bool al = insn_bits::cond(w) == kCondAl;
    if (al)
      if (auto a = access_address(w, t)) out[pc] = *a;
    std::optional<std::uint32_t> value;
    bool followed = false;
    const std::uint32_t rd = field(w, 12);
    if (al && rd != 15) value = dp_value(w, pc, t, followed);
    const auto lit = al ? literal_load(w, pc, image) : std::nullopt;
    for (std::uint32_t r = 0; r < 15; ++r)
      if ((rw.gpr_write >> r) & 1) t[r].reset();
    if (followed) t[rd] = value;
    if (lit) {
      t[lit->rt] = lit->lo;
      if (lit->hi) t[lit->rt + 1] = lit->hi;
    }
  }
  return out;
}

}  // namespace arm32_to_a64::emitter
