// Inline-leaf classification: a whitelist of instruction forms over at most
// four forward-only blocks. Any test that fails rejects the function with
// nothing kept; the accepted forms add their use counts and access pairs.
#include "arm32_to_a64/analysis/inline_leaf.hpp"

#include <algorithm>
#include <unordered_set>

#include "arm32_to_a64/analysis/liveness.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::program_info {

using ir::EdgeKind;
using ir::IrBlock;
using namespace insn_bits;

namespace {

// Decides whether a function is small and simple enough to be copied into its callers, and
// measures it on the way. classify_inline_leaf sorts the blocks, checks each block's last word
// against its edges, and passes the remaining words to scan_body_word, which picks a form scanner
// from bits 26-27. One Scan gathers counts, masks and flag marks over the whole function; its
// access list alone is cleared per block. A scanner may return false after adding counts, which
// does no harm because the caller then discards the whole Scan.
constexpr std::size_t kMaxInsns = 12;

// Access kinds of the memory-group count.
enum Access : std::uint8_t {
  // The order matters: kinds below 4 each open a new memory group, while kinds from 4 up can join
  // an identical preceding access.
  kLoadOther = 0, kStoreOther = 1, kLoadHalf = 2, kStoreHalf = 3, kLoadPost4 = 4, kStorePost4 = 5,
  kLoadImm = 6, kStoreImm = 7, kVldrS = 8, kVstrS = 9,
};

struct Scan {
  InlineLeafInfo info;
  std::array<std::int32_t, 16> gpr{};  // r15 counted, not kept
  // Whether any accepted word reads or writes flags, regardless of order; the end of
  // classify_inline_leaf turns these into reads_incoming_flags.
  bool read_mark = false, write_mark = false;
  // Kind and base register of each access in the current block, in program order.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> block_access;

