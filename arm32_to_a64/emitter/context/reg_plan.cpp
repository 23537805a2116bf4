// Register plan and frame pre-analyses: the planner call, the saved host
// registers, the pins a call may clobber, written and entry-written pins, the
// fixed frame slots, the dirty pinned registers at every call site (a forward
// fixpoint) and the guest registers live at block boundaries (a backward one).
#include <algorithm>

#include "arm32_to_a64/analysis/interprocedural_flags.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

constexpr std::uint64_t kAll = liveness::kAllRegs;

// Register sets of one word: bit n of r and w is core register n, bit n of sr and sw is single
// register n. A double register takes two neighbouring bits.
struct EntryRw {
  std::uint16_t r = 0, w = 0;
  std::uint32_t sr = 0, sw = 0;
};

// PC gets no bit because it is never a pinned guest register; 13 gives 0x2000 and 15 gives 0.
std::uint16_t reg_unless_pc(std::uint32_t r) { return r == 15 ? 0 : static_cast<std::uint16_t>(1u << r); }
// Stops at s31 so that the shift stays in range. For d3 the call s_range(6, 2) gives 0xC0.
std::uint32_t s_range(std::uint32_t first, std::uint32_t count) {
  std::uint32_t m = 0;
  for (std::uint32_t s = first; s < first + count && s < 32; ++s) m |= 1u << s;
  return m;
}

