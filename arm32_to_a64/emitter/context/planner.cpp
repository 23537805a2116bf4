// Counting stage of the planner: loops as address ranges from back edges, block
// weights from the loop depth, one pass over every word that weighs register uses,
// memory traffic and call costs, the choice of inline leaves, and the closing rules
// (block-transfer bases, the spare-value decision). Stream bases and the
// assignment follow in their own files.
#include "arm32_to_a64/emitter/context/planner.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/context/vfp.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::planner {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

// Core weight w and VFP weight v by loop depth 0, 1, 2, 3+.
constexpr std::uint32_t kCoreWeight[] = {1, 4, 16, 32};
constexpr std::uint32_t kVfpWeight[] = {1, 8, 24, 48};
constexpr std::uint64_t kInlineBudget = 160;

bool any_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (v == x) return true;
  return false;
}

// One walk over the function that adds into the profile and plan it was given, so both have to
// start out zeroed and run() may be called only once for them: a second run would double the
// counts. The weights, seen_, exposed_ and has_call_ describe the current block and are reset by
// block().
class Counter {
 public:
  Counter(const PlanInputs& in, RegisterUsageProfile& p, FunctionResourcePlan& plan)
      : in_(in), p_(p), plan_(plan) {}

  // depth needs an entry for each block start, since at() throws on a missing one; loop_depths
  // supplies them. total_insns is summed in a pass of its own first, because try_inline compares
  // the size of the whole function with its limits while the blocks are still being walked.
  void run(const std::unordered_map<std::uint32_t, int>& depth) {
    for (const auto& b : in_.func.blocks) p_.total_insns += static_cast<std::uint32_t>(b.insns.size());
    for (const auto& b : in_.func.blocks) {
      const int d = std::min(depth.at(b.start), 3);
      block(b, kCoreWeight[d], kVfpWeight[d], d > 0);
    }
  }

 private:
  // A use in a loop goes into both arrays. Register 15 lands in the sixteenth entry, which lets
  // classify count a field without testing for pc.
  void count(std::uint32_t r, std::uint32_t k) {
    p_.use_count[r] += k;
    if (in_loop_) p_.loop_use_count[r] += k;
  }
  void vcount(std::uint32_t s, std::uint32_t k) { p_.vfp_use_count[s] += k; }
  // Valid for D0 to D15, where Dk overlaps S2k and S2k+1: D3 rules out s6 and s7. Callers test the
  // high register bit first, since D16 would already index past the 32 entries.
  void exclude_d(std::uint32_t k) {
    p_.vfp_excluded[2 * k] = true;
    p_.vfp_excluded[2 * k + 1] = true;
  }
  void load() {
    p_.load_weight += w_;
    plan_.has_guest_loads = true;
  }
  void loop_store(std::uint32_t n = 1) {
    if (in_loop_) p_.loop_store_count += n;
  }
  // repeat_store_count grows with each store whose base already served an earlier one in the walk:
  // three stores through r0 leave it at 2. The use counter stops at 0xFFFF, because a wrap to 0
  // would make the next store look like the first.
  void store_base(std::uint32_t rn) {
    if (rn == 15) return;
    if (p_.store_base_uses[rn] != 0) p_.repeat_store_count += 1;
    if (p_.store_base_uses[rn] != 0xFFFF) p_.store_base_uses[rn] += 1;
  }
  void store(std::uint32_t rn) {
    loop_store();
    store_base(rn);
    plan_.has_guest_stores = true;
  }
  bool hooks() const { return !in_.no_hooks; }

  // A register gets def_first_in_call_block when the block makes a call that is not inlined and
  // the first access there is an unconditional write. Together with block_count this lets
  // call_local recognise values that live in a single call block and leave them unpinned.
  void block(const ir::IrBlock& b, std::uint32_t w, std::uint32_t v, bool in_loop) {
    w_ = w;
    v_ = v;
    in_loop_ = in_loop;
    seen_ = exposed_ = 0;
    has_call_ = false;
    indirect_call_block(b);
    for (std::size_t i = 0; i < b.insns.size(); ++i) insn(b, i);
    for (std::uint32_t r = 0; r < 15; ++r) {
      if (!((seen_ >> r) & 1)) continue;
      p_.block_count[r] += 1;
      if (!((exposed_ >> r) & 1) && has_call_) p_.def_first_in_call_block[r] = true;
    }
  }

