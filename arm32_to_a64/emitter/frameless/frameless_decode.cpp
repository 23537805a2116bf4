// Frameless leaves, first stage: which functions qualify, one LeafOp per guest
// word, and the pairing pass that merges runs of word loads or stores on one
// base. Pure functions of the IR and the code image: the decoder tests read
// them without an emission context.
#include <algorithm>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/frameless/frameless.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Both words leave through lr and are compared whole, so a conditional return is not recognised.
constexpr std::uint32_t kBxLr = 0xE12FFF1E, kMovPcLr = 0xE1A0F00E;
// Counts the exit instruction too, so the body holds at most 17 instructions.
constexpr std::size_t kMaxInsns = 18;
// In bytes, from the lowest offset of a run to the end of its highest word.
constexpr std::uint32_t kMaxRunSpan = 256;

std::uint8_t field4(std::uint32_t w, unsigned lsb) { return static_cast<std::uint8_t>((w >> lsb) & 15); }
bool bit(std::uint32_t w, unsigned n) { return (w >> n) & 1; }
// The zero rotation takes its own path because a shift by 32 is undefined in C++. Example: imm8
// 0x0F with rotate field 12 gives rot 24, and 0x0F << 8 yields 0xF00.
std::uint32_t rotate_imm(std::uint32_t w) {
  const std::uint32_t imm8 = w & 0xFF, rot = 2 * ((w >> 8) & 15);
  return rot ? (imm8 >> rot | imm8 << (32 - rot)) : imm8;
}
// The first three take the carry as input and the other four produce nothing but flags; LeafOp has
// no field for either.
bool opcode_declines(std::uint32_t opcode) { return opcode >= 5 && opcode <= 11; }  // ADC..CMN

LeafOp make(LeafKind k, std::uint32_t pc) {
  LeafOp op;
  op.kind = k;
  op.pc = pc;
  return op;
}

// An address is recorded only after its read succeeded, so no image or an unreadable address
// leaves the set unchanged.
std::optional<std::uint64_t> fold(const shard::CodeImageView* image, std::uint32_t address, std::uint32_t size,
                                  std::set<std::uint32_t>& folded) {
  if (!image) return std::nullopt;
  auto v = ir::read_image_constant(*image, address, size);
  if (v) folded.insert(address);
  return v;
}

// Turns a pc-relative load into a Const, so it no longer counts as a memory access. Sign extension
// distinguishes only one and two bytes, which is why word loads must pass sign as false. Example:
// a signed byte 0x80 becomes 0xFFFFFF80.
std::optional<LeafOp> literal_const(std::uint8_t rd, std::uint32_t address, std::uint32_t size, bool sign,
                                    std::uint32_t pc, const shard::CodeImageView* image,
                                    std::set<std::uint32_t>& folded) {
  const auto v = fold(image, address, size, folded);
  if (!v) return std::nullopt;
  LeafOp op = make(LeafKind::Const, pc);
  op.rd = rd;
  auto x = static_cast<std::uint32_t>(*v);
  if (sign) x = size == 1 ? std::uint32_t(std::int32_t(std::int8_t(x))) : std::uint32_t(std::int32_t(std::int16_t(x)));
  op.imm = x;
  return op;
}

