// The run is recognised word by word (memory items of one base, value items
// between them, at most three in a row), planned (pairs, and which results
// must reach the register file), and emitted twice: the fast path, where
// results stay in w9 or s0/s1 for the items after them, and the cold path
// that replays every item on the guest register file with one helper call
// per access. Value items share one emitter over both streams; the paths
// differ only in their holders and in what they may leave out. Both leave
// the same guest state at the join for every register live there.
#include "arm32_to_a64/emitter/fusion/store_runs.hpp"

#include <algorithm>
#include <functional>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using a64_elf::encode::A64Shift;
using insn_bits::bit;
using insn_bits::field;
using Kind = InitItem::Kind;

constexpr std::uint32_t kCondAl = 0xE;
// Bytes from the lowest to the highest end of a run. Offsets from the run's start then stay within
// 0 to 255, which LDUR and STUR reach, and the lower half of a pair is at most 248, inside LDP's
// limit of 252 for words.
constexpr std::int32_t kMaxSpan = 256;
constexpr std::size_t kMaxMemoryItems = 16;
// The count starts again at each memory item, so a run may hold more values than this in total but
// no longer stretch without an access.
constexpr std::uint32_t kMaxValuesInARow = 3;

// A64 words the encoders of emit_ops do not cover (Rt/Rd in bits 4-0, Rn 9-5).
constexpr std::uint32_t kMovkWLsl16 = 0x72A00000;  // MOVK Wd, #imm16, LSL #16 (imm16 at bit 5)
// All three share the layout that bitfield() fills. They differ in what happens outside the field:
// sign fill, zero fill, or the old bits of Rd kept.
constexpr std::uint32_t kSbfmW = 0x13000000, kUbfmW = 0x53000000, kBfmW = 0x33000000;  // immr 16, imms 10
constexpr std::uint32_t kMaddW = 0x1B000000;       // MADD Wd, Wn, Wm, Wa (Wm 16, Wa 10)
constexpr std::uint32_t kOrrX2HiLsl32 = 0xAA008042;  // ORR X2, X2, Xm, LSL #32 (Xm at bit 16)
constexpr std::uint8_t kZr = 31;
constexpr std::uint32_t kSregBase = 76;  // S register s at [x23 + 76 + 4s], D register d at [x23 + 76 + 8d]

// ARM data-processing opcodes.
enum : std::uint32_t { kAnd = 0, kEor = 1, kSub = 2, kRsb = 3, kAdd = 4, kOrr = 12, kMov = 13, kBic = 14, kMvn = 15 };

std::uint32_t bitfield(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t immr, std::uint32_t imms) {
  return base | immr << 16 | imms << 10 | n << 5 | d;
}
std::uint32_t sreg(std::uint32_t s) { return kSregBase + 4 * s; }
// D register d overlays S registers 2d and 2d + 1, so dreg(3) and sreg(6) are both 100. The offset
// is 4 more than a multiple of 8, which the scaled X load cannot express; D accesses to the file
// therefore use LDUR and STUR.
std::uint32_t dreg(std::uint32_t d) { return kSregBase + 8 * d; }

// Tells whether rd names a core register that the item changes. The moving base of a
// post-increment run is not reported here; RunEmitter::emit adds it to its written mask itself.
bool writes_core(const InitItem& it) {
  switch (it.kind) {
    case Kind::Ldr:
    case Kind::Ldrd:
    case Kind::LitWord:
    case Kind::MovWide:
    case Kind::AluImm:
    case Kind::AluReg:
    case Kind::BitExtract:
    case Kind::BitInsert:
    case Kind::MulAcc: return true;
    // The flag gives the direction: set means the core register receives the S register, clear
    // means the S register in rn is the destination.
    case Kind::VmovCore: return it.flag;
    default: return false;
  }
}

std::uint16_t written_regs(const InitItem& it) {
  if (!writes_core(it)) return 0;
  // A doubleword load fills rd and rd + 1, so rd = 4 gives 3 << 4 = 0x30.
  return static_cast<std::uint16_t>((it.kind == Kind::Ldrd ? 3u : 1u) << it.rd);
}

// The S registers an item writes.
std::uint32_t written_sregs(const InitItem& it) {
  switch (it.kind) {
    case Kind::VldrS:
    case Kind::LitS: return 1u << it.rd;
    case Kind::VmovS: return it.rd == it.rn ? 0 : 1u << it.rd;  // onto itself: no code
    // A D load replaces both halves, so rd = 3 marks S6 and S7.
    case Kind::VldrD: return 3u << (2 * it.rd);
    case Kind::VmovCore: return it.flag ? 0 : 1u << it.rn;
    default: return 0;
  }
}

// Whether the item reads core register r as an operand.
bool reads_reg(const InitItem& it, std::uint8_t r) {
  // Memory items fall to the default and answer false; callers that care about a stored register
  // test it themselves. MOVT and the bit insert count rd as an operand because they keep part of
  // its old value.
  switch (it.kind) {
    case Kind::MovWide: return it.flag && it.rd == r;
    case Kind::AluImm: return it.opcode != kMov && it.opcode != kMvn && it.rn == r;
    // rm counts as read even for LSR by 32, where the emitter never looks at it. That can only
    // keep a register-file store that was not needed.
    case Kind::AluReg: return it.rm == r || (it.opcode != kMov && it.opcode != kMvn && it.rn == r);
    case Kind::BitExtract: return it.rn == r;
    case Kind::BitInsert: return it.rd == r || it.rn == r;
    case Kind::MulAcc: return it.rm == r || it.rn == r || (it.flag && it.ra == r);
    case Kind::VmovCore: return !it.flag && it.rd == r;
    default: return false;
  }
}

// ---- recognition --------------------------------------------------------------------

struct ScanContext {
  // What a value instruction is judged against: the base must survive the whole run, and in a
  // post-increment run it may not even be read.
  const shard::EmitConfig& cfg;
  bool vfp;
  std::uint8_t base;
  bool post_increment;
};

// A value instruction of the run, or none when it ends the run.
std::optional<InitItem> classify_value(const ScanContext& sc, std::uint32_t w, std::uint32_t pc) {
  // The first masks ignore the condition field, so the caller must have checked that the word is
  // unconditional. Each branch fills in the operand fields its encoding uses, and the core
  // destination is checked once at the end.
  InitItem it;
  it.pc = pc;
  it.rd = static_cast<std::uint8_t>(field(w, 12));
  it.rn = static_cast<std::uint8_t>(field(w, 16));
  it.rm = static_cast<std::uint8_t>(field(w, 0));
  const std::uint32_t op = insn_bits::dp_op(w);
  auto core_dest_ok = [&](std::uint8_t d) { return d != 15 && d != sc.base; };
  // MOVW and MOVT differ in bit 22 alone, which becomes the flag. The halfword is split in two:
  // for 0x1234 the fields hold 1 and 0x234.
  if ((w & 0x0FB00000) == 0x03000000) {  // MOVW / MOVT
    it.kind = Kind::MovWide;
    it.flag = bit(w, 22);
    it.imm = field(w, 16, 4) << 12 | (w & 0xFFF);
  } else if ((w & 0x0E100000) == 0x02000000) {  // data processing, immediate, no S
    // Opcodes 5 to 7 need the guest carry, which a run does not supply, and 8 to 11 without the S
    // bit are not data processing at all.
    if (op >= 5 && op <= 11) return std::nullopt;
    // Rn as the PC would read an instruction address. MOV and MVN have no Rn operand, so the field
    // does not matter for them.
    if (op != kMov && op != kMvn && it.rn == 15) return std::nullopt;
    it.kind = Kind::AluImm;
    it.opcode = op;
    it.imm = insn_bits::dp_imm(w);
  } else if ((w & 0x0E100010) == 0 && (w & 0x01800000) != 0x01000000) {  // register shifted by an immediate
    it.shift = field(w, 5, 2);
    it.amount = field(w, 7, 5);
    if (op >= 5 && op <= 11) return std::nullopt;
    // ROR with amount 0 encodes RRX, which shifts in the carry flag, so it ends the run along with
    // PC operands. Past this point a ROR amount is 1 to 31.
    if (it.rm == 15 || (it.shift == 3 && it.amount == 0)) return std::nullopt;
    if (op != kMov && op != kMvn && it.rn == 15) return std::nullopt;
    it.kind = Kind::AluReg;
    it.opcode = op;
  } else if ((w & 0xEF7F0000) == 0xE51F0000) {  // LDR Rt, [PC, #imm]
    if (!literal_load_target(sc.cfg, w, pc)) return std::nullopt;
    // The A32 PC reads as the instruction's address plus 8, and bit 23 selects adding or
    // subtracting. At pc 0x1000 with an immediate of 0x10 this gives 0x1018 or 0xFF8.
    it.literal = pc + 8 + (bit(w, 23) ? (w & 0xFFF) : 0u - (w & 0xFFF));
    const auto v = ir::read_image_constant(*sc.cfg.code_image, it.literal, 4);
    // Without a constant from the image the load cannot be folded into an immediate, so the run
    // ends before it.
    if (!v) return std::nullopt;
    it.kind = Kind::LitWord;
    it.imm = static_cast<std::uint32_t>(*v);
  } else if ((w & 0xEFA00070) == 0xE7A00050) {  // SBFX / UBFX
    it.kind = Kind::BitExtract;
    it.rn = it.rm;
    it.flag = !bit(w, 22);
    it.lsb = field(w, 7, 5);
    // The field stores the width less one. A field that reaches past bit 31 has no defined result
    // and is left out of runs.
    it.width = field(w, 16, 5) + 1;
    if (it.rn == 15 || it.lsb + it.width > 32) return std::nullopt;
  } else if ((w & 0xEFAF0FF0) == 0xE6AF0070) {  // SXTB, SXTH, UXTB, UXTH without rotation
    it.kind = Kind::BitExtract;
    it.rn = it.rm;
    it.flag = !bit(w, 22);
    // An extension is handled as a field starting at bit 0, 16 or 8 bits wide, so it shares the
    // bit-extract emitter; lsb keeps its default.
    it.width = bit(w, 20) ? 16 : 8;
    if (it.rn == 15) return std::nullopt;
  } else if ((w & 0xEFE00070) == 0xE7C00010) {  // BFI / BFC
    it.kind = Kind::BitInsert;
    // BFC is BFI with 15 in the Rm field. That 15 stays in rn as a mark, and core_value inserts
    // wzr for it, so this branch does not reject the PC number.
    it.rn = it.rm;
    it.lsb = field(w, 7, 5);
    const std::uint32_t msb = field(w, 16, 5);
    if (msb < it.lsb) return std::nullopt;
    it.width = msb - it.lsb + 1;
  } else if ((w & 0xEFD000F0) == 0xE0000090) {  // MUL / MLA
    it.kind = Kind::MulAcc;
    // Multiplies place their registers differently from the other forms: Rd is at bit 16 and Ra at
    // bit 12, so the values read at the top are replaced.
    it.rd = static_cast<std::uint8_t>(field(w, 16));
    it.ra = static_cast<std::uint8_t>(field(w, 12));
    it.rn = static_cast<std::uint8_t>(field(w, 8));  // Rs
    it.flag = bit(w, 21);
    // A plain MUL must have zero in the unused Ra field; other patterns there are not this
    // instruction.
    if (it.rn == 15 || it.rm == 15 || (it.flag && it.ra == 15) || (!it.flag && it.ra != 0)) return std::nullopt;
    if (sc.post_increment && it.flag && it.ra == sc.base) return std::nullopt;
  } else if (sc.vfp && (w & 0xEFE00F7F) == 0xEE000A10) {  // VMOV Sn, Rt / VMOV Rt, Sn
    it.kind = Kind::VmovCore;
    it.rn = static_cast<std::uint8_t>(field(w, 16) * 2 + bit(w, 7));
    it.flag = bit(w, 20);
    // The base may be the source of a move into an S register, but only while it stands still.
    // This branch returns early because the destination check below would refuse that harmless
    // read.
    if (it.rd == 15 || ((it.flag || sc.post_increment) && it.rd == sc.base)) return std::nullopt;
    return it;
  } else if (sc.vfp && (w & 0xEFBF0FD0) == 0xEEB00A40) {  // VMOV.F32 Sd, Sm
    // Into S8-S31 the move is a vector operation under a guest vector length.
    if (vfp_move_obeys_vector_length(w)) return std::nullopt;
    it.kind = Kind::VmovS;
    it.rd = static_cast<std::uint8_t>(field(w, 12) * 2 + bit(w, 22));
    it.rn = static_cast<std::uint8_t>(field(w, 0) * 2 + bit(w, 5));
    // rd is an S register number from here on, so S15 or the number of the base must not meet the
    // core destination check below.
    return it;
  } else if (sc.vfp && (w & 0xEF3F0F00) == 0xED1F0A00) {  // VLDR Sd, [PC, #imm]
    if (!literal_load_target(sc.cfg, w, pc)) return std::nullopt;
    // The VLDR immediate counts words, hence the factor 4 that the core literal load does not
    // have.
    it.literal = pc + 8 + (bit(w, 23) ? (w & 0xFF) * 4 : 0u - (w & 0xFF) * 4);
    const auto v = ir::read_image_constant(*sc.cfg.code_image, it.literal, 4);
    if (!v) return std::nullopt;
    it.kind = Kind::LitS;
    it.rd = static_cast<std::uint8_t>(field(w, 12) * 2 + bit(w, 22));
    it.imm = static_cast<std::uint32_t>(*v);
    return it;
  } else {
    return std::nullopt;
  }
  // A write to the PC would branch, and a write to the base would move the address that later
  // items are measured from.
  if (!core_dest_ok(it.rd)) return std::nullopt;
  // The base moves while a post-increment run executes.
  if (sc.post_increment && reads_reg(it, sc.base)) return std::nullopt;
  return it;
}

