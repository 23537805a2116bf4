// Stream reads: post-indexed loads [Rn], #c on one of the planner's two
// read-only stream bases keep Rn's translation in a fixed pair of host
// registers, the host address of the next access (xH) and its page offset
// minus 4096 (wZ). One flag-setting add on wZ proves the access stays in the
// page; a result above 0 (also the 0x2000 every runtime stub leaves) sends the
// read to the cold refresh, which probes the page table again. Anything else
// that moves a stream base marks its slot lost, so a stale pair is never used.
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;

constexpr std::uint32_t kCondEq = 0, kCondGt = 12;
constexpr std::uint16_t kMissOffset = 0x2000;

// Stream slot k: (pointer register H, distance register Z).
constexpr StreamSlotRegs kSlotRegs[2] = {{15, 16}, {5, 17}};

// Post-indexed immediate loads LDR{B,H,SB,SH} Wt, [Xn], #c (c < 256).
constexpr std::uint32_t kLdrbPost = 0x38400400, kLdrsbPost = 0x38C00400;
constexpr std::uint32_t kLdrhPost = 0x78400400, kLdrshPost = 0x78C00400;
constexpr std::uint32_t kLdrWPost = 0xB8400400;
constexpr std::uint32_t kCcmpX11Zero = 0xFA409964;  // CCMP X11, #0, #4, LS

std::uint32_t post_load(std::uint32_t size, bool is_signed, std::uint32_t t, std::uint32_t n, std::uint32_t c) {
  const std::uint32_t base = size == 1 ? (is_signed ? kLdrsbPost : kLdrbPost)
                           : size == 2 ? (is_signed ? kLdrshPost : kLdrhPost) : kLdrWPost;
  return base | c << 12 | n << 5 | t;
}

// ADDS / CMN Wd, Wn, #imm.
std::uint32_t adds_w(std::uint32_t d, std::uint32_t n, std::uint32_t imm) {
  return a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 0, 1, d, n, imm, false));
}

}  // namespace

std::optional<std::uint32_t> MemoryEmitter::stream_slot(std::uint8_t reg) const {
  if (!stream_reads || reg > 14 || !e_.plan.gpr_pins[reg].pinned) return std::nullopt;
  if (e_.plan.stream_base.present && e_.plan.stream_base.reg == reg) return 0;
  if (e_.plan.stream_base2.present && e_.plan.stream_base2.reg == reg) return 1;
  return std::nullopt;
}

std::optional<StreamSlotRegs> MemoryEmitter::stream_slot_regs(std::uint8_t reg) const {
  const auto k = stream_slot(reg);
  if (!k) return std::nullopt;
  return kSlotRegs[*k];
}

void MemoryEmitter::emit_stream_slot_lost(std::uint8_t reg) {
  if (auto r = stream_slot_regs(reg)) ops::emit_movz_w_imm16(e_.main_stream(), r->distance, kMissOffset);
}

void MemoryEmitter::emit_memory_function_entry() {
  emit_wtlb_poison(e_.wtlb.slots_used);
  if (!stream_reads || (!e_.plan.stream_base.present && !e_.plan.stream_base2.present)) return;
  e_.emit_stream_entry_setup();
  const planner::OptReg bases[2] = {e_.plan.stream_base, e_.plan.stream_base2};
  // A base translated at its first load still needs the miss marker on the
  // paths that reach a stream read without passing that load.
  for (std::uint32_t k = 0; k < 2; ++k)
    if (bases[k].present && !e_.stream_set_at_entry[k])
      ops::emit_movz_w_imm16(e_.sink(), kSlotRegs[k].distance, kMissOffset);
}

void MemoryEmitter::emit_cold_helper_read(std::uint32_t size, bool is_signed, std::uint32_t pc, std::uint8_t a,
                                          std::uint8_t d) {
  auto& cold = e_.cold_stream();
  const HelperKind kind = size == 1 ? HelperKind::Rd8 : size == 2 ? HelperKind::Rd16 : HelperKind::Rd32;
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  const LabelId fault = e_.fault_epilogue_label();
  ops::emit_mov_w(cold, 1, a);
  append_shard_mem_call(kind, pc, true);
  ops::emit_cbnz_far(cold, e_.builder, e_.near_branches, 0, 12, fault);
  if (is_signed && size < 4) {
    cold.emit_word(size == 1 ? sxtb(d, 0) : sxth(d, 0));
  } else if (d != 0) {
    ops::emit_mov_w(cold, d, 0);
  }
  reload_fpscr_cache();
}