  // The target is unknown, so the call is charged as using and flushing each guest register; valid
  // preserved masks lower only the clobber counts. With block weight 4 and r4 in the mask, r4 gets
  // 4 in call_use_count and call_flush_count and nothing in call_clobber_count.
  void indirect_call_block(const ir::IrBlock& b) {
    bool indirect = false;
    for (const auto& e : b.edges) indirect |= e.kind == EdgeKind::indirect_call;
    if (!indirect) return;
    const auto* info = in_.program_info;
    const bool has_insns = !b.insns.empty();
    const std::uint32_t last_cond = has_insns ? b.insns.back().word >> 28 : 0;
    std::uint16_t gpr_keep = 0;
    std::uint32_t vfp_keep = 0;
    if (has_insns && last_cond != 15 && !hooks() && info && info->indirect_preserved_valid) {
      gpr_keep = info->indirect_preserved_gpr;
      vfp_keep = info->indirect_preserved_vfp;
    }
    for (std::uint32_t r = 0; r < 15; ++r) {
      p_.call_use_count[r] += w_;
      p_.call_flush_count[r] += w_;
      if (!((gpr_keep >> r) & 1)) p_.call_clobber_count[r] += w_;
    }
    for (std::uint32_t s = 0; s < 32; ++s) {
      p_.vfp_call_flush_count[s] += w_;
      if (!((vfp_keep >> s) & 1)) p_.vfp_call_clobber_count[s] += w_;
    }
    p_.call_count += 1;
    p_.call_weight += w_;
    has_call_ = true;
    // Stricter than the mask test above: the last word must have condition 14 (AL), not merely any
    // condition except 15.
    const bool keeps_vfp = has_insns && last_cond == 14 && info && !hooks() && !info->indirect_may_touch_vfp;
    if (!keeps_vfp) vfp_touching_call();
  }

  void vfp_touching_call() {
    p_.vfp_touching_calls += 1;
    if (in_loop_) p_.vfp_touching_calls_in_loops += 1;
  }

  void insn(const ir::IrBlock& b, std::size_t i) {
    const std::uint32_t word = b.insns[i].word;
    const auto e = program_info::insn_gpr_vfp_rw(word);
    plan_.gpr_written |= e.gpr_write;
    plan_.vfp_written |= e.vfp_write;
    // Must run before seen_ is updated, since a register is exposed when it is read with no
    // earlier access in the block. If add r0, r0, r1 comes first, r0 and r1 become exposed; after
    // mov r0, #0 a later read of r0 does not expose it.
    exposed_ |= e.gpr_read & ~seen_ & 0x7FFF;
    // A conditional write may not happen and then the old value survives, so it counts as needing
    // the incoming value.
    if ((word >> 28) != 14) exposed_ |= e.gpr_write & ~seen_ & 0x7FFF;
    seen_ |= (e.gpr_read | e.gpr_write) & 0x7FFF;
    classify(b, i, word);
  }

