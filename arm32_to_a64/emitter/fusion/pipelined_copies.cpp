// The loop's fast pass stores the previous pass's data, advances Rd, counts,
// leaves when the guest condition fails, loads the next data and advances Rs,
// as the guest does; the data registers are written only when the loop is
// left. The block's set-up entry translates both pointers on the way in
// where the function keeps a write cache; else both start unresolved (offset
// 0x2000, above K = 4096 - B) and the first pass resolves each page out of
// line, as later page changes do. A pass that cannot run on host pages
// replays the guest's groups through the stubs and enters the block again at
// its label, behind the set-up, with both pointers unresolved. After the
// loop the pointers are the read cache of Rs and, where the set-up put the
// destination in the write cache's registers, the write cache of Rd.
#include "arm32_to_a64/emitter/fusion/pipelined_copies.hpp"

#include <bit>
#include <vector>

#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/fusion/copy_pages.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using a64_elf::encode::enc_add_sub_imm;
using a64_elf::encode::take;
using insn_bits::field;

// Host registers of the loop: the pointers and page offsets live across
// passes. Where the block's set-up entry seeds the caches, the destination
// is the write cache's (page record and host register); else x13 holds the
// record only while a page is resolved and x14 the host address.
constexpr std::uint8_t kFile = 21, kRegions = 22, kSrcHost = 15, kSrcOffset = 16, kDstOffset = 17;
constexpr std::uint8_t kDstHost = 14, kRecord = 13;
constexpr std::uint16_t kMiss = 0x2000;  // an offset no page check passes
constexpr std::uint32_t kCondHi = 8, kCondLs = 9;
// Post-index SIMD transfers of one pass: STR/LDR Q0, [Xn], #16; STP/LDP Q0, Q1, [Xn], #32.
constexpr std::uint32_t kStrQ0Post16 = 0x3C810400, kLdrQ0Post16 = 0x3CC10400;
constexpr std::uint32_t kStpQ01Post32 = 0xAC810400, kLdpQ01Post32 = 0xACC10400;

struct Counter {
  std::uint8_t rc, rn;
  bool add;
  std::uint32_t imm;
};

// ADDS or SUBS Rc, Rn, #imm, condition AL, with an immediate A64 holds.
Counter decode_counter(std::uint32_t w) {
  const std::uint32_t op = insn_bits::dp_op(w), imm = insn_bits::dp_imm(w);
  const bool fits = imm <= 4095 || (imm % 4096 == 0 && imm < (1u << 24));
  if ((w >> 25) != 0x71 || !insn_bits::bit(w, 20) || (op != 4 && op != 2) || field(w, 16) == 15 ||
      field(w, 12) == 15 || !fits)
    platform::die("pipelined copy loop with a counter that does not decode");
  return {static_cast<std::uint8_t>(field(w, 12)), static_cast<std::uint8_t>(field(w, 16)), op == 4, imm};
}

class CopyLoop {
 public:
  CopyLoop(FnEmitter& e, MemoryEmitter& m, const PipelinedCopyLoop& p, std::uint32_t block)
      : e_(e), m_(m), p_(p), block_(block), c_(decode_counter(p.counter_word)),
        seeded_(m.seeded_copy_loops.count(block) != 0),
        record_(seeded_ ? e.wcache_rec_reg : kRecord),
        host_(seeded_ ? *m.wcache_host_reg : kDstHost) {}

  void emit();

 private:
  const planner::Pin& pin(std::uint8_t r) const { return e_.plan.gpr_pins[r]; }
  std::uint32_t limit() const { return 4096 - p_.bytes; }
  // The value of r: its pin, else `temp` loaded from the register file.
  std::uint8_t value(ColdBuf& s, std::uint8_t r, std::uint8_t temp) const;
  void advance(ColdBuf& s, std::uint8_t r) const;
  // r := w14 in the file and in its pin (the stubs' wrappers store caller-saved pins from their registers).
  void set_from_w14(ColdBuf& c, std::uint8_t r) const;
  GuestHostList data_pins() const;
  void store_data(ColdBuf& s) const;
  // The counter's NZCV recomputed from its registers (from the file when
  // `from_file`), parked in x24.
  void park_counter_flags(ColdBuf& c, bool from_file) const;
  void counter_on_file(ColdBuf& c) const;
  void group_call(ColdBuf& c, const CopyTransfer& g, bool load, LabelId fault) const;
  void flush_for_stubs(ColdBuf& c) const;
  void emit_both_missing(ColdBuf& c) const;
  void reload_after_stubs(ColdBuf& c) const;

