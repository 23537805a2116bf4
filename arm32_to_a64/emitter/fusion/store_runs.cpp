// The run is recognised word by word (memory items of one base, value items
// between them, at most three in a row) and emitted twice: the fast path
// through the emit sink, whose register caches follow it, and the cold path
// that replays every item on the guest register file with one helper call per
// access. Value items share one emitter over both streams; only where their
// operands come from differs. Guest registers are written through as
// everywhere else, so both paths leave the same state at the join.
#include "arm32_to_a64/emitter/fusion/store_runs.hpp"

#include <algorithm>
#include <functional>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using a64_elf::encode::A64Shift;
using insn_bits::bit;
using insn_bits::field;
using Kind = InitItem::Kind;

constexpr std::uint32_t kCondAl = 0xE;
constexpr std::int32_t kMaxSpan = 256;
constexpr std::size_t kMaxMemoryItems = 16;
constexpr std::uint32_t kMaxValuesInARow = 3;

// A64 words the encoders of emit_ops do not cover (Rt/Rd in bits 4-0, Rn 9-5).
constexpr std::uint32_t kSturW = 0xB8000000, kLdurW = 0xB8400000, kSturH = 0x78000000;  // imm9 at bit 12
constexpr std::uint32_t kMovkWLsl16 = 0x72A00000;  // MOVK Wd, #imm16, LSL #16 (imm16 at bit 5)
constexpr std::uint32_t kSbfmW = 0x13000000, kUbfmW = 0x53000000, kBfmW = 0x33000000;  // immr 16, imms 10
constexpr std::uint32_t kMaddW = 0x1B000000;       // MADD Wd, Wn, Wm, Wa (Wm 16, Wa 10)
constexpr std::uint32_t kOrrX2HiLsl32 = 0xAA008042;  // ORR X2, X2, Xm, LSL #32 (Xm at bit 16)
constexpr std::uint8_t kZr = 31;

// ARM data-processing opcodes.
enum : std::uint32_t { kAnd = 0, kEor = 1, kSub = 2, kRsb = 3, kAdd = 4, kOrr = 12, kMov = 13, kBic = 14, kMvn = 15 };

std::uint32_t unscaled(std::uint32_t base, std::uint32_t t, std::uint32_t n, std::int32_t off) {
  return base | (static_cast<std::uint32_t>(off) & 0x1FF) << 12 | n << 5 | t;
}
std::uint32_t bitfield(std::uint32_t base, std::uint32_t d, std::uint32_t n, std::uint32_t immr, std::uint32_t imms) {
  return base | immr << 16 | imms << 10 | n << 5 | d;
}

bool reads_reg(const InitItem& it, std::uint8_t r);
std::uint16_t written_regs(const InitItem& it);

// ---- recognition --------------------------------------------------------------------

