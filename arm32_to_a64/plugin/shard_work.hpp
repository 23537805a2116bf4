// What compile_shard does per function and after the functions. The per-shard scratch state is
// the helper-stub module's; the compile driver only reads its literal addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::shard {

// One function into the shard's builder: its fast entry symbol
// "ko2vr_afast_{:08x}" (hidden global function), its framed body and a
// call-frame record.
void emit_function(const ir::IrFunction& function, const EmitConfig& config, a64_elf::A64ObjectBuilder& b,
                   ShardScratch& scratch);

// The helper stubs that the shard's functions requested, written after the
// last function (ShardHelperTable::emit_all).
void emit_shard_helper_stubs(ShardScratch& scratch, a64_elf::A64ObjectBuilder& b, std::size_t shard_index,
                             bool sample_profile);

}  // namespace arm32_to_a64::shard