  void fast_pass(ColdBuf& mn);
  void resolves(ColdBuf& c);
  void slow_paths(ColdBuf& c);

  FnEmitter& e_;
  MemoryEmitter& m_;
  const PipelinedCopyLoop& p_;
  std::uint32_t block_;
  Counter c_;
  bool seeded_;  // the set-up entry translated both pointers
  std::uint8_t record_, host_;
  LabelId store_, exit_, join_, load_, dst_again_, dst_resolve_, src_resolve_, budget_, dst_slow_, src_slow_,
      slow_load_, slow_exit_, fault_;
};

std::uint8_t CopyLoop::value(ColdBuf& s, std::uint8_t r, std::uint8_t temp) const {
  if (pin(r).pinned) return pin(r).host;
  ops::emit_ldr_w_uimm(s, temp, kFile, 4u * r);
  return temp;
}

void CopyLoop::advance(ColdBuf& s, std::uint8_t r) const {
  if (pin(r).pinned) return ops::emit_add_w_imm(s, pin(r).host, pin(r).host, p_.bytes);
  ops::emit_ldr_w_uimm(s, 9, kFile, 4u * r);
  ops::emit_add_w_imm(s, 9, 9, p_.bytes);
  ops::emit_str_w_uimm(s, 9, kFile, 4u * r);
}

void CopyLoop::set_from_w14(ColdBuf& c, std::uint8_t r) const {
  ops::emit_str_w_uimm(c, 14, kFile, 4u * r);
  if (pin(r).pinned) ops::emit_mov_w(c, pin(r).host, 14);
}

GuestHostList CopyLoop::data_pins() const {
  const std::uint16_t mask = static_cast<std::uint16_t>(((1u << (p_.bytes / 4)) - 1) << p_.first_register);
  return e_.flush_promoted_gpr_items(mask);
}

void CopyLoop::store_data(ColdBuf& s) const {
  ops::emit_stur_q(s, 0, kFile, 4 * p_.first_register);
  if (p_.bytes == 32) ops::emit_stur_q(s, 1, kFile, 4 * p_.first_register + 16);
  ops::spill_guest_regs(s, data_pins(), true);
}

void CopyLoop::park_counter_flags(ColdBuf& c, bool from_file) const {
  auto load = [&](std::uint8_t r) {
    if (!from_file && pin(r).pinned) return pin(r).host;
    ops::emit_ldr_w_uimm(c, 9, kFile, 4u * r);
    return std::uint8_t{9};
  };
  std::uint8_t v = 0;
  if (c_.rc == c_.rn) {
    // The counter overwrote its operand: undo it, then compare as it did.
    v = load(c_.rc);
    ops::emit_word(c, take(enc_add_sub_imm(0, c_.add ? 1 : 0, 0, 9, v, c_.imm, false)));
    v = 9;
  } else {
    v = load(c_.rn);
  }
  ops::emit_word(c, take(enc_add_sub_imm(0, c_.add ? 0 : 1, 1, 31, v, c_.imm, false)));  // CMN / CMP
  c.emit_word(ops::mrs_x24_nzcv_word());
}

// The counter on the register file (and the counter's pin), its flags parked.
void CopyLoop::counter_on_file(ColdBuf& c) const {
  ops::emit_ldr_w_uimm(c, 9, kFile, 4u * c_.rn);
  ops::emit_word(c, take(enc_add_sub_imm(0, c_.add ? 0 : 1, 1, 9, 9, c_.imm, false)));
  ops::emit_str_w_uimm(c, 9, kFile, 4u * c_.rc);
  if (pin(c_.rc).pinned) ops::emit_mov_w(c, pin(c_.rc).host, 9);
  c.emit_word(ops::mrs_x24_nzcv_word());
}