  void classify(const ir::IrBlock& b, std::size_t i, std::uint32_t w) {
    const std::uint32_t rn = field(w, 16), rd = field(w, 12), rs = field(w, 8), rm = field(w, 0);
    // Post-indexed and write-back addressing also update the base, so it weighs double. At loop
    // depth 1, ldr r0, [r1], #4 has P = 0 and adds 8 to r1 and 4 to r0.
    const std::uint32_t k = bit(w, 24) && !bit(w, 21) ? w_ : 2 * w_;
    const std::uint32_t op = insn_bits::dp_op(w);
    const bool move_op = (op & 0b1101) == 0b1101;
    const bool compare = field(w, 23, 2) == 2;
    if (field(w, 26, 2) == 3) return vfp(b, i, w);
    if (field(w, 25, 3) == 4) {  // block transfer
      if (bit(w, 20)) {
        load();
      } else {
        // An STMIA directly behind an LDMIA, both unconditional, counts as two stores. One such
        // pair in a loop brings loop_store_count to 2, past the limit of 1 up to which pool_k may
        // offer x7, x5 and x17.
        const bool copy_pair = (w & 0xFDC00000) == 0xE8800000 && i > 0 &&
                               (b.insns[i - 1].word & 0xFFD00000) == 0xE8900000;
        loop_store(copy_pair ? 2 : 1);
        store_base(rn);
        plan_.has_guest_stores = true;
      }
      // The base weight stays apart from use_count because it is merged in only for functions
      // without calls. Write-back doubles it, 4 << 1 = 8 at depth 1. The listed registers get no
      // weight.
      if (rn != 13 && rn != 15) {
        p_.ldm_base_count[rn] += w_ << bit(w, 21);
        if (in_loop_) p_.ldm_base_loop_count[rn] += w_ << bit(w, 21);
      }
      return;
    }
    if (field(w, 24) == 0xB && (w >> 28) != 15) return bl(b, i, w);
    if (field(w, 25, 3) == 5) return;
    if (w == 0xF57FF01F) {
      plan_.needs_ext_state = true;
      return;
    }
    // Preload hints and the DSB, DMB and ISB barriers have bits 27-26 = 01 and bit 20 set. Without
    // this exit they would pass for loads below, setting has_guest_loads and adding load weight.
    if ((w >> 28) == 15 && field(w, 26, 2) == 1 &&
        ((w & 0xFF30F000) == 0xF510F000 || (w & 0xFF30F010) == 0xF710F000 || (w & 0xFF70F000) == 0xF450F000 ||
         (w & 0xFF70F010) == 0xF650F000 || any_of(w & 0xFFFFFFF0, {0xF57FF040, 0xF57FF050, 0xF57FF060})))
      return;
    // These media instructions share bits 27-26 = 01 with loads and stores. They must leave before
    // the next test, which would take bit 20 for the load bit.
    if (bit(w, 25) && bit(w, 4) &&
        ((w & 0x0F000010) == 0x06000010 ||
         any_of(w & 0x0FF000D0, {0x07000010, 0x07000050, 0x07400010, 0x07400050}))) {
      count(rn, w_);
      count(rd, w_);
      count(rm, w_);
      return;
    }
    if (field(w, 26, 2) == 1) {
      if (bit(w, 20)) {
        load();
      } else {
        store(rn);
      }
      count(rn, k);
      count(rd, w_);
      if (bit(w, 25)) count(rm, w_);
      return;
    }
    // bits 27-26 = 00 from here on
    if (bit(w, 25)) {
      // MOVW and MOVT carry opcode values of the compare group and immediate bits in the Rn field.
      // Skipping both tests keeps their destination counted and the immediate from being taken for
      // a register.
      if ((w & 0x0FB00000) != 0x03000000) {
        if (!move_op) count(rn, w_);
        if (compare) return;
      }
      count(rd, w_);
      return;
    }
    if ((w & 0x0FFFFFF0) == 0x012FFF30) return count(rm, w_);
    // BX passes through here too: its opcode falls in the compare group and its unused fields are
    // all ones, so they land in entry 15 and only the branch register gets weight that is read
    // later.
    if (!(bit(w, 7) && bit(w, 4))) {
      if (!move_op) count(rn, w_);
      if (!compare) count(rd, w_);
      count(rm, w_);
      if (bit(w, 4)) count(rs, w_);
      return;
    }
    if ((w & 0x0DC000F0) == 0x00000090) {
      count(rn, w_);
      count(rs, w_);
      count(rm, w_);
      return;
    }
    if ((w >> 28) != 15 && (w & 0x0D800FF0) == 0x01800F90) {
      const std::uint32_t sub = field(w, 20, 5);
      if (any_of(sub, {0b11000, 0b11100, 0b11110})) {
        store_base(rn);
        count(rm, w_);
        count(rn, w_);
        count(rd, w_);
        plan_.has_guest_stores = true;
        plan_.needs_ext_state = true;
        loop_store();
      } else if (any_of(sub, {0b11001, 0b11101, 0b11111})) {
        load();
        plan_.needs_ext_state = true;
        count(rn, w_);
        count(rd, w_);
      } else {
        count(rn, w_);
        count(rd, w_);
      }
      return;
    }
    if (field(w, 5, 2) != 0) {
      // With bit 20 clear, bits 6-5 = 2 is LDRD, a load despite the clear L bit, while 3 is STRD
      // and goes to store().
      if (bit(w, 20) || field(w, 5, 2) == 2) {
        load();
      } else {
        store(rn);
      }
    }
    count(rn, k);
    count(rd, w_);
  }