// ---- plans --------------------------------------------------------------------------

bool pinned(const CorePins& pins, std::uint8_t r) { return r < 15 && pins[r].pinned; }
// The bound rejects numbers outside the pin table before it is indexed, as pinned() does for core
// registers.
bool spinned(const VfpPins& pins, std::uint8_t s) { return s < 32 && pins[s].pinned; }

// The register stored at the lower and at the higher address of the pair at i.
std::pair<std::uint8_t, std::uint8_t> pair_regs(const std::vector<InitItem>& items, std::size_t i) {
  const InitItem &a = items[i], &b = items[i + 1];
  // Only address order counts, not program order: STR r1, [r0, #4] followed by STR r2, [r0] gives
  // {r2, r1}. Valid only for an index that starts a pair.
  return a.offset < b.offset ? std::pair{a.rd, b.rd} : std::pair{b.rd, a.rd};
}

// Whether a core result r left in w9 (in_w9) or known zero must reach the
// register file: false when it is dead after the run or overwritten first
// and every reader in between finds it in w9 or as zero.
bool core_write_needed(const InitRun& run, const InitRunPlan& plan, std::size_t i, std::uint8_t r,
                       const CorePins& pins, std::uint64_t live_after) {
  // Walks forward from the item as the fast path will emit it, tracking whether w9 would still
  // hold r. The first reader that would have to load r forces the store, and the first overwrite
  // makes it needless. This must follow the w9 use of fast_memory, the pair emitters and
  // core_value: a claim of w9 missed here would let a reader load a stale register-file word.
  const auto& items = run.items;
  const InitItem& src = items[i];
  // An unshifted MOV emits no computation; its result is whatever register holds the source, which
  // need not be w9.
  bool in_w9 = !(src.kind == Kind::AluReg && src.opcode == kMov && src.shift == 0 && src.amount == 0);
  // A known zero is read as wzr whatever happens to w9. Such results start with in_w9 set and
  // nothing below clears it, so later reads never force their store.
  const bool zero = (src.kind == Kind::LitWord && src.imm == 0) ||
                    (src.kind == Kind::MovWide && !src.flag && src.imm == 0) ||
                    (src.kind == Kind::AluImm && src.opcode == kMov && src.imm == 0) ||
                    (src.kind == Kind::AluImm && src.opcode == kMvn && src.imm == 0xFFFFFFFF);
  for (std::size_t j = i + 1; j < items.size(); ++j) {
    const InitItem& it = items[j];
    if (plan.pair[j] && it.kind == Kind::Str) {
      const auto [lo, hi] = pair_regs(items, j);
      // The lower register of a pair is read first. If r has already left w9, the pair emitter
      // would load it from the file, so the file must have it.
      if (!in_w9 && lo == r) return true;
      if (!zero && lo != r && !pinned(pins, lo)) {
        // Cautious on purpose of correctness: the register at the lower address is taken to claim
        // w9 before r is read. word_store_pair can put that register in w10 when w9 holds r, so
        // this may keep a store that could have gone.
        if (hi == r) return true;
        in_w9 = false;
      } else if (!in_w9 && hi == r) {
        return true;
      }
      // The pair covers two items, so the second must not be judged again as a single access.
      ++j;
      continue;
    }
    if (plan.pair[j]) {  // two word loads go to w9 and w10 unless pinned; S pairs leave them
      if (it.kind == Kind::Ldr) {
        // Either load replaces r before anything read it again, which makes the earlier result
        // dead.
        if (it.rd == r || items[j + 1].rd == r) return false;
        if (!zero) in_w9 = false;
      }
      ++j;
      continue;
    }
    if (it.kind == Kind::Strd) {
      if (!in_w9 && (it.rd == r || it.rd + 1 == r)) return true;
      if (!zero && it.rd != r && !pinned(pins, it.rd)) {
        // The same cautious view as for a store pair, with rd at the lower address and rd + 1 at
        // the higher one.
        if (it.rd + 1 == r) return true;
        in_w9 = false;
      }
      continue;
    }
    // Reads are tested before writes because one item can do both: ADD r1, r1, #1 still needs the
    // old r1 before it replaces it.
    const bool reads = (it.kind == Kind::Str && it.rd == r) || reads_reg(it, r);
    if (reads && !in_w9) return true;
    if ((written_regs(it) >> r) & 1) return false;
    if (zero) continue;
    switch (it.kind) {
      case Kind::Ldr:
      case Kind::Str:
        // An unpinned register passes through w9 on its way to or from memory, so r loses its
        // place there. A store of r itself leaves it in place.
        if (it.rd != r && !pinned(pins, it.rd)) in_w9 = false;
        break;
      case Kind::Ldrd:
      case Kind::VldrD:
      // These always use x9 or w9 for data here, even where a pin would let a doubleword load
      // avoid it; assuming the loss costs at most one extra store.
      case Kind::VstrD: in_w9 = false; break;
      case Kind::LitWord:
      case Kind::MovWide:
      case Kind::AluImm:
      case Kind::AluReg:
      case Kind::BitExtract:
      case Kind::BitInsert:
        if (!pinned(pins, it.rd)) in_w9 = false;
        break;
      case Kind::MulAcc:
        // A multiply-accumulate can take w9 twice: for an unpinned result and for an accumulator
        // loaded from the file.
        if (!pinned(pins, it.rd) || (it.flag && it.ra != r && !pinned(pins, it.ra))) in_w9 = false;
        break;
      case Kind::VmovCore:
        if (it.flag && !pinned(pins, it.rd)) in_w9 = false;
        break;
      default: break;
    }
  }
  // No later item settled it, so liveness after the run decides. Bit r stands for core register r.
  return (live_after >> r) & 1;
}

bool is_s_store_pair(const InitRunPlan& plan, const std::vector<InitItem>& items, std::size_t j) {
  // Only the first item of a pair carries the mark, so j must be that first item.
  return plan.pair[j] && items[j].kind == Kind::VstrS;
}
bool is_s_load_pair(const InitRunPlan& plan, const std::vector<InitItem>& items, std::size_t j) {
  return plan.pair[j] && items[j].kind == Kind::VldrS;
}
// An item that moves a value into S register `s`, for the s0 plans.
bool moves_into_s(const InitItem& it) {
  return (it.kind == Kind::VmovCore && !it.flag) || it.kind == Kind::VmovS;
}
std::uint8_t moved_s(const InitItem& it) { return it.kind == Kind::VmovCore ? it.rn : it.rd; }
// The item reads S register s (a store of it, a move out of it).
bool reads_s(const InitItem& it, std::uint8_t s) {
  // A move of an S register onto itself emits nothing and does not count. A D store is not covered
  // either, since it reads the register file and never s0; s_write_needed checks it separately.
  return (it.kind == Kind::VstrS && it.rd == s) || (it.kind == Kind::VmovCore && it.flag && it.rn == s) ||
         (it.kind == Kind::VmovS && it.rn == s && it.rd != s);
}

// Whether a value moved into S register s is worth keeping in s0 too: a
// later item reads s before s0 is taken for another value or s is written.
bool keep_in_s0(const InitRun& run, const InitRunPlan& plan, std::size_t i, std::uint8_t s, const VfpPins& pins) {
  // Looks ahead only as far as s0 stays free, so that the extra FMOV is spent just where a later
  // item can use it.
  const auto& items = run.items;
  for (std::size_t j = i + 1; j < items.size(); ++j) {
    const InitItem& it = items[j];
    if (is_s_store_pair(plan, items, j)) {
      const InitItem& b = items[j + 1];
      if (it.rd == s || b.rd == s) return true;
      // An unpinned half of the pair is brought into s0 or s1, so s0 is taken as lost unless both
      // halves are pinned.
      if (!spinned(pins, it.rd) || !spinned(pins, b.rd)) return false;
      ++j;
      continue;
    }
    if (reads_s(it, s)) return true;
    if ((written_sregs(it) >> s) & 1) return false;
    if (it.kind == Kind::VldrS || it.kind == Kind::VstrS) {
      if (!spinned(pins, it.rd)) return false;
    } else if (it.kind == Kind::LitS) {
      // A zero literal is stored from wzr and leaves s0 alone, so it does not end the search.
      if (it.imm != 0 && !spinned(pins, it.rd)) return false;
    } else if (moves_into_s(it) && !spinned(pins, moved_s(it))) {
      return false;
    }
  }
  // What s0 holds is not carried past the run, so a value without a reader inside it gains nothing
  // from being kept.
  return false;
}