  void count(std::uint32_t r, int weight = 1) { gpr[r & 15] += weight; }
  void count_s(std::uint32_t s) { info.vfp_uses[s & 31] += 1; }
  void access(std::uint8_t kind, std::uint32_t base) {
    block_access.emplace_back(kind, static_cast<std::uint8_t>(base));
  }
  void store(std::uint8_t kind, std::uint32_t base) {
    info.store_bases.push_back(static_cast<std::uint8_t>(base));
    access(kind, base);
    info.has_stores = true;
  }
  void load(std::uint8_t kind, std::uint32_t base) {
    access(kind, base);
    info.has_loads = true;
  }
};

// A base that is also written back counts twice. Bit 24 set with bit 21 clear is a plain offset,
// so ldr r0, [r1, #4] gives r1 weight 1, while ldr r0, [r1], #4 gives it 2.
int writeback_weight(std::uint32_t w) { return bit(w, 24) && !bit(w, 21) ? 1 : 2; }

bool scan_load_store(std::uint32_t w, Scan& s) {
  std::uint32_t n = field(w, 16), t = field(w, 12), m = field(w, 0);
  if (bit(w, 25) && bit(w, 4)) {  // media
    if ((w & 0x0F800070) == 0x06800070) {  // extend and extend-and-add
      if (t == 15) return false;
      // Here 15 in the Rn field selects the plain extend, which has no addend register.
      if (n != 15) s.count(n);
      s.count(t);
      s.count(m);
      return true;
    }
    if ((w & 0x0FF00030) == 0x06800010) {  // PKHBT PKHTB
      if (t == 15 || m == 15 || n == 15) return false;
      s.count(n);
      s.count(t);
      s.count(m);
      return true;
    }
    // Bits 16-19 hold part of the width or fixed ones in these forms, so no register is counted
    // from them.
    if ((w & 0x0FE00070) == 0x07A00050 || (w & 0x0FBF0F30) == 0x06BF0F30) {  // UBFX SBFX REV...
      if (t == 15) return false;
      s.count(t);
      s.count(m);
      return true;
    }
    if ((w & 0x0FE00070) == 0x07C00010) {  // BFI BFC
      if (t == 15) return false;
      s.count(t);
      // A source field of 15 marks BFC, which clears bits and reads no source.
      if (m != 15) s.count(m);
      return true;
    }
    return false;
  }
  bool pre = bit(w, 24), wb = bit(w, 21), load = bit(w, 20), reg = bit(w, 25);
  if (!pre && wb) return false;  // LDRT family
  if (t == 15) return false;
  // A pc base is accepted only for a literal load: plain offset, no writeback.
  if (n == 15 && !(load && pre && !wb)) return false;
  bool al = cond(w) == 14, word = !bit(w, 22);
  // Unconditional word access stepping the base up by exactly 4, such as ldr r0, [r1], #4. The
  // base must differ from the data register, as both would otherwise claim the same register.
  bool post4 = al && !reg && !pre && bit(w, 23) && word && (w & 0xFFF) == 4 && n != t;
  bool imm_offset = al && !reg && pre && !wb && word;
  if (load) {
    s.load(post4 ? kLoadPost4 : imm_offset && n != 15 ? kLoadImm : kLoadOther, n);
  } else {
    s.store(post4 ? kStorePost4 : imm_offset ? kStoreImm : kStoreOther, n);
  }
  s.count(n, writeback_weight(w));
  s.count(t);
  if (reg) s.count(m);
  return true;
}

bool scan_data_processing(std::uint32_t w, Scan& s) {
  std::uint32_t n = field(w, 16), d = field(w, 12), rsr = field(w, 8), m = field(w, 0);
  std::uint32_t op = dp_op(w);
  bool sflag = bit(w, 20);
  // Must come before the misc test, because NOP, MOVW and MOVT all use test opcodes with S clear
  // and would be rejected there.
  if ((w & 0x0FFFFFFF) == 0x0320F000) return true;  // NOP
  if ((w & 0x0FB00000) == 0x03000000) {             // MOVW MOVT
    if (d == 15) return false;
    s.count(d);
    return true;
  }
  // A test opcode without S is no comparison; other instructions occupy that space, and only the
  // forms matched explicitly are accepted.
  bool misc = dp_is_test(op) && !sflag;
  auto dp_common = [&] {
    if (!dp_is_test(op) && d == 15) return false;
    if (sflag) s.write_mark = true;
    // Opcodes 5 to 7 are ADC, SBC and RSC, which take the carry as an input.
    if (op >= 5 && op <= 7) s.read_mark = true;
    if (!dp_is_move(op)) s.count(n);
    if (!dp_is_test(op)) s.count(d);
    return true;
  };
  if (bit(w, 25)) return !misc && dp_common();
  if ((w & 0x0FFF0FF0) == 0x016F0F10) {  // CLZ
    if (d == 15 || m == 15) return false;
    s.count(d);
    s.count(m);
    return true;
  }
  // Bits 7 and 4 both set mark the multiplies and extra loads and stores; anything else has a
  // shifted register operand, with the amount in rsr when bit 4 is set.
  if (!(bit(w, 7) && bit(w, 4))) {
    if (misc || m == 15) return false;
    if (bit(w, 4) && rsr == 15) return false;
    if (!dp_common()) return false;
    s.count(m);
    if (bit(w, 4)) s.count(rsr);
    if ((w & 0xFE0) == 0x060) s.read_mark = true;  // RRX
    return true;
  }
  // Multiplies place the destination in bits 16-19, so n is the result and d is the accumulator,
  // which is an operand only when bit 21 is set.
  if ((w & 0x0FC000F0) == 0x00000090) {  // MUL MLA
    if (n == 15) return false;
    if (sflag) s.write_mark = true;
    s.count(n);
    s.count(rsr);
    s.count(m);
    if (bit(w, 21)) s.count(d);
    return true;
  }
  if ((w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0) {  // extra loads and stores
    std::uint32_t op2 = field(w, 5, 2);
    bool load = bit(w, 20), pre = bit(w, 24), wb = bit(w, 21), reg = !bit(w, 22);
    // LDRD and STRD both have bit 20 clear and differ in op2, 2 against 3. That is why is_load
    // cannot rely on bit 20 alone.
    bool dual = !load && (op2 == 2 || op2 == 3);
    bool is_load = load || (!load && op2 == 2);
    if (d == 15) return false;
    if (n == 15 && !(is_load && pre && !wb)) return false;
    // The pair is d and d + 1, so d must be even, and r14 is excluded because its partner would be
    // pc.
    if (dual && (d % 2 != 0 || d >= 14)) return false;
    if (reg && m == 15) return false;
    if (is_load) s.load(kLoadHalf, n);
    else s.store(kStoreHalf, n);
    s.count(n, writeback_weight(w));
    s.count(d);
    if (dual) s.count(d + 1);
    if (reg) s.count(m);
    return true;
  }
  return false;
}

bool scan_vfp(std::uint32_t w, Scan& s) {
  std::uint32_t n = field(w, 16), t = field(w, 12);
  std::uint32_t sd = 2 * field(w, 12) + bit(w, 22), sn = 2 * field(w, 16) + bit(w, 7),
                sm = 2 * field(w, 0) + bit(w, 5);
  // Mask of the two singles that make up a double: d8 gives 3 << 16, the bits of s16 and s17.
  // Callers first reject d16 and above, which have no such halves.
  auto pair = [](std::uint32_t dreg) { return 3u << (2 * dreg); };
  bool al = cond(w) == 14, load = bit(w, 20), dbl = bit(w, 8);
  if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR VSTR
    if (!load && n == 15) return false;
    if (dbl && bit(w, 22)) return false;
    s.info.uses_vfp = true;
    s.count(n);
    if (dbl) s.info.vfp_pairs |= pair(field(w, 12));
    else s.count_s(sd);
    // Only unconditional singles get a kind that can be grouped; doubles, conditional forms and
    // literal loads are counted as separate accesses.
    if (load) s.load(al && !dbl && n != 15 ? kVldrS : kLoadOther, n);
    else s.store(al && !dbl ? kVstrS : kStoreOther, n);
    return true;
  }
  if ((w & 0x0FE00FD0) == 0x0C400B10) {  // VMOV two core registers <-> double
    if (bit(w, 5) || t == 15 || n == 15) return false;
    s.info.uses_vfp = true;
    s.info.vfp_pairs |= pair(field(w, 0));
    s.count(t);
    s.count(n);
    return true;
  }
  if ((w & 0x0FE00F7F) == 0x0E000A10) {  // VMOV core register <-> single
    if (t == 15) return false;
    s.info.uses_vfp = true;
    s.count_s(sn);
    s.count(t);
    return true;
  }
  if ((w & 0x0FBF0ED0) == 0x0EB00A40) {  // VMOV register
    if (!dbl) {
      s.info.uses_vfp = true;
      s.count_s(sd);
      s.count_s(sm);
      return true;
    }
    if (bit(w, 22) || bit(w, 5)) return false;
    s.info.uses_vfp = true;
    s.info.vfp_pairs |= pair(field(w, 12)) | pair(field(w, 0));
    return true;
  }
  if ((w & 0x0F800F00) == 0x0C800A00) {  // VLDMIA VSTMIA, singles
    std::uint32_t count = w & 0xFF;
    bool wb = bit(w, 21);
    // The list must stay within s31: starting at s30, two registers fit, but three give 33 and are
    // rejected.
    if (count < 1 || count > 8 || sd + count > 32) return false;
    // sp is accepted as a base only without writeback, which excludes vpush and vpop of singles;
    // for other bases only pc is refused.
    if (n == 13 ? wb : n == 15) return false;
    s.info.uses_vfp = true;
    s.count(n, n == 13 || !wb ? 1 : 2);
    for (std::uint32_t k = 0; k < count; ++k) s.count_s(sd + k);
    if (load) s.load(kLoadOther, n);
    else s.store(kStoreOther, n);
    return true;
  }
  // From here on only single-precision arithmetic passes, so double-precision arithmetic is
  // rejected.
  if ((w & 0x0F000010) != 0x0E000000 || (w & 0xF00) != 0xA00) return false;  // cp10 data processing
  // The mask removes the register bits, leaving the operation. VABS and VNEG add uses but no
  // vfp_ops.
  switch (w & 0x0FBF0FD0) {
    case 0x0EB00AC0: case 0x0EB10A40:  // VABS.F32 VNEG.F32
      s.info.uses_vfp = true;
      s.count_s(sd);
      s.count_s(sm);
      return true;
    case 0x0EB10AC0: case 0x0EB80A40: case 0x0EB80AC0: case 0x0EBC0AC0: case 0x0EBD0AC0:
      s.info.uses_vfp = true;  // VSQRT.F32 and the truncating integer conversions
      s.info.vfp_ops += 1;
      s.count_s(sd);
      s.count_s(sm);
      return true;
  }
  // Three-operand arithmetic: multiply, multiply-accumulate, add, subtract and divide. VCMP
  // matches neither switch and is rejected.
  switch (w & 0x0EB00A40) {
    case 0x0E000A00: case 0x0E000A40: case 0x0E100A00: case 0x0E100A40: case 0x0E200A00:
    case 0x0E200A40: case 0x0E300A00: case 0x0E300A40: case 0x0E800A00:
      s.info.uses_vfp = true;
      s.info.vfp_ops += 1;
      s.count_s(sd);
      s.count_s(sn);
      s.count_s(sm);
      return true;
  }
  return false;
}

bool scan_body_word(std::uint32_t w, Scan& s) {
  if (cond(w) == 15) return false;
  liveness::InsnEffects e = liveness::instruction_effects_raw(w);
  GprVfpRw rw = insn_gpr_vfp_rw(w);
  // Either decoder reporting unknown rejects the word, as the masks could not be relied on. A
  // write to r14 is refused because the returns accepted here go through lr.
  if (e.unknown || rw.unknown || (rw.gpr_write & (1u << 14))) return false;
  if (e.flags_read || cond(w) < 14) s.read_mark = true;
  if (e.flags_write) s.write_mark = true;
  s.info.gpr_written |= rw.gpr_write;
  s.info.vfp_written |= rw.vfp_write;
  switch (field(w, 26, 2)) {
    case 0: return scan_data_processing(w, s);
    case 1: return scan_load_store(w, s);
    case 3: return scan_vfp(w, s);
    default: return false;  // block transfers and branches
  }
}

}  // namespace