  // An accepted inline leaf replaces the call accounting altogether. Otherwise the callee summary
  // is preferred over the external access record, and with neither, or with hooks, the call is
  // charged with all registers, which raises the thresholds for pinning.
  void bl(const ir::IrBlock& b, std::size_t i, std::uint32_t w) {
    const std::uint32_t target = emitter::branch_target(b.insns[i].address, w);
    const auto* info = in_.program_info;
    const program_info::InlineLeafInfo* leaf = nullptr;
    // inline_leaf_sites holds one leaf per block start, and a BL qualifies only as the
    // unconditional last word of its block. A call to the function being planned is excluded.
    if (i + 1 == b.insns.size() && (w >> 28) == 14 && !in_.compiled_entries.empty() &&
        in_.compiled_entries.count(target) && info && !info->inline_leaves.empty() && !hooks() &&
        target != in_.func.entry) {
      auto it = info->inline_leaves.find(target);
      if (it != info->inline_leaves.end()) leaf = &it->second;
    }
    if (leaf && try_inline(b, target, *leaf)) return;
    p_.call_count += 1;
    p_.call_weight += w_;
    has_call_ = true;
    const program_info::CalleeSummary* sum = nullptr;
    const abi::ExternalAccess* ext = nullptr;
    if (info) {
      auto it = info->callee_summaries.find(target);
      if (it != info->callee_summaries.end()) sum = &it->second;
    }
    if (auto it = in_.external_access.find(target); it != in_.external_access.end()) ext = &it->second;
    bool touches_vfp = true;
    if (!hooks()) {
      if (sum)
        touches_vfp = summary_may_touch_vfp(*sum);
      else if (ext)
        touches_vfp = ext->touches_vfp;
    }
    if (touches_vfp) vfp_touching_call();
    std::uint16_t touched = 0x7FFF, flushed = 0x7FFF, clobbered = 0x7FFF;
    std::uint32_t vtouched = ~0u, vclobbered = ~0u;
    if (!hooks() && sum) {
      if (summary_clobbers_all(*sum)) {
        clobbered = 0x7FFF & ~sum->gpr_preserved;
        vclobbered = ~sum->vfp_preserved;
      } else {
        clobbered = sum->gpr_out & ~sum->gpr_preserved;
        touched = sum->gpr_in | sum->gpr_out;
        // The flush set adds lr (bit 14), which BL itself writes. With gpr_in 0x0003, gpr_out
        // 0x0001 and nothing preserved, r0 is used, flushed and clobbered, r1 is used and flushed,
        // and lr is only flushed.
        flushed = touched | 0x4000;
        vtouched = sum->vfp_in | sum->vfp_out;
        vclobbered = sum->vfp_out & ~sum->vfp_preserved;
      }
    } else if (!hooks() && ext) {
      clobbered = ext->out_gpr_mask;
      touched = ext->in_gpr_mask | ext->out_gpr_mask;
      flushed = touched | 0x4000;
      vtouched = vclobbered = ext->touches_vfp ? ~0u : 0u;
    }
    for (std::uint32_t r = 0; r < 15; ++r) {
      if ((touched >> r) & 1) p_.call_use_count[r] += w_;
      if ((flushed >> r) & 1) p_.call_flush_count[r] += w_;
      if ((clobbered >> r) & 1) p_.call_clobber_count[r] += w_;
    }
    for (std::uint32_t s = 0; s < 32; ++s) {
      if ((vtouched >> s) & 1) p_.vfp_call_flush_count[s] += w_;
      if ((vclobbered >> s) & 1) p_.vfp_call_clobber_count[s] += w_;
    }
  }