bool MemoryEmitter::try_emit_stream_load(std::uint32_t word, std::uint32_t pc) {
  const auto load = match_post_indexed_load(word);
  if (!load) return false;
  const bool extra = (word & 0x0E000000) == 0;
  const std::uint32_t op = insn_bits::field(word, 5, 2);
  const std::uint32_t size = extra ? (op == 2 ? 1 : 2) : ((word >> 22) & 1) ? 1 : 4;
  return try_emit_stream_read(size, extra && op != 1, pc, load->base, load->dest, load->offset);
}

bool MemoryEmitter::try_emit_stream_read(std::uint32_t size, bool is_signed, std::uint32_t pc, std::uint8_t rn,
                                         std::uint8_t rt, std::uint32_t c) {
  if (e_.cond_depth != 0 || c < 1 || c > 255 || rt > 14 || rn > 14 || rt == rn) return false;
  const auto slot = stream_slot(rn);
  if (!slot || (size != 1 && size != 2 && size != 4)) return false;
  const auto [h, z] = kSlotRegs[*slot];
  const HelperKind kind = size == 1 ? HelperKind::Rd8 : size == 2 ? HelperKind::Rd16 : HelperKind::Rd32;
  e_.scratch.helpers.get_or_alloc(e_.builder, kind);
  const std::uint8_t p = e_.plan.gpr_pins[rn].host;
  const std::uint8_t dst = e_.plan.gpr_pins[rt].pinned ? e_.plan.gpr_pins[rt].host : 0;
  const LabelId resume = e_.builder.new_label(), slow = e_.builder.new_label();
  auto& cold = e_.cold_stream();
  if (!e_.stream_set_at_entry[*slot] && e_.cur_block_start == e_.func.entry) {
    // First read of the entry block: translate straight away.
    e_.stream_set_at_entry[*slot] = true;
    emit_fast_read_check_ex(p, size, slow, z, false);
    auto s = e_.sink();
    if (size == 1) ops::emit_and_w_imm(s, z, p, 0xFFF);
    ops::emit_add_x_uxtw(s, h, 11, p);
    s.emit_list_push(post_load(size, is_signed, dst, h, c));
    ops::emit_sub_w_imm(s, z, z, 4096 - c);
  } else {
    const LabelId refresh = e_.builder.new_label();
    park_owed_and_forget_flags();
    // With c >= size one ADDS both advances wZ and proves the access ends in the page.
    e_.sink().emit_list_push(c < size ? adds_w(31, z, size) : adds_w(z, z, c));
    e_.emit_cold_b(kCondGt, refresh);
    e_.sink().emit_list_push(post_load(size, is_signed, dst, h, c));
    if (c < size) ops::emit_add_w_imm(e_.sink(), z, z, c);
    // Refresh from Rn's current value.
    cold.push({ColdKind::BindLabel, refresh.index});
    std::uint8_t table = page_table_reg ? *page_table_reg : 9;
    if (!page_table_reg) ops::emit_ldur_x(cold, 9, 22, -8);
    ops::emit_lsr_w_imm(cold, 10, p, 12);
    cold.emit_word(rrr(kLdrXLsl3, 11, table, 10));
    if (size == 1) {
      ops::emit_cbz_far(cold, e_.builder, e_.near_branches, 1, 11, slow);
      ops::emit_and_w_imm(cold, z, p, 0xFFF);
      ops::emit_sub_w_imm(cold, z, z, 4096 - c);
    } else {
      ops::emit_and_w_imm(cold, 12, p, 0xFFF);
      ops::emit_cmp_w_imm(cold, 12, 4096 - size);
      cold.emit_word(kCcmpX11Zero);
      ops::emit_branch_cond_far(cold, e_.builder, e_.near_branches, kCondEq, slow);
      ops::emit_sub_w_imm(cold, z, 12, 4096 - c);
    }
    ops::emit_add_x_uxtw(cold, h, 11, p);
    cold.emit_word(post_load(size, is_signed, dst, h, c));
    cold.push({ColdKind::BLabel, resume.index});
  }
  emit_sink_park_and_drop_caches(e_.sink());
  bind_join(resume);
  // Through the runtime; its stub leaves the miss marker in wZ.
  cold.push({ColdKind::BindLabel, slow.index});
  emit_cold_helper_read(size, is_signed, pc, p, dst);
  cold.push({ColdKind::BLabel, resume.index});
  finish_load(rt, dst);
  ops::emit_add_w_imm(e_.sink(), p, p, c);
  last_word_streamed = true;
  return true;
}

}  // namespace arm32_to_a64::emitter