void CopyLoop::group_call(ColdBuf& c, const CopyTransfer& g, bool load, LabelId fault) const {
  const std::uint8_t base = load ? p_.source_base : p_.destination_base;
  ops::emit_ldr_w_uimm(c, 1, kFile, 4u * base);
  ops::emit_mov_w(c, 14, 1);
  ops::emit_mov_w_imm32(c, 2, g.list);
  m_.append_shard_mem_call(load ? HelperKind::Ldm : HelperKind::Stm, g.address, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, fault);
  ops::emit_add_w_imm(c, 14, 14, 4 * static_cast<std::uint32_t>(std::popcount(g.list)));
  set_from_w14(c, base);
}

// The register file becomes the whole guest state: the pins the function
// writes (the others still hold what the file holds), the data in q0/q1.
void CopyLoop::flush_for_stubs(ColdBuf& c) const {
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(e_.written_gpr_pins), false);
  store_data(c);
  ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(e_.written_vfp_pins), false);
}

// After a pass through the stubs neither page is resolved: a crossing pass
// left w17 on the old page's offset and xH behind Rd.
void CopyLoop::emit_both_missing(ColdBuf& c) const {
  ops::emit_movz_w_imm16(c, kSrcOffset, kMiss);
  ops::emit_movz_w_imm16(c, kDstOffset, kMiss);
}

void CopyLoop::reload_after_stubs(ColdBuf& c) const {
  ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(0x7FFF), true);
  ops::spill_guest_sregs(c, e_.flush_promoted_vfp_items(0xFFFFFFFF), true);
}

void CopyLoop::emit() {
  const std::vector<LabelId> l = new_labels(e_.builder, 13);
  store_ = l[0], exit_ = l[1], join_ = l[2], load_ = l[3], dst_again_ = l[4], dst_resolve_ = l[5];
  src_resolve_ = l[6], budget_ = l[7], dst_slow_ = l[8], src_slow_ = l[9], slow_load_ = l[10];
  slow_exit_ = l[11], fault_ = l[12];
  e_.scratch.helpers.get_or_alloc(e_.builder, HelperKind::Stm);
  e_.scratch.helpers.get_or_alloc(e_.builder, HelperKind::Ldm);

  // Set-up: the flags before the loop parked (a first store may fault), the
  // generation in x3, the data registers in q0/q1; the pointers as the
  // block's set-up entry left them, else both unresolved.
  ColdBuf& mn = e_.main_stream();
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.cond_cache.reset();
  ops::emit_ldur_x(mn, 3, kRegions, -0x20);
  ops::spill_guest_regs(mn, data_pins(), false);
  ops::emit_ldur_q(mn, 0, kFile, 4 * p_.first_register);
  if (p_.bytes == 32) ops::emit_ldur_q(mn, 1, kFile, 4 * p_.first_register + 16);
  if (seeded_) {
    ops::emit_cmp_w_imm(mn, kDstOffset, limit());
    ops::emit_branch_cond_far(mn, e_.builder, e_.near_branches, kCondHi, dst_resolve_);
  } else {
    ops::emit_movz_w_imm16(mn, kSrcOffset, kMiss);
    mn.push({ColdKind::BLabel, dst_resolve_.index});
  }
  fast_pass(mn);

  // Exit: the counter's flags stay in NZCV, owed to x24 like any flag setter's.
  mn.push({ColdKind::BindLabel, exit_.index});
  store_data(mn);
  mn.push({ColdKind::BindLabel, join_.index});
  // Both pointers outlive the loop as the base caches of Rs and Rd at offset
  // 0: x15/w16 translate Rs's value, the write cache's record, w17 and host
  // register Rd's, on the fast way out (an offset past K, up to 4096, still
  // measures from the page its record and host register hold, so the next
  // access's window check is exact) and the slow one (both offsets the
  // marker). The destination page was stamped when it was resolved. Where
  // the loop kept its destination in registers of its own, w17 is theirs.
  const bool claim_read = e_.cond_depth == 0 && m_.read_cache_on;
  const bool claim_write = e_.cond_depth == 0 && seeded_;
  if (!claim_read) ops::emit_movz_w_imm16(mn, kSrcOffset, kMiss);
  if (!claim_write) ops::emit_movz_w_imm16(mn, kDstOffset, kMiss);
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.last_read_addr.reset();
  if (claim_read) e_.last_read_addr = LastAddr{p_.source_base, 0};
  e_.last_write_addr.reset();
  if (claim_write) e_.last_write_addr = LastAddr{p_.destination_base, 0};
  e_.last_write_gen_stamped = claim_write;
  // x3 is not counted on: a stub's wrapper takes w3 for its argument.
  m_.gen_in_x3 = false;
  e_.x24_flags_used = true;
  e_.note_flags_set();
  if (!e_.cfg.lazy_flags) e_.emit_park_flags();

  ColdBuf& c = e_.cold_stream();
  resolves(c);
  slow_paths(c);
}