  // Decides on the expansion and, if accepted, merges the leaf's recorded usage into the counts.
  // Each refusal returns before anything is changed, so bl() can go on to charge a normal call.
  bool try_inline(const ir::IrBlock& b, std::uint32_t target, const program_info::InlineLeafInfo& l) {
    if (!in_.flags_tracked && (l.reads_incoming_flags || l.writes_flags)) return false;
    // A leaf that uses VFP, with 6 instructions, 2 VFP operations and 2 memory groups, costs 6 + 8
    // + 6 = 20. Eight of them fill the budget of 160 exactly and a ninth is refused.
    const std::uint64_t cost = l.insn_count + 4 * static_cast<std::uint64_t>(std::max(l.vfp_ops, 0)) +
                               (l.uses_vfp ? 3 * l.mem_groups : 0);
    if (p_.inline_cost + cost > kInlineBudget) return false;
    // In a loop only the leaf's own size matters. Outside, a one-block leaf of at most 3
    // instructions and 1 memory group is taken in functions of up to 2500 instructions, while a
    // larger one needs a function of at most 400. A tiny leaf that fails its limit is not tried
    // against the other.
    if (in_loop_) {
      if (!(l.blocks.size() < 5 && l.insn_count <= 16 && l.mem_groups < 5)) return false;
    } else if (l.blocks.size() == 1 && l.insn_count <= 3 && l.mem_groups <= 1) {
      if (!(p_.total_insns < 2501)) return false;
    } else if (!(p_.total_insns <= 400 && l.blocks.size() <= 2 && l.insn_count <= 6 && l.mem_groups < 3)) {
      return false;
    }
    plan_.inline_leaf_sites[b.start] = target;
    p_.inline_cost += cost;
    plan_.gpr_written |= l.gpr_written;
    plan_.vfp_written |= l.vfp_written;
    if (l.uses_vfp) {
      plan_.needs_ext_state = true;
      if (in_.vfp_mode != 0 && l.vfp_ops != 0) {
        p_.fp_op_count += static_cast<std::uint32_t>(l.vfp_ops);
        if (in_loop_) p_.fp_ops_in_loops += static_cast<std::uint32_t>(l.vfp_ops);
      }
    }
    if (l.has_loads) load();
    if (l.has_stores) {
      plan_.has_guest_stores = true;
      loop_store();
    }
    for (std::uint32_t r = 0; r < 15; ++r) {
      if (l.gpr_uses[r] == 0) continue;
      count(r, w_ * static_cast<std::uint32_t>(l.gpr_uses[r]));
      // Marking the register exposed as well keeps it from being taken as defined first in this
      // block, even if an earlier word wrote it.
      seen_ |= 1u << r;
      exposed_ |= 1u << r;
    }
    // A negative vfp_uses entry adds nothing to the count but still sets its bit in
    // leaf_used_sregs, so the register is barred from pinning.
    const std::uint32_t used = leaf_used_sregs(l);
    for (std::uint32_t s = 0; s < 32; ++s) {
      p_.vfp_use_count[s] += v_ * static_cast<std::uint32_t>(std::max(l.vfp_uses[s], 0));
      if ((used >> s) & 1) p_.vfp_excluded[s] = true;
    }
    return true;
  }

  void vfp(const ir::IrBlock& b, std::size_t i, std::uint32_t w) {
    if (in_.vfp_mode != 0 && program_info::vfp_double_op_supported(w, in_.vfp_mode)) {
      p_.fp_op_count += 1;
      if (in_loop_) p_.fp_ops_in_loops += 1;
    }
    const std::uint32_t rn = field(w, 16), rd = field(w, 12);
    const std::uint32_t sn = field(w, 16) * 2 + bit(w, 7), sd = field(w, 12) * 2 + bit(w, 22),
                        sm = field(w, 0) * 2 + bit(w, 5);
    // Starts as true, so a word in this space that matches no form below still requests the
    // extended state; only vfp_dp can clear it.
    bool ext = true;
    if ((w & 0x0FE00F7F) == 0x0E000A10) {
      count(rd, w_);
      vcount(sn, v_);
    } else if (((w | 0x00100000) & 0x0F300E00) == 0x0D100A00) {
      if (bit(w, 20)) {
        load();
      } else {
        store(rn);
      }
      count(rn, w_);
      if (!bit(w, 8))
        vcount(sd, v_);
      else if (!bit(w, 22))
        exclude_d(rd);
    } else if ((w & 0x0E000E00) == 0x0C000A00) {
      vfp_transfer(b, i, w, sd);
    } else if ((w & 0x0FBF0ED0) == 0x0EB00A40) {
      if (bit(w, 8)) {
        if (!bit(w, 22) && !bit(w, 5)) {
          exclude_d(rd);
          exclude_d(field(w, 0));
        }
      } else {
        vcount(sd, v_);
        vcount(sm, v_);
      }
    } else if ((w >> 28) != 15 && (w & 0x0F000E10) == 0x0E000A00) {
      ext = vfp_dp(w, sd, sn, sm);
    }
    if (ext) plan_.needs_ext_state = true;
    exclude_double_operands(w);
  }