std::optional<InitItem> classify_value(const shard::EmitConfig& cfg, std::uint32_t w, std::uint32_t pc) {
  InitItem it;
  it.pc = pc;
  it.rd = static_cast<std::uint8_t>(field(w, 12));
  it.rn = static_cast<std::uint8_t>(field(w, 16));
  it.rm = static_cast<std::uint8_t>(field(w, 0));
  const std::uint32_t op = insn_bits::dp_op(w);
  if ((w & 0x0FB00000) == 0x03000000) {  // MOVW / MOVT
    it.kind = Kind::MovWide;
    it.flag = bit(w, 22);
    it.imm = field(w, 16, 4) << 12 | (w & 0xFFF);
    return it;
  }
  if ((w & 0x0E100000) == 0x02000000) {  // data processing, immediate, no S
    if (op >= 5 && op <= 11) return std::nullopt;
    if (op != kMov && op != kMvn && it.rn == 15) return std::nullopt;
    it.kind = Kind::AluImm;
    it.opcode = op;
    it.imm = insn_bits::dp_imm(w);
    return it;
  }
  if ((w & 0x0E100010) == 0 && (w & 0x01800000) != 0x01000000) {  // register shifted by an immediate, no S
    it.shift = field(w, 5, 2);
    it.amount = field(w, 7, 5);
    if (op >= 5 && op <= 11) return std::nullopt;
    if (it.rm == 15 || (it.shift == 3 && it.amount == 0)) return std::nullopt;
    if (op != kMov && op != kMvn && it.rn == 15) return std::nullopt;
    it.kind = Kind::AluReg;
    it.opcode = op;
    return it;
  }
  if ((w & 0xEF7F0000) == 0xE51F0000) {  // LDR Rt, [PC, #imm]
    if (!literal_load_target(cfg, w, pc)) return std::nullopt;
    const std::uint32_t at = pc + 8 + (bit(w, 23) ? (w & 0xFFF) : 0u - (w & 0xFFF));
    const auto v = ir::read_image_constant(*cfg.code_image, at, 4);
    if (!v) return std::nullopt;
    it.kind = Kind::LitWord;
    it.imm = static_cast<std::uint32_t>(*v);
    return it;
  }
  if ((w & 0xEFA00070) == 0xE7A00050) {  // SBFX / UBFX
    it.kind = Kind::BitExtract;
    it.rn = it.rm;
    it.flag = !bit(w, 22);
    it.lsb = field(w, 7, 5);
    it.width = field(w, 16, 5) + 1;
    if (it.rn == 15 || it.lsb + it.width > 32) return std::nullopt;
    return it;
  }
  if ((w & 0xEFAF0FF0) == 0xE6AF0070) {  // SXTB, SXTH, UXTB, UXTH without rotation
    it.kind = Kind::BitExtract;
    it.rn = it.rm;
    it.flag = !bit(w, 22);
    it.width = bit(w, 20) ? 16 : 8;
    if (it.rn == 15) return std::nullopt;
    return it;
  }
  if ((w & 0xEFE00070) == 0xE7C00010) {  // BFI / BFC
    it.kind = Kind::BitInsert;
    it.rn = it.rm;
    it.lsb = field(w, 7, 5);
    const std::uint32_t msb = field(w, 16, 5);
    if (msb < it.lsb) return std::nullopt;
    it.width = msb - it.lsb + 1;
    return it;
  }
  if ((w & 0xEFD000F0) == 0xE0000090) {  // MUL / MLA
    it.kind = Kind::MulAcc;
    it.rd = static_cast<std::uint8_t>(field(w, 16));
    it.ra = static_cast<std::uint8_t>(field(w, 12));
    it.rn = static_cast<std::uint8_t>(field(w, 8));  // Rs
    it.flag = bit(w, 21);
    if (it.rn == 15 || it.rm == 15 || (it.flag && it.ra == 15) || (!it.flag && it.ra != 0)) return std::nullopt;
    return it;
  }
  return std::nullopt;
}

bool reads_reg(const InitItem& it, std::uint8_t r) {
  switch (it.kind) {
    case Kind::MovWide: return it.flag && it.rd == r;
    case Kind::AluImm: return it.opcode != kMov && it.opcode != kMvn && it.rn == r;
    case Kind::AluReg: return it.rm == r || (it.opcode != kMov && it.opcode != kMvn && it.rn == r);
    case Kind::BitExtract: return it.rn == r;
    case Kind::BitInsert: return it.rd == r || it.rn == r;
    case Kind::MulAcc: return it.rm == r || it.rn == r || (it.flag && it.ra == r);
    default: return false;
  }
}

std::uint16_t written_regs(const InitItem& it) {
  switch (it.kind) {
    case Kind::Str:
    case Kind::Strd: return 0;
    case Kind::Ldrd: return static_cast<std::uint16_t>(3u << it.rd);
    default: return static_cast<std::uint16_t>(1u << it.rd);
  }
}

// ---- value items over either stream -----------------------------------------------

// Where a value item's operands come from and where its result goes.
struct ValueRegs {
  std::function<std::uint8_t(std::uint8_t temp, std::uint8_t n)> source;
  std::uint8_t dest = 9;
};