// Works on a sorted copy of the blocks and returns nullopt at the first failed check. A function
// that makes calls, or whose entry is also listed in extra_entries, is refused at once.
std::optional<InlineLeafInfo> classify_inline_leaf(const ir::IrFunction& f,
                                                   const ir::AddressSet& extra_entries) {
  if (f.blocks.empty() || f.blocks.size() > 4 || extra_entries.count(f.entry) || !f.calls.empty())
    return std::nullopt;
  std::vector<IrBlock> blocks = f.blocks;
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const IrBlock& a, const IrBlock& b) { return a.start < b.start; });
  // After sorting, the entry has to be the lowest block, since control may only move upwards from
  // there.
  if (blocks[0].start != f.entry) return std::nullopt;
  std::unordered_set<std::uint32_t> starts;
  for (const auto& b : blocks) starts.insert(b.start);

  Scan s;
  std::size_t groups = 0;
  for (const auto& b : blocks) {
    if (b.insns.empty() || b.edges.empty()) return std::nullopt;
    std::uint32_t w = b.insns.back().word, a = b.insns.back().address;
    if (cond(w) == 15) return std::nullopt;
    // A target must be the start of a block above the current one, which rules out loops and jumps
    // into the middle of a block.
    auto later_block = [&](std::uint32_t t) { return starts.count(t) && t > b.start; };
    std::size_t body = b.insns.size() - 1, ending = 0;
    // bx lr and mov pc, lr. An unconditional return leaves ending at 0, so it is not charged to
    // insn_count.
    if (w == 0xE12FFF1E || w == 0xE1A0F00E) {
      if (b.edges.size() != 1 || b.edges[0].kind != EdgeKind::return_) return std::nullopt;
    } else if ((w & 0x0FFFFFFF) == 0x012FFF1E || (w & 0x0FFFFFFF) == 0x01A0F00E) {
      // The conditional form of the same returns needs exactly the two outcomes, falling to a + 4
      // or returning, and is charged as one instruction.
      if (!later_block(a + 4)) return std::nullopt;
      bool fall = false, ret = false;
      for (const auto& e : b.edges) {
        if (e.kind == EdgeKind::fallthrough && e.target == a + 4) fall = true;
        else if (e.kind == EdgeKind::return_) ret = true;
        else return std::nullopt;
      }
      if (!fall || !ret) return std::nullopt;
      ending = 1;
      s.read_mark = true;
    } else if (field(w, 24) == 0xA) {
      // Shifting left by 8 drops the condition and opcode, and the signed shift right by 6 leaves
      // the offset times 4. For 0xEA000001 that is 4, so the target is a + 12; 0xEAFFFFFE gives
      // -8, a branch to itself, which later_block refuses.
      std::int32_t off = static_cast<std::int32_t>(w << 8) >> 6;
      if (!later_block(a + 8 + off)) return std::nullopt;
      if (cond(w) != 14) {
        if (!later_block(a + 4)) return std::nullopt;
        s.read_mark = true;
      }
      for (const auto& e : b.edges)
        if ((e.kind != EdgeKind::branch && e.kind != EdgeKind::fallthrough) || !e.target ||
            !later_block(*e.target))
          return std::nullopt;
      ending = 1;
    } else {
      if (b.edges.size() != 1 || b.edges[0].kind != EdgeKind::fallthrough || !b.edges[0].target ||
          !later_block(*b.edges[0].target))
        return std::nullopt;
      // No branch or return ends this block, so its last word is ordinary code and is scanned with
      // the rest.
      body = b.insns.size();
    }
    s.info.insn_count += body + ending;
    if (s.info.insn_count > kMaxInsns) return std::nullopt;
    s.block_access.clear();
    for (std::size_t i = 0; i < body; ++i)
      if (!scan_body_word(b.insns[i].word, s)) return std::nullopt;
    // Adjacent equal pairs share a group: two immediate loads from r1 and then an immediate store
    // to r1 make 2 groups. Instructions without memory access do not break a run, but a new block
    // does.
    for (std::size_t i = 0; i < s.block_access.size(); ++i)
      if (i == 0 || s.block_access[i].first < 4 || s.block_access[i] != s.block_access[i - 1]) ++groups;
  }
  s.info.mem_groups = groups;
  if (!s.write_mark) {
    // Nothing writes flags, so any read must see the caller's values.
    s.info.reads_incoming_flags = s.read_mark;
  } else if (s.read_mark) {
    // With both reads and writes the order is not examined, and the flags are assumed to be needed
    // on entry.
    s.info.reads_incoming_flags = true;
  } else {
    liveness::FunctionLiveness live = liveness::compute_inline_leaf_liveness(blocks, 15);
    auto it = live.block_flags_live_in.find(blocks[0].start);
    // An entry block absent from the liveness result counts as reading the flags.
    s.info.reads_incoming_flags = it == live.block_flags_live_in.end() || it->second != 0;
  }
  s.info.writes_flags = s.write_mark;
  // gpr_uses has 15 entries, so the pc count is dropped here.
  for (int r = 0; r < 15; ++r) s.info.gpr_uses[r] = s.gpr[r];
  s.info.entry = f.entry;
  // Moved last because the liveness step above still reads blocks.
  s.info.blocks = std::move(blocks);
  return std::move(s.info);
}

}  // namespace arm32_to_a64::program_info