std::optional<LeafOp> decode_class0(std::uint32_t w, std::uint32_t pc, const shard::CodeImageView* image,
                                    std::set<std::uint32_t>& folded) {
  const std::uint8_t rn = field4(w, 16), rd = field4(w, 12), rm = field4(w, 0);
  const std::uint32_t opcode = (w >> 21) & 15;
  // MOV and MVN have no first operand, so their rn field must not cause a decline or be read as
  // pc.
  const bool mov_like = opcode == 13 || opcode == 15;
  // Must come before the immediate data-processing case: these words also have bit 25 set, and
  // their opcode fields read 8 and 10, which opcode_declines rejects.
  if ((w & 0x0FB00000) == 0x03000000) {  // MOVW, MOVT
    if (rd == 15) return std::nullopt;
    LeafOp op = make(LeafKind::MovWide, pc);
    op.rd = rd;
    op.top = bit(w, 22);
    // The top four bits of the immediate sit in the rn field: 0xE3012234 gives 0x1000 | 0x234 =
    // 0x1234.
    op.imm = (w >> 4 & 0xF000) | (w & 0xFFF);
    return op;
  }
  if (bit(w, 25)) {  // data processing, immediate
    // A flag-setting form declines because the op cannot express it, and a write to r15 would be a
    // branch inside the body.
    if (bit(w, 20) || opcode_declines(opcode) || rd == 15) return std::nullopt;
    const std::uint32_t imm = rotate_imm(w);
    if (mov_like || rn != 15) {
      LeafOp op = make(LeafKind::AluImm, pc);
      op.op = static_cast<std::uint8_t>(opcode);
      op.rd = rd;
      op.rn = rn;
      op.imm = imm;
      return op;
    }
    // With r15 as first operand only SUB and ADD are folded. The guest reads pc as its own address
    // plus 8, so at 0x1000 an ADD of 0x10 gives 0x1018 and a SUB gives 0xFF8.
    if (opcode != 2 && opcode != 4) return std::nullopt;
    LeafOp op = make(LeafKind::Const, pc);
    op.rd = rd;
    op.imm = opcode == 2 ? pc + 8 - imm : pc + 8 + imm;
    return op;
  }
  if ((w & 0x01900000) != 0x01000000 && !bit(w, 7) && !bit(w, 4)) {  // register shifted by an immediate
    const std::uint8_t type = (w >> 5) & 3, amount = (w >> 7) & 31;
    // A read of r15 would need the guest pc as a value, which this op does not supply; rn is
    // exempt for MOV and MVN.
    if (bit(w, 20) || rm == 15 || rd == 15 || opcode_declines(opcode) || (rn == 15 && !mov_like)) return std::nullopt;
    // RRX shifts the carry flag in, and the op has no carry input.
    if (type == 3 && amount == 0) return std::nullopt;  // RRX
    LeafOp op = make(LeafKind::AluReg, pc);
    op.op = static_cast<std::uint8_t>(opcode);
    op.rd = rd;
    op.rn = rn;
    op.rm = rm;
    op.shift = type;
    // Kept as encoded. In the ARM encoding, LSR and ASR with amount 0 mean a shift by 32, so code
    // using this field must not take 0 as no shift there.
    op.amount = amount;
    return op;
  }
  if ((w & 0x0DFF0FF0) == 0x016F0F10) {  // CLZ
    if (rm == 15 || rd == 15) return std::nullopt;
    LeafOp op = make(LeafKind::BitRev, pc);
    op.op = 0;
    op.rd = rd;
    op.rm = rm;
    return op;
  }
  // Bit 20 is part of the mask, so the flag-setting multiplies match none of the three patterns.
  const std::uint32_t mul = w & 0x0DF000F0;
  if (mul == 0x00000090 || mul == 0x00200090 || mul == 0x00600090) {
    // Multiplies place the destination where other instructions have rn, and the addend where they
    // have rd. The addend is checked only for the accumulating forms.
    const std::uint8_t mrd = rn, ra = rd, rs = field4(w, 8);
    const bool acc = mul != 0x00000090;
    if (mrd == 15 || rs == 15 || rm == 15 || (acc && ra == 15)) return std::nullopt;
    LeafOp op = make(LeafKind::Mul, pc);
    op.rd = mrd;
    op.rm = rm;
    op.rs = rs;
    op.accumulate = acc;
    op.ra = acc ? ra : 0;
    op.subtract = mul == 0x00600090;
    return op;
  }
  // The offset is split over bits 8-11 and 0-3: nibbles 2 and 0xC give 0x2C, so 44 or, with the up
  // bit clear, -44.
  const std::int32_t imm8 = static_cast<std::int32_t>((w >> 4 & 0xF0) | (w & 0xF));
  const std::int32_t off8 = bit(w, 23) ? imm8 : -imm8;
  // The mask demands pre-indexing without writeback, so LeafOp's defaults for those two fields are
  // already right.
  if ((w & 0x0D700090) == 0x01500090) {  // LDRH, LDRSB, LDRSH immediate offset
    const std::uint32_t sh = (w >> 5) & 3;
    if (sh == 0 || rd == 15) return std::nullopt;
    // sh 1 is LDRH, 2 is LDRSB and 3 is LDRSH; bit 6 is therefore set for exactly the two signed
    // loads.
    const std::uint8_t size = sh == 2 ? 1 : 2;
    const bool sign = bit(w, 6);
    if (rn == 15) return literal_const(rd, pc + 8 + static_cast<std::uint32_t>(off8), size, sign, pc, image, folded);
    LeafOp op = make(LeafKind::LoadImm, pc);
    op.size = size;
    op.rt = rd;
    op.rn = rn;
    op.is_signed = sign;
    op.offset = off8;
    return op;
  }
  const std::uint32_t extra = w & 0x0D7000F0;
  if (extra == 0x014000B0) {  // STRH
    if (rd == 15 || rn == 15) return std::nullopt;
    LeafOp op = make(LeafKind::StoreImm, pc);
    op.size = 2;
    op.rt = rd;
    op.rn = rn;
    op.offset = off8;
    return op;
  }
  if (extra == 0x014000D0 || extra == 0x014000F0) {  // LDRD, STRD
    // The pair is rt and rt + 1, so rt must be even, and 14 is excluded because its partner would
    // be r15.
    if (rn == 15 || (rd & 1) || rd >= 14) return std::nullopt;
    LeafOp op = make(extra == 0x014000D0 ? LeafKind::Load64 : LeafKind::Store64, pc);
    op.rt = rd;
    op.rn = rn;
    op.offset = off8;
    return op;
  }
  return std::nullopt;
}