template <class S>
void alu_imm(S&& s, const InitItem& it, const ValueRegs& r) {
  const std::uint8_t d = r.dest;
  if (it.opcode == kMov) return ops::emit_mov_w_imm32(s, d, it.imm);
  if (it.opcode == kMvn) return ops::emit_mov_w_imm32(s, d, ~it.imm);
  const std::uint8_t n = r.source(10, it.rn);
  if (it.opcode == kAdd && it.imm < 4096) return ops::emit_add_w_imm(s, d, n, it.imm);
  if (it.opcode == kSub && it.imm < 4096) return ops::emit_sub_w_imm(s, d, n, it.imm);
  ops::emit_mov_w_imm32(s, 11, it.imm);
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

// W11 = m shifted (or m itself when the shift is none); returns the register.
template <class S>
std::uint8_t shifted_into_w11(S&& s, std::uint8_t m, A64Shift sh, std::uint32_t amount) {
  if (amount == 0) return m;
  switch (sh) {
    case A64Shift::Lsl: ops::emit_lsl_w_imm(s, 11, m, amount); break;
    case A64Shift::Lsr: ops::emit_lsr_w_imm(s, 11, m, amount); break;
    case A64Shift::Asr: ops::emit_asr_w_imm(s, 11, m, amount); break;
    case A64Shift::Ror: ops::emit_ror_w_imm(s, 11, m, amount); break;
  }
  return 11;
}

template <class S>
void alu_reg(S&& s, const InitItem& it, const ValueRegs& r) {
  const std::uint8_t d = r.dest;
  std::uint8_t m = r.source(11, it.rm);
  auto sh = static_cast<A64Shift>(it.shift);
  std::uint32_t amount = it.amount;
  // ARM's amount 0 means 32 for LSR (the value becomes 0) and ASR (the sign).
  if (amount == 0 && sh == A64Shift::Lsr) m = kZr, sh = A64Shift::Lsl;
  if (amount == 0 && sh == A64Shift::Asr) amount = 31;
  if (amount == 0) sh = A64Shift::Lsl;
  if (it.opcode == kMov) {
    const std::uint8_t v = shifted_into_w11(s, m, sh, amount);
    if (v != d) ops::emit_mov_w(s, d, v);
    return;
  }
  if (it.opcode == kMvn) return ops::emit_mvn_w_shifted(s, d, m, sh, amount);
  const std::uint8_t n = r.source(10, it.rn);
  switch (it.opcode) {
    case kAnd: return ops::emit_and_w_shifted(s, d, n, m, sh, amount);
    case kEor: return ops::emit_eor_w_shifted(s, d, n, m, sh, amount);
    case kOrr: return ops::emit_orr_w_shifted(s, d, n, m, sh, amount);
    case kBic: return ops::emit_bic_w_shifted(s, d, n, m, sh, amount);
    case kRsb: return ops::emit_sub_w(s, d, shifted_into_w11(s, m, sh, amount), n);
    default: break;
  }
  if (sh == A64Shift::Ror) m = shifted_into_w11(s, m, sh, amount), amount = 0, sh = A64Shift::Lsl;
  if (it.opcode == kAdd) return ops::emit_add_w_shifted(s, d, n, m, sh, amount);
  ops::emit_sub_w_shifted(s, d, n, m, sh, amount);
}

// The value item's result into r.dest (which holds Rd's old value for MOVT and BFI).
template <class S>
void emit_value(S&& s, const InitItem& it, const ValueRegs& r) {
  const std::uint8_t d = r.dest;
  switch (it.kind) {
    case Kind::LitWord: return ops::emit_mov_w_imm32(s, d, it.imm);
    case Kind::MovWide:
      if (!it.flag) return ops::emit_mov_w_imm32(s, d, it.imm);
      return ops::emit_word(s, kMovkWLsl16 | it.imm << 5 | d);
    case Kind::AluImm: return alu_imm(s, it, r);
    case Kind::AluReg: return alu_reg(s, it, r);
    case Kind::BitExtract:
      return ops::emit_word(s, bitfield(it.flag ? kSbfmW : kUbfmW, d, r.source(10, it.rn), it.lsb,
                                        it.lsb + it.width - 1));
    case Kind::BitInsert: {
      const std::uint8_t v = it.rn == 15 ? kZr : r.source(11, it.rn);
      return ops::emit_word(s, bitfield(kBfmW, d, v, (32 - it.lsb) % 32, it.width - 1));
    }
    case Kind::MulAcc: {
      const std::uint8_t m = r.source(10, it.rm), rs = r.source(11, it.rn);
      const std::uint8_t a = it.flag ? r.source(13, it.ra) : kZr;
      return ops::emit_word(s, kMaddW | std::uint32_t{rs} << 16 | std::uint32_t{a} << 10 | std::uint32_t{m} << 5 | d);
    }
    default: platform::die("store run: not a value item");
  }
}

bool needs_old_dest(const InitItem& it) {
  return (it.kind == Kind::MovWide && it.flag) || it.kind == Kind::BitInsert;
}

// ---- fast path ----------------------------------------------------------------------------

class RunEmitter {
 public:
  RunEmitter(FnEmitter& e, MemoryEmitter& mem, const InitRun& run)
      : e_(e), mem_(mem), run_(run), base_(run.lowest) {}

  void emit(LabelId slow, LabelId resume);

 private:
  const planner::Pin& pin(std::uint8_t n) const { return e_.plan.gpr_pins[n]; }
  std::uint8_t dest_of(std::uint8_t n, std::uint8_t temp) const { return pin(n).pinned ? pin(n).host : temp; }
  std::int32_t rel(const InitItem& it) const { return it.offset - base_; }
  std::size_t fast_pair(std::size_t i);
  void fast_memory(const InitItem& it);
  void fast_value(const InitItem& it);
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
  std::uint8_t addr_ = 12;  // host address of the base plus base_
  std::int32_t base_;
  bool seed_ = false;
};

// Adjacent word loads or stores at a word offset: one LDP/STP (1 when taken).
std::size_t RunEmitter::fast_pair(std::size_t i) {
  if (i + 1 >= run_.items.size()) return 0;
  const InitItem &a = run_.items[i], &b = run_.items[i + 1];
  const bool words = a.kind == b.kind && (a.kind == Kind::Ldr || a.kind == Kind::Str) && a.size == 4 && b.size == 4;
  if (!words || rel(a) % 4 != 0 || (a.kind == Kind::Ldr && a.rd == b.rd)) return 0;
  const bool up = rel(b) == rel(a) + 4, down = rel(b) == rel(a) - 4;
  if (!up && !down) return 0;
  const InitItem &lo = up ? a : b, &hi = up ? b : a;
  auto s = e_.sink();
  if (a.kind == Kind::Str) {
    const std::uint8_t vlo = e_.reg_or_load(9, lo.rd, lo.pc);
    const std::uint8_t vhi = hi.rd == lo.rd ? vlo : e_.reg_or_load(10, hi.rd, hi.pc);
    ops::emit_stp_w(s, vlo, vhi, addr_, rel(lo));
    return 1;
  }
  const std::uint8_t p = dest_of(lo.rd, 9), q = dest_of(hi.rd, 10);
  ops::emit_ldp_w(s, p, q, addr_, rel(lo));
  e_.emit_store_guest_reg(p, lo.rd);
  e_.emit_store_guest_reg(q, hi.rd);
  return 1;
}

void RunEmitter::fast_memory(const InitItem& it) {
  auto s = e_.sink();
  const std::int32_t o = rel(it);
  switch (it.kind) {
    case Kind::Str: {
      const std::uint8_t v = e_.reg_or_load(9, it.rd, it.pc);
      if (it.size == 1) return ops::emit_strb_uimm(s, v, addr_, o);
      if (it.size == 2) return o % 2 ? ops::emit_word(s, unscaled(kSturH, v, addr_, o)) : ops::emit_strh_uimm(s, v, addr_, o);
      return o % 4 ? ops::emit_word(s, unscaled(kSturW, v, addr_, o)) : ops::emit_str_w_uimm(s, v, addr_, o);
    }
    case Kind::Strd: {
      const std::uint8_t lo = e_.reg_or_load(9, it.rd, it.pc), hi = e_.reg_or_load(10, it.rd + 1, it.pc);
      if (o % 4 == 0) return ops::emit_stp_w(s, lo, hi, addr_, o);
      ops::emit_word(s, unscaled(kSturW, lo, addr_, o));
      return ops::emit_word(s, unscaled(kSturW, hi, addr_, o + 4));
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
        ops::emit_word(s, unscaled(kLdurW, d, addr_, o));
      } else {
        ops::emit_ldr_w_uimm(s, d, addr_, o);
      }
      return e_.emit_store_guest_reg(d, it.rd);
    }
    case Kind::Ldrd: {
      const std::uint8_t p = dest_of(it.rd, 9), q = dest_of(it.rd + 1, 10);
      if (o % 4 == 0) {
        ops::emit_ldp_w(s, p, q, addr_, o);
      } else {
        ops::emit_word(s, unscaled(kLdurW, p, addr_, o));
        ops::emit_word(s, unscaled(kLdurW, q, addr_, o + 4));
      }
      e_.emit_store_guest_reg(p, it.rd);
      return e_.emit_store_guest_reg(q, it.rd + 1);
    }
    default: platform::die("store run: not a core memory item");
  }
}