void CopyLoop::fast_pass(ColdBuf& mn) {
  const std::uint32_t b = p_.bytes;
  mn.push({ColdKind::BindLabel, store_.index});
  mn.emit_word((b == 32 ? kStpQ01Post32 : kStrQ0Post16) | std::uint32_t{host_} << 5);
  advance(mn, p_.destination_base);
  ops::emit_add_w_imm(mn, kDstOffset, kDstOffset, b);
  const std::uint8_t n = value(mn, c_.rn, 9);
  const std::uint8_t d = pin(c_.rc).pinned ? pin(c_.rc).host : 9;
  ops::emit_word(mn, take(enc_add_sub_imm(0, c_.add ? 0 : 1, 1, d, n, c_.imm, false)));
  if (!pin(c_.rc).pinned) ops::emit_str_w_uimm(mn, 9, kFile, 4u * c_.rc);
  mn.push({ColdKind::BCondLabel, p_.cond ^ 1, exit_.index});
  ops::emit_cmp_w_imm(mn, kSrcOffset, limit());
  ops::emit_branch_cond_far(mn, e_.builder, e_.near_branches, kCondHi, src_resolve_);
  mn.push({ColdKind::BindLabel, load_.index});
  mn.emit_word((b == 32 ? kLdpQ01Post32 : kLdrQ0Post16) | std::uint32_t{kSrcHost} << 5);
  advance(mn, p_.source_base);
  ops::emit_add_w_imm(mn, kSrcOffset, kSrcOffset, b);
  // One budget unit per pass after the first, which the block entry paid.
  ops::emit_cbz_far(mn, e_.builder, e_.near_branches, 0, runtime_abi::reg::kBudget, budget_);
  ops::emit_sub_w_imm(mn, runtime_abi::reg::kBudget, runtime_abi::reg::kBudget, 1);
  ops::emit_cmp_w_imm(mn, kDstOffset, limit());
  mn.push({ColdKind::BCondLabel, kCondLs, store_.index});
  mn.push({ColdKind::BLabel, dst_again_.index});
}

void CopyLoop::resolves(ColdBuf& c) {
  // A later pass's page change: its slow pass may fault before it counts.
  c.push({ColdKind::BindLabel, dst_again_.index});
  park_counter_flags(c, false);
  c.push({ColdKind::BindLabel, dst_resolve_.index});
  emit_cold_destination_page(e_, value(c, p_.destination_base, 9), p_.bytes, record_, host_, dst_slow_);
  // Once per destination page: the generation moves and stamps the page.
  ops::emit_add_x_imm(c, 3, 3, 1);
  ops::emit_stur_x(c, 3, kRegions, -0x20);
  ops::emit_str_x_uimm(c, 3, record_, 0x10);
  c.push({ColdKind::BLabel, store_.index});

  c.push({ColdKind::BindLabel, src_resolve_.index});
  emit_cold_source_page(e_, m_, value(c, p_.source_base, 13), p_.bytes, src_slow_);
  c.push({ColdKind::BLabel, load_.index});

  // The pass just completed stands; the budget exit finds its flags in x24.
  c.push({ColdKind::BindLabel, budget_.index});
  store_data(c);
  park_counter_flags(c, false);
  c.push({ColdKind::BLabel, e_.budget_exit_label(block_).index});
}