// The S counterpart of core_write_needed, with the value in s0 (in_s0) or
// zero. Readers of a zero take wzr, so none of them needs the file's copy.
bool s_write_needed(const InitRun& run, const InitRunPlan& plan, std::size_t i, std::uint8_t s, const VfpPins& pins,
                    std::uint64_t live_after) {
  const auto& items = run.items;
  const InitItem& src = items[i];
  const bool zero = src.kind == Kind::LitS && src.imm == 0;
  // The value starts out in s0 when it was loaded there, planned to stay there, or copied from an
  // unpinned register through it. A move from a pinned S register is stored straight from the pin,
  // so s0 never sees it.
  bool in_s0 = zero || src.kind == Kind::VldrS ||
               ((src.kind == Kind::VmovCore || src.kind == Kind::LitS) && plan.keep_s0[i]) ||
               (src.kind == Kind::VmovS && !spinned(pins, src.rn));
  for (std::size_t j = i + 1; j < items.size(); ++j) {
    const InitItem& it = items[j];
    if (is_s_store_pair(plan, items, j) || is_s_load_pair(plan, items, j)) {
      const InitItem& b = items[j + 1];
      const bool load = it.kind == Kind::VldrS;
      if (it.rd == s || b.rd == s) {
        // A load pair that names s replaces it unread; a store pair reads it and, once s0 is gone,
        // needs the file's copy.
        if (load) return false;
        if (!in_s0) return true;
      } else if (!zero && (!spinned(pins, it.rd) || !spinned(pins, b.rd))) {
        in_s0 = false;
      }
      ++j;
      continue;
    }
    if (reads_s(it, s) && !in_s0) return true;
    // A D store fetches all 64 bits from the register file, so both halves must be there, even one
    // known to be zero. S5 belongs to D2, found as 5 / 2.
    if (it.kind == Kind::VstrD && (it.rd == s / 2)) return true;
    if ((written_sregs(it) >> s) & 1) return false;
    if (zero) continue;
    if (it.kind == Kind::VldrS || it.kind == Kind::VstrS) {
      if (!spinned(pins, it.rd)) in_s0 = false;
    } else if ((it.kind == Kind::LitS || (it.kind == Kind::VmovCore && !it.flag)) && plan.keep_s0[j]) {
      in_s0 = false;
    } else if (it.kind == Kind::VmovS && !spinned(pins, it.rd) && !spinned(pins, it.rn)) {
      in_s0 = false;
    }
  }
  // The S registers sit above the core registers in the live mask, so S0 is bit 16 and S31 is bit
  // 47.
  return (live_after >> (16 + s)) & 1;
}

}  // namespace

// Offsets are judged relative to base, the guest offset that the host address register stands for,
// so the answer can change when translate picks another anchor.
bool init_items_pair(const std::vector<InitItem>& items, std::size_t i, std::int32_t base) {
  if (i + 1 >= items.size()) return false;
  const InitItem &a = items[i], &b = items[i + 1];
  if (a.kind != b.kind) return false;
  const bool words = (a.kind == Kind::Ldr || a.kind == Kind::Str) && a.size == 4 && b.size == 4;
  if (!words && a.kind != Kind::VldrS && a.kind != Kind::VstrS) return false;
  // A64 leaves a load pair with two equal destinations unpredictable. Storing one register twice
  // is fine, so stores are not restricted.
  if ((a.kind == Kind::Ldr || a.kind == Kind::VldrS) && a.rd == b.rd) return false;
  const std::int32_t ra = a.offset - base, rb = b.offset - base;
  // LDP and STP scale their immediate by 4, so an offset such as 2 cannot be paired.
  if (ra % 4 != 0) return false;
  // The second access may lie on either side. With base -8, offsets -4 and -8 become 4 and 0 and
  // pair in descending order; ra >= 4 keeps the lower address from falling before the anchor.
  return rb == ra + 4 || (ra >= 4 && rb == ra - 4);
}