  // Double-precision forms reach their D registers through the state block and
  // would miss a pinned copy of either half, so no S register they name is pinned.
  void exclude_double_operands(std::uint32_t w) {
    if (field(w, 8) != 0xB) return;
    auto low = [&](std::uint32_t d, unsigned high_bit) {
      if (!bit(w, high_bit)) exclude_d(d);
    };
    if ((w & 0x0F000E10) == 0x0E000A00) {  // data processing: Dd, Dn, Dm
      low(field(w, 12), 22);
      low(field(w, 16), 7);
      low(field(w, 0), 5);
    } else if ((w & 0x0F200E00) == 0x0D000A00) {  // VLDR, VSTR
      low(field(w, 12), 22);
    } else if (((w | 0x00100000) & 0x0FF00FD0) == 0x0C500B10) {  // VMOV two core registers and Dm
      low(field(w, 0), 5);
    } else if ((w & 0x0E000E00) == 0x0C000A00 && !bit(w, 22)) {  // VLDM, VSTM, VPUSH, VPOP
      // The low byte counts words, two per D register. A list from d14 with 8 words would name d14
      // to d17, and the bound stops it at d15.
      for (std::uint32_t d = field(w, 12); d < field(w, 12) + (w & 0xFF) / 2 && d < 16; ++d) exclude_d(d);
    }
  }

  void vfp_transfer(const ir::IrBlock& b, std::size_t i, std::uint32_t w, std::uint32_t sd) {
    const std::uint32_t rn = field(w, 16);
    const bool dword_move = ((w | 0x00100000) & 0x0DF00BD0) == 0x0C500B10;
    if (dword_move) {
      if (!bit(w, 5)) exclude_d(field(w, 0));
    } else if (bit(w, 20)) {
      load();
    } else {
      const bool copy_pair =
          (w & 0xFD800A00) == 0xEC800A00 && i > 0 && (b.insns[i - 1].word & 0xFF900E00) == 0xEC900A00;
      loop_store(copy_pair ? 2 : 1);
      store_base(rn);
      plan_.has_guest_stores = true;
    }
    // Single-precision lists go to vfp_multi_count, which only the assignment without calls and
    // hooks adds in. Transfers through sp with write-back are left out.
    if (!dword_move && !bit(w, 8) && !(rn == 13 && bit(w, 21))) {
      const std::uint32_t n = w & 0xFF;
      auto vstm = [](std::uint32_t x) { return (x & 0xFD900A00) == 0xEC800A00; };
      auto vldm = [](std::uint32_t x) { return (x & 0xFF900E00) == 0xEC900A00; };
      auto same = [](std::uint32_t a, std::uint32_t c) { return ((a ^ c) & 0x0040F0FF) == 0; };
      // A load-multiple followed at once by a store-multiple of the same registers only moves
      // memory, so neither half adds to the counts. same() compares the register list and not the
      // base.
      bool copy = false;
      if (vstm(w) && i > 0 && vldm(b.insns[i - 1].word) && same(b.insns[i - 1].word, w)) copy = true;
      if ((w & 0xFD900A00) == 0xEC900A00 && i + 1 < b.insns.size() && vstm(b.insns[i + 1].word) &&
          same(b.insns[i + 1].word, w))
        copy = true;
      if (!copy && n >= 1 && n <= 16 && sd + n <= 32)
        for (std::uint32_t s = sd; s < sd + n; ++s) p_.vfp_multi_count[s] += v_;
    }
    count(rn, w_);
  }

