// Constant resolution and the three computed-jump scans. All look-backs are
// bounded (16, 64 or 8 instructions) and all tables capped at 256 entries.
#include "ctr_discover/target_scans.hpp"

#include <algorithm>
#include <cstring>

#include "platform/result.hpp"

namespace ctr_discover::flow {
namespace {

using arm32::decode::AluOp;

// Extracts bits hi down to lo of w, shifted to the bottom: bits(0xE1A03002, 15, 12) gives 3. The
// field must be narrower than 32 bits, because 1u << 32 is undefined.
constexpr std::uint32_t bits(std::uint32_t w, int hi, int lo) {
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}
constexpr RegMask reg_bit(unsigned r) { return RegMask{1} << r; }

// Bit 24 clear means post-indexed, which updates the base register; bit 21 set asks for writeback.
// So ldr r0, [r1], #4 and str r0, [r1, #4]! count, while str r0, [r1, #4] does not.
bool written_back(std::uint32_t w) { return bits(w, 24, 24) == 0 || bits(w, 21, 21) == 1; }

// Halfword, signed and doubleword transfers: bits 27-25 = 000, bits 7 and 4
// set, bits 6-5 not 00.
bool is_extra_transfer(std::uint32_t w) {
  // The test on bits 6-5 keeps multiplies out: they also have bits 7 and 4 set but carry 00 there,
  // and written_registers_with_multiplies deals with them.
  return bits(w, 27, 25) == 0 && bits(w, 7, 7) && bits(w, 4, 4) && bits(w, 6, 5) != 0;
}

// Bits 11-4 hold the shift, so only a plain copy passes. Without that test MOV r3, r2, LSL #2
// would be followed back as if r3 equalled r2.
bool is_register_mov(const DecodedArm& d) {
  return d.kind == ArmClass::SimpleAlu && d.alu_op == AluOp::Mov && !d.has_imm &&
         bits(d.word, 11, 4) == 0;
}

}  // namespace

// The flags nominate candidates; the scans still check that the word is reached. A scan skips a
// word whose flag is clear, so a test here must not be narrower than the scan that relies on it. A
// word can carry several flags: ADD PC, PC, Rm, LSL #2 has PC as its base and gets kStartPcBase as
// well.
std::uint8_t scan_starts_of(const DecodedArm& d) {
  const std::uint32_t w = d.word;
  std::uint8_t starts = 0;
  if (bits(w, 19, 16) == 15) starts |= kStartPcBase;
  if ((is_register_mov(d) && d.rd == 15) || (d.rd != 15 && (w & 0x0FFFFFF0) == 0x012FFF10)) starts |= kStartPcJump;
  // The mask drops the condition field, since add_pc_branch_tables chooses the table form from the
  // condition later.
  if ((w & 0x0FFFFFF0) == 0x008FF100 && (w & 0xF) != 15) starts |= kStartAddPcTable;
  if (d.kind == ArmClass::SimpleAlu && d.alu_op == AluOp::Add && !d.has_imm && d.rd == 15 && unconditional(d))
    starts |= kStartBaseRelative;
  return starts;
}

// An empty result means the writes are unknown, whereas 0 means that no core register is written.
// Backward searches have to stop on the first and may pass over the second.
std::optional<RegMask> written_registers(const DecodedArm& d) {
  const std::uint32_t w = d.word;
  const unsigned rt = bits(w, 15, 12), rn = bits(w, 19, 16);
  if (is_extra_transfer(w)) {
    RegMask m = written_back(w) ? reg_bit(rn) : 0;
    // Bit 20 marks a load into Rt. With it clear, bits 6-5 tell LDRD, which loads a pair, from the
    // stores, which write at most their base.
    if (bits(w, 20, 20)) {
      m |= reg_bit(rt);
    } else if (bits(w, 6, 5) == 0x2) {  // LDRD
      // ldrd r2, r3, [r4] gives 0xC. For Rt = 15 the mask is filled from bit 15 upwards, so a
      // caller testing for a PC write still sees one.
      m |= rt == 15 ? ~RegMask{0} << 15 : reg_bit(rt) | reg_bit(rt + 1);
    }
    return m;
  }
  switch (d.kind) {
    case ArmClass::SimpleAlu:
      return d.alu_op == AluOp::Cmp ? 0 : reg_bit(d.rd);
    case ArmClass::DataProcessing: {
      const unsigned op = bits(w, 24, 21);
      // Opcodes 8 to 11 with bit 20 set are TST, TEQ, CMP and CMN, which change only flags. With
      // bit 20 clear the same opcodes encode other instructions, so the answer is unknown rather
      // than 0.
      if (op >= 0x8 && op <= 0xB) {
        if (bits(w, 20, 20)) return 0;
        return std::nullopt;  // MOVW, MOVT
      }
      return reg_bit(rt);
    }
    case ArmClass::LoadStoreImm:
    case ArmClass::LoadStore:
      if (bits(w, 27, 26) != 0x1) return std::nullopt;
      return (bits(w, 20, 20) ? reg_bit(rt) : 0) | (written_back(w) ? reg_bit(rn) : 0);
    case ArmClass::LoadStoreMultiple:
      // The low 16 bits of a block transfer are its register list, already laid out as a RegMask:
      // ldm r0!, {r1, r2} gives 0x6 for the list and 0x1 for the base, 0x7 in all.
      if (bits(w, 27, 25) == 0x4)
        return (bits(w, 20, 20) ? (w & 0xFFFF) : 0) | (bits(w, 21, 21) ? reg_bit(rn) : 0);
      return reg_bit(rt) | reg_bit(13);  // LDR Rt, [SP], #4
    default:
      return std::nullopt;
  }
}

std::optional<RegMask> written_registers_with_multiplies(const DecodedArm& d) {
  if (auto m = written_registers(d)) return m;
  const std::uint32_t w = d.word;
  // Swaps and exclusive accesses share the 1001 pattern in bits 7-4, but they have bit 24 set, so
  // they pass the opcode tests below and end as unknown.
  if (bits(w, 27, 25) != 0 || bits(w, 7, 4) != 0x9 || d.cond == 15) return std::nullopt;
  const unsigned op = bits(w, 24, 21);
  // Multiplies keep their destination in bits 19-16, where other data processing has Rn. The long
  // forms put the low half in bits 15-12, so umull r0, r1, r2, r3 gives 0x3.
  const RegMask hi = reg_bit(bits(w, 19, 16)), lo = reg_bit(bits(w, 15, 12));
  if (op <= 0x1) return hi;            // MUL, MLA
  if (op == 0x2) return hi | lo;       // UMAAL
  if (op == 0x3) return hi;            // MLS
  if (bits(w, 24, 23) == 0x1) return hi | lo;  // long multiplies
  return std::nullopt;
}

std::optional<std::uint32_t> resolve_register_value(const CodeImage& image, const Bitmap& allowed,
                                                    const Bitmap* blocked, std::uint32_t site,
                                                    unsigned reg, bool allow_literal) {
  // Throughout the walk the wanted value equals f plus what r holds just before the instruction at
  // at. For mov r3, pc at 0x100000, add r3, r3, #0x40 and bx r3, the ADD sets f to 0x40 and the
  // MOV then yields 0x40 + 0x100000 + 8 = 0x100048.
  unsigned r = reg;
  std::uint32_t f = 0;
  std::uint32_t at = site;
  for (int examined = 1; examined <= 16; ++examined) {
    if (at < 4) return std::nullopt;
    at -= 4;
    const auto idx = image.text_index(at);
    if (!idx || !bit_at(allowed, *idx) || (blocked && bit_at(*blocked, *idx))) return std::nullopt;
    const DecodedArm& d = image.decoded[*idx];
    const auto m = image.written_at(*idx);
    // An instruction with unknown writes might have changed r, and one that writes PC breaks the
    // straight line from the setter to the site, so both end the search.
    if (!m || (*m & reg_bit(15))) return std::nullopt;
    if (!(*m & reg_bit(r))) continue;
    // A conditional write leaves two possible values for r, the old and the new, so no single
    // constant exists.
    if (!unconditional(d)) return std::nullopt;
    // The mask leaves out bit 23, the offset's direction, and requires a word load with PC as base
    // and no writeback. The literal sits at at + 8 + d.value because PC reads 8 bytes ahead in ARM
    // state.
    if (allow_literal && d.kind == ArmClass::LoadStoreImm && (d.word & 0x0F7F0000) == 0x051F0000 &&
        d.rd == r && d.value % 4 == 0) {
      const auto lit = image.word_index(at + d.value + 8);
      if (!lit) return std::nullopt;
      return f + image.words[*lit];
    }
    if (d.kind != ArmClass::SimpleAlu) return std::nullopt;
    if (d.alu_op == AluOp::Mov && d.has_imm) return f + d.value;
    if (is_register_mov(d)) {
      if (d.rm == 15) return f + at + 8;
      // From here on the source register is tracked, and f is kept because additions already
      // passed apply to the copied value as well.
      r = d.rm;
      continue;
    }
    if ((d.alu_op == AluOp::Add || d.alu_op == AluOp::Sub) && d.has_imm) {
      // Unsigned arithmetic wraps modulo 2^32, so a subtraction can take f below zero and the
      // final sum still comes out right.
      f = d.alu_op == AluOp::Add ? f + d.value : f - d.value;
      // This is the form ADR assembles to. At 0x100000 with immediate 4 and no earlier offset it
      // gives 0x10000C.
      if (d.rn == 15) return at + 8 + f;
      r = d.rn;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::map<std::uint32_t, std::uint32_t> constant_pc_targets(const CodeImage& image,
                                                           const Bitmap& reached,
                                                           const Bitmap& accept, std::size_t first,
                                                           std::size_t last) {
  std::map<std::uint32_t, std::uint32_t> out;
  // Clamping last lets the default kAllSites mean the end of the text.
  for (std::size_t i = first; i < std::min(last, image.text_words()); ++i) {
    if (!bit_at(reached, i) || !(image.scan_starts[i] & kStartPcJump)) continue;
    const DecodedArm& d = image.decoded[i];
    unsigned rm;
    if (is_register_mov(d) && d.rd == 15) rm = d.rm;
    else if (d.rd != 15 && (d.word & 0x0FFFFFF0) == 0x012FFF10) rm = d.word & 0xF;  // BX Rm
    else continue;
    const std::uint32_t site = image.address_of(i);
    // Literal loads are refused here, so a jump through a register filled from a literal pool gets
    // no entry in the result.
    const auto v = resolve_register_value(image, reached, nullptr, site, rm, false);
    if (!v) continue;
    const auto t = image.text_index(*v);
    // reached guards the instructions read on the way back, while accept guards the destination; a
    // target outside the text, not accepted or not plausible drops the site.
    if (!t || !bit_at(accept, *t) || !plausible_target(image.decoded[*t])) continue;
    out[site] = *v;
  }
  return out;
}

namespace {

constexpr int kBoundWindow = 64;

// The constant a MOV #imm, MOVW or PC-relative literal load puts in reg before
// the instruction at site, read back over at most `window` instructions that
// leave reg alone otherwise.
std::optional<std::uint32_t> bound_in_register(const CodeImage& image, std::uint32_t site, unsigned reg,
                                               int window) {
  // Unlike resolve_register_value, this follows neither copies nor additions: the first
  // instruction found to write reg must load the constant itself.
  std::uint32_t at = site;
  for (int k = 0; k < window && at >= 4; ++k) {
    at -= 4;
    const auto idx = image.text_index(at);
    if (!idx) return std::nullopt;
    const DecodedArm& d = image.decoded[*idx];
    const std::uint32_t w = d.word;
    // These words are tested before the register mask is asked for because written_registers has
    // no answer for them; a MOVW into another register would otherwise end the search.
    if ((w & 0x0FB00000) == 0x03000000) {  // MOVW, MOVT
      if (bits(w, 15, 12) != reg) continue;
      if (bits(w, 22, 22) || !unconditional(d)) return std::nullopt;  // MOVT: not a small bound
      // MOVW splits its 16-bit immediate: 0x1234 has 1 in bits 19-16 and 0x234 in bits 11-0.
      return (bits(w, 19, 16) << 12) | (w & 0xFFF);
    }
    const auto m = image.written_at(*idx);
    if (!m || (*m & reg_bit(15))) return std::nullopt;
    if (!(*m & reg_bit(reg))) continue;
    if (!unconditional(d)) return std::nullopt;
    if (d.kind == ArmClass::SimpleAlu && d.alu_op == AluOp::Mov && d.has_imm) return d.value;
    if (d.kind == ArmClass::LoadStoreImm && (w & 0x0F7F0000) == 0x051F0000 && d.rd == reg &&
        d.value % 4 == 0) {
      const auto lit = image.word_index(at + d.value + 8);
      if (lit) return image.words[*lit];
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> table_bound(const CodeImage& image, std::uint32_t site, unsigned rm,
                                         bool stop_on_index_write) {
  // The condition at the site depends on the nearest earlier flag setter, so the walk ends at the
  // first one it meets. That one must be an unconditional CMP with rm as its first operand, or
  // there is no bound.
  std::uint32_t at = site;
  for (int k = 0; k < kBoundWindow; ++k) {
    if (at < 4) return std::nullopt;
    at -= 4;
    const auto idx = image.text_index(at);
    if (!idx) return std::nullopt;
    const DecodedArm& d = image.decoded[*idx];
    // The called code may change the flags, so a compare before the call says nothing about the
    // condition at the site.
    if (d.kind == ArmClass::BranchLink) return std::nullopt;
    if (d.sets_flags) {
      if (d.kind != ArmClass::SimpleAlu || d.alu_op != AluOp::Cmp || d.rn != rm || !unconditional(d))
        return std::nullopt;
      if (d.has_imm) return d.value;
      if (d.rm == 15) return std::nullopt;
      // The second search gets only what is left of the window: if the CMP is the word directly
      // before the site, k is 0 and 63 instructions remain.
      return bound_in_register(image, at, d.rm, kBoundWindow - 1 - k);  // CMP rm, Rk
    }
    bool passed;
    switch (d.kind) {
      case ArmClass::Svc:
      case ArmClass::Vfp:
      case ArmClass::Unknown: passed = true; break;
      case ArmClass::Branch:
      // When a conditional branch is not taken, control falls through with the flags intact. Code
      // after an unconditional one is not entered from above, so an earlier CMP would not guard
      // it.
      case ArmClass::BranchExchange: passed = !unconditional(d); break;
      case ArmClass::LoadStoreImm: passed = !(d.is_load && d.rd == 15); break;
      case ArmClass::SimpleAlu: passed = d.rd != 15; break;
      default: passed = !d.control_transfer; break;
    }
    if (!passed) return std::nullopt;
    if (stop_on_index_write && d.rd == rm) return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The bounded form: CMP Rm, #k guards ADDLS/ADDCC PC, PC, Rm, LSL #2.
std::optional<std::vector<std::uint32_t>> bounded_table(const CodeImage& image, std::uint32_t site,
                                                        const DecodedArm& d) {
  const unsigned rm = d.word & 0xF;
  const auto k = table_bound(image, site, rm, true);
  if (!k) return std::nullopt;
  // LS (9) admits indices 0 to k and CC (3) only 0 to k - 1, so cmp r0, #3 gives 4 entries or 3.
  // The 64-bit count keeps k = 0xFFFFFFFF from wrapping to 0 when 1 is added.
  const std::uint64_t n = d.cond == 9 ? std::uint64_t{*k} + 1 : *k;
  if (n < 2 || n > 256) return std::nullopt;
  std::vector<std::uint32_t> entries;
  for (std::uint32_t j = 0; j < n; ++j) {
    // PC reads as site + 8, so index 0 lands there; the word at site + 4 runs when the condition
    // fails. One unsuitable entry rejects the whole table, since the bound says that all n can be
    // jumped to.
    const std::uint32_t e = site + 8 + 4 * j;
    const auto idx = image.text_index(e);
    if (!idx || image.decoded[*idx].cond != 14 || !plausible_target(image.decoded[*idx]))
      return std::nullopt;
    entries.push_back(e);
  }
  return entries;
}

// The branch-list form: ADD PC, PC, Rm, LSL #2; NOP; then a list of B.
std::optional<std::vector<std::uint32_t>> branch_list(const CodeImage& image, std::uint32_t site) {
  // No compare limits this form, so its length comes from the words themselves. The word at site +
  // 4 is jumped over by every index and must be one of the two padding encodings, NOP or MOV r0,
  // r0.
  const auto next = image.text_index(site + 4);
  if (!next || (image.words[*next] != 0xE320F000 && image.words[*next] != 0xE1A00000))
    return std::nullopt;
  const std::uint32_t start = site + 8;
  if (!image.text_index(start)) return std::nullopt;
  std::vector<std::uint32_t> entries;
  std::optional<std::uint32_t> last_target;
  for (std::uint32_t e = start; entries.size() < 256; e += 4) {
    const auto idx = image.text_index(e);
    // A top byte of 0xEA is an unconditional B; any other word, or the end of the text, closes the
    // list.
    if (!idx || (image.words[*idx] >> 24) != 0xEA) break;
    const DecodedArm& d = image.decoded[*idx];
    if (d.kind == ArmClass::Branch || d.kind == ArmClass::BranchLink)
      last_target = arm32::decode::branch_target(e, d.word);
    entries.push_back(e);
  }
  if (entries.size() < 2) return std::nullopt;
  const std::uint32_t after = entries.back() + 4;
  // When the last B leads to the word right after it, that word is counted as one more case
  // reached by index: three branches ending this way give 4 entries.
  if (last_target && *last_target == after) {
    const auto idx = image.text_index(after);
    if (idx && image.decoded[*idx].cond == 14 && plausible_target(image.decoded[*idx]))
      entries.push_back(after);
  }
  return entries;
}

// The unrolled-steps form, as in a division routine that jumps into 32
// unrolled three-word steps: RSB(S) Rm, Rn, #k bounds the index,
// ADD Rm, Rm, Rm, LSL #1 (under the site's condition) scales it by 3, and the
// k + 1 steps start at site + 8 + 12j. Only words that write neither Rm nor PC
// and leave the flags alone may stand between them, within 8 words.
std::optional<std::vector<std::uint32_t>> unrolled_steps(const CodeImage& image, std::uint32_t site,
                                                         const DecodedArm& d) {
  constexpr int kWindow = 8;
  const unsigned rm = d.word & 0xF;
  // For r3 this is 0x00833083. Condition bits are left at zero because the comparison below masks
  // them off.
  const std::uint32_t scale = 0x00800080 | rm << 16 | rm << 12 | rm;  // ADD Rm, Rm, Rm, LSL #1
  const std::uint32_t rsb = 0x02600000 | rm << 12;                     // RSB(S) Rm, Rn, #imm
  bool scaled = false;
  std::optional<std::uint32_t> k;
  std::uint32_t at = site;
  for (int n = 0; n < kWindow && !k && at >= 4; ++n) {
    at -= 4;
    const auto idx = image.text_index(at);
    if (!idx) return std::nullopt;
    const DecodedArm& p = image.decoded[*idx];
    // Walking backwards, the scaling ADD has to turn up before the RSB. Its condition must equal
    // the jump's, so that the index is scaled whenever the jump is taken.
    if (!scaled && (p.word & 0x0FFFFFFF) == scale && p.cond == d.cond) {
      scaled = true;
    } else if (scaled && (p.word & 0x0FE0F000) == rsb && unconditional(p)) {
      k = arm32::decode::rotated_imm(p.word);
    } else {
      const auto m = image.written_at(*idx);
      if (p.sets_flags || p.control_transfer || !m || (*m & (reg_bit(rm) | reg_bit(15)))) return std::nullopt;
    }
  }
  // k = 0 would leave a single step, which is no table, and 255 keeps the count at 256 or less.
  if (!k || *k < 1 || *k > 255) return std::nullopt;
  std::vector<std::uint32_t> entries;
  for (std::uint32_t j = 0; j <= *k; ++j) {
    // Scaling by 3 and the jump's LSL #2 multiply the index by 12, the size of a three-word step.
    // With k = 31 the last of the 32 entries is site + 8 + 372.
    const std::uint32_t e = site + 8 + 12 * j;
    const auto idx = image.text_index(e);
    if (!idx || image.decoded[*idx].cond != 14 || !plausible_target(image.decoded[*idx])) return std::nullopt;
    entries.push_back(e);
  }
  return entries;
}

}  // namespace

std::map<std::uint32_t, std::vector<std::uint32_t>> add_pc_branch_tables(const CodeImage& image,
                                                                         const Bitmap& reached,
                                                                         std::size_t first, std::size_t last) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> out;
  if (image.base % 4 != 0) return out;
  for (std::size_t i = first; i < std::min(last, image.text_words()); ++i) {
    if (!bit_at(reached, i) || !(image.scan_starts[i] & kStartAddPcTable)) continue;
    const DecodedArm& d = image.decoded[i];
    const std::uint32_t site = image.address_of(i);
    std::optional<std::vector<std::uint32_t>> entries;
    // The condition selects the form to try first. If that fails, or the condition is another one
    // such as NE, the unrolled form gets its turn.
    if (d.cond == 9 || d.cond == 3) entries = bounded_table(image, site, d);
    else if (d.cond == 14) entries = branch_list(image, site);
    if (!entries) entries = unrolled_steps(image, site, d);
    if (entries) out[site] = std::move(*entries);
  }
  return out;
}

namespace {

// The LDR Rt, [Rb, Ri, LSL #s] that feeds ADD PC, Rx, Ry at site (index i),
// found within 8 reached instructions; returns its address.
std::optional<std::uint32_t> table_load(const CodeImage& image, const Bitmap& reached,
                                        std::size_t i, unsigned rx, unsigned ry) {
  // Every word between the load and the jump must be reached, and the walk also ends at the start
  // of the text.
  for (std::size_t k = 1; k <= 8; ++k) {
    if (k > i) return std::nullopt;
    const std::size_t j = i - k;
    if (!bit_at(reached, j)) return std::nullopt;
    const DecodedArm& d = image.decoded[j];
    // The pattern is a word LDR with an added register offset shifted by LSL, without writeback.
    // The first such load decides the search, even if its registers do not fit.
    if ((d.word & 0x0FF00070) == 0x07900000) {
      const unsigned rb = bits(d.word, 19, 16), rt = bits(d.word, 15, 12);
      // ADD takes its operands in either order, so base and loaded offset may be swapped. rb must
      // differ from rt, or the load would overwrite the base that the ADD still needs.
      const bool pair = (rx == rb && ry == rt) || (rx == rt && ry == rb);
      if (unconditional(d) && rb != rt && pair) return image.address_of(j);
      return std::nullopt;
    }
    const auto m = written_registers(d);
    if (!m || (*m & (reg_bit(rx) | reg_bit(ry) | reg_bit(15)))) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::uint32_t, BaseRelativeTable> base_relative_switch_tables(const CodeImage& image,
                                                                       const Bitmap& reached,
                                                                       const Bitmap& accept) {
  std::map<std::uint32_t, BaseRelativeTable> out;
  if (image.base % 4 != 0) return out;
  for (std::size_t i = 0; i < image.text_words(); ++i) {
    // Sites are rare: eight words without one are passed over at a time.
    std::uint64_t eight = 0;
    if (i + 8 <= image.text_words()) std::memcpy(&eight, image.scan_starts.data() + i, 8);
    // The multiplication copies the flag into all eight bytes, so one AND tests eight words. The
    // skip adds 7 because the loop adds 1 more. Near the end, where fewer than eight words remain,
    // the size test forces the one-by-one path.
    if (!(eight & (0x0101010101010101ull * kStartBaseRelative)) && i + 8 <= image.text_words()) {
      i += 7;
      continue;
    }
    if (!bit_at(reached, i) || !(image.scan_starts[i] & kStartBaseRelative)) continue;
    const DecodedArm& d = image.decoded[i];
    if (d.kind != ArmClass::SimpleAlu || d.alu_op != AluOp::Add || d.has_imm || d.rd != 15 ||
        !unconditional(d))
      continue;
    const auto load = table_load(image, reached, i, d.rn, d.rm);
    if (!load) continue;
    const unsigned rb = bits(image.words[(*load - image.base) / 4], 19, 16);
    // The base is resolved at the load, not at the jump; table_load has already established that
    // it does not change between them.
    const auto b = resolve_register_value(image, reached, nullptr, *load, rb, false);
    if (!b || *b % 4 != 0) continue;
    BaseRelativeTable table{*b, {}};
    std::size_t non_zero = 0;
    for (std::uint32_t j = 0; j < 256; ++j) {
      const std::uint32_t e = *b + 4 * j;
      const auto ei = image.text_index(e);
      // Table words are data, so the table ends at the first word that is reached as code or not
      // accepted.
      if (!ei || !bit_at(accept, *ei) || bit_at(reached, *ei)) break;
      const std::uint32_t w = image.words[*ei];
      // Zero words are taken without a target check, as they may be gaps between cases; those left
      // at the end are trimmed below. Other words are offsets from the table base, and one equal
      // to 4 * j would point at itself.
      if (w != 0) {
        const auto ti = image.text_index(*b + w);
        if (!ti || !bit_at(accept, *ti) || w == 4 * j || image.decoded[*ti].cond != 14 ||
            !plausible_target(image.decoded[*ti]))
          break;
      }
      table.entries.push_back(e);
    }
    while (!table.entries.empty() && image.words[(table.entries.back() - image.base) / 4] == 0)
      table.entries.pop_back();
    for (std::uint32_t e : table.entries) non_zero += image.words[(e - image.base) / 4] != 0;
    // At least two real offsets are required, so that a stray word followed by zeros does not pass
    // as a table. A length of 256 means the loop ran into its cap without finding an end, so it is
    // rejected.
    if (table.entries.empty() || non_zero < 2 || table.entries.size() > 255) continue;
    out[image.address_of(i)] = std::move(table);
  }
  return out;
}

}  // namespace ctr_discover::flow