// The order of the passes matters: keep_in_s0 and both write tests read the pairs, and
// s_write_needed also reads keep_s0 for the item and for those after it. Computing the skips
// earlier would rest them on plans not yet made.
InitRunPlan plan_init_run(const InitRun& run, std::int32_t base, const CorePins& gpr_pins, const VfpPins& vfp_pins,
                          std::uint64_t live_after) {
  const auto& items = run.items;
  const std::size_t n = items.size();
  InitRunPlan plan{std::vector<bool>(n), std::vector<bool>(n), std::vector<bool>(n), std::vector<bool>(n)};
  // Pairing is greedy from the front: words at 0, 4 and 8 give one pair and one single access,
  // because the index steps over the second half.
  for (std::size_t i = 0; i < n; ++i)
    if (init_items_pair(items, i, base)) plan.pair[i] = true, ++i;
  // plan.pair marks first halves only. This marks the second ones, whose loads always store their
  // registers and so must not be given a skip.
  std::vector<bool> second(n);
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (plan.pair[i]) second[i + 1] = true;
  for (std::size_t i = 0; i < n; ++i) {
    const InitItem& it = items[i];
    // Only values that arrive in a W register or as a non-zero literal need the choice; loads and
    // moves between S registers pass through s0 anyway, and zeros are read as wzr.
    if ((it.kind == Kind::VmovCore && !it.flag) || (it.kind == Kind::LitS && it.imm != 0)) {
      const std::uint8_t s = moved_s(it);
      if (!spinned(vfp_pins, s)) plan.keep_s0[i] = keep_in_s0(run, plan, i, s, vfp_pins);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const InitItem& it = items[i];
    const bool core_result = (it.kind == Kind::Ldr && !plan.pair[i] && !second[i]) ||
                             (it.kind >= Kind::LitWord && it.kind <= Kind::MulAcc) ||
                             (it.kind == Kind::VmovCore && it.flag);
    // A pinned register has no register-file store to leave out. Doubleword loads are not among
    // the results above, so they too always reach the file.
    if (core_result && it.rd <= 14 && !gpr_pins[it.rd].pinned)
      plan.core_skip[i] = !core_write_needed(run, plan, i, it.rd, gpr_pins, live_after);
    const bool s_result = (it.kind == Kind::VldrS && !plan.pair[i] && !second[i]) ||
                          (it.kind == Kind::VmovCore && !it.flag) || (it.kind == Kind::VmovS && it.rd != it.rn) ||
                          it.kind == Kind::LitS;
    if (s_result) {
      const std::uint8_t s = it.kind == Kind::VmovCore ? it.rn : it.rd;
      if (!spinned(vfp_pins, s)) plan.s_skip[i] = !s_write_needed(run, plan, i, s, vfp_pins, live_after);
    }
  }
  return plan;
}

namespace {

// ---- value items over either stream -----------------------------------------------

// An S value a host S register holds.
struct Holder {
  // Names one S register at a time. Moving the value on to another S register renames the holder,
  // after which the old name must be read elsewhere.
  bool valid = false;
  std::uint8_t s = 0;
  bool names(std::uint8_t x) const { return valid && s == x; }
  void drop(std::uint8_t x) {
    if (names(x)) valid = false;
  }
};

// What one path knows while it emits: w9's guest register, the core
// registers known to hold zero, s0's and s1's S registers and the S
// registers known to hold zero.
struct Track {
  // These facts describe the point reached in one path's instruction stream. A stale entry makes a
  // later item read the wrong host register without any load, so every emitter that overwrites w9,
  // s0 or s1 has to correct them.
  W9Record w9;
  std::uint16_t zero = 0;
  Holder s0, s1;
  std::uint32_t szero = 0;
  bool is_zero(std::uint8_t r) const { return (zero >> r) & 1; }
  bool is_szero(std::uint8_t s) const { return (szero >> s) & 1; }
  // Used whenever S register s gets a new value that neither host register is known to hold.
  void drop_s(std::uint8_t s) {
    s0.drop(s);
    s1.drop(s);
  }
};

// One path: the fast one through the emit sink, or the slow one appended
// to the cold stream.
struct Lane {
  // Both lanes share the emitter's pins but each has its own Track, as the two paths reach the
  // same item with different registers filled.
  FnEmitter& e;
  ColdBuf* cold = nullptr;
  Track t;

  const CorePins& pins() const { return e.plan.gpr_pins; }
  const VfpPins& vpins() const { return e.plan.vfp_pins; }
  // Returns a pin, w9, wzr or temp, whichever holds guest register n. The record is not changed by
  // a load, so a caller that loads into w9 has to update t.w9 itself.
  std::uint8_t src(std::uint8_t temp, std::uint8_t n) {
    return cold ? init_run_reg_or_load_direct(*cold, pins(), temp, n, t.w9, t.zero)
                : init_run_reg_or_load(e, temp, n, t.w9, t.zero);
  }
  // Whether src(temp, n) loads from the register file.
  bool loads(std::uint8_t n) const { return !pinned(pins(), n) && !t.w9.names(n) && !t.is_zero(n); }
  // Ends each core result: v is the host register that holds it, and the w9 record and zero mask
  // are brought up to date even when the store is skipped.
  void put(bool skip, std::uint8_t v, std::uint8_t r) {
    if (cold) {
      init_run_store_reg_direct(*cold, pins(), skip, v, r, t.w9, t.zero);
    } else {
      init_run_store_reg(e, skip, v, r, t.w9, t.zero);
    }
  }
  // The two streams have different types, so the callback is generic and is compiled once for
  // each.
  template <class F>
  void with(F&& f) {
    if (cold) {
      f(*cold);
    } else {
      f(e.sink());
    }
  }
};

// ADD and SUB take twelve bits, optionally shifted left by twelve: 4095 and 0x5000 fit, 0x1001
// does not.
bool fits_add_imm(std::uint32_t v) { return v < 4096 || ((v & 0xFFF) == 0 && v < (1u << 24)); }
bool logical_imm(std::uint32_t v) { return a64_elf::encode::encode_logical_imm(v, false).has_value(); }

// Callers pass amounts of 1 to 31 only; amount 0, which means something else for most ARM shifts,
// has been settled before.
template <class S>
void shift_imm(S&& s, std::uint8_t d, std::uint8_t m, A64Shift sh, std::uint32_t amount) {
  switch (sh) {
    case A64Shift::Lsl: return ops::emit_lsl_w_imm(s, d, m, amount);
    case A64Shift::Lsr: return ops::emit_lsr_w_imm(s, d, m, amount);
    case A64Shift::Asr: return ops::emit_asr_w_imm(s, d, m, amount);
    case A64Shift::Ror: return ops::emit_ror_w_imm(s, d, m, amount);
  }
}

// res: the register that holds the result afterwards (d, or wzr for a zero,
// or the source of an unshifted MOV).
template <class S>
void alu_imm(S&& s, Lane& L, const InitItem& it, std::uint8_t d, bool pin_d, std::uint8_t& res) {
  // A pinned destination must really receive the zero. For an unpinned one no code is needed: the
  // caller stores wzr and records the register as zero.
  auto zero_result = [&] { pin_d ? ops::emit_mov_w(s, d, kZr) : void(res = kZr); };
  const std::uint32_t imm = it.imm;
  if (it.opcode == kMov) return imm ? ops::emit_mov_w_imm32(s, d, imm) : zero_result();
  if (it.opcode == kMvn) return imm == 0xFFFFFFFF ? zero_result() : ops::emit_mov_w_imm32(s, d, ~imm);
  // A loaded operand goes to w10, leaving w11 free for an immediate that has no short form, and w9
  // untouched until the result replaces it.
  const std::uint8_t n = L.src(10, it.rn);
  switch (it.opcode) {
    case kAnd:
      if (logical_imm(imm)) return ops::emit_and_w_imm(s, d, n, imm);
      break;
    case kEor:
      if (logical_imm(imm)) return ops::emit_eor_w_imm(s, d, n, imm);
      break;
    case kOrr:
      if (logical_imm(imm)) return ops::emit_orr_w_imm(s, d, n, imm);
      break;
    case kBic:
      // A64 has no BIC with an immediate, so the inverted mask is used with AND. Clearing 0xFF
      // becomes AND with 0xFFFFFF00.
      if (logical_imm(~imm)) return ops::emit_and_w_imm(s, d, n, ~imm);
      break;
    case kAdd:
    case kSub: {
      bool add = it.opcode == kAdd;
      std::uint32_t v = imm;
      // A large unsigned value may be a small negative one: adding 0xFFFFFFFC does not fit, but
      // its negation is 4, so SUB #4 is emitted.
      if (!fits_add_imm(v) && fits_add_imm(0u - v)) v = 0u - v, add = !add;
      if (!fits_add_imm(v)) break;
      if (n == kZr) {  // ADD/SUB immediate would read SP: the value is known
        const std::uint32_t value = add ? v : 0u - v;
        return value ? ops::emit_mov_w_imm32(s, d, value) : zero_result();
      }
      // Adding zero is a plain copy, and nothing at all when source and destination are the same
      // host register.
      if (v == 0) return d == n ? void() : ops::emit_mov_w(s, d, n);
      return add ? ops::emit_add_w_imm(s, d, n, v) : ops::emit_sub_w_imm(s, d, n, v);
    }
    case kRsb:
      // Only a reverse subtract from zero has a short form, NEG. Other immediates go to the
      // register form below, where w11 is the first operand.
      if (imm != 0) break;
      if (n == kZr) return zero_result();
      return ops::emit_neg_w(s, d, n);
    default: break;
  }
  // Reached when the immediate cannot be encoded. It must not go to w10 or w9, since either may
  // hold the operand n.
  ops::emit_mov_w_imm32(s, 11, imm);
  switch (it.opcode) {
    case kAnd: return ops::emit_and_w(s, d, n, 11);
    case kEor: return ops::emit_eor_w(s, d, n, 11);
    case kSub: return ops::emit_sub_w(s, d, n, 11);
    case kRsb: return ops::emit_sub_w(s, d, 11, n);
    case kAdd: return ops::emit_add_w(s, d, n, 11);
    case kOrr: return ops::emit_orr_w(s, d, n, 11);
    case kBic: return ops::emit_bic_w(s, d, n, 11);
    default: platform::die("store run: ALU opcode " + std::to_string(it.opcode));
  }
}

template <class S>
void alu_reg(S&& s, Lane& L, const InitItem& it, std::uint8_t d, bool pin_d, std::uint8_t& res) {
  auto sh = static_cast<A64Shift>(it.shift);
  std::uint32_t amount = it.amount;
  // ARM's amount 0 means 32 for LSR (the operand is 0, Rm is not read) and
  // ASR (the sign).
  const bool lsr32 = amount == 0 && sh == A64Shift::Lsr;
  std::uint8_t m = lsr32 ? kZr : L.src(11, it.rm);
  if (lsr32) sh = A64Shift::Lsl;
  // Shifting right arithmetically by 31 fills the word with the sign bit, just as ARM's shift by
  // 32 does, and A64 can encode only up to 31.
  if (amount == 0 && sh == A64Shift::Asr) amount = 31;
  const bool shifted = amount != 0;
  if (!shifted) sh = A64Shift::Lsl;
  if (it.opcode == kMvn) return ops::emit_mvn_w_shifted(s, d, m, sh, amount);
  if (it.opcode == kMov) {
    if (shifted) return shift_imm(s, d, m, sh, amount);
    // Nothing is emitted for an unpinned destination: the register holding the source is handed
    // back and stored as Rd. core_write_needed relies on this when it assumes such a result is not
    // in w9.
    if (!pin_d) return void(res = m);
    if (m != d) ops::emit_mov_w(s, d, m);
    return;
  }
  const std::uint8_t n = L.src(10, it.rn);
  if (it.opcode == kRsb) {
    // A64 can shift only the second operand of SUB, and here the shifted value is the first, so it
    // is formed in w11 beforehand.
    if (!shifted) return ops::emit_sub_w(s, d, m, n);
    shift_imm(s, 11, m, sh, amount);
    return ops::emit_sub_w(s, d, 11, n);
  }
  // ADD and SUB accept no ROR operand in A64, though the logical operations do. The rotation is
  // done into w11 and the operand then counts as unshifted.
  if (sh == A64Shift::Ror && (it.opcode == kAdd || it.opcode == kSub)) {
    ops::emit_ror_w_imm(s, 11, m, amount);
    m = 11, sh = A64Shift::Lsl, amount = 0;
  }
  switch (it.opcode) {
    case kAnd: return ops::emit_and_w_shifted(s, d, n, m, sh, amount);
    case kEor: return ops::emit_eor_w_shifted(s, d, n, m, sh, amount);
    case kOrr: return ops::emit_orr_w_shifted(s, d, n, m, sh, amount);
    case kBic: return ops::emit_bic_w_shifted(s, d, n, m, sh, amount);
    case kAdd: return ops::emit_add_w_shifted(s, d, n, m, sh, amount);
    case kSub: return ops::emit_sub_w_shifted(s, d, n, m, sh, amount);
    default: platform::die("store run: ALU opcode " + std::to_string(it.opcode));
  }
}

// A value item whose result is a core register. skip: the plan leaves out
// its register-file store.
template <class S>
void core_value(S&& s, Lane& L, const InitItem& it, bool skip) {
  Track& t = L.t;
  const bool pin_d = pinned(L.pins(), it.rd);
  // An unpinned result is built in w9, where the next items can find it. An operand may also be in
  // w9, so any sequence of more than one word must read it before writing d.
  const std::uint8_t d = pin_d ? L.pins()[it.rd].host : 9;
  std::uint8_t res = d;
  auto zero_result = [&] { pin_d ? ops::emit_mov_w(s, d, kZr) : void(res = kZr); };
  // MOVT and BFI keep the other bits of Rd: its old value into w9 first.
  auto old_into_w9 = [&] {
    // A known zero is taken from wzr instead of being loaded.
    if (t.is_zero(it.rd)) return ops::emit_mov_w(s, 9, kZr);
    ops::emit_ldr_w_uimm(s, 9, ops::kGuestStateReg, 4u * it.rd);
  };
  switch (it.kind) {
    case Kind::LitWord: it.imm ? ops::emit_mov_w_imm32(s, d, it.imm) : zero_result(); break;
    case Kind::MovWide:
      if (!it.flag) {
        it.imm ? ops::emit_mov_w_imm32(s, d, it.imm) : zero_result();
        break;
      }
      // MOVK changes its destination in place, so d must hold the old value first. A pin always
      // does, and w9 does when its record names Rd.
      if (!pin_d && !t.w9.names(it.rd)) old_into_w9();
      // The halfword goes to bits 20 to 5: MOVT #0x1234 into w9 gives 0x72A00000 | 0x24680 | 9 =
      // 0x72A24689. The low half of d stays as it was, as MOVT requires.
      ops::emit_word(s, kMovkWLsl16 | it.imm << 5 | d);
      break;
    case Kind::AluImm: alu_imm(s, L, it, d, pin_d, res); break;
    case Kind::AluReg: alu_reg(s, L, it, d, pin_d, res); break;
    case Kind::BitExtract:
      // As an extract, immr is the first bit and imms the last: eight bits from bit 4 give 4 and
      // 11, and a 16-bit extension gives 0 and 15.
      ops::emit_word(s, bitfield(it.flag ? kSbfmW : kUbfmW, d, L.src(10, it.rn), it.lsb, it.lsb + it.width - 1));
      break;
    case Kind::BitInsert: {
      std::uint8_t v = it.rn == 15 ? kZr : L.src(11, it.rn);
      if (!pin_d && !t.w9.names(it.rd)) {
        // The value to insert sits in w9, which is about to receive the old Rd, so it moves to w11
        // first. Without this the field would be filled from Rd itself.
        if (v == 9) ops::emit_mov_w(s, 11, 9), v = 11;
        old_into_w9();
      }
      // Inserting is a rotation to the right by 32 - lsb: four bits at bit 8 give immr 24 and imms
      // 3. The remainder keeps lsb 0 from producing 32, which the field cannot hold.
      ops::emit_word(s, bitfield(kBfmW, d, v, (32 - it.lsb) % 32, it.width - 1));
      break;
    }
    case Kind::MulAcc: {
      // MUL is MADD with wzr as the addend, so the accumulator keeps this default when the flag is
      // clear.
      std::uint8_t m = kZr, rs = kZr, a = kZr;
      if (!it.flag) {
        m = L.src(10, it.rm), rs = L.src(11, it.rn);
      } else if (t.w9.names(it.rm)) {
        m = 9, rs = L.src(10, it.rn), a = L.src(11, it.ra);
      } else if (t.w9.names(it.rn)) {
        rs = 9, m = L.src(10, it.rm), a = L.src(11, it.ra);
      } else {
        const bool loaded = L.loads(it.ra);
        a = L.src(9, it.ra);
        // w9 now holds the accumulator, not the register the record names. When Rd is pinned the
        // result does not pass through w9, so an old record left valid would mislead later items.
        if (loaded) t.w9.valid = false;
        m = L.src(10, it.rm), rs = L.src(11, it.rn);
      }
      ops::emit_word(s, kMaddW | std::uint32_t{rs} << 16 | std::uint32_t{a} << 10 | std::uint32_t{m} << 5 | d);
      break;
    }
    case Kind::VmovCore: {  // Rt <- Sn
      const std::uint8_t sn = it.rn;
      // The cheapest holder wins: the pin, a known zero, s0 or s1, then the register file. The
      // plan has made sure the file is current whenever this last choice is reached.
      if (spinned(L.vpins(), sn)) {
        ops::emit_fmov_w_from_s(s, d, L.vpins()[sn].host);
      } else if (t.is_szero(sn)) {
        zero_result();
      } else if (t.s0.names(sn) || t.s1.names(sn)) {
        ops::emit_fmov_w_from_s(s, d, t.s0.names(sn) ? 0 : 1);
      } else {
        ops::emit_ldr_w_uimm(s, d, ops::kVfpStateReg, sreg(sn));
      }
      break;
    }
    default: platform::die("store run: not a core value item");
  }
  // Every kind ends here, so the register-file store, the w9 record and the zero mask are handled
  // in one place.
  L.put(skip, res, it.rd);
}

// A value item whose result is an S register. skip: the plan leaves out its
// register-file store; keep: the value also stays in s0.
template <class S>
void s_value(S&& s, Lane& L, const InitItem& it, bool skip, bool keep) {
  Track& t = L.t;
  const VfpPins& vp = L.vpins();
  const std::uint8_t sd = it.kind == Kind::VmovCore ? it.rn : it.rd;
  const std::uint32_t bit_d = 1u << sd;
  // sd is always an unpinned register when this is used. Skipping drops the store alone; the
  // tracking at the call sites still happens, since later items depend on it.
  auto store = [&](std::uint8_t v, bool w) {  // v: a W register (w) or an S register
    if (skip) return;
    if (w) return ops::emit_str_w_uimm(s, v, ops::kVfpStateReg, sreg(sd));
    ops::emit_str_s_uimm(s, v, ops::kVfpStateReg, sreg(sd));
  };
  if (it.kind == Kind::VmovS && it.rd == it.rn) return;
  // Pinned S registers live only in their host register, so there is no file store and neither
  // skip nor keep applies.
  if (spinned(vp, sd)) {
    const std::uint8_t p = vp[sd].host;
    if (it.kind == Kind::VmovCore) {
      ops::emit_fmov_s_from_w(s, p, L.src(10, it.rd));
    } else if (it.kind == Kind::LitS) {
      // A negative result means the literal has no FMOV immediate form; it is then built in w10,
      // which leaves the value recorded in w9 intact.
      const int imm8 = it.imm ? vfp::vfp_imm8_expand(it.imm) : -1;
      if (it.imm == 0) {
        ops::emit_fmov_s_from_w(s, p, kZr);
      } else if (imm8 >= 0) {
        ops::emit_fmov_s_imm(s, p, static_cast<std::uint32_t>(imm8));
      } else {
        ops::emit_mov_w_imm32(s, 10, it.imm);
        ops::emit_fmov_s_from_w(s, p, 10);
      }
    } else {  // VmovS
      const std::uint8_t sm = it.rn;
      if (spinned(vp, sm)) {
        if (vp[sm].host != p) ops::emit_fmov_s(s, p, vp[sm].host);
      } else if (t.is_szero(sm)) {
        ops::emit_fmov_s_from_w(s, p, kZr);
      } else if (t.s0.names(sm) || t.s1.names(sm)) {
        ops::emit_fmov_s(s, p, t.s0.names(sm) ? 0 : 1);
      } else {
        ops::emit_ldr_s_uimm(s, p, ops::kVfpStateReg, sreg(sm));
      }
    }
    // A read of a pinned register takes the pin before any tracked fact, so nothing is recorded
    // for it and leftover facts are removed.
    t.drop_s(sd);
    t.szero &= ~bit_d;
    return;
  }
  if (it.kind == Kind::VmovS) {
    const std::uint8_t sm = it.rn;
    bool joined = false, in_s0 = false;
    if (spinned(vp, sm)) {
      store(vp[sm].host, false);
    } else if (t.is_szero(sm)) {
      store(kZr, true);
      joined = true;
    } else {
      // A source found in s1 is copied to s0 first, because s0 is the register the plan assumes
      // the moved value ends up in.
      if (!t.s0.names(sm)) {
        t.s1.names(sm) ? ops::emit_fmov_s(s, 0, 1) : ops::emit_ldr_s_uimm(s, 0, ops::kVfpStateReg, sreg(sm));
      }
      store(0, false);
      in_s0 = true;
    }
    t.drop_s(sd);
    // s0 is renamed to the destination. A later read of the source loads it from the file, which
    // s_write_needed allows for by ending the source's stay in s0 at such a move.
    if (in_s0) t.s0 = {true, sd};
    // Zero passes from source to destination, so readers of either can use wzr.
    t.szero = joined ? t.szero | bit_d : t.szero & ~bit_d;
    return;
  }
  // VMOV Sn, Rt or a float literal: a 32-bit pattern from a W register.
  std::uint8_t v = kZr;
  if (it.kind == Kind::VmovCore) {
    v = L.src(10, it.rd);
  } else if (it.imm != 0) {
    const int imm8 = vfp::vfp_imm8_expand(it.imm);
    // An encodable literal is formed directly in s0 and stored from there, which saves the trip
    // through w10.
    if (keep && imm8 >= 0) {
      ops::emit_fmov_s_imm(s, 0, static_cast<std::uint32_t>(imm8));
      store(0, false);
      t.szero &= ~bit_d;
      t.s1.drop(sd);
      t.s0 = {true, sd};
      return;
    }
    ops::emit_mov_w_imm32(s, 10, it.imm);
    v = 10;
  }
  store(v, true);
  // True for a zero literal and also for a core register known to hold zero, since src returned
  // wzr. The value is then tracked as zero, and a planned copy in s0 is not needed.
  if (v == kZr) {
    t.szero |= bit_d;
    t.drop_s(sd);
    return;
  }
  t.szero &= ~bit_d;
  t.s1.drop(sd);
  // Without the extra copy s0 may still name sd with its former value, so that name is dropped.
  if (!keep) return t.s0.drop(sd);
  ops::emit_fmov_s_from_w(s, 0, v);
  t.s0 = {true, sd};
}

bool s_result(const InitItem& it) {
  return it.kind == Kind::LitS || it.kind == Kind::VmovS || (it.kind == Kind::VmovCore && !it.flag);
}

void emit_value(Lane& L, const InitItem& it, bool skip, bool keep) {
  // Chooses the emitter by the destination's register file; keep has a meaning only for S results.
  L.with([&](auto&& s) { s_result(it) ? s_value(s, L, it, skip, keep) : core_value(s, L, it, skip); });
}

// ---- fast path ----------------------------------------------------------------------------

class RunEmitter {
 public:
  // base_ starts at the run's lowest offset and may be moved by translate. The slow lane writes
  // straight into the emitter's cold stream.
  RunEmitter(FnEmitter& e, MemoryEmitter& mem, const InitRun& run, std::uint64_t live_after)
      : e_(e), mem_(mem), run_(run), live_after_(live_after), base_(run.lowest), fast_{e, nullptr, {}}, slow_{e, &e.cold_stream(), {}} {}

  void emit(LabelId slow, LabelId resume);

 private:
  const planner::Pin& pin(std::uint8_t n) const { return e_.plan.gpr_pins[n]; }
  const planner::Pin& vpin(std::uint8_t s) const { return e_.plan.vfp_pins[s]; }
  std::uint8_t dest_of(std::uint8_t n, std::uint8_t temp) const { return pin(n).pinned ? pin(n).host : temp; }
  std::uint8_t sdest_of(std::uint8_t s, std::uint8_t temp) const { return vpin(s).pinned ? vpin(s).host : temp; }
  // Every fast access is made at this distance from addr_, so addr_ and base_ must always change
  // together.
  std::int32_t rel(const InitItem& it) const { return it.offset - base_; }
  void fast_pair(std::size_t i);
  void word_load_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o);
  void word_store_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o);
  void s_load_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o);
  void s_store_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o);
  void fast_memory(std::size_t i);
  void note_core_write(std::uint8_t r, bool skipped);
  void cold_item(const InitItem& it);
  void cold_base_address(const InitItem& it);

  struct Translation {
    std::uint8_t record;  // page record register of the stamp
    bool cached;          // through the write cache (stamped once per page)
    std::optional<LabelId> refresh, back;
  };
  Translation translate(LabelId slow);
  std::optional<std::uint32_t> constant_start() const;

  FnEmitter& e_;
  MemoryEmitter& mem_;
  const InitRun& run_;
  std::uint64_t live_after_;
  std::uint8_t addr_ = 12;  // host address of the base plus base_
  std::int32_t base_;
  // Set when this run's page resolve also fills the write cache; emit then publishes the new
  // cached address after the run.
  bool seed_ = false;
  InitRunPlan plan_;
  Lane fast_, slow_;
  std::uint16_t skipped_ = 0;  // core registers whose last write left out the register file
};