  // Returns whether the word sets needs_ext_state.
  bool vfp_dp(std::uint32_t w, std::uint32_t sd, std::uint32_t sn, std::uint32_t sm) {
    const std::uint32_t dd = field(w, 12), dn = field(w, 16), dm = field(w, 0);
    const std::uint32_t m3 = w & 0x0EB00B40, m2 = w & 0x0EBF0BC0;
    const bool b22 = bit(w, 22), b7 = bit(w, 7), b5 = bit(w, 5);
    if (any_of(m3, {0x0E000B00, 0x0E000B40, 0x0E100B00, 0x0E100B40, 0x0E200B00, 0x0E200B40, 0x0E300B00, 0x0E300B40,
                    0x0E800B00}) &&
        !b22 && !b7 && !b5) {
      exclude_d(dd);
      exclude_d(dn);
      exclude_d(dm);
      return true;
    }
    if (any_of(m2, {0x0EB00BC0, 0x0EB10B40, 0x0EB10BC0, 0x0EB40B40, 0x0EB40BC0}) && !b22 && !b5) {
      exclude_d(dd);
      exclude_d(dm);
      return true;
    }
    if (any_of(m2, {0x0EB70AC0, 0x0EB80B40, 0x0EB80BC0}) && !b22) {
      exclude_d(dd);
      vcount(sm, v_);
      return true;
    }
    if (any_of(m2, {0x0EB70BC0, 0x0EBC0BC0, 0x0EBD0BC0}) && !b5) {
      vcount(sd, v_);
      exclude_d(dm);
      return true;
    }
    if (bit(w, 8)) return true;  // double precision not listed
    const std::uint32_t s2 = w & 0x0EBF0AC0, s3 = w & 0x0EB00A40;
    if (s2 == 0x0EB00AC0 || s2 == 0x0EB10A40) {
      vcount(sd, v_);
      vcount(sm, v_);
      return true;
    }
    if (in_.vfp_mode == 0) return true;
    // Multiply-accumulate forms read and write sd, so it weighs double: at depth 1 sd gets 16, sn
    // and sm 8 each.
    if (any_of(s3, {0x0E000A00, 0x0E000A40, 0x0E100A00, 0x0E100A40})) {
      vcount(sd, 2 * v_);
      vcount(sn, v_);
      vcount(sm, v_);
      return true;
    }
    if (any_of(s3, {0x0E200A00, 0x0E200A40, 0x0E300A00, 0x0E300A40, 0x0E800A00})) {
      vcount(sd, v_);
      vcount(sn, v_);
      vcount(sm, v_);
      return true;
    }
    if (any_of(s2, {0x0EB10AC0, 0x0EB40A40, 0x0EB40AC0, 0x0EB80A40, 0x0EB80AC0, 0x0EBC0AC0, 0x0EBD0AC0})) {
      vcount(sd, v_);
      vcount(sm, v_);
      return true;
    }
    // Reached only by single-precision forms outside the lists, with a nonzero vfp_mode.
    return false;
  }

  const PlanInputs& in_;
  RegisterUsageProfile& p_;
  FunctionResourcePlan& plan_;
  std::uint32_t w_ = 1, v_ = 1;
  bool in_loop_ = false;
  std::uint16_t seen_ = 0, exposed_ = 0;
  bool has_call_ = false;
};

// Loops are [header, last latch] address ranges; the depth of a block is the
// number of ranges holding its start.
std::unordered_map<std::uint32_t, int> loop_depths(const ir::IrFunction& f) {
  ir::AddressSet starts;
  for (const auto& b : f.blocks) starts.insert(b.start);
  std::map<std::uint32_t, std::uint32_t> last_latch;
  for (const auto& b : f.blocks)
    for (const auto& e : b.edges)
      if (e.kind != EdgeKind::direct_call && e.target && *e.target <= b.start && starts.count(*e.target)) {
        // Several back edges to one header merge into one range that ends at the highest latch, so
        // a loop with two latches adds one level of depth and not two.
        auto [it, fresh] = last_latch.emplace(*e.target, b.start);
        if (!fresh) it->second = std::max(it->second, b.start);
      }
  // One sweep over the sorted block starts: +1 where a range opens, -1 after it closes.
  std::vector<std::uint32_t> sorted(starts.begin(), starts.end());
  std::sort(sorted.begin(), sorted.end());
  // The extra slot takes the -1 of a range that ends at the last block.
  std::vector<int> delta(sorted.size() + 1, 0);
  for (auto [t, l] : last_latch) {
    // For starts 0x1000, 0x1008 and 0x1014, with the block at 0x1008 branching to itself, delta
    // becomes 0, +1, -1 and the depths are 0, 1, 0.
    delta[std::lower_bound(sorted.begin(), sorted.end(), t) - sorted.begin()] += 1;
    delta[std::upper_bound(sorted.begin(), sorted.end(), l) - sorted.begin()] -= 1;
  }
  std::unordered_map<std::uint32_t, int> depth;
  int d = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    d += delta[i];
    depth[sorted[i]] = d;
  }
  return depth;
}