// Register sets of the words the entry-block scan understands; none stops it.
std::optional<EntryRw> entry_rw(std::uint32_t w) {
  // Returning nullopt is the cautious answer: the caller stops there and credits no later register
  // as written before it is read.
  EntryRw x;
  const std::uint32_t rn = field(w, 16), rd = field(w, 12), rs = field(w, 8), rm = field(w, 0);
  const bool load = bit(w, 20);
  // Bits 27:26 split the words: 3 for VFP, 2 for block transfers and branches, 1 for single
  // transfers and media. Class 0 leaves the switch and is decoded below it.
  switch (field(w, 26, 2)) {
    case 3: {
      if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR, VSTR
        const bool dbl = bit(w, 8);
        // d16 to d31 have no single-register halves, so the 32-bit S mask cannot describe them.
        if (dbl && bit(w, 22)) return std::nullopt;
        x.r = reg_unless_pc(rn);
        // A single register number has its low bit in bit 22: field 4 with that bit set is s9. A
        // double register d4 covers s8 and s9.
        const std::uint32_t s = dbl ? s_range(2 * rd, 2) : 1u << ((rd << 1) | bit(w, 22));
        (load ? x.sw : x.sr) = s;
        return x;
      }
      const bool vpush = (w & 0x0FBF0E00) == 0x0D2D0A00, vpop = (w & 0x0FBF0E00) == 0x0CBD0A00;
      if ((w & 0x0E000E00) == 0x0C000A00 || vpush || vpop) {
        if (((w & 0x0FE00FD0) & ~0x00100000u) == 0x0C400B10) return std::nullopt;
        // The low byte counts words, not registers, so it is already in S units: d8 to d11 has
        // first 16 and count 8, which gives s16 to s23.
        const std::uint32_t count = w & 0xFF;
        const bool dbl = bit(w, 8);
        if (count == 0 || (dbl && bit(w, 22))) return std::nullopt;
        const std::uint32_t first = dbl ? 2 * rd : (rd << 1) | bit(w, 22);
        // A list may end exactly at s31 (16 + 16 = 32); one register more is refused.
        if (first + count >= 33) return std::nullopt;
        const std::uint32_t base = vpush || vpop ? 13 : rn;
        x.r = reg_unless_pc(base);
        if (vpush || vpop || bit(w, 21)) x.w = reg_unless_pc(base);
        (load ? x.sw : x.sr) = s_range(first, count);
        return x;
      }
      if ((w & 0x0FE00F7F) == 0x0E000A10) {  // VMOV core <-> single
        if (rd == 15) return std::nullopt;
        // The single register sits in the Rn field with its low bit in bit 7, unlike the load and
        // store forms, which use bit 22.
        const std::uint32_t sn = 1u << ((rn << 1) | bit(w, 7));
        if (load) {
          x.sr = sn;
          x.w = reg_unless_pc(rd);
        } else {
          x.r = reg_unless_pc(rd);
          x.sw = sn;
        }
        return x;
      }
      if ((w & 0x0F000E10) == 0x0E000A10) {
        const auto [r, wr] = program_info::vfp_insn_rw_masks(w);
        // All-ones in both masks is taken as no usable answer and ends the scan.
        if (r == ~0u && wr == ~0u) return std::nullopt;
        x.sr = r;
        x.sw = wr;
        return x;
      }
      return std::nullopt;
    }
    case 2: {
      if (bit(w, 25)) return std::nullopt;  // B, BL
      // Refuses the S-bit forms, a list with PC, an empty list and a PC base; the scan ends at
      // such a word.
      if (bit(w, 22) || bit(w, 15) || (w & 0xFFFF) == 0 || rn == 15) return std::nullopt;
      const std::uint16_t list = static_cast<std::uint16_t>(w & 0x7FFF);
      // The base goes into the read set even when an LDM reloads it, so it can never count as
      // written first by that word.
      x.r = reg_unless_pc(rn);
      if (load) {
        x.w = list;
      } else {
        x.r |= list;
      }
      if (bit(w, 21)) x.w |= reg_unless_pc(rn);
      return x;
    }
    case 1: {
      if ((w & 0x02000010) == 0x02000010) {  // media
        if (rd == 15) return std::nullopt;
        x.w = reg_unless_pc(rd);
        if ((w & 0x0F800070) == 0x06800070) {
          // Rn is the addend of the extend-and-add forms. A plain UXTB or SXTH has 15 there, which
          // adds no bit.
          x.r = reg_unless_pc(rm) | reg_unless_pc(rn);
        } else if ((w & 0x0FA00070) == 0x07A00050 || (w & 0x0FBF0F30) == 0x06BF0F30) {
          x.r = reg_unless_pc(rm);
        } else if ((w & 0x0FE00070) == 0x07C00010) {
          // A bit-field insert keeps the other bits of Rd, so Rd is read as well as written. BFC
          // has 15 as Rm, which adds nothing.
          x.r = reg_unless_pc(rd) | reg_unless_pc(rm);
        } else if ((w & 0x0FF00030) == 0x06800010) {
          x.r = reg_unless_pc(rn) | reg_unless_pc(rm);
        } else {
          return std::nullopt;
        }
        return x;
      }
      const bool p = bit(w, 24), wb = bit(w, 21);
      // Post-indexing with the write-back bit set encodes the unprivileged LDRT and STRT forms.
      if (!p && wb) return std::nullopt;
      if (rn == 15 && (!p || wb)) return std::nullopt;
      if (load && rd == 15) return std::nullopt;
      x.r = reg_unless_pc(rn);
      if (bit(w, 25)) x.r |= reg_unless_pc(rm);
      if (!load) x.r |= reg_unless_pc(rd);
      // A post-indexed access always updates its base; a pre-indexed one does so only with the
      // write-back bit.
      if (!p || wb) x.w |= reg_unless_pc(rn);
      if (load) x.w |= reg_unless_pc(rd);
      return x;
    }
    default: break;
  }
  // NOP touches no register, so the scan goes on. This test and those for MOVW, MOVT and CLZ must
  // come before the check for misc forms, whose bit pattern they match too.
  if (w == 0xE320F000) return x;
  if (field(w, 20, 8) == 0x34 || (w & 0x0FF00000) == 0x03000000) {  // MOVT, MOVW
    if (rd == 15) return std::nullopt;
    // MOVT replaces the upper half and keeps the lower one, so its destination is also an input.
    if (field(w, 20, 8) == 0x34) x.r = reg_unless_pc(rd);
    x.w = reg_unless_pc(rd);
    return x;
  }
  if ((w & 0x0FFF0FF0) == 0x016F0F10) {  // CLZ
    if (rm == 15 || rd == 15) return std::nullopt;
    x.r = reg_unless_pc(rm);
    x.w = reg_unless_pc(rd);
    return x;
  }
  if ((w & 0x0DC000F0) == 0x00000090) {  // MUL, MLA
    if (rn == 15) return std::nullopt;
    x.r = reg_unless_pc(rm) | reg_unless_pc(rs);
    if (bit(w, 21)) x.r |= reg_unless_pc(rd);
    x.w = reg_unless_pc(rn);
    return x;
  }
  if (bit(w, 7) && bit(w, 4) && !bit(w, 25)) {
    // With bits 6:5 zero the word is not a halfword, signed or dual transfer, so it ends the scan.
    if (field(w, 5, 2) == 0) return std::nullopt;
    const bool p = bit(w, 24), wb = bit(w, 21);
    if (rn == 15 && (!p || wb)) return std::nullopt;
    if (rd == 15) return std::nullopt;
    // LDRD and STRD both have the load bit clear. Bit 6 marks them as dual and bit 5 tells them
    // apart, so LDRD must be caught below before the word is taken for a store.
    const bool dual = !load && bit(w, 6);
    if (dual && ((rd & 1) || rd >= 14)) return std::nullopt;
    x.r = reg_unless_pc(rn);
    if (!bit(w, 22)) x.r |= reg_unless_pc(rm);
    if (!p || wb) x.w |= reg_unless_pc(rn);
    const std::uint16_t t = dual ? insn_bits::reg_pair(rd) : reg_unless_pc(rd);
    if (load) {
      x.w |= t;
    } else if (dual && !bit(w, 5)) {  // LDRD
      x.w |= t;
    } else {
      x.r |= t;
    }
    return x;
  }
  if ((w & 0x01900000) == 0x01000000) return std::nullopt;  // misc forms
  const std::uint32_t op = insn_bits::dp_op(w);
  const bool compare = field(w, 23, 2) == 2;
  if (rd == 15 && !compare) return std::nullopt;
  if (!bit(w, 25)) {
    x.r |= reg_unless_pc(rm);
    if (bit(w, 4)) x.r |= reg_unless_pc(rs);
  }
  // MOV (1101) and MVN (1111) ignore Rn; the mask leaves out the one bit in which they differ.
  if ((op & 0b1101) != 0b1101) x.r |= reg_unless_pc(rn);
  // TST, TEQ, CMP and CMN only set flags, so they write no core register.
  if (!compare) x.w = reg_unless_pc(rd);
  return x;
}

}  // namespace

