// Per function the framed emitter; after the functions the shard's helper-stub table.
#include "arm32_to_a64/plugin/shard_work.hpp"

#include "arm32_to_a64/emitter/framed/framed.hpp"

namespace arm32_to_a64::shard {
void emit_function(const ir::IrFunction& function, const EmitConfig& config, a64_elf::A64ObjectBuilder& b,
                   ShardScratch& scratch) {
  emitter::emit_function_with_retry(function, config, b, scratch);
}

void emit_shard_helper_stubs(ShardScratch& scratch, a64_elf::A64ObjectBuilder& b, std::size_t shard_index,
                             bool sample_profile) {
  scratch.helpers.emit_all(b, static_cast<std::uint32_t>(shard_index), sample_profile);
}

}  // namespace arm32_to_a64::shard
