// In-function dispatch: a guest address in a W register becomes a jump to one
// of a known set of block labels. Up to three candidates are a compare chain;
// more go through a binary search over an 8-byte table in the cold stream
// (key in the low word, label offset from the table in the high word), so one
// 64-bit load gives both and the table needs no relocation. The resume switch
// keys on the distance from the entry so that the same table serves every
// load address of the body.
#include "arm32_to_a64/emitter/control/control_switch.hpp"

#include <algorithm>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kHs = 2, kEq = 0;

// Fixed words of the search loop and the exits.
constexpr std::uint32_t kMovW9Zero = 0x2A1F03E9;    // MOV W9, WZR
constexpr std::uint32_t kMovW10Zero = 0x2A1F03EA;   // MOV W10, WZR
constexpr std::uint32_t kLsrW13By1 = 0x53017DAD;    // LSR W13, W13, #1
constexpr std::uint32_t kLdrX14Entry = 0xF86D798E;  // LDR X14, [X12, X13, LSL #3]
constexpr std::uint32_t kAddW14Mid1 = 0x110005AE;   // ADD W14, W13, #1
constexpr std::uint32_t kAddX12Off = 0x8B8E818C;    // ADD X12, X12, X14, ASR #32
constexpr std::uint32_t kBrX12 = 0xD61F0180;        // BR X12
constexpr std::uint32_t kSubW9Key = 0x4B090069;     // SUB W9, W3, W9
constexpr std::uint32_t kMovX0Continue = 0xD28000A0;  // MOV X0, #5
constexpr std::uint32_t kOrrX0X9 = 0xAA098000;      // ORR X0, X0, X9, LSL #32
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;    // MOV X1, XZR

std::uint32_t mov_w(std::uint32_t d, std::uint32_t m) { return 0x2A0003E0u | m << 16 | d; }        // MOV Wd, Wm
std::uint32_t cmp_w(std::uint32_t n, std::uint32_t m) { return 0x6B00001Fu | m << 16 | n << 5; }  // CMP Wn, Wm
std::uint32_t cmp_w_imm(std::uint32_t n, std::uint32_t imm) { return 0x7100001Fu | imm << 10 | n << 5; }
std::uint32_t add_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { return 0x0B000000u | m << 16 | n << 5 | d; }
// CSEL Wd, Wn, Wm, cond
std::uint32_t csel_w(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
  return 0x1A800000u | m << 16 | cond << 12 | n << 5 | d;
}
constexpr std::uint32_t kHi = 8, kLo = 3;

// The search loop over n entries at x12, lo in w<lo>, hi in w11, probing w<key>.
// Words go through `word`; branches and bindings through `bind`/`branch`.
template <class Word, class Bind, class BCond, class B>
void search_loop(Word word, Bind bind, BCond bcond, B b, std::uint32_t lo, std::uint32_t key, LabelId loop,
                 LabelId hit, LabelId miss) {
  bind(loop);
  word(cmp_w(lo, 11));
  bcond(kHs, miss);
  word(add_w(13, lo, 11));
  word(kLsrW13By1);
  word(kLdrX14Entry);
  word(cmp_w(key, 14));
  bcond(kEq, hit);
  word(kAddW14Mid1);
  word(csel_w(lo, 14, lo, kHi));  // key below the address: lo = mid + 1
  word(csel_w(11, 13, 11, kLo));  // key above it: hi = mid
  b(loop);
  bind(hit);
  word(kAddX12Off);
}

void table_address(ColdBuf& s, bool near, LabelId table) {
  if (near) {
    s.push({ColdKind::AdrLabel, 12, table.index});
  } else {
    s.push({ColdKind::AdrpLabel, 12, table.index});
    s.push({ColdKind::AddLo12Label, 12, pack(12, table.index)});
  }
}