void RunEmitter::note_core_write(std::uint8_t r, bool skipped) {
  const auto bit = static_cast<std::uint16_t>(1u << r);
  // Tracks the last write only: a later result that does reach the file clears the mark. Pinned
  // registers are never marked, as their value does not live in the file.
  skipped_ = static_cast<std::uint16_t>(skipped && !pin(r).pinned ? skipped_ | bit : skipped_ & ~bit);
}

// LDP into w9/w10 (or the pins); both always reach the register file.
void RunEmitter::word_load_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o) {
  auto s = e_.sink();
  Track& t = fast_.t;
  const std::uint8_t p = dest_of(lo, 9), q = dest_of(hi, 10);
  ops::emit_ldp_w(s, p, q, addr_, o);
  const bool free_lo = !pin(lo).pinned, free_hi = !pin(hi).pinned;
  // Two neighbouring guest registers are stored with one STP in either order. The lower-numbered
  // register always takes the lower slot, so a descending pair stores w10 before w9.
  if (free_lo && free_hi && hi == lo + 1) {
    ops::emit_stp_w(s, 9, 10, ops::kGuestStateReg, 4 * lo);
  } else if (free_lo && free_hi && lo == hi + 1) {
    ops::emit_stp_w(s, 10, 9, ops::kGuestStateReg, 4 * hi);
  } else {
    if (free_lo) ops::emit_str_w_uimm(s, 9, ops::kGuestStateReg, 4u * lo);
    if (free_hi) ops::emit_str_w_uimm(s, 10, ops::kGuestStateReg, 4u * hi);
  }
  // w9 was overwritten only if lo is unpinned. Otherwise it kept its old content, which is stale
  // just when the record names a register loaded here.
  if (free_lo) {
    t.w9 = {true, lo};
  } else if (t.w9.names(lo) || t.w9.names(hi)) {
    t.w9.valid = false;
  }
  t.zero &= static_cast<std::uint16_t>(~(1u << lo | 1u << hi));
  note_core_write(lo, false);
  note_core_write(hi, false);
}

void RunEmitter::word_store_pair(std::uint8_t vlo, std::uint8_t vhi, std::int32_t o) {
  auto s = e_.sink();
  Track& t = fast_.t;
  // Fresh means that reading the register would cost a load from the register file.
  auto fresh = [&](std::uint8_t r) { return fast_.loads(r); };
  if (!pin(vlo).pinned && fresh(vlo) && fresh(vhi) && (vhi == vlo + 1 || vlo == vhi + 1)) {
    // Consecutive guest registers come from the register file in one LDP.
    if (vhi == vlo + 1) {
      ops::emit_ldp_w(s, 9, 10, ops::kGuestStateReg, 4 * vlo);
    } else {
      ops::emit_ldp_w(s, 10, 9, ops::kGuestStateReg, 4 * vhi);
    }
    // The record names the register in w9, which is the one stored at the lower address whichever
    // way the guest numbers run.
    t.w9 = {true, vlo};
    return ops::emit_stp_w(s, 9, 10, addr_, o);
  }
  std::uint8_t a = 0;
  if (!fresh(vlo)) {
    // w9 already holds the second value, so the first is loaded into w10. The later src call then
    // finds the second in w9 and emits nothing.
    a = fast_.src(9, vlo);
  } else if (t.w9.names(vhi) && vlo != vhi) {
    a = fast_.src(10, vlo);
  } else {
    a = fast_.src(9, vlo);
    t.w9 = {true, vlo};
  }
  // The same register in both slots is read once and named twice in the STP.
  const std::uint8_t b = vlo == vhi ? a : fast_.src(10, vhi);
  ops::emit_stp_w(s, a, b, addr_, o);
}

void RunEmitter::s_load_pair(std::uint8_t lo, std::uint8_t hi, std::int32_t o) {
  auto s = e_.sink();
  Track& t = fast_.t;
  ops::emit_ldp_s(s, sdest_of(lo, 0), sdest_of(hi, 1), addr_, o);
  const bool free_lo = !vpin(lo).pinned, free_hi = !vpin(hi).pinned;
  if (free_lo && free_hi && hi == lo + 1) {
    ops::emit_stp_s(s, 0, 1, ops::kVfpStateReg, sreg(lo));
  } else if (free_lo && free_hi && lo == hi + 1) {
    ops::emit_stp_s(s, 1, 0, ops::kVfpStateReg, sreg(hi));
  } else {
    if (free_lo) ops::emit_str_s_uimm(s, 0, ops::kVfpStateReg, sreg(lo));
    if (free_hi) ops::emit_str_s_uimm(s, 1, ops::kVfpStateReg, sreg(hi));
  }
  // A host register that was just loaded takes its new name. One that was not is made invalid if
  // it names either register, since its copy is now out of date.
  auto follow = [&](Holder& h, bool mine, std::uint8_t r) {
    if (mine) {
      h = {true, r};
    } else if (h.names(lo) || h.names(hi)) {
      h.valid = false;
    }
  };
  follow(t.s0, free_lo, lo);
  follow(t.s1, free_hi, hi);
  t.szero &= ~(1u << lo | 1u << hi);
}

