// Guest registers, flags and conditional regions for the translators. Flags
// produced in host NZCV stay there until a word would destroy them; a
// conditional region parks them first.
#include "arm32_to_a64/emitter/context/translator_sink.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"
#include "arm32_to_a64/manifest/abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using a64_elf::LabelId;

// The guest flags as host NZCV bits, and the words that merge N and Z into them.
constexpr std::uint32_t kMrsX13Nzcv = 0xD53B420D;   // MRS X13, NZCV
constexpr std::uint32_t kMsrNzcvX13 = 0xD51B420D;   // MSR NZCV, X13
constexpr std::uint32_t kOrrW13W13W9 = 0x2A0901AD;  // ORR W13, W13, W9
constexpr std::uint32_t kBfiW13CarryBase = 0x33030000 | 13;  // BFI W13, Wn, #29, #1 (Rn at bit 5)
constexpr std::uint32_t kFlagsNz = 0xC0000000, kFlagsCv = 0x30000000, kFlagC = 0x20000000, kFlagV = 0x10000000;
constexpr std::uint32_t kCsetCsBase = 0x1A9F37E0;   // CSET Wd, CS
constexpr std::uint32_t kUbfxCarryBase = 0x531D7700;  // UBFX Wd, W24, #29, #1 (Rn 24 at bit 5)

constexpr std::uint32_t kCondAl = 14;
constexpr std::uint8_t kLiveNz = 3, kLiveC = 4;  // guest flag masks: N 1, Z 2, C 4, V 8

}  // namespace

TranslatorSink::TranslatorSink(const ir::IrFunction& func, const shard::EmitConfig& cfg,
                               a64_elf::A64ObjectBuilder& builder, shard::ShardScratch& scratch, std::uint8_t mode,
                               bool allow_x24_pin)
    : cfg_(cfg),
      builder_(builder),
      // A guest register in x24 holds only while no flag goes there: the
      // driver checks the finished attempt and retries without the pin.
      e_(FnEmitter::new_with_options(func, cfg, builder, scratch, mode, allow_x24_pin)),
      mode_(mode) {}

void TranslatorSink::imm32(std::uint32_t rd, std::uint32_t value) { emit_ops::emit_mov_w_imm32(e_.sink(), rd, value); }

std::uint32_t TranslatorSink::read(std::uint32_t temp, std::uint32_t n, std::uint32_t pc) {
  return e_.reg_or_load_ro(static_cast<std::uint8_t>(temp), static_cast<std::uint8_t>(n), pc);
}

void TranslatorSink::load_reg(std::uint32_t host, std::uint32_t n, std::uint32_t pc) {
  e_.emit_load_guest_reg(static_cast<std::uint8_t>(host), static_cast<std::uint8_t>(n), pc);
}

std::uint32_t TranslatorSink::dest(std::uint32_t temp, std::uint32_t n) const {
  return n < 15 && e_.plan.gpr_pins[n].pinned ? e_.plan.gpr_pins[n].host : temp;
}

void TranslatorSink::store_reg(std::uint32_t host, std::uint32_t n) {
  if (n >= 15) platform::die("guest pc stored as a register");
  e_.emit_store_guest_reg(static_cast<std::uint8_t>(host), static_cast<std::uint8_t>(n));
}

void TranslatorSink::carry_to(std::uint32_t host) {
  if (!e_.flags_tracked) platform::die("guest carry read while the flags are not tracked");
  word(e_.flags_in_nzcv ? kCsetCsBase | host : kUbfxCarryBase | host);
}

void TranslatorSink::carry_to_nzcv() {
  if (!e_.flags_tracked) platform::die("guest carry read while the flags are not tracked");
  e_.restore_parked_flags();
}

void TranslatorSink::store_nzcv_flags() {
  if (e_.cond_depth) cond_flags_written_ = true;
  state_flags_current_ = false;
  e_.note_flags_set();
  if (cfg_.lazy_flags) return;
  // Without lazy flags every flag write is parked at once and read back from w24.
  e_.emit_park_flags();
  e_.flags_in_nzcv = false;
}

void TranslatorSink::store_nz_flags(std::uint32_t test, ShifterCarry carry) {
  const std::uint8_t live = live_after_word();
  // A carry out nobody reads is not merged; with N and Z dead too nothing changes.
  if (!(live & kLiveC)) carry = {};
  if (cfg_.lazy_flags && !carry && !(live & kLiveNz)) return;
  if (!e_.cond_depth && insn_pc_ && e_.no_park_pcs.count(*insn_pc_)) {
    e_.sink(true).emit_word(test);  // every old flag is dead here
    return store_nzcv_flags();
  }
  if (!e_.cond_depth && !carry && insn_pc_ && e_.nz_ephemeral_pcs.count(*insn_pc_)) {
    // Nothing reads these N and Z from w24: they live in host NZCV alone,
    // beside the C and V parked there.
    e_.emit_park_flags();
    word(test);
    e_.flags_in_nzcv = e_.park_pending = false;
    e_.nz_in_nzcv = true;
    e_.cond_cache.reset();
    state_flags_current_ = false;
    return;
  }
  word(test);
  // The test destroyed NZCV, so the old flags are parked in w24.
  word(kMrsX13Nzcv);
  emit_ops::emit_and_w_imm(e_.sink(), 13, 13, kFlagsNz);
  emit_ops::emit_and_w_imm(e_.sink(), 9, 24, carry ? kFlagV : kFlagsCv);
  word(kOrrW13W13W9);
  if (carry.kind == ShifterCarry::kInReg) word(kBfiW13CarryBase | carry.reg << 5);
  if (carry.kind == ShifterCarry::kOne) emit_ops::emit_orr_w_imm(e_.sink(), 13, 13, kFlagC);
  word(kMsrNzcvX13);
  store_nzcv_flags();
}

