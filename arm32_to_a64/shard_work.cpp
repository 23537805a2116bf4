// The smallest correct function entry: four fixed words that hand the pc
// straight back to the runtime. The framed emitter replaces emit_function;
// emit_shard_helper_stubs hands over to the shard's helper-stub table.
#include "arm32_to_a64/shard_work.hpp"

#include "arm32_to_a64/emitter/mod.hpp"
#include "arm32_to_a64/runtime_abi.hpp"

namespace arm32_to_a64::shard {
namespace {

constexpr std::uint32_t kLslPc = 0xD3607C60;      // lsl x0, x3, #32 (drops bits 63-32 of x3)
constexpr std::uint32_t kAddCode5 = 0x91001400;   // add x0, x0, #5
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;  // mov x1, xzr
constexpr std::uint32_t kRet = 0xD65F03C0;        // ret
static_assert(static_cast<std::uint32_t>(runtime_abi::ExitCode::ViaRuntime) == 5);

}  // namespace

void emit_function(const ir::IrFunction& function, const EmitConfig& config, a64_elf::A64ObjectBuilder& b,
                   ShardScratch& scratch) {
  // Every attempt starts from empty streams and a fresh emission context; the
  // scaffolding body below does not read it yet.
  scratch.main_stream.clear();
  scratch.cold_stream.clear();
  const auto context = emitter::FnEmitter::new_with_options(function, config, b, scratch, 0, true);
  static_cast<void>(context);
  b.align(4);
  const a64_elf::SymId sym = b.define_func_sym(runtime_abi::sym::fast_entry(function.entry), /*hidden=*/true);
  b.cfi_startproc();
  for (std::uint32_t w : {kLslPc, kAddCode5, kMovX1Zero, kRet}) b.emit_instruction_word(w);
  b.cfi_endproc();
  b.set_sym_size(sym);
}

void emit_shard_helper_stubs(ShardScratch& scratch, a64_elf::A64ObjectBuilder& b, std::size_t shard_index,
                             bool sample_profile) {
  scratch.helpers.emit_all(b, static_cast<std::uint32_t>(shard_index), sample_profile);
}

}  // namespace arm32_to_a64::shard