void emit_table(ColdBuf& cold, LabelId table, std::span<const std::pair<std::uint32_t, LabelId>> entries) {
  cold.push({ColdKind::Align, 0, 8});
  cold.push({ColdKind::BindLabel, table.index});
  for (auto [key, label] : entries) {
    cold.push({ColdKind::DataWord, key});
    cold.push({ColdKind::LabelDiff, label.index, table.index});
  }
}

LabelId label_of(const AddrMap<LabelId>& labels, std::uint32_t pc) {
  auto it = labels.find(pc);
  if (it == labels.end()) platform::die("no entry found for key");
  return it->second;
}

void park_flags(FnEmitter& e) {
  e.emit_park_flags();
  e.flags_in_nzcv = e.nz_in_nzcv = false;
}

}  // namespace

bool w16_caches_a_page(const FnEmitter& e) {
  return e.plan.stream_base.present || !e.read_plan.seed_pcs.empty() || !e.read_plan.loop_bases.empty();
}

bool w17_caches_a_page(const FnEmitter& e) { return e.plan.stream_base2.present || e.wcache_on; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> resume_switch_pairs(std::uint32_t entry_pc,
                                                                         std::span<const std::uint32_t> resume_pcs) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(resume_pcs.size());
  for (std::uint32_t p : resume_pcs) pairs.emplace_back(p - entry_pc, p);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

void FnEmitter::emit_pc_switch(std::uint8_t reg, std::span<const std::uint32_t> pcs, bool interworking) {
  if (reg == 9 || (reg >= 11 && reg <= 14)) platform::die("pc switch on a scratch register");
  const std::uint32_t code = interworking ? 1 : 5;
  if (!pcs.empty() && pcs.size() < 4) {
    for (std::uint32_t pc : pcs) {
      park_flags(*this);
      const LabelId target = label_of(block_labels, pc);
      auto s = sink();
      emit_ops::emit_mov_w_imm32(s, 9, pc);
      s.emit_list_push(cmp_w(reg, 9));
      if (near_branches) {
        s.emit_sink_park_then_bcond(kEq, target);
      } else {
        const LabelId skip = builder.new_label();
        s.emit_sink_park_then_bcond(kEq ^ 1, skip);
        s.emit_sink_park_then_b(target);
        s.emit_sink_park_then_bind(skip);
      }
    }
  } else if (!pcs.empty()) {
    park_flags(*this);
    const auto l = new_labels(builder, 4);
    const LabelId table = l[0], loop = l[1], hit = l[2], miss = l[3];
    drop_gpr_cache_host_reg(gpr_cache, 12);
    table_address(main_stream(), near_branches, table);
    auto s = sink();
    s.emit_list_push(kMovW9Zero);
    emit_ops::emit_mov_w_imm32(s, 11, static_cast<std::uint32_t>(pcs.size()));
    search_loop([&](std::uint32_t w) { s.emit_list_push(w); }, [&](LabelId x) { s.emit_sink_park_then_bind(x); },
                [&](std::uint32_t c, LabelId x) { s.emit_sink_park_then_bcond(c, x); },
                [&](LabelId x) { s.emit_sink_park_then_b(x); }, 9, reg, loop, hit, miss);
    s.emit_list_push(kBrX12);
    s.emit_sink_park_then_bind(miss);
    std::vector<std::pair<std::uint32_t, LabelId>> entries;
    for (std::uint32_t pc : pcs) entries.emplace_back(pc, label_of(block_labels, pc));
    emit_table(cold_stream(), table, entries);
  }
  emit_return_flow_reg(code, reg);
}

void FnEmitter::emit_cold_resume_switch(LabelId entry_label, std::uint32_t entry_pc,
                                        std::span<const std::uint32_t> resume_pcs, bool materialise_entry,
                                        bool check_entry, LabelId entry_body_label, ResumeSwitchPlan& plan) {
  ColdBuf& c = cold_stream();
  const AddrMap<LabelId>& targets = plan.entry_labels.empty() ? block_labels : plan.entry_labels;
  const auto pairs = resume_switch_pairs(entry_pc, resume_pcs);
  bool x3_reload = false;
  for (std::uint32_t p : resume_pcs) x3_reload |= plan.gen_reload_returns.count(p) != 0;
  const LabelId miss = builder.new_label();
  c.push({ColdKind::BindLabel, entry_label.index});
  if (check_entry) {
    emit_ops::emit_mov_w_imm32(c, 9, entry_pc);
    c.emit_word(cmp_w(3, 9));
    emit_ops::emit_branch_cond_far(c, builder, near_branches, kEq, entry_body_label);
  }
  const bool budget = std::any_of(resume_pcs.begin(), resume_pcs.end(),
                                  [&](std::uint32_t p) { return !plan.budget_checked.count(p); });
  if (budget) {
    plan.budget_exit_used = true;
    emit_ops::emit_cbz_far(c, builder, near_branches, 0, 4, plan.budget_exit_label);
  }
  emit_ops::spill_guest_regs(c, plan.entry_gpr_loads, true);
  emit_ops::spill_guest_sregs(c, plan.entry_sreg_loads, true);
  if (plan.reload_flags && flags_tracked) {
    x24_flags_used = true;
    emit_ops::load_guest_flags(c);
  }
  if (plan.w16_base_cache) emit_ops::emit_mov_w_imm32(c, 16, 0x2000);
  if (plan.w17_base_cache) emit_ops::emit_mov_w_imm32(c, 17, 0x2000);
  // Poisoned through w13: w9 may still hold the entry address that the key needs.
  if (plan.write_tlb_slots != 0) {
    emit_ops::emit_mov_w_imm32(c, 13, 0xFFFFFFFF);
    for (std::uint32_t i = 0; i < 4; ++i)
      if ((plan.write_tlb_slots >> i) & 1) emit_ops::emit_fmov_s_from_w(c, i, 13);
  }
  if (materialise_entry) emit_ops::emit_mov_w_imm32(c, 9, entry_pc);
  c.emit_word(kSubW9Key);
  auto leave = [&](std::uint32_t addr_reg) {
    c.push({ColdKind::BindLabel, miss.index});
    c.emit_word(mov_w(9, addr_reg));
    c.emit_word(kMovX0Continue);
    c.emit_word(kOrrX0X9);
    c.emit_word(kMovX1Zero);
    c.push({ColdKind::BLabel, exit_common_label.index});
  };
  if (pairs.size() < 4) {
    if (x3_reload) {
      c.emit_word(mov_w(11, 3));
      emit_ops::emit_load_write_gen_x3(c);
    }
    for (auto [key, p] : pairs) {
      if (key <= 4095) {
        c.emit_word(cmp_w_imm(9, key));
      } else {
        emit_ops::emit_mov_w_imm32(c, 10, key);
        c.emit_word(cmp_w(9, 10));
      }
      emit_ops::emit_branch_cond_far(c, builder, near_branches, kEq, label_of(targets, p));
    }
    leave(x3_reload ? 11 : 3);
    return;
  }
  const auto l = new_labels(builder, 3);
  const LabelId table = l[0], loop = l[1], hit = l[2];
  table_address(c, near_branches, table);
  c.emit_word(kMovW10Zero);
  emit_ops::emit_mov_w_imm32(c, 11, static_cast<std::uint32_t>(pairs.size()));
  search_loop([&](std::uint32_t w) { c.emit_word(w); }, [&](LabelId x) { c.push({ColdKind::BindLabel, x.index}); },
              [&](std::uint32_t cc, LabelId x) { c.push({ColdKind::BCondLabel, cc, x.index}); },
              [&](LabelId x) { c.push({ColdKind::BLabel, x.index}); }, 10, 9, loop, hit, miss);
  if (x3_reload) emit_ops::emit_load_write_gen_x3(c);
  c.emit_word(kBrX12);
  leave(3);
  std::vector<std::pair<std::uint32_t, LabelId>> entries;
  for (auto [key, p] : pairs) entries.emplace_back(key, label_of(targets, p));
  emit_table(c, table, entries);
}

}  // namespace arm32_to_a64::emitter