// Runs the planner and then trims its result to the configuration. The frame layout and the
// dataflow passes below read the trimmed plan, so this has to come first.
void FnEmitter::build_register_plan() {
  plan = planner::plan_function_resources_ex(func, flags_tracked, cfg.vfp_mode, &cfg.program_info,
                                             cfg.block_entry_hooks, cfg.compiled_entries, cfg.external_access,
                                             !cfg.block_entry_hooks, x24_allowed);
  // x24 can be taken either by the spare value or by a guest pin, and either case counts, though
  // x24_pinned is set only while flags are tracked.
  bool x24 = plan.spare_reg.present && plan.spare_reg.reg == 24;
  for (const auto& p : plan.gpr_pins) x24 |= p.pinned && p.host == 24;
  x24_pinned = flags_tracked && x24;
  if (!cfg.write_cache) {
    plan.scratch1.present = false;
    plan.scratch2.present = false;
  }
  if (!cfg.stream_reads) plan.stream_base = plan.stream_base2 = {};
  has_guest_memory = plan.has_guest_loads || plan.has_guest_stores;
  store_plan_on = !cfg.block_entry_hooks && plan.has_guest_stores;
}

// Derives the saved registers, pin lists and frame offsets from the plan, then scans the entry
// block. build_call_dirty_masks needs the pin lists and the entry masks, so it must run after
// this.
void FnEmitter::build_register_lists_and_frame() {
  const bool hooks = cfg.block_entry_hooks;
  std::uint32_t m = 0;
  for (const auto& p : plan.gpr_pins)
    if (p.pinned) m |= 1u << p.host;
  if (plan.spare_reg.present) m |= 1u << plan.spare_reg.reg;
  if (hooks && plan.page_table_pinned && plan.page_table_reg != 22) m |= 1u << plan.page_table_reg;
  auto in_m = [&](std::uint32_t r) { return ((m >> r) & 1) != 0; };
  // Entry i decides x(19 + i). With entry hooks, x20 and x21 are saved whether or not a pin uses
  // them; x22 and x23 also depend on guest memory and on the external state.
  const bool save[] = {in_m(19),
                       in_m(20) || hooks,
                       in_m(21) || hooks,
                       in_m(22) || (hooks && has_guest_memory),
                       in_m(23) || (hooks && plan.needs_ext_state),
                       flags_tracked || in_m(24),
                       in_m(25),
                       in_m(26),
                       in_m(27),
                       in_m(28)};
  // Ascending order matters: the position of x23 in this list fixes its frame offset further down.
  for (std::uint8_t r = 19; r <= 28; ++r)
    if (save[r - 19]) saved_gprs.push_back(r);
  // AAPCS64 makes a callee preserve only the low halves of v8 to v15, so other hosts need no
  // saving here.
  for (const auto& p : plan.vfp_pins)
    if (p.pinned && p.host >= 8 && p.host <= 15) saved_vregs.push_back(p.host);
  // unique drops only adjacent repeats, so the list is sorted first; a host shared by several S
  // pins is then saved once.
  std::sort(saved_vregs.begin(), saved_vregs.end());
  saved_vregs.erase(std::unique(saved_vregs.begin(), saved_vregs.end()), saved_vregs.end());
  for (std::uint8_t r = 0; r < 15; ++r) {
    const auto& p = plan.gpr_pins[r];
    if (!p.pinned) continue;
    // A call preserves x19 to x28 under AAPCS64. Pins in other registers go on this list, since a
    // call may overwrite them.
    if (p.host < 19 || p.host > 28) cs_gpr_pins.emplace_back(r, p.host);
    if ((plan.gpr_written >> r) & 1) written_gpr_pins |= static_cast<std::uint16_t>(1u << r);
    if (p.host < 29) pinned_host_mask |= 1u << p.host;
  }
  for (std::uint8_t s = 0; s < 32; ++s) {
    const auto& p = plan.vfp_pins[s];
    if (!p.pinned) continue;
    if (p.host < 8 || p.host > 15) cs_vfp_pins.emplace_back(s, p.host);
    if ((plan.vfp_written >> s) & 1) written_vfp_pins |= 1u << s;
  }
  has_cs_gpr_pins = !cs_gpr_pins.empty();
  has_cs_vfp_pins = !cs_vfp_pins.empty();
  has_cs_pins = has_cs_gpr_pins || has_cs_vfp_pins;
  for (auto [g, h] : cs_gpr_pins) cs_pins_written |= ((written_gpr_pins >> g) & 1) != 0;
  for (auto [g, h] : cs_vfp_pins) cs_pins_written |= ((written_vfp_pins >> g) & 1) != 0;

  // A frame slot is needed only when the plan wants the extra value but found no register for it.
  // Without hooks, and with both that slot and sampling on, the spare slot is 24, the sample slot
  // 32 and the saved registers start at 40.
  const bool spare = plan.needs_spare_reg && !plan.spare_reg.present;
  const std::uint32_t base = hooks ? 32 : 24;
  entry_frame_slot = 16;
  fast_frame_slot = hooks ? 24 : 16;
  fast_frame_slot2 = hooks ? 28 : 20;
  spare_slot = spare ? static_cast<std::int32_t>(base) : -1;
  sample_slot = cfg.sample_profile ? static_cast<std::int32_t>(base + (spare ? 8 : 0)) : -1;
  frame_slot_end = base + (spare ? 8 : 0) + (cfg.sample_profile ? 8 : 0);
  // The plan's one extra value is the FPSCR mode cache: in the spare register,
  // else in w8 backed by the frame slot.
  vfp_state.fpscr_cache_on = plan.needs_spare_reg;
  vfp_state.fpscr_cache_pinned = plan.spare_reg.present;
  vfp_state.fpscr_cache_pin = plan.spare_reg.reg;
  vfp_state.fpscr_cache_slot = spare ? base : 0;
  auto p23 = std::find(saved_gprs.begin(), saved_gprs.end(), 23);
  frame_word_in_slot = !hooks && p23 != saved_gprs.end();
  // Each saved register takes 8 bytes. With x19, x20 and x23 saved and frame_slot_end at 24, the
  // slot is 24 + 8 * 2 = 40.
  if (frame_word_in_slot) frame_word_slot = frame_slot_end + 8 * static_cast<std::uint32_t>(p23 - saved_gprs.begin());

  if (func.blocks.empty() || hooks || !entry_not_branch_target) return;
  const ir::IrBlock* entry = nullptr;
  for (const auto& b : func.blocks)
    if (b.start == func.entry) entry = &b;
  if (!entry) return;
  std::uint16_t read = 0, written_first = 0;
  std::uint32_t sread = 0, swritten_first = 0;
  // Stream base registers count as read from the outset, so a later write in the block cannot make
  // them written first.
  if (plan.stream_base.present) read |= static_cast<std::uint16_t>(1u << plan.stream_base.reg);
  if (plan.stream_base2.present) read |= static_cast<std::uint16_t>(1u << plan.stream_base2.reg);
  std::size_t n = entry->insns.size();
  // In a block that ends at an inlined leaf the last word is left out of the scan.
  if (plan.inline_leaf_sites.count(entry->start) && n > 0) --n;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = entry->insns[i].word;
    // A conditional write may not happen, so the scan proves nothing past the first word that is
    // not AL.
    if ((w >> 28) != 14) break;
    const auto rw = entry_rw(w);
    if (!rw) break;
    // A register counts only if neither this word nor an earlier one reads it. After ADD r0, r1,
    // #1 and MOV r1, #2 the set is r0 alone, because r1 was read first.
    written_first |= rw->w & ~rw->r & ~read;
    read |= rw->r;
    swritten_first |= rw->sw & ~rw->sr & ~sread;
    sread |= rw->sr;
  }
  std::uint16_t pinned_core = 0;
  std::uint32_t pinned_s = 0;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (plan.gpr_pins[r].pinned) pinned_core |= static_cast<std::uint16_t>(1u << r);
  for (std::uint32_t s = 0; s < 32; ++s)
    if (plan.vfp_pins[s].pinned) pinned_s |= 1u << s;
  entry_gpr_written = written_first & pinned_core;
  entry_vfp_written = swritten_first & pinned_s;
}

