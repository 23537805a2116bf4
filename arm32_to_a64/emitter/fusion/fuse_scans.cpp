// Fuser scans: liveness walks backwards from the block's live-out mask, the
// base scans forwards, both over the instruction words alone.
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"

#include <string>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {

using insn_bits::bit;
using insn_bits::field;

// Answers the fusers' questions from instruction words, never emitting code. Liveness starts from
// the block's live-out mask and applies each word's effects in reverse, down to and including
// insns[i]. The two base scans share one forward walk and differ only in which word counts as a
// hit. The classifier turns one word into an item with its byte range, and the pin helpers test or
// invalidate host register assignments.
std::uint64_t live_regs_before(const FnEmitter& e, std::span<const ir::IrInsn> insns, std::size_t i) {
  if (e.cond_depth || e.cfg.block_entry_hooks || !e.fast_abi_body) return kAllLiveRegs;
  const auto out = e.block_live_out.find(e.cur_block_start);
  if (out == e.block_live_out.end()) return kAllLiveRegs;
  if (i > insns.size()) platform::die("live registers asked past the block's end");
  std::uint64_t live = out->second;
  // The last word is visited first and insns[i] last; with i at the slice length the loop runs
  // zero times and the live-out comes back unchanged.
  for (std::size_t j = insns.size(); j-- > i;) {
    const std::uint32_t w = insns[j].word, c = w >> 28;
    // Condition 15 is a separate encoding space, so the pattern counts only below it. The call
    // ends no register's life here, not even lr's; it just adds its target.
    if (c != 15 && (w & 0x0FFFFFF0) == 0x012FFF30) {  // BLX Rm
      live |= insn_bits::reg_mask(w & 15);
      continue;
    }
    if (c != 15 && (w & 0x0F000000) == 0x0F000000) {  // SVC
      live |= 0x7FFF;
      continue;
    }
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    // The walk goes on after an unknown word, because an earlier unconditional write can still
    // clear bits.
    if (rw.unknown) {
      live |= kAllLiveRegs;
      continue;
    }
    // Only an unconditional word surely writes its registers.
    if (c == 14) {
      if (!(rw.gpr_read == 0x7FFF && rw.gpr_write == 0x7FFF)) live &= ~std::uint64_t{rw.gpr_write};
      // A write mask naming all 32 S registers is not taken as a kill; they stay as live as they
      // were.
      if (rw.vfp_write != 0xFFFFFFFF) live &= ~(std::uint64_t{rw.vfp_write} << 16);
    }
    // Reads are added after writes are cleared, so a register that is both stays live: add r0, r0,
    // r1 with live-out 0x1 goes to 0, then to 0x3.
    live |= rw.gpr_read | std::uint64_t{rw.vfp_read} << 16;
  }
  return live;
}

namespace {

// Bits 27-26 of the word select the transfer class.
bool is_load(std::uint32_t w) {
  switch (field(w, 26, 2)) {
    case 0:  // LDRH, LDRSB, LDRSH, LDRD
      // LDRD is encoded with the load bit clear and 0x40 in bits 6-5, so bit 20 alone would miss
      // it. Zero in bits 6-5 belongs to multiplies and swaps.
      return (w & 0x60) && (w & 0x0E000090) == 0x90 && (bit(w, 20) || (w & 0x60) == 0x40);
    case 1:  // LDR, LDRB
      return bit(w, 20);
    case 2:  // LDM
      return (w & 0x02100000) == 0x00100000;
    default:  // VLDR, VLDM, VPOP
      return (w & 0x0E100E00) == 0x0C100A00;
  }
}

bool is_transfer(std::uint32_t w) {
  switch (field(w, 26, 2)) {
    case 0:
      return (w & 0x60) && (w & 0x0E000090) == 0x90;
    case 1:
      return true;
    case 2:  // LDM, STM
      // With bit 25 set this class holds branches.
      return !bit(w, 25);
    default:  // coprocessors 10 and 11
      return (w & 0x0E000E00) == 0x0C000A00;
  }
}

// The shared forward walk: `hit` decides a word (true/false) or passes (nullopt).
template <typename Hit>
bool scan_forward(std::span<const ir::IrInsn> insns, std::size_t start, std::size_t end, std::uint8_t r, Hit hit) {
  // An empty range is legal and gives false; a range outside the block is a caller's error and
  // aborts.
  if (start > end || end > insns.size()) platform::die("fuser scan range out of the block");
  for (std::size_t j = start; j < end; ++j) {
    const std::uint32_t w = insns[j].word;
    if (w >> 28 != 14) return false;
    // The hit is asked before the write check, so a word that uses r as its base and also
    // overwrites it, such as ldr r0, [r0], still counts.
    if (const std::optional<bool> h = hit(w, field(w, 16))) return *h;
    const auto rw = program_info::insn_gpr_vfp_rw(w);
    if (rw.unknown || (rw.gpr_write >> r & 1)) return false;
  }
  return false;
}

}  // namespace

// Only a load's base counts as a read: str r2, [r0] and add r1, r0, #4 are passed over although
// both read r0.
bool reg_read_before_write(std::span<const ir::IrInsn> insns, std::size_t start, std::size_t end, std::uint8_t r,
                           bool stop, std::uint8_t other) {
  return scan_forward(insns, start, end, r, [&](std::uint32_t w, std::uint32_t base) -> std::optional<bool> {
    if (!is_load(w)) return std::nullopt;
    // Testing r first means that r wins when r and other are the same register.
    if (base == r) return true;
    if (stop && base == other) return false;
    return std::nullopt;
  });
}

