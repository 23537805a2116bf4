// The instruction-level code sink the translators write through: the emission
// context of one attempt with its main and cold streams, guest register reads
// and writes, the guest flags and conditional regions. The framed walk derives
// from it, so translators of every family write through this interface alone
// and never need the walk that calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

// Translates one unconditional word at a guest address (the walk's, for the
// block-end forms and fusers that emit some of their words one by one).
using WordTranslator = std::function<void(FnEmitter&, std::uint32_t word, std::uint32_t pc)>;

// The shifter carry-out a logical setter writes to C: none (C kept), a
// constant that goes into x24 as it is, or 0 or 1 in a host register.
struct ShifterCarry {
  enum Kind : std::uint8_t { kNone, kZero, kOne, kInReg };
  Kind kind = kNone;
  std::uint32_t reg = 0;  // kInReg only
  static ShifterCarry constant(bool one) { return {one ? kOne : kZero, 0}; }
  static ShifterCarry in_reg(std::uint32_t r) { return {kInReg, r}; }
  explicit operator bool() const { return kind != kNone; }
};

class TranslatorSink {
 public:
  TranslatorSink(const TranslatorSink&) = delete;
  TranslatorSink& operator=(const TranslatorSink&) = delete;

  // A word through the context's sink: pending flags are parked before a word
  // that destroys NZCV, and the register caches follow every write.
  void word(std::uint32_t w) { e_.sink().emit_word(w); }
  void imm32(std::uint32_t rd, std::uint32_t value);
  // The host register holding guest register n (r15 reads as pc + 8): its pin
  // or a cached copy in place, else W`temp` loaded. Never write the result.
  std::uint32_t read(std::uint32_t temp, std::uint32_t n, std::uint32_t pc);
  // W`host` = guest register n, always in `host`.
  void load_reg(std::uint32_t host, std::uint32_t n, std::uint32_t pc);
  // Where a result for guest register n is best computed: its pin, else `temp`.
  std::uint32_t dest(std::uint32_t temp, std::uint32_t n) const;
  void store_reg(std::uint32_t host, std::uint32_t n);
  // The guest carry as 0 or 1 in W`host`, and in host C for ADC, SBC, RSC.
  void carry_to(std::uint32_t host);
  void carry_to_nzcv();
  // The last word set host NZCV as the guest's: all four flags.
  void store_nzcv_flags();
  // `test` sets host N and Z from a result; C comes from `carry` when it has
  // one, V and otherwise C stay the guest's. Clobbers w9 and w13. A setter
  // whose C and V nobody reads keeps the test's flags as they are; one whose N
  // and Z no later word needs parked leaves them in host NZCV alone; nothing is
  // emitted for flags nobody reads.
  void store_nz_flags(std::uint32_t test, ShifterCarry carry = {});
  // The same for a logical setter whose result is in W`result` (none for
  // TST); `test` is its ANDS, BICS or TST word when `test_is_op`, else a test
  // of the result. Past the shortcuts the flags are merged into x24 itself:
  // the flags the word rewrites cleared there, N and Z from the result, C
  // from `carry`; host N and Z stay usable behind it.
  void store_logical_flags(std::uint32_t test, bool test_is_op, std::optional<std::uint32_t> result,
                           ShifterCarry carry);

  // N and Z of the 32-bit value in W`r` or the 64-bit one in X`r`, C and V
  // kept. Past the shortcuts of the setter's pc they are merged into x24
  // (clobbering w13, or w14 when `r` is 13), host N and Z usable behind it.
  void emit_set_nz32(std::uint32_t r, std::uint32_t pc);
  void emit_set_nz64(std::uint32_t r);

  // A conditional word: a branch over its code to the label end_cond binds;
  // an unconditional word emits nothing. keep_nzcv says whether the word's
  // code leaves host NZCV alone (unsaid: what its class tells); then flags
  // in host NZCV stay there, unparked, across the region.
  std::optional<a64_elf::LabelId> begin_cond(std::uint32_t word, std::optional<bool> keep_nzcv = std::nullopt);
  void end_cond(const std::optional<a64_elf::LabelId>& skip);
  // The open region keeps the guest flags in host NZCV.
  bool region_keeps_nzcv() const { return region_keeps_nzcv_; }


  std::uint8_t mode() const { return mode_; }
  ColdBuf& main() { return e_.main_stream(); }
  ColdBuf& cold() { return e_.cold_stream(); }
  FnEmitter& context() { return e_; }

 protected:
  TranslatorSink(const ir::IrFunction& func, const shard::EmitConfig& cfg, a64_elf::A64ObjectBuilder& builder,
                 shard::ShardScratch& scratch, std::uint8_t mode, bool allow_x24_pin);
  ~TranslatorSink() = default;

  const shard::EmitConfig& cfg_;
  a64_elf::A64ObjectBuilder& builder_;
  FnEmitter e_;
  std::uint8_t mode_;
  bool cond_flags_written_ = false, cond_entry_in_nzcv_ = false;
  bool region_keeps_nzcv_ = false, entry_park_pending_ = false;
  // The translation of conditional `word` never touches host NZCV on any path.
  bool body_keeps_nzcv(std::uint32_t word) const;
  std::optional<std::uint32_t> insn_pc_;  // the word emit_insn translates
  // The guest flags live after that word (all four when it is not known).
  std::uint8_t live_after_word() const;
  // The general form of the N and Z setters: x24's N and Z from W`r` or X`r`.
  void merge_nz_flags(std::uint32_t r, bool wide);
  // The guest flags in the state block are those in w24 (no flag write since
  // they were stored or loaded on this path).
  bool state_flags_current_ = false;
};

}  // namespace arm32_to_a64::emitter
