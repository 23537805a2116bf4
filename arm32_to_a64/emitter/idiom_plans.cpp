// Detectors without fusers behind them yet: no group and no loop is found.
#include "arm32_to_a64/emitter/idiom_plans.hpp"

namespace arm32_to_a64::emitter {

std::optional<SplitCopyGroup> find_split_copy_group(std::span<const ir::IrInsn>, std::size_t, std::size_t,
                                                    std::size_t) {
  return std::nullopt;
}

std::optional<PipelinedCopyLoop> detect_pipelined_copy_loop(std::span<const ir::IrInsn>, std::size_t,
                                                            std::uint32_t) {
  return std::nullopt;
}

}  // namespace arm32_to_a64::emitter