std::optional<LeafOp> decode_media(std::uint32_t w, std::uint32_t pc) {
  const std::uint8_t rn = field4(w, 16), rd = field4(w, 12), rm = field4(w, 0);
  if (rm == 15 || rd == 15) return std::nullopt;
  const std::uint32_t rev = w & 0x0FFF0FF0;
  static constexpr std::uint32_t kRev[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};  // REV, REV16, REVSH
  for (std::uint8_t i = 0; i < 3; ++i) {
    if (rev != kRev[i]) continue;
    LeafOp op = make(LeafKind::BitRev, pc);
    // Sub-kinds 1 to 3 follow the table order; 0 is taken by CLZ in decode_class0.
    op.op = static_cast<std::uint8_t>(i + 1);
    op.rd = rd;
    op.rm = rm;
    return op;
  }
  if ((w & 0x0FF00030) == 0x06800010) {  // PKHBT, PKHTB
    if (rn == 15) return std::nullopt;
    LeafOp op = make(LeafKind::Pack, pc);
    op.rd = rd;
    op.rn = rn;
    op.rm = rm;
    // Stored raw: for PKHTB an amount of 0 encodes ASR by 32, while for PKHBT it means no shift.
    op.amount = (w >> 7) & 31;
    op.top = bit(w, 6);
    return op;
  }
  static constexpr std::uint32_t kExtend[] = {0x06A00070, 0x06B00070, 0x06E00070, 0x06F00070};  // SXTB SXTH UXTB UXTH
  for (std::uint8_t i = 0; i < 4; ++i) {
    if ((w & 0x0FF000F0) != kExtend[i]) continue;
    LeafOp op = make(LeafKind::Extend, pc);
    op.op = i;
    op.rd = rd;
    // r15 is accepted here, unlike in the pack case: in this encoding it selects the plain extend
    // without an addend.
    op.rn = rn;
    op.rm = rm;
    // The two-bit field counts bytes, so 3 means a rotation by 24.
    op.amount = static_cast<std::uint8_t>(((w >> 10) & 3) * 8);
    return op;
  }
  return std::nullopt;
}

