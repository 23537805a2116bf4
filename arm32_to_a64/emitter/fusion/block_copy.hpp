// Block copies: LDMIA Rs{!},{list} straight followed by STMIA Rd{!},{list}
// (and chains of up to eight identical pairs, VLDMIA/VSTMIA of one register
// range too) move memory to memory through the host's 128-bit registers,
// with one page probe for the source and one write resolve for the
// destination (none where a base cache already holds the side), instead of
// a trip of every register through the guest register file per instruction.
// A copy the inline checks refuse (unmapped or read-only pages, a page
// crossing, overlapping ranges) runs its loads and stores through the
// shard's ldm and stm stubs in guest order (VFP words through the runtime);
// the stubs keep w14, which holds the base between the two calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/idiom_plans.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/translator_sink.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// Emits the copy at insns[index] (a pair chain, else a split copy) and
// returns the instructions consumed; 0, with nothing emitted, when there is
// none. A split group's ADD or SUB goes through `translate` after the copy.
// Inside a conditional region it declines unless `in_run`: a form that
// emits a run's members there (and drops the base facts around the region)
// offers them so. With fusers off only such forms offer a copy, which then
// neither uses nor leaves a base cache and takes no loop form.
std::size_t try_emit_coalesced_block_copy(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                          std::size_t index, std::size_t end, const WordTranslator& translate,
                                          bool in_run);

}  // namespace arm32_to_a64::emitter
