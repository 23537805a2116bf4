// Where a block may assume that w8 already holds the FPSCR mode cache, so its
// first mode guard needs no load from the frame slot. w8 equals the slot
// wherever code runs in a framed body with the slot form, except after a
// guest call; what is not proven here costs one load at the next guard.
// The facts are a forward pass over the blocks in emission order: a block
// inherits the fact when every predecessor left plainly (B or fall-through)
// with it, and a loop whose members keep w8 intact (no call, SVC or pc write)
// has it throughout; its header reloads w8 once for the entries from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter::vfp {

// A word of a loop member that leaves w8 and the cache slot alone as
// translated here (every runtime call reloads w8 behind it).
bool keeps_mode_cache(std::uint32_t word);

struct FpscrBlockEntry {
  bool checked = false;  // w8 holds the cache on entry
  bool reload = false;   // a header reloads w8 for the entries from outside
  std::optional<LabelId> outside;  // bound above the reload: forward entries of a loop header
};

class FpscrBlockFacts {
 public:
  // Runs the loop analysis; off unless the cache is on in its slot form.
  explicit FpscrBlockFacts(FnEmitter& e);
  bool ran() const { return ran_; }
  bool is_loop_header(std::uint32_t start) const { return headers_.count(start) != 0; }
  // The entry state of the block about to be emitted.
  FpscrBlockEntry enter(std::uint32_t start);
  // What the block leaves with: the fact, when it left plainly.
  void leave(const ir::IrBlock& block, bool checked);

 private:
  FpscrBlockEntry state_at(std::uint32_t start);

  FnEmitter& e_;
  bool ran_ = false;
  AddrSet headers_, barriers_, members_;
  AddrMap<std::vector<std::uint32_t>> preds_;
  AddrMap<bool> exits_;
  AddrMap<LabelId> outside_labels_;
};

}  // namespace arm32_to_a64::emitter::vfp
