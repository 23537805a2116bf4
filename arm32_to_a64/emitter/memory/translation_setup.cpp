// Translation set-ups: one table walk for a base register, kept in fixed host
// registers for the accesses that follow. Stream slots (x15/w16, x5/w17) keep
// the offset minus 0x1000 so one add and a sign test check the page; the block
// read cache keeps x15/w16, the write cache the page record (and optionally a
// direct host pointer) with w17. A miss leaves 0x2000 in the offset register,
// which every later in-page check refuses, so the accesses take their slow paths.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;

using memory_words::kLdrXLsl3;
using memory_words::ubfx_page;
constexpr std::uint16_t kMissOffset = 0x2000;

std::uint32_t ldr_x_lsl3(std::uint32_t t, std::uint32_t n, std::uint32_t m) { return memory_words::rrr(kLdrXLsl3, t, n, m); }

// Stream slot k: (offset register, pointer register).
constexpr std::pair<std::uint8_t, std::uint8_t> kStreamRegs[2] = {{16, 15}, {17, 5}};

}  // namespace

// wA = base + disp: the pinned host register itself, or w9.
std::uint8_t FnEmitter::setup_address(std::uint8_t base, std::int32_t disp) {
  auto s = sink();
  const auto& pin = plan.gpr_pins[base];
  std::uint8_t src = pin.host;
  if (!pin.pinned) {
    ops::emit_ldr_w_uimm(s, 9, 21, 4u * base);
    src = 9;
  }
  if (disp > 0) ops::emit_add_w_imm(s, 9, src, static_cast<std::uint64_t>(disp));
  if (disp < 0) ops::emit_sub_w_imm(s, 9, src, -static_cast<std::int64_t>(disp));
  return disp == 0 ? src : 9;
}

// x11 = page-table entry of wA (0: through the runtime), w10 = page number.
void FnEmitter::emit_page_probe(std::uint8_t a) {
  auto s = sink();
  std::uint8_t table = plan.page_table_reg;
  if (!plan.page_table_pinned) {
    ops::emit_ldur_x(s, 11, 22, -8);
    table = 11;
  }
  ops::emit_lsr_w_imm(s, 10, a, 12);
  ops::emit_word(s, ldr_x_lsl3(11, table, 10));
}

void FnEmitter::emit_setup_miss_path(LabelId miss, std::uint8_t offset_reg) {
  const LabelId resume = builder.new_label();
  main_stream().push({ColdKind::BindLabel, resume.index});
  auto& c = cold_stream();
  c.push({ColdKind::BindLabel, miss.index});
  ops::emit_movz_w_imm16(c, offset_reg, kMissOffset);
  c.push({ColdKind::BLabel, resume.index});
}

void FnEmitter::emit_rcache_setup(std::uint8_t base, std::int32_t disp) {
  const std::uint8_t a = setup_address(base, disp);
  emit_page_probe(a);
  auto s = sink();
  ops::emit_and_w_imm(s, 16, a, 0xFFF);
  ops::emit_add_x_uxtw(s, 15, 11, a);
  const LabelId miss = builder.new_label();
  ops::emit_cbz_far(main_stream(), builder, near_branches, 1, 11, miss);
  emit_setup_miss_path(miss, 16);
}

void FnEmitter::emit_wcache_setup(std::uint8_t base, std::int32_t disp, bool bump) {
  if (!wcache_on) return ops::emit_movz_w_imm16(sink(), 17, kMissOffset);
  const std::uint8_t a = setup_address(base, disp);
  const std::uint8_t w = wcache_rec_reg;
  const LabelId miss = builder.new_label();
  auto s = sink();
  ops::emit_lsr_w_imm(s, 11, a, 20);
  ops::emit_word(s, ldr_x_lsl3(w, 22, 11));
  ops::emit_and_w_imm(s, 17, a, 0xFFF);
  ops::emit_cbz_far(main_stream(), builder, near_branches, 1, w, miss);
  ops::emit_word(s, ubfx_page(11, a));
  ops::emit_add_x_lsl(s, w, w, 11, 5);
  ops::emit_ldr_x_uimm(s, 12, w, 8);
  ops::emit_cbz_far(main_stream(), builder, near_branches, 1, 12, miss);
  if (wcache_direct_on) ops::emit_add_x_uxtw(s, wcache_direct_reg, 12, 17);
  if (bump) {
    ops::emit_ldur_x(s, 3, 22, -0x20);
    ops::emit_add_x_imm(s, 3, 3, 1);
    ops::emit_stur_x(s, 3, 22, -0x20);
    ops::emit_str_x_uimm(s, 3, w, 0x10);
  }
  emit_setup_miss_path(miss, 17);
}

void FnEmitter::emit_stream_entry_setup() {
  const planner::OptReg slots[2] = {plan.stream_base, plan.stream_base2};
  const ir::IrBlock* entry_block = nullptr;
  bool runs_once = true;
  for (const auto& b : func.blocks) {
    if (b.start == func.entry) entry_block = &b;
    for (const auto& e : b.edges) runs_once &= e.target != func.entry;
  }
  for (std::size_t k = 0; k < 2; ++k) {
    if (!slots[k].present || !plan.gpr_pins[slots[k].reg].pinned) continue;
    const std::uint8_t reg = slots[k].reg, b = plan.gpr_pins[reg].host;
    // A base the entry block post-increments is translated at that load instead.
    if (runs_once && entry_block) {
      bool lazy = false;
      for (const auto& insn : entry_block->insns)
        if (auto pl = match_post_indexed_load(insn.word); pl && pl->base == reg) lazy = true;
      if (lazy) continue;
    }
    const auto [o, p] = kStreamRegs[k];
    emit_page_probe(b);
    auto s = sink();
    ops::emit_and_w_imm(s, o, b, 0xFFF);
    ops::emit_sub_w_imm(s, o, o, 0x1000);
    ops::emit_add_x_uxtw(s, p, 11, b);
    const LabelId miss = builder.new_label();
    ops::emit_cbz_far(main_stream(), builder, near_branches, 1, 11, miss);
    emit_setup_miss_path(miss, o);
    stream_set_at_entry[k] = true;
  }
}

}  // namespace arm32_to_a64::emitter