std::optional<LeafOp> decode_class1(std::uint32_t w, std::uint32_t pc, const shard::CodeImageView* image,
                                    std::set<std::uint32_t>& folded) {
  const std::uint8_t rn = field4(w, 16), rt = field4(w, 12), rm = field4(w, 0);
  const bool load = bit(w, 20), byte = bit(w, 22), up = bit(w, 23);
  if (bit(w, 25) && bit(w, 4)) return decode_media(w, pc);
  if (bit(w, 25)) {  // register offset
    const std::uint8_t type = (w >> 5) & 3, amount = (w >> 7) & 31;
    // The mask accepts only the plain offset form; post-indexed and writeback register offsets
    // decline.
    if ((w & 0x0F200010) != 0x07000000 || rm == 15 || rt == 15 || rn == 15) return std::nullopt;
    if (type == 3 && amount == 0) return std::nullopt;
    LeafOp op = make(load ? LeafKind::LoadReg : LeafKind::StoreReg, pc);
    op.size = byte ? 1 : 4;
    op.rt = rt;
    op.rn = rn;
    op.rm = rm;
    op.shift = type;
    op.amount = amount;
    op.add = up;
    return op;
  }
  const bool p = bit(w, 24), wb_bit = bit(w, 21);
  if (!p && wb_bit) return std::nullopt;  // LDRT, STRT
  // Post-indexing updates the base even though its writeback bit is clear.
  const bool writeback = !p || wb_bit;
  // Loading r15 would be a branch, and writeback to the transferred register has no defined result
  // on ARM. pair_leaf_ops relies on this: a post-increment load never overwrites its own base.
  if (rt == 15 || (writeback && (rn == 15 || rn == rt))) return std::nullopt;
  const std::uint8_t size = byte ? 1 : 4;
  const std::int32_t imm12 = static_cast<std::int32_t>(w & 0xFFF), off = up ? imm12 : -imm12;
  // Writeback with r15 was rejected above, so this is a plain literal access. Stores decline, as
  // there is no value to fold.
  if (rn == 15) {
    if (!load) return std::nullopt;
    return literal_const(rt, pc + 8 + static_cast<std::uint32_t>(off), size, false, pc, image, folded);
  }
  LeafOp op = make(load ? LeafKind::LoadImm : LeafKind::StoreImm, pc);
  op.size = size;
  op.rt = rt;
  op.rn = rn;
  op.pre = p;
  op.writeback = writeback;
  op.offset = off;
  return op;
}