bool reg_used_as_base(std::span<const ir::IrInsn> insns, std::size_t start, std::size_t end, std::uint8_t r) {
  return scan_forward(insns, start, end, r, [&](std::uint32_t w, std::uint32_t base) -> std::optional<bool> {
    if (is_transfer(w) && base == r) return true;
    return std::nullopt;
  });
}

std::optional<ClassifiedAccess> classify_single_load_store(bool vfp_ok, std::uint32_t w, std::uint32_t pc) {
  using Kind = InitItem::Kind;
  const std::uint8_t rn = field(w, 16), rt = field(w, 12);
  const bool up = bit(w, 23), load = bit(w, 20);
  ClassifiedAccess a;
  a.base = rn;
  // Provisional: LDRD and STRD both have the load bit clear, so their branch sets this again.
  a.is_store = !load;
  InitItem& it = a.item;
  it.pc = pc;
  it.rd = rt;
  it.rn = rn;
  std::uint32_t magnitude = 0;
  // The mask fixes condition AL, pre-indexing and no writeback, and leaves the up, byte and load
  // bits free.
  if ((w & 0xFF200000) == 0xE5000000) {  // LDR, STR, LDRB, STRB #imm12
    // A load into its own base would change the register that the offsets are measured from; a
    // store of the base is harmless to it.
    if (rn == 15 || rt == 15 || (load && rt == rn)) return std::nullopt;
    it.kind = load ? Kind::Ldr : Kind::Str;
    it.size = bit(w, 22) ? 1 : 4;
    magnitude = w & 0xFFF;
  } else if ((w & 0xFF600090) == 0xE1400090) {  // extra transfers, split imm8
    const std::uint32_t op = field(w, 5, 2);
    // The offset is split over two nibbles: #18 is stored as 1 and 2, giving 1 << 4 | 2.
    magnitude = field(w, 8) << 4 | (w & 15);
    if (op == 0 || rn == 15) return std::nullopt;
    if (load) {
      if (rt == 15 || rt == rn) return std::nullopt;
      it.kind = Kind::Ldr;
      // With the load bit set, op 1 is LDRH, 2 is LDRSB and 3 is LDRSH.
      it.size = op == 2 ? 1 : 2;
      it.flag = op != 1;
    } else if (op == 1) {  // STRH
      if (rt == 15) return std::nullopt;
      it.kind = Kind::Str;
      it.size = 2;
      it.flag = true;
    } else {  // LDRD (op 2), STRD (op 3): L clear
      // The pair starts at an even register, and r14 is excluded because its partner would be the
      // pc.
      if ((rt & 1) || rt > 13) return std::nullopt;
      // Either half of the pair may hit the base, so ldrd r4, r5, [r5] is declined as well.
      if (op == 2 && (rn == rt || rn == rt + 1)) return std::nullopt;
      it.kind = op == 2 ? Kind::Ldrd : Kind::Strd;
      a.is_store = op == 3;
      it.size = 8;
    }
  } else if (vfp_ok && (w & 0xFF200F00) == 0xED000A00) {  // VLDR, VSTR single
    if (rn == 15) return std::nullopt;
    it.kind = load ? Kind::VldrS : Kind::VstrS;
    // The low bit of an S number sits in bit 22: s17 is field 8 with the bit set, 8 * 2 + 1.
    it.rd = static_cast<std::uint8_t>(rt * 2 + bit(w, 22));
    it.size = 4;
    // The immediate counts words, so the reach is 255 * 4 = 1020 bytes.
    magnitude = (w & 0xFF) * 4;
  } else if (vfp_ok && (w & 0xFF600F00) == 0xED000B00) {  // VLDR, VSTR double, D0-D15
    if (rn == 15) return std::nullopt;
    it.kind = load ? Kind::VldrD : Kind::VstrD;
    it.size = 8;
    magnitude = (w & 0xFF) * 4;
  } else {
    return std::nullopt;
  }
  // A byte at #-7 covers [-7, -6).
  a.start = it.offset = up ? std::int32_t(magnitude) : -std::int32_t(magnitude);
  a.end = a.start + std::int32_t(it.size);
  return a;
}

// An empty list gives true. Numbers are checked as they are reached, so a pinned register earlier
// in the list returns before a bad one aborts.
bool all_core_regs_unpinned(std::span<const std::uint8_t> regs, const std::array<planner::Pin, 15>& pins) {
  for (std::uint8_t r : regs) {
    if (r > 14) platform::die("core register r" + std::to_string(r) + " out of range");
    if (pins[r].pinned) return false;
  }
  return true;
}

bool any_vfp_reg_pinned(std::uint32_t start, std::uint32_t end, const std::array<planner::Pin, 32>& pins) {
  for (std::uint32_t s = start; s < end; ++s) {
    if (s >= 32) platform::die("S register s" + std::to_string(s) + " out of range");
    if (pins[s].pinned) return true;
  }
  return false;
}

// The cache maps S registers to host V registers. Writing a pinned register changes its V
// register, so entries of other S registers naming that host would describe a lost value. With s6
// pinned to v9 and s7 cached in v9, writing s6 drops both.
void forget_cached_guest_reg(const std::array<planner::Pin, 32>& pins, VfpCache& cache, std::uint32_t s) {
  if (s >= 32) return;
  cache[s] = kNoHost;
  if (pins[s].pinned)
    for (auto& h : cache)
      if (h == pins[s].host) h = kNoHost;
}

}  // namespace arm32_to_a64::emitter