namespace {

// ORR W24, W24, Wm, LSL #shift; CSET Wd on a condition; the masks that clear
// in x24 the flags a logical setter rewrites, by live N, live Z and written C.
constexpr std::uint32_t orr_w24(std::uint32_t m, std::uint32_t shift) {
  return 0x2A000000 | m << 16 | shift << 10 | 24 << 5 | 24;
}
constexpr std::uint32_t cset(std::uint32_t d, std::uint32_t cond) { return 0x1A9F07E0 | (cond ^ 1) << 12 | d; }
constexpr std::uint32_t kZr = 31;
constexpr std::uint32_t kCmpZero = 0x7100001F;   // CMP Wn, #0 (Rn at bit 5)
constexpr std::uint32_t kCmpZeroX = 0xF100001F;  // CMP Xn, #0
constexpr std::uint32_t kLsrX63 = 0xD37FFC00;    // LSR Xd, Xn, #63
constexpr std::uint32_t kFlagN = 0x80000000;
constexpr std::uint32_t kCondEq = 0, kCondMi = 4;
struct ClearMasks {
  std::uint32_t first, second;  // second 0: none
};
constexpr ClearMasks kLogicalClear[2][2][2] = {
    // [N live][Z live][C written]
    {{{0, 0}, {0xF0000000, 0xDFFFFFFF}}, {{0xF0000000, 0xBFFFFFFF}, {0xF0000000, 0x9FFFFFFF}}},
    {{{0x70000000, 0}, {0x70000000, 0xDFFFFFFF}}, {{0x30000000, 0}, {0x10000000, 0}}},
};

}  // namespace

void TranslatorSink::store_logical_flags(std::uint32_t test, bool test_is_op, std::optional<std::uint32_t> result,
                                         ShifterCarry carry) {
  std::uint8_t live = cfg_.lazy_flags ? live_after_word() : 15;
  if (!(live & kLiveC)) carry = {};
  const bool shortcut = !e_.cond_depth && insn_pc_ &&
                        (e_.no_park_pcs.count(*insn_pc_) || (!carry && e_.nz_ephemeral_pcs.count(*insn_pc_)));
  if (shortcut || !e_.flags_tracked || (cfg_.lazy_flags && !carry && !(live & kLiveNz)))
    return store_nz_flags(test, carry);
  // A result in WZR has no register to test: the test word stands for it.
  if (result == kZr) {
    result.reset();
    test_is_op = true;
  }
  if (test_is_op) {
    word(test);  // NZCV is parked before it
  } else {
    e_.emit_park_flags();
  }
  if (e_.cond_depth) cond_flags_written_ = true;
  state_flags_current_ = false;
  e_.x24_flags_used = true;
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  const bool n = live & 1, z = live & 2;
  const ClearMasks& clear = kLogicalClear[n][z][bool(carry)];
  emit_ops::emit_and_w_imm(e_.sink(), 24, 24, clear.first);
  if (clear.second) emit_ops::emit_and_w_imm(e_.sink(), 24, 24, clear.second);
  const auto used = [&](std::uint32_t r) {
    return r == result || (carry.kind == ShifterCarry::kInReg && r == carry.reg);
  };
  const std::uint32_t g = !used(13) ? 13 : !used(14) ? 14 : 12;
  bool host_nz = test_is_op;
  if (n) {
    if (result) {
      emit_ops::emit_and_w_imm(e_.sink(), g, *result, 0x80000000);
      word(orr_w24(g, 0));
      if (z && !test_is_op) word(kCmpZero | *result << 5);
    } else {
      word(cset(g, kCondMi));
      word(orr_w24(g, 31));
    }
  }
  if (z) {
    if (!n && !test_is_op) word(kCmpZero | *result << 5);
    word(cset(g, kCondEq));
    word(orr_w24(g, 30));
    host_nz = true;
  }
  // A constant carry of 0 was cleared with the rest.
  if (carry.kind == ShifterCarry::kInReg) word(orr_w24(carry.reg, 29));
  if (carry.kind == ShifterCarry::kOne) emit_ops::emit_orr_w_imm(e_.sink(), 24, 24, kFlagC);
  if (host_nz && !e_.cond_depth) e_.nz_in_nzcv = true;
}