void RunEmitter::s_store_pair(std::uint8_t slo, std::uint8_t shi, std::int32_t o) {
  auto s = e_.sink();
  Track& t = fast_.t;
  const bool free_lo = !vpin(slo).pinned, free_hi = !vpin(shi).pinned;
  // Two zeros are stored as a pair of wzr without touching s0 or s1. A single zero cannot do this,
  // because STP needs both registers from the same file.
  if (free_lo && free_hi && t.is_szero(slo) && t.is_szero(shi)) return ops::emit_stp_w(s, kZr, kZr, addr_, o);
  auto held = [&](std::uint8_t r) -> std::optional<std::uint8_t> {
    if (vpin(r).pinned) return vpin(r).host;
    if (t.s0.names(r)) return std::uint8_t{0};
    if (t.s1.names(r)) return std::uint8_t{1};
    return std::nullopt;
  };
  std::optional<std::uint8_t> a = held(slo), b = held(shi);
  // Both values must come from the file and be neighbours there, so one LDP fetches them. Known
  // zeros are left out: the plan may have skipped their store, and the file may hold an old word.
  if (!a && !b && slo != shi && !t.is_szero(slo) && !t.is_szero(shi) && (shi == slo + 1 || slo == shi + 1)) {
    if (shi == slo + 1) {
      ops::emit_ldp_s(s, 0, 1, ops::kVfpStateReg, sreg(slo));
    } else {
      ops::emit_ldp_s(s, 1, 0, ops::kVfpStateReg, sreg(shi));
    }
    t.s0 = {true, slo};
    t.s1 = {true, shi};
    a = 0, b = 1;
  }
  // Puts one missing value into host register h and renames the matching holder. A zero is made
  // from wzr instead of being read from the file.
  auto fill = [&](std::uint8_t h, std::uint8_t r) {
    if (t.is_szero(r)) {
      ops::emit_fmov_s_from_w(s, h, kZr);
    } else {
      ops::emit_ldr_s_uimm(s, h, ops::kVfpStateReg, sreg(r));
    }
    (h == 0 ? t.s0 : t.s1) = {true, r};
    return h;
  };
  // The missing value must not land on the one already held: if the other half is in s0 this uses
  // s1, else s0. The second line makes the same choice the other way round.
  if (!a) a = fill(b == 0 ? 1 : 0, slo);
  if (!b) b = slo == shi ? *a : fill(*a == 1 ? 0 : 1, shi);
  ops::emit_stp_s(s, *a, *b, addr_, o);
}

// Adjacent word or S accesses at a word offset: one LDP/STP.
void RunEmitter::fast_pair(std::size_t i) {
  const InitItem &a = run_.items[i], &b = run_.items[i + 1];
  // Puts the two items in address order, since plan.pair allows a descending pair while LDP and
  // STP name the lower address first.
  const bool up = rel(b) == rel(a) + 4;
  const InitItem &lo = up ? a : b, &hi = up ? b : a;
  switch (a.kind) {
    case Kind::Ldr: return word_load_pair(lo.rd, hi.rd, rel(lo));
    case Kind::Str: return word_store_pair(lo.rd, hi.rd, rel(lo));
    case Kind::VldrS: return s_load_pair(lo.rd, hi.rd, rel(lo));
    default: return s_store_pair(lo.rd, hi.rd, rel(lo));
  }
}

void RunEmitter::fast_memory(std::size_t i) {
  const InitItem& it = run_.items[i];
  auto s = e_.sink();
  Track& t = fast_.t;
  const std::int32_t o = rel(it);
  switch (it.kind) {
    case Kind::Str: {
      // Asked before src, whose answer does not tell a loaded w9 from one that already held the
      // value. The record is updated only after a real load.
      const bool loaded = fast_.loads(it.rd);
      const std::uint8_t v = fast_.src(9, it.rd);
      if (loaded) t.w9 = {true, it.rd};
      if (it.size == 1) return ops::emit_strb_uimm(s, v, addr_, o);
      // The scaled halfword form needs an even distance. An odd one can arise because the distance
      // is taken from the run's lowest byte.
      if (it.size == 2 && o % 2) return ops::emit_sturh_w(s, v, addr_, o);
      if (it.size == 2) return ops::emit_strh_uimm(s, v, addr_, o);
      return o % 4 ? ops::emit_stur_w(s, v, addr_, o) : ops::emit_str_w_uimm(s, v, addr_, o);
    }
    case Kind::Strd: {
      const std::uint8_t r = it.rd;
      std::uint8_t lo = 0;
      if (!fast_.loads(r)) {
        lo = fast_.src(9, r);
      } else if (t.w9.names(r + 1) && !pin(r + 1).pinned) {
        lo = fast_.src(10, r);
      } else {
        lo = fast_.src(9, r);
        t.w9 = {true, r};
      }
      const std::uint8_t hi = fast_.src(10, r + 1);
      // STP encodes multiples of 4 only; any other distance is written as two unscaled stores, the
      // lower word first.
      if (o % 4 == 0) return ops::emit_stp_w(s, lo, hi, addr_, o);
      ops::emit_stur_w(s, lo, addr_, o);
      return ops::emit_stur_w(s, hi, addr_, o + 4);
    }
    case Kind::Ldr: {
      const std::uint8_t d = dest_of(it.rd, 9);
      if (it.size == 1) {
        it.flag ? ops::emit_ldrsb_w_uimm(s, d, addr_, o) : ops::emit_ldrb_uimm(s, d, addr_, o);
      } else if (it.size == 2 && o % 2) {
        it.flag ? ops::emit_ldursh_w(s, d, addr_, o) : ops::emit_ldurh_w(s, d, addr_, o);
      } else if (it.size == 2) {
        it.flag ? ops::emit_ldrsh_w_uimm(s, d, addr_, o) : ops::emit_ldrh_uimm(s, d, addr_, o);
      } else if (o % 4) {
        ops::emit_ldur_w(s, d, addr_, o);
      } else {
        ops::emit_ldr_w_uimm(s, d, addr_, o);
      }
      // The value sits in the pin or in w9, so put needs no move. It stores w9 to the file unless
      // the plan found that every later reader meets it in w9.
      fast_.put(plan_.core_skip[i], d, it.rd);
      return note_core_write(it.rd, plan_.core_skip[i]);
    }
    case Kind::Ldrd: {
      const std::uint8_t r = it.rd, p = dest_of(r, 9), q = dest_of(r + 1, 10);
      if (o % 4 == 0) {
        ops::emit_ldp_w(s, p, q, addr_, o);
      } else {
        ops::emit_ldur_w(s, p, addr_, o);
        ops::emit_ldur_w(s, q, addr_, o + 4);
      }
      // Both words always reach the register file, as the plan grants no skip to a doubleword
      // load.
      const bool free_lo = !pin(r).pinned, free_hi = !pin(r + 1).pinned;
      if (free_lo && free_hi) {
        ops::emit_stp_w(s, 9, 10, ops::kGuestStateReg, 4 * r);
      } else if (free_lo) {
        ops::emit_str_w_uimm(s, 9, ops::kGuestStateReg, 4u * r);
      } else if (free_hi) {
        ops::emit_str_w_uimm(s, 10, ops::kGuestStateReg, 4u * (r + 1));
      }
      if (free_lo) {
        t.w9 = {true, r};
      } else if (t.w9.names(r) || t.w9.names(r + 1)) {
        t.w9.valid = false;
      }
      t.zero &= static_cast<std::uint16_t>(~(3u << r));
      note_core_write(r, false);
      return note_core_write(r + 1, false);
    }
    case Kind::VldrS: {
      const std::uint8_t sd = it.rd, d = sdest_of(sd, 0);
      o % 4 ? ops::emit_ldur_s(s, d, addr_, o) : ops::emit_ldr_s_uimm(s, d, addr_, o);
      if (vpin(sd).pinned) {
        t.drop_s(sd);
      } else {
        // The store may be skipped but s0 is still renamed, because the readers that justified the
        // skip look for the value there.
        if (!plan_.s_skip[i]) ops::emit_str_s_uimm(s, 0, ops::kVfpStateReg, sreg(sd));
        t.s0 = {true, sd};
        t.s1.drop(sd);
      }
      t.szero &= ~(1u << sd);
      return;
    }
    case Kind::VstrS: {
      const std::uint8_t sn = it.rd;
      std::uint8_t v = 0;
      bool w = false;  // the value is a W register (wzr)
      if (vpin(sn).pinned) {
        v = vpin(sn).host;
      } else if (t.is_szero(sn)) {
        // A zero is stored as a word from wzr, so no S register has to be prepared and s0 keeps
        // its value.
        v = kZr, w = true;
      } else if (t.s0.names(sn) || t.s1.names(sn)) {
        v = t.s0.names(sn) ? 0 : 1;
      } else {
        ops::emit_ldr_s_uimm(s, 0, ops::kVfpStateReg, sreg(sn));
        t.s0 = {true, sn};
      }
      if (o % 4) return w ? ops::emit_stur_w(s, v, addr_, o) : ops::emit_stur_s(s, v, addr_, o);
      return w ? ops::emit_str_w_uimm(s, v, addr_, o) : ops::emit_str_s_uimm(s, v, addr_, o);
    }
    case Kind::VldrD: {
      // The 64 bits pass through x9 unchanged into the register file, which makes the w9 record
      // and all facts about both S halves invalid.
      o % 8 ? ops::emit_ldur_x(s, 9, addr_, o) : ops::emit_ldr_x_uimm(s, 9, addr_, o);
      ops::emit_stur_x(s, 9, ops::kVfpStateReg, dreg(it.rd));
      t.w9.valid = false;
      t.drop_s(static_cast<std::uint8_t>(2 * it.rd));
      t.drop_s(static_cast<std::uint8_t>(2 * it.rd + 1));
      t.szero &= ~(3u << (2 * it.rd));
      return;
    }
    case Kind::VstrD:
      // Reads the file directly and never s0 or s1. That is right only because s_write_needed
      // keeps the stores of both halves before such an item and the planner refuses D registers
      // with a pinned half.
      ops::emit_ldur_x(s, 9, ops::kVfpStateReg, dreg(it.rd));
      t.w9.valid = false;
      return o % 8 ? ops::emit_stur_x(s, 9, addr_, o) : ops::emit_str_x_uimm(s, 9, addr_, o);
    default: platform::die("store run: not a memory item");
  }
}

// ---- slow path ----------------------------------------------------------------------------

// W1 = the item's guest address from the register file (the base moves per
// store in post-increment mode, so its offset is then 0).
void RunEmitter::cold_base_address(const InitItem& it) {
  auto& c = e_.cold_stream();
  // Each item forms its address anew, so nothing has to survive the helper call of the item before
  // it.
  if (pin(run_.base).pinned) {
    ops::emit_mov_w(c, 1, pin(run_.base).host);
  } else {
    ops::emit_ldr_w_uimm(c, 1, 21, 4u * run_.base);
  }
  if (run_.post_increment || it.offset == 0) return;
  if (it.offset > 0) return ops::emit_add_w_imm(c, 1, 1, static_cast<std::uint32_t>(it.offset));
  ops::emit_sub_w_imm(c, 1, 1, static_cast<std::uint32_t>(-it.offset));
}

