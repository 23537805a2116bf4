// The fused-compare plan (see fused_compare.hpp). The compare may move down
// only when the branch is all that reads its flags, or the successors ignore
// them; a TST or TEQ keeps the old C and V, so it moves over live flags only
// when the branch reads nothing but N and Z.
#include "arm32_to_a64/emitter/framed/fused_compare.hpp"

#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/emitter/framed/block_flag_scans.hpp"
#include "arm32_to_a64/emitter/framed/cond_forms.hpp"
#include "arm32_to_a64/emitter/framed/walk_plans.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::field;

constexpr std::uint32_t kCondAl = 14;
constexpr std::uint32_t kRetMask = 0x0FFFFFFF, kBxLr = 0x012FFF1E, kMovPcLr = 0x01A0F00E;
constexpr std::uint32_t kNzConds = 0x33;  // EQ, NE, MI, PL

bool is_cond_branch(std::uint32_t w) { return field(w, 28) < kCondAl && field(w, 24, 4) == 0xA; }
bool is_cond_return(std::uint32_t w) {
  return field(w, 28) < kCondAl && ((w & kRetMask) == kBxLr || (w & kRetMask) == kMovPcLr);
}

// Both ways out of the block ignore the flags: its fall-through and the
// branch's target (or, for a return, the callers).
bool successors_dead(const FnEmitter& e, const ir::IrBlock& b) {
  bool fall_edge = false;
  for (const auto& edge : b.edges) fall_edge |= edge.kind == ir::EdgeKind::fallthrough;
  const ir::IrInsn& br = b.insns.back();
  if (!fall_edge || !dead_entry(e, br.address + 4)) return false;
  if (is_cond_branch(br.word)) {
    const std::uint32_t target = branch_target(br.address, br.word);
    return e.local_targets.count(target) && dead_entry(e, target);
  }
  return is_cond_return(br.word) && e.flags_dead_at_return;
}

}  // namespace

std::optional<std::size_t> plan_fused_compare(const FnEmitter& e, const ir::IrBlock& b, std::uint8_t mode) {
  const auto& items = b.insns;
  if (!e.cfg.branch_light || !e.cfg.lazy_flags || !e.flags_tracked || e.cfg.block_entry_hooks || mode == 2 ||
      items.size() < 3 || e.pipelined_copy_loops.count(b.start) || e.swar_read_loops.count(b.start))
    return std::nullopt;
  const std::size_t last = items.size() - 1;
  const ir::IrInsn& br = items[last];
  if (!liveness::instruction_effects_raw(br.word).flags_read) return std::nullopt;
  // A block that only falls through has no branch to fuse with.
  const bool only_falls = b.edges.size() == 1 && b.edges[0].kind == ir::EdgeKind::fallthrough;
  const bool succ_dead = !only_falls && successors_dead(e, b);
  for (std::size_t j = last; j-- > 0;) {
    const std::uint32_t w = items[j].word;
    const auto fx = liveness::instruction_effects_raw(w);
    if (field(w, 28) != kCondAl || fx.flags_read) return std::nullopt;
    if (!fx.flags_write) continue;
    const auto sources = compare_sources(w);
    if (!sources || j + 1 == last) return std::nullopt;
    const bool dead_before = flags_dead_before(e, items[j]);
    const bool test = field(w, 21, 4) <= 9;  // TST, TEQ
    if (test ? !dead_before && !(succ_dead && ((kNzConds >> field(br.word, 28)) & 1)) : !dead_before && !succ_dead)
      return std::nullopt;
    const auto [ok, clobbers] =
        insns_keep_compare_inputs(e.cfg, std::span(items).subspan(j + 1, last - j - 1), *sources);
    if (!ok || !(succ_dead || clobbers)) return std::nullopt;
    return j;
  }
  return std::nullopt;
}

}  // namespace arm32_to_a64::emitter
