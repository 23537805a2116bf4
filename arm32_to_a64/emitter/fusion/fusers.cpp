// Fuser order of the framed walk.
#include "arm32_to_a64/emitter/fusion/fusers.hpp"

#include "arm32_to_a64/emitter/fusion/fuse_copy_runs.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_mem_runs.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_moves.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_push_pop.hpp"

namespace arm32_to_a64::emitter {

// Tries the fusers from the longest-standing order of the walk down to paired moves and returns
// the first non-zero count, so a word that two of them would accept goes to the earlier one.
std::size_t try_emit_fusers(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns, std::size_t i,
                            std::size_t end, const WordTranslator& translate) {
  if (const std::size_t k = try_emit_coalesced_push_vpush(e, mem, insns, i, end, translate)) return k;
  if (const std::size_t k = try_emit_coalesced_vpop_pop(e, mem, insns, i, end)) return k;
  if (const std::size_t k = try_emit_coalesced_copy_run(e, mem, insns, i, end)) return k;
  if (const std::size_t k = try_emit_coalesced_mem_run(e, mem, insns, i, end)) return k;
  // The bound is tested first because insns[i + 1] is read. This fuser reports only success, so
  // the count of two is supplied here.
  if (i + 1 < end && is_paired_move_shape(insns[i].word) && try_emit_paired_movs(e, insns[i], insns[i + 1]))
    return 2;
  return 0;
}

}  // namespace arm32_to_a64::emitter