std::optional<LeafOp> decode_class3(std::uint32_t w, std::uint32_t pc, const shard::CodeImageView* image,
                                    std::set<std::uint32_t>& folded) {
  const std::uint8_t rn = field4(w, 16), rt = field4(w, 12), vd = field4(w, 12), vm = field4(w, 0), vn = field4(w, 16);
  const std::int32_t imm = static_cast<std::int32_t>(w & 0xFF) * 4, off = bit(w, 23) ? imm : -imm;
  // An S index has its low bit in bit 22: field 5 with the bit set is S11. In the D forms that bit
  // selects D16-D31, which have no S index, hence the tests for it being clear below.
  const std::uint8_t sd = static_cast<std::uint8_t>(vd * 2 + bit(w, 22));
  const std::uint32_t ls = w & 0x0F300F00;
  const std::uint32_t literal = (pc & ~3u) + 8 + static_cast<std::uint32_t>(off);
  auto mem = [&](LeafKind k) {
    LeafOp op = make(k, pc);
    op.rn = rn;
    op.offset = off;
    op.sd = sd;
    if (k == LeafKind::Load64 || k == LeafKind::Store64) {
      // Marks the op as a VFP access through sd, since LDRD and STRD share these kinds but use rt.
      op.vfp = true;
      op.sd = static_cast<std::uint8_t>(vd * 2);
    }
    return op;
  };
  if (ls == 0x0D100A00) {  // VLDR S
    if (rn != 15) return mem(LeafKind::VLoad32);
    const auto v = fold(image, literal, 4, folded);
    if (!v) return std::nullopt;
    LeafOp op = make(LeafKind::VConst32, pc);
    op.sd = sd;
    op.imm = static_cast<std::uint32_t>(*v);
    return op;
  }
  if (ls == 0x0D100B00 && !bit(w, 22)) {  // VLDR D0-D15
    if (rn != 15) return mem(LeafKind::Load64);
    // Read as two words, low word first, so both addresses enter the folded set. If the second
    // read fails, the first address stays recorded.
    const auto lo = fold(image, literal, 4, folded);
    if (!lo) return std::nullopt;
    const auto hi = fold(image, literal + 4, 4, folded);
    if (!hi) return std::nullopt;
    LeafOp op = make(LeafKind::VConst64, pc);
    op.sd = static_cast<std::uint8_t>(vd * 2);
    op.value64 = (*lo & 0xFFFFFFFF) | (*hi << 32);
    return op;
  }
  if (ls == 0x0D000A00) return rn == 15 ? std::nullopt : std::optional(mem(LeafKind::VStore32));
  if (ls == 0x0D000B00 && !bit(w, 22)) return rn == 15 ? std::nullopt : std::optional(mem(LeafKind::Store64));
  const std::uint32_t core = w & 0x0FF00F7F;
  if (core == 0x0E000A10 || core == 0x0E100A10) {  // VMOV Sn, Rt / VMOV Rt, Sn
    if (rt == 15) return std::nullopt;
    LeafOp op = make(core == 0x0E000A10 ? LeafKind::VMovToS : LeafKind::VMovFromS, pc);
    op.sd = static_cast<std::uint8_t>(vn * 2 + bit(w, 7));
    op.rt = rt;
    return op;
  }
  const std::uint32_t vmov = w & 0x0FBF0FD0;
  if (vfp_move_obeys_vector_length(w)) return std::nullopt;  // needs the FPSCR mode guard
  if (vmov == 0x0EB00A40) {  // VMOV.F32
    LeafOp op = make(LeafKind::VMovS, pc);
    op.sd = sd;
    op.sm = static_cast<std::uint8_t>(vm * 2 + bit(w, 5));
    return op;
  }
  if (vmov == 0x0EB00B40 && !bit(w, 22) && !bit(w, 5)) {  // VMOV.F64 D0-D15
    LeafOp op = make(LeafKind::VMovD, pc);
    op.sd = static_cast<std::uint8_t>(vd * 2);
    op.sm = static_cast<std::uint8_t>(vm * 2);
    return op;
  }
  if ((w & 0x0FE00FD0) == 0x0C400B10) {  // VMOV Dm, Rt, Rt2 and back
    const std::uint8_t rt2 = rn;
    const bool to_core = bit(w, 20);
    // Bit 5 would select D16-D31. Two results in one core register have no defined outcome, while
    // the other direction may read the same register twice.
    if (bit(w, 5) || rt == 15 || rt2 == 15 || (to_core && rt == rt2)) return std::nullopt;
    LeafOp op = make(LeafKind::VMovDCore, pc);
    op.sd = static_cast<std::uint8_t>(vm * 2);
    op.rt = rt;
    op.rt2 = rt2;
    op.to_core = to_core;
    return op;
  }
  return std::nullopt;
}

// Run families: 0 VFP load, 1 VFP store, 2 core load, 3 core store; none for an op that starts no run.
std::optional<int> run_family(const LeafOp& op) {
  // pair_leaf_ops depends on this numbering: even families are loads, and those below 2 are VFP.
  switch (op.kind) {
    case LeafKind::VLoad32: return 0;
    case LeafKind::VStore32: return 1;
    case LeafKind::LoadImm:
      if (op.size != 4 || op.is_signed) return std::nullopt;
      return 2;
    case LeafKind::StoreImm:
      if (op.size != 4) return std::nullopt;
      return 3;
    default: return std::nullopt;
  }
}
bool offset_form(const LeafOp& op) { return op.pre && !op.writeback; }
// Only a step of exactly one word qualifies, so successive accesses are contiguous.
bool post_increment_form(const LeafOp& op) { return !op.pre && op.writeback && op.offset == 4; }
std::uint8_t run_reg(const LeafOp& op) { return op.kind == LeafKind::VLoad32 || op.kind == LeafKind::VStore32 ? op.sd : op.rt; }

}  // namespace