void RunEmitter::fast_value(const InitItem& it) {
  ValueRegs r;
  r.dest = dest_of(it.rd, 9);
  r.source = [&](std::uint8_t temp, std::uint8_t n) { return e_.reg_or_load(temp, n, it.pc); };
  if (needs_old_dest(it) && !pin(it.rd).pinned) e_.emit_load_guest_reg(9, it.rd, it.pc);
  emit_value(e_.sink(), it, r);
  e_.emit_store_guest_reg(r.dest, it.rd);
}

// ---- slow path ----------------------------------------------------------------------------

// W1 = the item's guest address from the register file (the base moves per
// store in post-increment mode, so its offset is then 0).
void RunEmitter::cold_base_address(const InitItem& it) {
  auto& c = e_.cold_stream();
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
  auto value_into = [&](std::uint8_t dst, std::uint8_t n) {
    if (pin(n).pinned) return ops::emit_mov_w(c, dst, pin(n).host);
    ops::emit_ldr_w_uimm(c, dst, 21, 4u * n);
  };
  auto result = [&](std::uint8_t src, std::uint8_t n) {
    if (pin(n).pinned) return ops::emit_mov_w(c, pin(n).host, src);
    ops::emit_str_w_uimm(c, src, 21, 4u * n);
  };
  if (!it.is_memory()) {
    ValueRegs r;
    r.dest = dest_of(it.rd, 9);
    r.source = [&](std::uint8_t temp, std::uint8_t n) {
      if (pin(n).pinned) return pin(n).host;
      ops::emit_ldr_w_uimm(c, temp, 21, 4u * n);
      return temp;
    };
    if (needs_old_dest(it) && !pin(it.rd).pinned) ops::emit_ldr_w_uimm(c, 9, 21, 4u * it.rd);
    emit_value(c, it, r);
    if (!pin(it.rd).pinned) ops::emit_str_w_uimm(c, 9, 21, 4u * it.rd);
    return;
  }
  cold_base_address(it);
  HelperKind kind = HelperKind::Rd64;
  switch (it.kind) {
    case Kind::Str:
      value_into(2, it.rd);
      kind = it.size == 1 ? HelperKind::Wr8 : it.size == 2 ? HelperKind::Wr16 : HelperKind::Wr32;
      break;
    case Kind::Strd:
      value_into(2, it.rd);
      if (pin(it.rd + 1).pinned) {
        ops::emit_word(c, kOrrX2HiLsl32 | std::uint32_t{pin(it.rd + 1).host} << 16);
      } else {
        ops::emit_ldr_w_uimm(c, 11, 21, 4u * (it.rd + 1));
        ops::emit_word(c, kOrrX2HiLsl32 | 11u << 16);
      }
      kind = HelperKind::Wr64;
      break;
    case Kind::Ldr: kind = it.size == 1 ? HelperKind::Rd8 : it.size == 2 ? HelperKind::Rd16 : HelperKind::Rd32; break;
    default: break;  // Ldrd
  }
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  mem_.append_shard_mem_call(kind, it.pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  if (it.kind == Kind::Ldr) {
    if (it.flag) ops::emit_word(c, it.size == 1 ? memory_words::sxtb(0, 0) : memory_words::sxth(0, 0));
    result(0, it.rd);
  } else if (it.kind == Kind::Ldrd) {
    ops::emit_word(c, memory_words::lsr_x32(9, 0));
    result(0, it.rd);
    result(9, it.rd + 1);
  } else if (run_.post_increment) {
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
  const std::uint32_t a = it->second + static_cast<std::uint32_t>(run_.lowest - run_.items.front().offset);
  if ((a & 0xFFF) > 4096 - static_cast<std::uint32_t>(run_.end - run_.lowest)) return std::nullopt;
  return a;
}

// The host address of the run: through the write cache on the base (its
// page offset w17 checked for the span), a resolve that seeds it, the page
// of a known start address, or the region-table resolve of base + lowest.
RunEmitter::Translation RunEmitter::translate(LabelId slow) {
  constexpr std::uint32_t kCondHi = 8;
  const auto span = static_cast<std::uint32_t>(run_.end - run_.lowest);
  const auto& cache = e_.last_write_addr;
  const auto host = mem_.wcache_host_reg;
  const bool cache_ok = !run_.post_increment && e_.cond_depth == 0 && e_.deferred_gen_reg;
  auto host_page_plus = [&](std::uint8_t rec, std::uint8_t off) {
    ops::emit_ldr_x_uimm(e_.sink(), 12, rec, 8);
    ops::emit_add_x_uxtw(e_.sink(), 12, 12, off);
  };
  if (cache_ok && cache && cache->base == run_.base && run_.lowest - cache->offset >= -512 &&
      run_.lowest - cache->offset <= 512) {
    const std::int32_t o = cache->offset, d = run_.lowest - o;
    Translation t{*e_.deferred_gen_reg, true, std::nullopt, std::nullopt};
    if (d < 0) {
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
    const auto reach = static_cast<std::uint32_t>(run_.end - o);
    ops::emit_cmp_w_imm(e_.sink(), 17, 4096 - reach);
    if (d == 0 && mem_.cache_refill && !mem_.stream_store) {
      t.refresh = e_.builder.new_label();
      t.back = e_.builder.new_label();
      e_.emit_cold_b(kCondHi, *t.refresh);
      if (host) {
        addr_ = *host;
      } else {
        host_page_plus(t.record, 17);
      }
      e_.sink().emit_sink_park_then_bind(*t.back);
      return t;
    }
    e_.emit_cold_b(kCondHi, slow);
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
  seed_ = cache_ok && !mem_.stream_store && std::any_of(run_.items.begin(), run_.items.end(), [&](const InitItem& it) {
            return it.is_store() && mem_.wcache_seeds.count(it.pc);
          });
  auto operand = [&] {
    const std::uint8_t b = e_.reg_or_load(13, run_.base, run_.items.front().pc);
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
    if (host) addr_ = *host;
    ops::emit_add_x_uxtw(e_.sink(), addr_, 12, 17);
    return {rec, false, std::nullopt, std::nullopt};
  }
  if (constant) {
    mem_.emit_write_page_resolve_const_ex(*constant, slow, 0, false, 10, false);
    if (*constant & 0xFFF) ops::emit_add_x_imm(e_.sink(), 12, 12, *constant & 0xFFF);
    return {0, false, std::nullopt, std::nullopt};
  }
  mem_.emit_write_page_resolve_into_ex(operand(), span, slow, 0, 10, false);
  ops::emit_add_x_uxtw(e_.sink(), 12, 12, 10);
  return {0, false, std::nullopt, std::nullopt};
}

void RunEmitter::emit(LabelId slow, LabelId resume) {
  const InitItem& first = run_.items.front();
  const std::uint32_t span = static_cast<std::uint32_t>(run_.end - run_.lowest);
  std::uint16_t written = run_.post_increment ? static_cast<std::uint16_t>(1u << run_.base) : 0;
  for (const InitItem& it : run_.items) written |= written_regs(it);
  const CacheSnapshot snap = begin_fused_form(e_, written);
  const bool was_stamped = e_.last_write_gen_stamped;
  const Translation t = translate(slow);
  for (std::size_t i = 0; i < run_.items.size(); ++i) {
    const InitItem& it = run_.items[i];
    if (fast_pair(i)) {
      ++i;
    } else if (it.is_memory()) {
      fast_memory(it);
    } else {
      fast_value(it);
    }
  }
  if (run_.post_increment) {
    mem_.emit_write_gen_update(t.record, run_.stores, resume, false);
    const std::uint8_t b = run_.base;
    auto s = e_.sink();
    if (pin(b).pinned) {
      ops::emit_add_w_imm(s, pin(b).host, pin(b).host, span);
    } else {
      ops::emit_add_w_imm(s, 14, e_.reg_or_load(14, b, first.pc), span);
      e_.emit_store_guest_reg(14, b);
    }
    e_.sink().emit_sink_park_then_bind(resume);
  } else if (t.cached) {
    mem_.emit_wcache_hit_write_gen_update(t.record, run_.stores, resume, true);
  } else {
    mem_.emit_write_gen_update(t.record, run_.stores, resume, true);
  }
  end_fused_form(e_, snap);
  if (seed_) {
    e_.last_write_addr = LastAddr{run_.base, run_.lowest};
    e_.last_write_gen_stamped = true;
  }
  if (t.refresh)
    emit_run_base_address(e_, *t.refresh, *t.back, slow, run_.base, run_.lowest, span, t.record, addr_, was_stamped);

  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  for (const InitItem& it : run_.items) cold_item(it);
  // The cache's registers were not moved to the run's page.
  if (t.cached || seed_) ops::emit_movz_w_imm16(c, 17, 0x2000);
  if (mem_.fpscr_cache_slot) ops::emit_ldr_w_uimm(c, 8, 31, *mem_.fpscr_cache_slot);
  c.push({ColdKind::BLabel, resume.index});
}

}  // namespace

CacheSnapshot begin_fused_form(FnEmitter& e, std::uint16_t written) {
  if (e.last_read_addr && ((written >> e.last_read_addr->base) & 1)) e.last_read_addr.reset();
  if (e.last_write_addr && ((written >> e.last_write_addr->base) & 1)) {
    e.last_write_addr.reset();
    e.last_write_gen_stamped = false;
  }
  CacheSnapshot snap = e.snapshot_call_safe_caches();
  for (std::uint8_t r = 0; r < 15; ++r) {
    const auto& pin = e.plan.gpr_pins[r];
    if (!((written >> r) & 1)) continue;
    snap.gpr[r] = kNoHost;
    if (pin.pinned)
      for (auto& h : snap.gpr)
        if (h == pin.host) h = kNoHost;
  }
  e.emit_park_flags();
  e.flags_in_nzcv = e.nz_in_nzcv = false;
  e.cond_cache.reset();
  return snap;
}

void end_fused_form(FnEmitter& e, const CacheSnapshot& survivors) {
  e.gpr_cache.fill(kNoHost);
  e.vfp_cache.fill(kNoHost);
  e.restore_cache_snapshot(survivors);
}

std::optional<InitItem> classify_single_load_store(std::uint32_t w, std::uint32_t pc) {
  if ((w >> 28) != kCondAl) return std::nullopt;
  InitItem it;
  it.pc = pc;
  it.rd = static_cast<std::uint8_t>(field(w, 12));
  it.rn = static_cast<std::uint8_t>(field(w, 16));
  const bool load = bit(w, 20), up = bit(w, 23);
  if (it.rn == 15 || it.rd == 15) return std::nullopt;
  if ((w & 0x0F200000) == 0x05000000) {  // LDR/STR/LDRB/STRB [Rn, #±imm12]
    if (load && it.rd == it.rn) return std::nullopt;
    it.kind = load ? Kind::Ldr : Kind::Str;
    it.size = bit(w, 22) ? 1 : 4;
    it.offset = static_cast<std::int32_t>(w & 0xFFF) * (up ? 1 : -1);
    return it;
  }
  if ((w & 0x0F600090) != 0x01400090) return std::nullopt;  // extra transfers [Rn, #±imm8]
  const std::uint32_t sh = field(w, 5, 2);
  it.offset = static_cast<std::int32_t>(field(w, 8, 4) << 4 | field(w, 0, 4)) * (up ? 1 : -1);
  if (sh == 0) return std::nullopt;
  if (!load && sh == 1) {
    it.kind = Kind::Str;
    it.size = 2;
    return it;
  }
  if (!load) {  // LDRD (sh 2) and STRD (sh 3)
    if (it.rd % 2 || it.rd > 12) return std::nullopt;
    if (sh == 2 && (it.rn == it.rd || it.rn == it.rd + 1)) return std::nullopt;
    it.kind = sh == 2 ? Kind::Ldrd : Kind::Strd;
    it.size = 8;
    return it;
  }
  if (it.rd == it.rn) return std::nullopt;
  it.kind = Kind::Ldr;
  it.size = sh == 1 ? 2 : sh == 2 ? 1 : 2;
  it.flag = sh != 1;
  return it;
}

std::optional<InitRun> plan_init_store_run(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end) {
  end = std::min(end, insns.size());
  if (first + 1 >= end) return std::nullopt;
  InitRun run;
  const std::uint32_t w0 = insns[first].word;
  auto post_store = [](std::uint32_t w) { return (w & 0xFFF00FFF) == 0xE4800004; };
  if (post_store(w0) && field(w0, 12) != 15 && field(w0, 16) != 15 && field(w0, 12) != field(w0, 16)) {
    run.post_increment = true;
    InitItem it;
    it.kind = Kind::Str;
    it.rd = static_cast<std::uint8_t>(field(w0, 12));
    it.rn = static_cast<std::uint8_t>(field(w0, 16));
    it.pc = insns[first].address;
    it.size = 4;
    run.items.push_back(it);
  } else if (auto it = classify_single_load_store(w0, insns[first].address)) {
    run.items.push_back(*it);
  } else {
    return std::nullopt;
  }
  run.base = run.items[0].rn;
  run.lowest = run.items[0].offset;
  run.end = run.items[0].offset + static_cast<std::int32_t>(run.items[0].size);
  std::size_t memory = 1;
  std::uint32_t values_in_a_row = 0;
  (run.items[0].is_store() ? run.stores : run.loads) += 1;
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
        m->offset = static_cast<std::int32_t>(4 * memory);
        if (m->offset + 4 > kMaxSpan) break;
      }
    } else if ((m = classify_single_load_store(w, pc)) && m->rn != run.base) {
      m.reset();
    }
    if (m) {
      const std::int32_t lo = std::min(run.lowest, m->offset);
      const std::int32_t hi = std::max(run.end, m->offset + static_cast<std::int32_t>(m->size));
      if (hi - lo > kMaxSpan) break;
      run.lowest = lo, run.end = hi;
      run.items.push_back(*m);
      (m->is_store() ? run.stores : run.loads) += 1;
      ++memory;
      values_in_a_row = 0;
      continue;
    }
    if ((w >> 28) != kCondAl || values_in_a_row >= kMaxValuesInARow) break;
    const auto v = classify_value(cfg, w, pc);
    if (!v || v->rd == 15 || v->rd == run.base) break;
    // The base moves while a post-increment run executes.
    if (run.post_increment && reads_reg(*v, run.base)) break;
    run.items.push_back(*v);
    ++run.values;
    ++values_in_a_row;
  }
  // Declines: nothing stored, a single access, or a uniform run of plain stores.
  if (run.stores == 0 || memory < 2) return std::nullopt;
  if (run.loads == 0 && run.values == 0) {
    const bool all_words = std::all_of(run.items.begin(), run.items.end(),
                                       [](const InitItem& it) { return it.kind == Kind::Str && it.size == 4; });
    if (run.post_increment || all_words) return std::nullopt;
  }
  return run;
}

std::size_t try_emit_coalesced_init_stores(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end) {
  if (!e.cfg.store_copy_fusion || e.cond_depth != 0 || mem.gen_stamp_deferred) return 0;
  const auto run = plan_init_store_run(e.cfg, insns, first, end);
  if (!run) return 0;
  const LabelId slow = e.builder.new_label(), resume = e.builder.new_label();
  RunEmitter(e, mem, *run).emit(slow, resume);
  return run->items.size();
}

}  // namespace arm32_to_a64::emitter