void CopyLoop::slow_paths(ColdBuf& c) {
  // One pass through the stubs: the store groups with the counter after the
  // first stores_before_counter of them, then the loads under the condition.
  c.push({ColdKind::BindLabel, dst_slow_.index});
  flush_for_stubs(c);
  for (std::size_t i = 0; i < p_.stores.size(); ++i) {
    group_call(c, p_.stores[i], false, fault_);
    if (i + 1 == p_.stores_before_counter) counter_on_file(c);
  }
  c.emit_word(memory_words::kMsrNzcvX24);
  ops::emit_branch_cond_far(c, e_.builder, e_.near_branches, p_.cond ^ 1, slow_exit_);
  c.push({ColdKind::BindLabel, slow_load_.index});
  for (const CopyTransfer& g : p_.loads) group_call(c, g, true, fault_);
  emit_both_missing(c);
  reload_after_stubs(c);
  vfp::emit_reload_fpscr_cache_reg(e_, true);
  // The next pass starts at the block again, whose set-up reloads q0/q1.
  c.push({ColdKind::BLabel, e_.block_labels.at(block_).index});

  // The stores of this pass are done; the loads go through the stub.
  c.push({ColdKind::BindLabel, src_slow_.index});
  flush_for_stubs(c);
  park_counter_flags(c, true);
  c.push({ColdKind::BLabel, slow_load_.index});

  c.push({ColdKind::BindLabel, slow_exit_.index});
  emit_both_missing(c);
  reload_after_stubs(c);
  vfp::emit_reload_fpscr_cache_reg(e_, true);
  c.push({ColdKind::BLabel, join_.index});

  // The groups before the faulting one stand, with their write-backs.
  c.push({ColdKind::BindLabel, fault_.index});
  reload_after_stubs(c);
  e_.exit_label_used[0] = true;
  c.push({ColdKind::BLabel, e_.exit_labels[0].index});
}

// The loop registers unpinned, x15-x17 free of stream slots; q0/q1 free of pins and write-TLB keys.
bool loop_registers_free(const FnEmitter& e, const MemoryEmitter& m) {
  const auto& plan = e.plan;
  if (plan.stream_base.present || plan.stream_base2.present || m.wtlb_slot_mask != 0) return false;
  constexpr std::uint32_t taken = 1u << kSrcHost | 1u << kSrcOffset | 1u << kDstOffset | 1u << kDstHost | 1u << kRecord;
  for (const auto& pin : plan.gpr_pins)
    if (pin.pinned && ((taken >> pin.host) & 1)) return false;
  if (m.page_table_reg && ((taken >> *m.page_table_reg) & 1)) return false;
  for (const auto& pin : plan.vfp_pins)
    if (pin.pinned && pin.host < 2) return false;
  return true;
}

}  // namespace

bool try_emit_pipelined_copy_loop(FnEmitter& e, MemoryEmitter& m, const ir::IrBlock& block) {
  auto plan = e.pipelined_copy_loops.find(block.start);
  if (!e.cfg.fusers || plan == e.pipelined_copy_loops.end() || e.cond_depth != 0 ||
      !e.budget_check_blocks.count(block.start) ||
      block.insns.empty())
    return false;
  if (!loop_registers_free(e, m)) return false;
  CopyLoop(e, m, plan->second, block.start).emit();
  e.emit_goto_or_branch(block.insns.back().address + 4);
  return true;
}

}  // namespace arm32_to_a64::emitter