bool LeafOp::is_memory() const {
  switch (kind) {
    case LeafKind::LoadImm: case LeafKind::StoreImm: case LeafKind::LoadReg: case LeafKind::StoreReg:
    case LeafKind::Load64: case LeafKind::Store64: case LeafKind::VLoad32: case LeafKind::VStore32:
    case LeafKind::LoadRun: case LeafKind::StoreRun:
      return true;
    default: return false;
  }
}

std::optional<LeafOp> decode_leaf_word(std::uint32_t w, std::uint32_t pc, const shard::CodeImageView* image,
                                       std::set<std::uint32_t>& folded) {
  // Only unconditional words are accepted, because LeafOp carries no condition.
  if ((w >> 28) != 0xE) return std::nullopt;
  switch ((w >> 26) & 3) {
    case 0: return decode_class0(w, pc, image, folded);
    case 1: return decode_class1(w, pc, image, folded);
    case 3: return decode_class3(w, pc, image, folded);
    // The remaining class holds branches and load/store multiple; neither may appear in the body.
    default: return std::nullopt;
  }
}

// Greedy single pass: each run extends until the first op that does not fit. Items keep guest
// order, and offsets may go up or down. Loads at offsets 0, 8 and 4 from one base become one run
// with offset 0 and span 12.
std::vector<LeafOp> pair_leaf_ops(std::vector<LeafOp> in) {
  std::vector<LeafOp> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const LeafOp& first = in[i];
    const auto family = run_family(first);
    const bool vfp = family && *family < 2;
    const bool post = !vfp && family && post_increment_form(first);
    // A plain load that overwrites its own base cannot start a run, because later offsets would
    // refer to the new base value.
    const bool starts = family && i + 1 < in.size() && (offset_form(first) || post) &&
                        !(first.kind == LeafKind::LoadImm && offset_form(first) && first.rt == first.rn);
    if (!starts) {
      out.push_back(std::move(in[i++]));
      continue;
    }
    std::vector<RunItem> items{{first.pc, post ? 0 : first.offset, run_reg(first)}};
    std::int32_t lo = items[0].offset, hi = items[0].offset;
    std::size_t j = i + 1;
    for (; j < in.size(); ++j) {
      // The load that replaces the base may still be the last item. After r1 from [r0] and r0 from
      // [r0, 4], a further load from [r0] is left for the next run.
      if (*family == 2 && !post && items.back().reg == first.rn) break;  // the base was overwritten
      const LeafOp& next = in[j];
      if (run_family(next) != family || next.rn != first.rn) break;
      if (post ? !post_increment_form(next) : !offset_form(next)) break;
      // Post-increment items get offsets from the original base, 0, 4, 8 and so on, though each
      // instruction itself encodes 4.
      const std::int32_t off = post ? static_cast<std::int32_t>(4 * items.size()) : next.offset;
      // Only the distance must be a multiple of 4: offsets 2 and 6 can join, 0 and 2 cannot.
      if (!post && (off - items[0].offset) % 4 != 0) break;
      const std::int32_t nlo = std::min(lo, off), nhi = std::max(hi, off);
      // Offsets 0 and 252 just fit with 256 bytes; 0 and 256 would need 260.
      if (static_cast<std::uint32_t>(nhi - nlo + 4) > kMaxRunSpan) break;
      lo = nlo;
      hi = nhi;
      items.push_back({next.pc, off, run_reg(next)});
    }
    if (items.size() < 2) {
      out.push_back(std::move(in[i++]));
      continue;
    }
    LeafOp run = make(*family % 2 == 0 ? LeafKind::LoadRun : LeafKind::StoreRun, first.pc);
    run.rn = first.rn;
    run.vfp = vfp;
    run.post_increment = post;
    run.pre = !post;
    run.writeback = post;
    run.offset = lo;
    // For a post-increment run this is also the total advance of the base: three items give 8 - 0
    // + 4 = 12.
    run.span = static_cast<std::uint32_t>(hi - lo + 4);
    run.items = std::move(items);
    out.push_back(std::move(run));
    // The op that ended the run is examined again and may start a run itself.
    i = j;
  }
  return out;
}