void RunEmitter::cold_item(const InitItem& it) {
  auto& c = e_.cold_stream();
  // Replayed values skip nothing and keep nothing in s0: the next helper call would lose the
  // temporaries, so each result has to be in the file or in a pin.
  if (!it.is_memory()) return emit_value(slow_, it, false, false);
  auto result = [&](std::uint8_t src, std::uint8_t n) {
    if (pin(n).pinned) return ops::emit_mov_w(c, pin(n).host, src);
    ops::emit_str_w_uimm(c, src, 21, 4u * n);
  };
  auto value_into = [&](std::uint8_t dst, std::uint8_t n) {
    const std::uint8_t v = slow_.src(dst, n);
    if (v != dst) ops::emit_mov_w(c, dst, v);
  };
  cold_base_address(it);
  // Left as it is for the two doubleword loads, which the switch below does not mention.
  HelperKind kind = HelperKind::Rd64;
  switch (it.kind) {
    case Kind::Str:
      // W1 already holds the address, and the value is put in W2 without disturbing it.
      value_into(2, it.rd);
      kind = it.size == 1 ? HelperKind::TryWr8 : it.size == 2 ? HelperKind::TryWr16 : HelperKind::TryWr32;
      break;
    case Kind::Strd:
      value_into(2, it.rd);
      // The lower word's write to W2 cleared the top half of X2, so OR-ing the second register
      // shifted by 32 forms the doubleword with rd in the low half.
      ops::emit_word(c, kOrrX2HiLsl32 | std::uint32_t{slow_.src(11, it.rd + 1)} << 16);
      kind = HelperKind::Wr64;
      break;
    case Kind::Ldr:
    case Kind::VldrS: {
      // Straight from a direct page (through the pinned page table under the
      // fast ABI), else through the runtime.
      const bool f = e_.fast_abi_body && mem_.page_table_reg == std::optional<std::uint8_t>{19};
      const std::uint32_t size = it.kind == Kind::VldrS ? 4 : it.size;
      kind = size == 1 ? (f ? HelperKind::TryRd8f : HelperKind::TryRd8)
             : size == 2 ? (f ? HelperKind::TryRd16f : HelperKind::TryRd16)
                         : (f ? HelperKind::TryRd32f : HelperKind::TryRd32);
      break;
    }
    case Kind::VstrS:
      if (vpin(it.rd).pinned) {
        ops::emit_fmov_w_from_s(c, 2, vpin(it.rd).host);
      } else {
        // The file is current here because the slow lane stores every S result, so no check of s0
        // or zero is needed.
        ops::emit_ldr_w_uimm(c, 2, ops::kVfpStateReg, sreg(it.rd));
      }
      kind = HelperKind::TryWr32;
      break;
    case Kind::VstrD:
      ops::emit_ldur_x(c, 2, ops::kVfpStateReg, dreg(it.rd));
      kind = HelperKind::Wr64;
      break;
    default: break;  // Ldrd, VldrD
  }
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  mem_.append_shard_mem_call(kind, it.pc, true);
  // The fault exit comes before the result is stored and before the base moves. A faulting item
  // thus leaves its destination untouched, with the effects of the items before it complete.
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  slow_.t = Track{};  // the helper keeps none of w9, s0 and the zero knowledge
  switch (it.kind) {
    case Kind::Ldr:
      // Signed byte and halfword loads are widened here, in W0, before the value reaches the pin
      // or the register file.
      if (it.flag) ops::emit_word(c, it.size == 1 ? memory_words::sxtb(0, 0) : memory_words::sxth(0, 0));
      return result(0, it.rd);
    case Kind::Ldrd:
      // The upper word is moved to W9 first, then rd gets the low half and rd + 1 the high half.
      ops::emit_word(c, memory_words::lsr_x32(9, 0));
      result(0, it.rd);
      return result(9, it.rd + 1);
    case Kind::VldrS:
      if (vpin(it.rd).pinned) return ops::emit_fmov_s_from_w(c, vpin(it.rd).host, 0);
      return ops::emit_str_w_uimm(c, 0, ops::kVfpStateReg, sreg(it.rd));
    case Kind::VldrD:
      return ops::emit_stur_x(c, 0, ops::kVfpStateReg, dreg(it.rd));
    default: break;
  }
  // The base advances after each store, not once at the end. If the third store faults, the guest
  // base shows exactly two stores done, 8 bytes on. Value items returned earlier and never get
  // here.
  if (run_.post_increment) {
    const std::uint8_t b = run_.base;
    if (pin(b).pinned) {
      ops::emit_add_w_imm(c, pin(b).host, pin(b).host, 4);
    } else {
      ops::emit_ldr_w_uimm(c, 9, 21, 4u * b);
      ops::emit_add_w_imm(c, 9, 9, 4);
      ops::emit_str_w_uimm(c, 9, 21, 4u * b);
    }
  }
}

// The run's start when the block knows its base's value there and the
// span stays in one page.
std::optional<std::uint32_t> RunEmitter::constant_start() const {
  if (run_.post_increment || e_.cond_depth != 0) return std::nullopt;
  const auto it = mem_.const_addrs.find(run_.items.front().pc);
  if (it == mem_.const_addrs.end()) return std::nullopt;
  // The known address belongs to the first item, so it is moved to the lowest one. If the first
  // access is at offset 8 and address 0x2008 while the lowest offset is 0, the start is 0x2000;
  // unsigned wrapping handles the negative step.
  const std::uint32_t a = it->second + static_cast<std::uint32_t>(run_.lowest - run_.items.front().offset);
  // A span of 16 may start at page offset 4080 at most. A later start would touch a second page,
  // which a single resolve does not cover.
  if ((a & 0xFFF) > 4096 - static_cast<std::uint32_t>(run_.end - run_.lowest)) return std::nullopt;
  return a;
}

// The host address of the run: through the write cache on the base (its
// page offset w17 checked for the span), a resolve that seeds it, the page
// of a known start address, or the region-table resolve of base + lowest.
RunEmitter::Translation RunEmitter::translate(LabelId slow) {
  // Leaves addr_ pointing at the guest base plus base_. Every way out to the slow label lies in
  // here or in the refill block, before any item has run, so the slow path may replay the run from
  // its first item.
  constexpr std::uint32_t kCondHi = 8;
  const auto span = static_cast<std::uint32_t>(run_.end - run_.lowest);
  const auto& cache = e_.last_write_addr;
  const auto host = mem_.wcache_host_reg;
  // The write cache is used only with a base that stands still, outside conditional code, and with
  // a register set aside for the page record.
  const bool cache_ok = !run_.post_increment && e_.cond_depth == 0 && e_.deferred_gen_reg;
  // Rebuilds the host address when no register is reserved for it: the record holds the host page
  // at byte 8, and the page offset is added to it.
  auto host_page_plus = [&](std::uint8_t rec, std::uint8_t off) {
    ops::emit_ldr_x_uimm(e_.sink(), 12, rec, 8);
    ops::emit_add_x_uxtw(e_.sink(), 12, 12, off);
  };
  if (cache_ok && cache && cache->base == run_.base && run_.lowest - cache->offset >= -512 &&
      run_.lowest - cache->offset <= 512) {
    const std::int32_t o = cache->offset, d = run_.lowest - o;
    Translation t{*e_.deferred_gen_reg, true, std::nullopt, std::nullopt};
    if (d < 0) {
      // A start before the cached page wraps to a huge unsigned number and fails the check: offset
      // 4 less 8 gives 0xFFFFFFFC. The miss marker 0x2000 fails as well, since taking away at most
      // 512 leaves 7680, still above any limit here.
      ops::emit_sub_w_imm(e_.sink(), 9, 17, -d);
      ops::emit_cmp_w_imm(e_.sink(), 9, 4096 - span);
      e_.emit_cold_b(kCondHi, slow);
      if (host) {
        ops::emit_sub_x_imm(e_.sink(), 12, *host, -d);
      } else {
        host_page_plus(t.record, 9);
      }
      return t;
    }
    // Measured from the cached offset to the run's end, so one comparison covers the whole window.
    // With the run 8 bytes on and 16 long, reach is 24 and w17 may be 4072 at most.
    const auto reach = static_cast<std::uint32_t>(run_.end - o);
    ops::emit_cmp_w_imm(e_.sink(), 17, 4096 - reach);
    // A refill points the cache at the run's own start. That keeps its recorded offset true only
    // when the two coincide, hence d == 0; other misses take the slow path.
    if (d == 0 && mem_.cache_refill && !mem_.stream_store) {
      t.refresh = e_.builder.new_label();
      t.back = e_.builder.new_label();
      e_.emit_cold_b(kCondHi, *t.refresh);
      if (host) {
        addr_ = *host;
      } else {
        host_page_plus(t.record, 17);
      }
      // Bound after the address has been formed, because the refill block sets addr_ itself before
      // it branches back.
      e_.sink().emit_sink_park_then_bind(*t.back);
      return t;
    }
    e_.emit_cold_b(kCondHi, slow);
    // Instead of adding d, the accesses are measured from the cached address. The limit on reach
    // keeps their distances within what the pair and unscaled forms encode. base_ moves too, which
    // is why the plan is made only after this.
    if (host && (d == 0 || reach < 253)) {
      addr_ = *host;
      base_ = o;
    } else if (host) {
      ops::emit_add_x_imm(e_.sink(), 12, *host, d);
    } else if (d == 0) {
      host_page_plus(t.record, 17);
    } else {
      ops::emit_add_w_imm(e_.sink(), 9, 17, d);
      host_page_plus(t.record, 9);
    }
    return t;
  }
  const std::optional<std::uint32_t> constant = constant_start();
  // The cache is filled when some store of the run is marked as a seed, that is, when later
  // accesses are expected to hit on this address.
  seed_ = cache_ok && !mem_.stream_store && std::any_of(run_.items.begin(), run_.items.end(), [&](const InitItem& it) {
            return it.is_store() && mem_.wcache_seeds.count(it.pc);
          });
  // The guest address of the run's start: the base itself at offset 0, else
  // an ADD or SUB from where the base is (its pin, else w9) into w13.
  auto operand = [&] {
    const std::uint8_t b = e_.reg_or_load(run_.lowest == 0 ? 13 : 9, run_.base, run_.items.front().pc);
    // With offset 0 an unpinned base lands in w13. Post-increment runs start at offset 0, and emit
    // counts on w13 when it writes the advanced base.
    if (run_.lowest == 0) return b;
    auto s = e_.sink();
    if (run_.lowest > 0) {
      ops::emit_add_w_imm(s, 13, b, static_cast<std::uint32_t>(run_.lowest));
    } else {
      ops::emit_sub_w_imm(s, 13, b, static_cast<std::uint32_t>(-run_.lowest));
    }
    return std::uint8_t{13};
  };
  if (seed_) {
    const std::uint8_t rec = *e_.deferred_gen_reg;
    if (constant) {
      mem_.emit_write_page_resolve_const_ex(*constant, slow, rec, true, 17, false);
    } else {
      mem_.emit_write_page_resolve_into_ex(operand(), span, slow, rec, 17, false);
    }
    // With a reserved host register the address goes there and stays for later hits; otherwise it
    // is formed in x12 like the uncached case.
    if (host) addr_ = *host;
    ops::emit_add_x_uxtw(e_.sink(), addr_, 12, 17);
    // Reported as not cached although the cache is being filled, so emit uses the full generation
    // update for this first visit to the page.
    return {rec, false, std::nullopt, std::nullopt};
  }
  if (constant) {
    mem_.emit_write_page_resolve_const_ex(*constant, slow, 0, false, 10, false);
    // The page offset is a constant, so it is added as an immediate, and a start on a page
    // boundary needs no ADD.
    if (*constant & 0xFFF) ops::emit_add_x_imm(e_.sink(), 12, 12, *constant & 0xFFF);
    return {0, false, std::nullopt, std::nullopt};
  }
  mem_.emit_write_page_resolve_into_ex(operand(), span, slow, 0, 10, false);
  ops::emit_add_x_uxtw(e_.sink(), 12, 12, 10);
  return {0, false, std::nullopt, std::nullopt};
}

