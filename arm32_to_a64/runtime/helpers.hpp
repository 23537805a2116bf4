// Runtime helper stubs: the out-of-line slow paths (memory access through the
// runtime, block transfers, VFP emulation, zero-operand checks, the budget exit
// and the write-translation refill) that the functions of one shard reach with a
// BL. Requests only allocate a label in the shard's builder; after the shard's
// last function, ShardHelperTable::emit_all writes each requested stub once, in
// ascending kind order, so the shard's bytes depend only on what was requested.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"

namespace arm32_to_a64::helpers {

// The stub kinds; the number is part of the request order, the name part of
// the stub's symbol "ko2vr_hlp_s{shard:02}_{name}".
enum class HelperKind : std::uint8_t {
  RcRd8 = 0, RcRd16, RcRd32, RcRd64,            // read checks, page table from the memory object
  RcRd8f, RcRd16f, RcRd32f, RcRd64f,            // ... page table from x19
  TryRd8, TryRd16, TryRd32,                     // direct reads, else the runtime read
  TryRd8f, TryRd16f, TryRd32f,                  // ... page table x19, generation from x22
  TryWr8, TryWr16, TryWr32,                     // direct writes, else the runtime write
  Rd8, Rd16, Rd32, Rd64,                        // reads through the runtime
  Wr8, Wr16, Wr32, Wr64,                        // writes through the runtime
  Ldm, Stm, Vldm, Vstm,                         // block transfers
  ZaSqrt, ZaMul, ZaAdd, ZaSub, ZaDiv, ZaVmla, ZaVmls,  // zero-operand checks
  Vfp0, Vfp1, Vfp2,                             // VFP instructions through the runtime, mode 0-2
  Blim,                                         // block budget exhausted
  Wtlb, WtlbSt,                                 // write-translation refill (and stamp)
};
inline constexpr std::uint32_t kHelperKindCount = 42;

std::string_view helper_kind_name(HelperKind kind);
// The runtime stub a try kind falls back to; nothing for the other kinds.
std::optional<HelperKind> helper_base_kind(HelperKind kind);

// The stub requests of one shard.
class ShardHelperTable {
 public:
  // The label of the plain stub of `kind` (for a try kind, its base stub is
  // requested too). Two requests for one kind give the same label.
  a64_elf::LabelId get_or_alloc(a64_elf::A64ObjectBuilder& builder, HelperKind kind);
  // The label of the entry that completes w3 with `hi` << 16 and falls into
  // the plain stub of `kind` (which is requested too).
  a64_elf::LabelId get_or_alloc_hi16(a64_elf::A64ObjectBuilder& builder, HelperKind kind, std::uint16_t hi);

  // Writes every requested stub at the builder's current position; afterwards
  // every label of the table is bound. Nothing at all when nothing was requested.
  void emit_all(a64_elf::A64ObjectBuilder& builder, std::uint32_t shard_index, bool sampling);

  const std::map<HelperKind, a64_elf::LabelId>& by_kind() const { return by_kind_; }
  const std::map<std::pair<HelperKind, std::uint16_t>, a64_elf::LabelId>& by_kind_hi16() const {
    return by_kind_hi16_;
  }

 private:
  friend a64_elf::SymId shard_helper_sym(ShardHelperTable&, a64_elf::A64ObjectBuilder&, std::string_view);
  std::unordered_map<std::string_view, a64_elf::SymId> runtime_symbols_;  // keys are static names
  std::map<HelperKind, a64_elf::LabelId> by_kind_;
  std::map<std::pair<HelperKind, std::uint16_t>, a64_elf::LabelId> by_kind_hi16_;
};

// The builder symbol of a runtime import or plugin data symbol, cached by the
// static name itself.
a64_elf::SymId shard_helper_sym(ShardHelperTable& table, a64_elf::A64ObjectBuilder& builder, std::string_view name);

// The per-shard scratch state shared by all functions of a shard.
struct ShardScratch {
  ColdBuf main_stream{4096};
  ColdBuf cold_stream{2048};
  ShardHelperTable helpers;
  std::set<std::uint32_t> literal_addresses;  // folded literal guest addresses
  std::unordered_map<std::string, a64_elf::SymId> symbol_cache;

  // The builder symbol of `name` (an undefined global until something defines it).
  a64_elf::SymId intern_sym(a64_elf::A64ObjectBuilder& builder, std::string_view name);
};

// The call of a stub from compiled code: the argument in w3 (MOVZ, and for an
// argument of 0x10000 or more the stub's high-half entry completes it), then
// BL. Pushed into a pending stream as it is: stubs may change NZCV, so the
// caller parks live guest flags first.
void emit_helper_call(ColdBuf& stream, ShardHelperTable& table, a64_elf::A64ObjectBuilder& builder, HelperKind kind,
                      std::uint32_t arg);

}  // namespace arm32_to_a64::helpers