std::optional<LeafDecode> decode_leaf_function(const ir::IrFunction& func, const LeafSwitches& sw,
                                               const shard::CodeImageView* image,
                                               const program_info::AsmProgramInfo& info,
                                               std::set<std::uint32_t>& folded) {
  // 1. shape
  if (func.blocks.size() != 1 || func.blocks[0].start != func.entry) return std::nullopt;
  // Resume points stand in when no block starts are recorded. An address other than the entry
  // would mean control can arrive in the middle of the straight-line body.
  const auto& starts = func.block_starts.empty() ? func.resume_points : func.block_starts;
  if (std::any_of(starts.begin(), starts.end(), [&](std::uint32_t a) { return a != func.entry; })) return std::nullopt;
  if (sw.no_frameless) return std::nullopt;
  const auto& insns = func.blocks[0].insns;
  if (insns.empty() || insns.size() > kMaxInsns) return std::nullopt;
  // 2. exit
  LeafDecode d;
  const ir::IrInsn& last = insns.back();
  const std::uint32_t lw = last.word;
  if (lw == kBxLr || lw == kMovPcLr) {
    d.exit = {LeafExitKind::Return, 14, 0};
  } else if ((lw >> 4) == 0x0E12FFF1 && (lw & 15) != 15) {
    // lr was matched above and r15 is excluded, so rm is 0 to 13 here.
    d.exit = {LeafExitKind::BranchReg, static_cast<std::uint8_t>(lw & 15), 0};
  } else if ((lw >> 24) == 0xEA) {
    if (!sw.fast_abi_body || !sw.fast_abi_entry || sw.block_entry_hooks || !sw.lean_stats) return std::nullopt;
    // Shifting left by 8 drops the opcode, and the arithmetic shift right by 6 sign-extends and
    // scales to bytes. 0xEAFFFFFE gives -8, so the target is the branch itself.
    const std::int32_t off = static_cast<std::int32_t>(lw << 8) >> 6;
    const std::uint32_t target = last.address + 8 + static_cast<std::uint32_t>(off);
    // A branch to the own entry is a loop, not a tail call, and other targets need a known fast
    // entry.
    if (target == func.entry || !info.fast_entries.count(target)) return std::nullopt;
    d.exit = {LeafExitKind::TailCall, 0, target};
  } else {
    return std::nullopt;
  }
  // 3-5. body and literals
  std::vector<LeafOp> ops;
  ops.reserve(insns.size());
  // Stops before the last instruction, already handled as the exit; a lone return gives an empty
  // op list.
  for (std::size_t i = 0; i + 1 < insns.size(); ++i) {
    auto op = decode_leaf_word(insns[i].word, insns[i].address, image, folded);
    if (!op) return std::nullopt;
    // Flags are gathered before pairing, so the run kinds need no case here. Folded literals
    // arrive as constants and do not set has_load.
    switch (op->kind) {
      case LeafKind::LoadImm: case LeafKind::LoadReg: case LeafKind::Load64: case LeafKind::VLoad32:
        d.has_load = true;
        break;
      case LeafKind::StoreImm: case LeafKind::StoreReg: case LeafKind::Store64: case LeafKind::VStore32:
        d.has_store = true;
        break;
      default: break;
    }
    d.has_vfp |= leaf_op_touches_vfp(*op);
    ops.push_back(std::move(*op));
  }
  // 6. pairing
  d.ops = pair_leaf_ops(std::move(ops));
  return d;
}

}  // namespace arm32_to_a64::emitter