// Walks the blocks forward until no entry state grows. States merge by OR, so a pin is dirty if it
// is dirty on any path, and since bits are only added at block entries the loop ends.
void FnEmitter::build_call_dirty_masks() {
  if (cfg.block_entry_hooks || table_unreadable || (written_gpr_pins == 0 && written_vfp_pins == 0)) return;
  std::uint16_t pinned_core = 0;
  std::uint32_t pinned_s = 0;
  for (std::uint32_t r = 0; r < 15; ++r)
    if (plan.gpr_pins[r].pinned) pinned_core |= static_cast<std::uint16_t>(1u << r);
  for (std::uint32_t s = 0; s < 32; ++s)
    if (plan.vfp_pins[s].pinned) pinned_s |= 1u << s;
  std::uint16_t cs_core = 0;
  std::uint32_t cs_s = 0;
  for (auto [g, h] : cs_gpr_pins) cs_core |= static_cast<std::uint16_t>(1u << g);
  for (auto [g, h] : cs_vfp_pins) cs_s |= 1u << g;
  const std::uint16_t lr = plan.gpr_pins[14].pinned ? 0x4000 : 0;
  using State = std::pair<std::uint16_t, std::uint32_t>;
  AddrMap<State> entry_state;
  for (const auto& b : func.blocks) entry_state[b.start] = {0, 0};
  // Pins that the entry block writes first start out dirty, so even a call placed before that
  // write records them.
  if (entry_state.count(func.entry)) entry_state[func.entry] = {entry_gpr_written, entry_vfp_written};
  // A jump-table target begins with every pin dirty, whatever state its visible edges would give.
  for (std::uint32_t t : jump_table_targets)
    if (entry_state.count(t)) entry_state[t] = {pinned_core, pinned_s};
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& b : func.blocks) {
      State st = entry_state.at(b.start);
      // A leaf expanded at its BL runs on the pins and stores nothing: what
      // it reads stays dirty for the next real call.
      const auto site = plan.inline_leaf_sites.find(b.start);
      const bool expanded = site != plan.inline_leaf_sites.end() && cfg.program_info.inline_leaves.count(site->second);
      for (std::size_t i = 0; i < b.insns.size(); ++i) {
        const auto& insn = b.insns[i];
        const std::uint32_t w = insn.word;
        const auto rw = program_info::insn_gpr_vfp_rw(w);
        // Writes are added before the call is recorded, so the effects modelled for the call word
        // itself are part of its mask.
        st.first |= rw.gpr_write & pinned_core;
        st.second |= rw.vfp_write & pinned_s;
        const bool al = (w >> 28) == 14;
        auto record = [&] {
          // A block may be visited in several rounds, so the masks are merged rather than
          // replaced.
          auto& d = call_dirty_masks[insn.address];
          d.first |= st.first | lr;
          d.second |= st.second;
        };
        if ((w & 0x0FFFFFF0) == 0x012FFF30) {
          record();
          // After an unconditional BLX no pin remains dirty. A conditional one may be skipped, so
          // the old dirty pins stay and LR joins them.
          st = al ? State{0, 0} : State{static_cast<std::uint16_t>(st.first | lr), st.second};
        } else if (auto ct = call_targets.find(insn.address); ct != call_targets.end()) {
          record();
          if (!al || (expanded && i + 1 == b.insns.size())) {
            st.first |= lr;
          } else if (auto sum = cfg.program_info.callee_summaries.find(ct->second);
                     sum != cfg.program_info.callee_summaries.end()) {
            if (planner::summary_clobbers_all(sum->second)) {
              st = {0, 0};
            } else {
              // Only what the callee reads or writes, LR and the call-clobbered pins become clean.
              // With r0, r1, r4 and r14 dirty (0x4013), gpr_in 0x3, gpr_out 0x1 and no clobbered
              // pins, r4 (0x0010) stays dirty.
              st.first &= ~(((sum->second.gpr_in | sum->second.gpr_out | 0x4000) & pinned_core) | cs_core);
              st.second &= ~(((sum->second.vfp_in | sum->second.vfp_out) & pinned_s) | cs_s);
            }
          } else if (auto ext = cfg.external_access.find(ct->second); ext != cfg.external_access.end()) {
            st.first &= ~(((ext->second.in_gpr_mask | ext->second.out_gpr_mask | 0x4000) & pinned_core) | cs_core);
            st.second &= ~(ext->second.touches_vfp ? pinned_s : cs_s);
          } else {
            st = {0, 0};
          }
        }
        // An inlined leaf leaves its results in the pins, so its outputs and LR turn dirty at the
        // end of the block. Without a summary every pin is assumed written.
        if (i + 1 == b.insns.size() && site != plan.inline_leaf_sites.end()) {
          auto sum = cfg.program_info.callee_summaries.find(site->second);
          if (sum != cfg.program_info.callee_summaries.end()) {
            st.first |= (sum->second.gpr_out | 0x4000) & pinned_core;
            st.second |= sum->second.vfp_out & pinned_s;
          } else {
            st.first |= pinned_core;
            st.second |= pinned_s;
          }
        }
      }
      for (const auto& e : b.edges) {
        if (!e.target) continue;
        // Call and return edges carry no state into a block here; what follows a call is reached
        // through the resume or fallthrough edge.
        const bool flows = e.kind == EdgeKind::branch || e.kind == EdgeKind::fallthrough ||
                           e.kind == EdgeKind::indirect_branch || e.kind == EdgeKind::resume ||
                           e.kind == EdgeKind::switch_case;
        auto it = entry_state.find(*e.target);
        if (!flows || it == entry_state.end()) continue;
        const State merged{static_cast<std::uint16_t>(it->second.first | st.first), it->second.second | st.second};
        if (merged != it->second) {
          it->second = merged;
          changed = true;
        }
      }
    }
  }
}