void TranslatorSink::emit_set_nz32(std::uint32_t r, std::uint32_t pc) {
  const bool shortcut = !e_.cond_depth && (e_.no_park_pcs.count(pc) || e_.nz_ephemeral_pcs.count(pc));
  if (shortcut || !e_.flags_tracked) return store_nz_flags(kCmpZero | r << 5);
  merge_nz_flags(r, false);
}

void TranslatorSink::emit_set_nz64(std::uint32_t r) {
  if (!e_.flags_tracked) return store_nz_flags(kCmpZeroX | r << 5);
  merge_nz_flags(r, true);
}

void TranslatorSink::merge_nz_flags(std::uint32_t r, bool wide) {
  e_.emit_park_flags();
  if (e_.cond_depth) cond_flags_written_ = true;
  state_flags_current_ = false;
  e_.x24_flags_used = true;
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  const std::uint32_t s = r == 13 ? 14 : 13;
  emit_ops::emit_and_w_imm(e_.sink(), 24, 24, kFlagsCv);
  if (wide) {
    word(kLsrX63 | r << 5 | s);
    word(orr_w24(s, 31));
  } else {
    emit_ops::emit_and_w_imm(e_.sink(), s, r, kFlagN);
    word(orr_w24(s, 0));
  }
  word((wide ? kCmpZeroX : kCmpZero) | r << 5);
  word(cset(s, kCondEq));
  word(orr_w24(s, 30));
  if (!e_.cond_depth) e_.nz_in_nzcv = true;
}

std::uint8_t TranslatorSink::live_after_word() const {
  if (!insn_pc_) return 15;
  auto it = e_.insn_flags_after.find(*insn_pc_);
  return it == e_.insn_flags_after.end() ? 15 : it->second;
}

bool TranslatorSink::body_keeps_nzcv(std::uint32_t w) const {
  // A coprocessor word may run in the runtime from a cold path that finds
  // the flags in w24; a word the runtime runs, or that writes flags, parks.
  if ((w & 0x0C000000) == 0x0C000000 || alu::has_unpredictable_operands(w)) return false;
  const auto fx = liveness::instruction_effects_raw(w);
  return !fx.unknown && !fx.flags_write && !writes_guest_flags(w) && abi::cond_body_preserves_nzcv(w);
}

std::optional<LabelId> TranslatorSink::begin_cond(std::uint32_t w, std::optional<bool> keep_nzcv) {
  const std::uint32_t cond = insn_bits::cond(w);
  if (cond == kCondAl) return std::nullopt;
  if (e_.cond_depth) platform::die("nested conditional word");
  const LabelId skip = builder_.new_label();
  cond_flags_written_ = false;
  // The body leaves host NZCV alone: both paths meet with the flags still
  // there, parked or not, and nothing is parked for the skip branch.
  region_keeps_nzcv_ = cfg_.lazy_flags && e_.flags_in_nzcv && !e_.nz_in_nzcv && cond < 14 &&
                       keep_nzcv.value_or(body_keeps_nzcv(w));
  if (region_keeps_nzcv_) {
    entry_park_pending_ = e_.park_pending;
    e_.cond_cache.reset();
    main().push({ColdKind::BCondLabel, cond ^ 1, skip.index});
    ++e_.cond_depth;
    return skip;
  }
  // Both paths must find the flags in w24: park before the branch, even where
  // no later word reads them, since a slow path may run the word itself in
  // the runtime, which tests its condition again on w24.
  e_.emit_park_flags();
  const auto cc = e_.emit_cond_to_hw_cc(cond);
  main().push({ColdKind::BCondLabel, cc.second, skip.index});
  ++e_.cond_depth;
  cond_entry_in_nzcv_ = e_.flags_in_nzcv;
  return skip;
}

void TranslatorSink::end_cond(const std::optional<LabelId>& skip) {
  if (!skip) return;
  --e_.cond_depth;
  state_flags_current_ = false;
  if (region_keeps_nzcv_) {
    region_keeps_nzcv_ = false;
    if (cond_flags_written_) platform::die("guest flags written in a region that keeps them in NZCV");
    // A body that had to move them parked them first: x24 holds them on its path.
    if (!e_.flags_in_nzcv) e_.restore_parked_flags();
    const bool pending = entry_park_pending_ || e_.park_pending;
    main().push({ColdKind::BindLabel, skip->index});
    e_.gpr_cache.fill(kNoHost);
    e_.vfp_cache.fill(kNoHost);
    e_.cond_cache.reset();
    e_.flags_in_nzcv = true;
    e_.nz_in_nzcv = false;
    e_.park_pending = pending;
    return;
  }
  // The flags stay in NZCV across the join only when both paths left them there.
  const bool keep = cond_entry_in_nzcv_ && e_.flags_in_nzcv && !cond_flags_written_ && !e_.park_pending;
  auto s = e_.sink();
  s.emit_sink_park_then_bind(*skip);
  e_.flags_in_nzcv = keep;
}

}  // namespace arm32_to_a64::emitter
