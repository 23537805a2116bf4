// Initialising store runs: a short burst of loads and stores through one base
// register at small offsets, with the values they store computed just before
// or between them (immediates, literal-pool loads, ALU, bit fields,
// multiplies). The run becomes one address translation and one page check for
// its whole span, every access straight against host memory (adjacent words
// paired), the value computations inline and one write-generation update. A
// failed check sends the whole run, item by item, through the shard's helper
// stubs in the cold stream, so a run never executes partly on each path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// One guest instruction of a run. The VFP kinds are named for the record
// layout; the recogniser does not take VFP words into runs.
struct InitItem {
  enum class Kind : std::uint8_t {
    Ldr, Str, Ldrd, Strd, VldrS, VstrS, VldrD, VstrD,                          // memory items
    LitWord, MovWide, AluImm, AluReg, BitExtract, BitInsert, MulAcc, VmovCore, VmovS, LitS,  // value items
  };
  Kind kind = Kind::Str;
  std::uint8_t rd = 0;           // Rt of a memory item, the destination of a value item
  std::uint8_t rn = 0, rm = 0, ra = 0;
  bool flag = false;             // Ldr and BitExtract: signed; MovWide: MOVT; MulAcc: accumulate
  std::uint32_t pc = 0;
  std::uint32_t size = 0;        // bytes of a memory item
  std::int32_t offset = 0;       // from the base register
  std::uint32_t opcode = 0;      // ARM data-processing opcode (bits 24-21)
  std::uint32_t imm = 0;         // immediate, MOVW/MOVT half or literal value
  std::uint32_t shift = 0, amount = 0;  // AluReg: type (0 LSL .. 3 ROR) and amount
  std::uint32_t lsb = 0, width = 0;

  bool is_memory() const { return kind <= Kind::VstrD; }
  bool is_store() const { return kind == Kind::Str || kind == Kind::Strd || kind == Kind::VstrS || kind == Kind::VstrD; }
  bool operator==(const InitItem&) const = default;
};

struct InitRun {
  bool post_increment = false;  // STR Rt,[base],#4 items, base advanced by the span at the end
  std::uint8_t base = 0;
  std::int32_t lowest = 0, end = 0;  // offsets: the span is end - lowest
  std::vector<InitItem> items;
  std::uint32_t stores = 0, loads = 0, values = 0;
};

// Around a fused form that writes the core registers `written` (bit n) and
// has a fast and a cold path: begin drops the base caches of those registers,
// parks the guest flags and returns the register caches that survive both
// paths; end, at the join, keeps only those.
CacheSnapshot begin_fused_form(FnEmitter& e, std::uint16_t written);
void end_fused_form(FnEmitter& e, const CacheSnapshot& survivors);

// An AL immediate-offset LDR/STR/LDRB/STRB (no writeback), LDRH, LDRSB,
// LDRSH, STRH, LDRD or STRD a run may take, with its base in `rn`.
std::optional<InitItem> classify_single_load_store(std::uint32_t word, std::uint32_t pc);

// The run starting at insns[first] and ending before insns[end] at the
// latest, or none when there is no run worth fusing there.
std::optional<InitRun> plan_init_store_run(const shard::EmitConfig& cfg, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end);

// Emits the run at insns[first] (never past end) and returns the
// instructions consumed; 0, with nothing emitted, when there is none.
std::size_t try_emit_coalesced_init_stores(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                           std::size_t first, std::size_t end);

}  // namespace arm32_to_a64::emitter