// Solves liveness backward over one 64-bit set: bits 0 to 14 are core registers and bits 16 to 47
// are s0 to s31. Where the code cannot tell what is read, it assumes everything is live, which
// costs extra work but loses no value.
void FnEmitter::build_block_live_masks() {
  if (cfg.block_entry_hooks) return;
  const std::size_t n = func.blocks.size();
  std::vector<std::uint64_t> gen(n, 0), kill(n, 0), exit_mask(n, 0), in(n, 0), out(n, 0);
  std::vector<std::vector<std::size_t>> succ(n);
  AddrMap<std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index[func.blocks[i].start] = i;
  const std::uint64_t ret = std::uint64_t{ret_live_sregs} << 16 | ret_live_gprs;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = func.blocks[i];
    for (std::size_t k = b.insns.size(); k-- > 0;) {
      const std::uint32_t w = b.insns[k].word;
      std::uint64_t use = 0, def = 0;
      // BLX by register reads just its target register here; what the callee needs is added
      // through the block's edges.
      if ((w & 0x0FFFFFF0) == 0x012FFF30 && (w >> 28) != 15) {
        use = insn_bits::reg_mask(w & 15);
      } else if (field(w, 24) == 0xF && (w >> 28) != 15) {
        use = 0x7FFF;
      } else {
        const auto rw = program_info::insn_gpr_vfp_rw(w);
        if (rw.unknown) {
          use = kAll;
        } else {
          use = std::uint64_t{rw.vfp_read} << 16 | (rw.gpr_read & 0x7FFF);
          // Only an AL write ends a live range, since a conditional one may leave the old value in
          // place. All-ones or full-set masks are broad estimates, so they do not count as
          // definite writes either.
          if ((w >> 28) == 14) {
            if (rw.vfp_write != ~0u) def |= std::uint64_t{rw.vfp_write} << 16;
            if (!(rw.gpr_read == 0x7FFF && rw.gpr_write == 0x7FFF)) def |= rw.gpr_write & 0x7FFF;
          }
        }
      }
      // Words are taken last to first, so a definition hides later uses. For MOV r0, #1 then ADD
      // r2, r0, r1, the ADD gives {r0, r1} and the MOV removes r0, leaving {r1}.
      gen[i] = use | (gen[i] & ~def);
      kill[i] |= def;
    }
    bool all = b.edges.empty();
    if (!b.insns.empty()) {
      const std::uint32_t w = b.insns.back().word;
      const bool pc_load = field(w, 26, 2) == 1 && bit(w, 20) && field(w, 12) == 15 &&
                           (w & 0x02000010) != 0x02000010 && (w >> 28) != 15;
      // Matches LDR PC, [SP], #imm with imm from 4 up, under any condition. For imm 4, w >> 2 ends
      // in 0x1277C01; adding 0x00D883FF gives 0x2000000, which masks to 0. Imm 0 wraps to
      // 0x1FFFFFF and fails.
      const bool pop = (((w >> 2) + 0x00D883FFu) & 0x1FFFFFFu) < 1023;
      // The second test is ADD PC, PC, Rm, LSL #2 with Rm from r0 to r14; smaller words wrap
      // around and fail the unsigned compare.
      if ((pc_load && !pop) || ((w & 0x0FFFFFFF) - 0x008FF100u < 15)) all = true;
    }
    if (all) {
      exit_mask[i] = kAll;
      continue;
    }
    // A direct call can be narrowed to its callee's inputs only if execution resumes in a block of
    // this function, whose own needs then arrive through the successor list.
    bool resume_local = false;
    for (const auto& e : b.edges)
      resume_local |= e.kind == EdgeKind::resume && e.target && index.count(*e.target);
    for (const auto& e : b.edges) {
      const bool local = e.target && index.count(*e.target);
      if (e.kind != EdgeKind::direct_call) {
        if (local) {
          succ[i].push_back(index.at(*e.target));
        } else {
          // A return keeps just the registers the caller may still use; any other way out of the
          // function keeps all of them.
          exit_mask[i] |= e.kind == EdgeKind::return_ ? ret : kAll;
        }
        continue;
      }
      if (!resume_local || !e.target) {
        exit_mask[i] |= kAll;
        continue;
      }
      if (auto s = cfg.program_info.callee_summaries.find(*e.target); s != cfg.program_info.callee_summaries.end()) {
        // Only the callee's inputs are added. Its outputs are not removed from the live set, which
        // can only make the set larger than needed.
        exit_mask[i] |= planner::summary_clobbers_all(s->second)
                            ? kAll
                            : (std::uint64_t{s->second.vfp_in} << 16 | s->second.gpr_in);
      } else if (auto x = cfg.external_access.find(*e.target); x != cfg.external_access.end()) {
        exit_mask[i] |= x->second.in_gpr_mask | (x->second.touches_vfp ? 0xFFFFFFFFull << 16 : 0);
      } else {
        exit_mask[i] |= kAll;
      }
    }
  }
  for (bool changed = n != 0; changed;) {
    changed = false;
    // Going from the last block to the first lets most needs travel backward in one round; loops
    // take further rounds until nothing changes.
    for (std::size_t i = n; i-- > 0;) {
      std::uint64_t o = exit_mask[i];
      for (std::size_t s : succ[i]) o |= in[s];
      const std::uint64_t ni = (o & ~kill[i]) | gen[i];
      if (o != out[i] || ni != in[i]) {
        out[i] = o;
        in[i] = ni;
        changed = true;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    block_live_in[func.blocks[i].start] = in[i];
    block_live_out[func.blocks[i].start] = out[i];
  }
}

}  // namespace arm32_to_a64::emitter