void RunEmitter::emit(LabelId slow, LabelId resume) {
  const std::uint32_t span = static_cast<std::uint32_t>(run_.end - run_.lowest);
  // The base of a post-increment run is written by the stores themselves, which written_regs does
  // not report.
  std::uint16_t written = run_.post_increment ? static_cast<std::uint16_t>(1u << run_.base) : 0;
  std::uint32_t swritten = 0;
  for (const InitItem& it : run_.items) written |= written_regs(it), swritten |= written_sregs(it);
  // Has to come before the address check, because it parks the guest flags that the comparisons in
  // translate would destroy.
  CacheSnapshot snap = begin_fused_form(e_, written);
  for (std::uint32_t s = 0; s < 32; ++s)
    if ((swritten >> s) & 1) forget_cached_guest_reg(e_.plan.vfp_pins, snap.vfp, s);
  // Zeros known before the run give the fast lane a head start. The slow lane starts with no such
  // facts and loads from the register file.
  for (std::uint8_t r = 0; r < 15; ++r)
    if (e_.gpr_cache[r] == kZr && !pin(r).pinned) fast_.t.zero |= static_cast<std::uint16_t>(1u << r);
  // Read before the run changes the flag further down, so the refill block stamps the page under
  // the state that held on entry.
  const bool was_stamped = e_.last_write_gen_stamped;
  const Translation t = translate(slow);
  // Planned after translate, since pairs depend on base_, which translate may have moved to the
  // cached offset.
  plan_ = plan_init_run(run_, base_, e_.plan.gpr_pins, e_.plan.vfp_pins, live_after_);
  for (std::size_t i = 0; i < run_.items.size(); ++i) {
    const InitItem& it = run_.items[i];
    if (plan_.pair[i]) {
      // Steps past the second half of the pair here; the loop then moves on to the next item.
      fast_pair(i++);
    } else if (it.is_memory()) {
      fast_memory(i);
    } else {
      const bool s = s_result(it);
      const bool skip = s ? plan_.s_skip[i] : plan_.core_skip[i];
      emit_value(fast_, it, skip, plan_.keep_s0[i]);
      if (!s) note_core_write(it.rd, skip);
    }
  }
  if (run_.post_increment) {
    // Resume is bound after the base has been advanced, not at the generation update. The slow
    // path has already moved the base store by store, so joining earlier would add the span twice.
    mem_.emit_write_gen_update(t.record, run_.stores, resume, false);
    const std::uint8_t b = run_.base;
    auto s = e_.sink();
    if (pin(b).pinned) {
      ops::emit_add_w_imm(s, pin(b).host, pin(b).host, span);
    } else {
      // An unpinned base's run starts at w13 (translate's operand), which
      // the items leave alone.
      ops::emit_add_w_imm(s, 14, 13, span);
      e_.emit_store_guest_reg(14, b);
    }
    e_.sink().emit_sink_park_then_bind(resume);
  } else if (t.cached) {
    // After a cache hit the short update is enough; the other branch serves a page that was just
    // resolved.
    mem_.emit_wcache_hit_write_gen_update(t.record, run_.stores, resume, true);
  } else {
    mem_.emit_write_gen_update(t.record, run_.stores, resume, true);
  }
  // Restores what was known before the run, less the registers it wrote. The zeros found in the
  // run are added after this, as the restore starts from an empty cache.
  end_fused_form(e_, snap);
  // Registers the run left holding zero, on both paths, in the register file too.
  for (std::uint8_t r = 0; r < 15; ++r) {
    const bool base = run_.post_increment && r == run_.base;
    // A zero whose store was skipped must not be published, because the register file still holds
    // the former word. The moving base is left out too.
    if (fast_.t.is_zero(r) && !pin(r).pinned && !base && !((skipped_ >> r) & 1)) e_.gpr_cache[r] = kZr;
  }
  // Later stores near this base may now hit the cache. If the slow path was taken instead, the
  // marker it leaves in w17 makes their check fail.
  if (seed_) {
    e_.last_write_addr = LastAddr{run_.base, run_.lowest};
    e_.last_write_gen_stamped = true;
  }
  if (t.refresh)
    emit_run_base_address(e_, *t.refresh, *t.back, slow, run_.base, run_.lowest, span, t.record, addr_, was_stamped);

  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  // Replays every item from the first, values included. Nothing of the run has taken effect when
  // this label is reached.
  for (const InitItem& it : run_.items) cold_item(it);
  // The cache's registers were not moved to the run's page.
  if (t.cached || seed_) ops::emit_movz_w_imm16(c, 17, 0x2000);
  // The helper calls separate this path from the fast one, so w8 is read back from its stack slot
  // before the two paths join.
  if (mem_.fpscr_cache_slot) ops::emit_ldr_w_uimm(c, 8, 31, *mem_.fpscr_cache_slot);
  c.push({ColdKind::BLabel, resume.index});
}

}  // namespace

CacheSnapshot begin_fused_form(FnEmitter& e, std::uint16_t written) {
  // A cached address was formed from the old value of its base. If the run writes that base, later
  // accesses would go to the wrong place.
  if (e.last_read_addr && ((written >> e.last_read_addr->base) & 1)) e.last_read_addr.reset();
  if (e.last_write_addr && ((written >> e.last_write_addr->base) & 1)) {
    e.last_write_addr.reset();
    e.last_write_gen_stamped = false;
  }
  CacheSnapshot snap = e.snapshot_call_safe_caches();
  for (std::uint8_t r = 0; r < 15; ++r) {
    const auto& pin = e.plan.gpr_pins[r];
    if (!((written >> r) & 1)) continue;
    // Removes the written register itself and, when it is pinned, each register recorded as
    // sharing that pin. If r4 was known to equal r7 in w25, a write to r7 ends that for r4 as
    // well.
    snap.gpr[r] = kNoHost;
    if (pin.pinned)
      for (auto& h : snap.gpr)
        if (h == pin.host) h = kNoHost;
  }
  e.emit_park_flags();
  // The run's comparisons replace the host flags, so they may no longer be taken for the guest's
  // once the flags are parked.
  e.flags_in_nzcv = e.nz_in_nzcv = false;
  e.cond_cache.reset();
  return snap;
}

void end_fused_form(FnEmitter& e, const CacheSnapshot& survivors) {
  // The run used the scratch registers freely, so every cached fact is cleared before the ones
  // known to survive come back.
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.restore_cache_snapshot(survivors);
}

std::optional<InitRun> plan_init_store_run(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end, bool vfp, const VfpPins& vfp_pins) {
  end = std::min(end, insns.size());
  // At least two instructions are needed, as a run must contain two memory accesses.
  if (first + 1 >= end) return std::nullopt;
  InitRun run;
  const std::uint32_t w0 = insns[first].word;
  // Matches the unconditional STR Rt, [Rn], #4 and nothing else; the masked-out fields are the two
  // registers.
  auto post_store = [](std::uint32_t w) { return (w & 0xFFF00FFF) == 0xE4800004; };
  // A D register moves through the register file: not with a pinned half.
  auto memory_item = [&](std::uint32_t w, std::uint32_t pc) -> std::optional<InitItem> {
    const auto a = classify_single_load_store(vfp, w, pc);
    if (!a) return std::nullopt;
    const InitItem& it = a->item;
    if ((it.kind == Kind::VldrD || it.kind == Kind::VstrD) && any_vfp_reg_pinned(2u * it.rd, 2u * it.rd + 2, vfp_pins))
      return std::nullopt;
    return it;
  };
  // The stored register may not be the base, and neither may be the PC. The opening store fixes
  // the mode: every later access must then have this same form.
  if (post_store(w0) && field(w0, 12) != 15 && field(w0, 16) != 15 && field(w0, 12) != field(w0, 16)) {
    run.post_increment = true;
    InitItem it;
    it.kind = Kind::Str;
    it.rd = static_cast<std::uint8_t>(field(w0, 12));
    it.rn = static_cast<std::uint8_t>(field(w0, 16));
    it.pc = insns[first].address;
    it.size = 4;
    run.items.push_back(it);
  } else if (auto it = memory_item(w0, insns[first].address)) {
    run.items.push_back(*it);
  } else {
    return std::nullopt;
  }
  run.base = run.items[0].rn;
  run.lowest = run.items[0].offset;
  run.end = run.items[0].offset + static_cast<std::int32_t>(run.items[0].size);
  const ScanContext sc{cfg, vfp, run.base, run.post_increment};
  std::size_t memory = 1;
  std::uint32_t values_in_a_row = 0;
  (run.items[0].is_store() ? run.stores : run.loads) += 1;
  // Stops at the first instruction that fits neither kind, so the run is an unbroken stretch of
  // code. Items are added only after all their checks, and a break leaves the run as it was.
  for (std::size_t j = first + 1; j < end && memory < kMaxMemoryItems; ++j) {
    const std::uint32_t w = insns[j].word, pc = insns[j].address;
    std::optional<InitItem> m;
    if (run.post_increment) {
      if (post_store(w) && field(w, 16) == run.base && field(w, 12) != 15 && field(w, 12) != run.base) {
        m = InitItem{};
        m->kind = Kind::Str;
        m->rd = static_cast<std::uint8_t>(field(w, 12));
        m->rn = run.base;
        m->pc = pc;
        m->size = 4;
        // The base moves by 4 per store, so the offset from its starting value is 4 times the
        // stores so far: the third store gets 8.
        m->offset = static_cast<std::int32_t>(4 * memory);
        if (m->offset + 4 > kMaxSpan) break;
      }
    } else if ((m = memory_item(w, pc)) && m->rn != run.base) {
      // An access through another base is no item of this run. It goes on to the value test, which
      // accepts only loads from the PC.
      m.reset();
    }
    if (m) {
      const std::int32_t lo = std::min(run.lowest, m->offset);
      const std::int32_t hi = std::max(run.end, m->offset + static_cast<std::int32_t>(m->size));
      // Tested before the bounds are changed, so an access too far away ends the run without
      // widening it.
      if (hi - lo > kMaxSpan) break;
      run.lowest = lo, run.end = hi;
      run.items.push_back(*m);
      (m->is_store() ? run.stores : run.loads) += 1;
      ++memory;
      values_in_a_row = 0;
      continue;
    }
    // This supplies the condition check that classify_value's masks leave out.
    if ((w >> 28) != kCondAl || values_in_a_row >= kMaxValuesInARow) break;
    const auto v = classify_value(sc, w, pc);
    if (!v) break;
    run.items.push_back(*v);
    ++run.values;
    ++values_in_a_row;
  }
  // Declines: nothing stored, a single access, or a uniform run of plain stores.
  if (run.stores == 0 || memory < 2) return std::nullopt;
  if (run.loads == 0 && run.values == 0) {
    auto all = [&](auto pred) { return std::all_of(run.items.begin(), run.items.end(), pred); };
    const bool uniform = all([](const InitItem& it) { return it.kind == Kind::Str && it.size == 4; }) ||
                         all([](const InitItem& it) { return it.kind == Kind::VstrS; }) ||
                         all([](const InitItem& it) { return it.kind == Kind::VstrD; });
    // A mix of sizes, such as a word store followed by a byte store, is still accepted without any
    // loads or values between.
    if (run.post_increment || uniform) return std::nullopt;
  }
  return run;
}

std::size_t try_emit_coalesced_init_stores(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end) {
  // Returning 0 means that no code was emitted and the caller must translate the instruction at
  // first itself.
  if (!e.cfg.store_copy_fusion || e.cond_depth != 0 || mem.gen_stamp_deferred) return 0;
  const auto run = plan_init_store_run(e.cfg, insns, first, end, e.cfg.vfp_mode != 0, e.plan.vfp_pins);
  if (!run) return 0;
  // The literal loads become immediates, so their addresses are recorded here: the emitted code no
  // longer shows that it depends on those image words.
  for (const InitItem& it : run->items)
    if (it.kind == Kind::LitWord || it.kind == Kind::LitS) e.scratch.literal_addresses.insert(it.literal);
  const LabelId slow = e.builder.new_label(), resume = e.builder.new_label();
  // Liveness is taken at the instruction after the run. The plan uses it to decide which results
  // may stay out of the register file.
  RunEmitter(e, mem, *run, live_regs_before(e, insns, first + run->items.size())).emit(slow, resume);
  // The number of guest instructions covered, which the caller can step over.
  return run->items.size();
}

}  // namespace arm32_to_a64::emitter