// The fp operation count again, one per run of coalescable VFP operations.
std::uint32_t recount_fp_runs(const PlanInputs& in, const FunctionResourcePlan& plan) {
  std::uint32_t count = 0;
  for (const auto& b : in.func.blocks) {
    const std::size_t n = b.insns.size();
    const bool only_fall = b.edges.size() == 1 && b.edges[0].kind == EdgeKind::fallthrough;
    // Unless the block just falls through, e leaves out its last word; the test for n == 0 keeps n
    // - 1 from wrapping.
    const std::size_t e = only_fall ? n : (n == 0 ? 0 : n - 1);
    std::size_t i = 0;
    while (i < n) {
      const std::uint32_t k0 = emitter::vfp::vfp_coalesce_kind(b.insns[i].word);
      if (i + 1 < e && (k0 == 1 || k0 == 2)) {
        std::size_t members = 1, last = i;
        const std::size_t stop = std::min(e, i + 24);
        // Kinds 1 and 2 are members, kind 3 may stand between them without being counted, and any
        // other kind ends the run. The window spans at most 24 words from i.
        for (std::size_t j = i + 1; j < n; ++j) {
          const std::uint32_t k = emitter::vfp::vfp_coalesce_kind(b.insns[j].word);
          if (k == 1 || k == 2) {
            ++members;
            last = j;
          } else if (k != 3) {
            break;
          }
          if (j + 1 >= stop) break;
        }
        if (members >= 2) {
          ++count;
          i = last;
          continue;
        }
      }
      if (program_info::vfp_double_op_supported(b.insns[i].word, in.vfp_mode)) ++count;
      ++i;
    }
  }
  if (in.program_info)
    for (auto [site, leaf] : plan.inline_leaf_sites) {
      auto it = in.program_info->inline_leaves.find(leaf);
      if (it != in.program_info->inline_leaves.end() && it->second.vfp_ops != 0) ++count;
    }
  return count;
}

// With loops only the loop counts decide: 3 operations against 2 VFP-touching calls say yes, 1
// against 1 says no. Without loops the operations must exceed such calls by 2, so 3 against 1
// qualifies. The recount reads inline_leaf_sites, so counting has to be complete.
bool needs_spare(const PlanInputs& in, RegisterUsageProfile& p, const FunctionResourcePlan& plan) {
  if (!plan.needs_ext_state) return false;
  const bool loops = !plan.loop_blocks.empty();
  if (!loops && in.vfp_mode != 0 && p.fp_op_count >= 2) p.fp_op_count = recount_fp_runs(in, plan);
  const std::uint32_t c = p.fp_ops_in_loops, d = p.vfp_touching_calls_in_loops;
  if (c > 0 && d == 0) return true;
  const bool t = c > 1 && d < c;
  if (t || loops) return t;
  return p.fp_op_count >= p.vfp_touching_calls + 2;
}

}  // namespace

FunctionResourcePlan plan_function_resources_ex(const ir::IrFunction& func, bool flags_tracked,
                                                std::uint8_t vfp_mode,
                                                const program_info::AsmProgramInfo* program_info,
                                                bool block_entry_hooks, const ir::AddressSet& compiled_entries,
                                                const abi::ExternalAccessMap& external_access, bool no_hooks,
                                                bool x24_allowed) {
  const PlanInputs in{func,  flags_tracked,   vfp_mode, program_info, block_entry_hooks, compiled_entries,
                      external_access, no_hooks, x24_allowed};
  FunctionResourcePlan plan;
  RegisterUsageProfile p;
  const auto depth = loop_depths(func);
  for (auto [start, d] : depth)
    if (d > 0) plan.loop_blocks.insert(start);
  Counter(in, p, plan).run(depth);
  // Must precede assign_host_registers, which compares use_count with its thresholds. Inlined
  // leaves do not raise call_count, so a function whose calls were all inlined still gets this
  // merge.
  if (p.call_count == 0)
    for (int r = 0; r < 16; ++r) {
      p.use_count[r] += p.ldm_base_count[r];
      p.loop_use_count[r] += p.ldm_base_loop_count[r];
    }
  // Has to be known before assignment, because pool_k withholds x8 and gpr_case_a holds a slot
  // back when it is set.
  plan.needs_spare_reg = needs_spare(in, p, plan);
  std::pair<OptReg, OptReg> bases{};
  if (no_hooks && p.call_count == 0 && plan.inline_leaf_sites.empty() && plan.has_guest_loads &&
      p.loop_store_count == 0 && !plan.loop_blocks.empty())
    bases = detect_ro_stream_read_bases(func, plan.loop_blocks);
  assign_host_registers(in, p, plan, bases);
  return plan;
}

}  // namespace arm32_to_a64::planner
