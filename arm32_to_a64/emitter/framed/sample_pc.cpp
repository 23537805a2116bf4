// ADRP and ADD of the symbol into x9, then the word through w10.
#include "arm32_to_a64/emitter/framed/sample_pc.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kAddr = 9, kWord = 10, kSp = 31;
constexpr std::uint32_t kLdrW10X9 = 0xB940012A;  // LDR W10, [X9]
constexpr std::uint32_t kStrW10X9 = 0xB900012A;  // STR W10, [X9]

// A negative sample_slot means no slot was set; stopping here keeps the cast from turning -1 into
// offset 0xFFFFFFFF.
std::uint32_t slot(const FnEmitter& e) {
  if (e.sample_slot < 0) platform::die("sample-PC counters without a frame slot for the sampled address");
  return static_cast<std::uint32_t>(e.sample_slot);
}

void address_into_x9(FnEmitter& e, ColdBuf& s) {
  const a64_elf::SymId sym = e.scratch.intern_sym(e.builder, runtime_abi::sym::kSamplePc);
  s.push({ColdKind::AdrpSym, kAddr, sym.index});
  s.push({ColdKind::AddLo12Sym, kAddr, pack(kAddr, sym.index)});
}

}  // namespace

// The slot is addressed from SP, so this must run once the frame is set up.
void emit_sample_pc_save(FnEmitter& e, ColdBuf& s) {
  if (!e.cfg.sample_profile) return;
  address_into_x9(e, s);
  s.emit_word(kLdrW10X9);
  // The old word must reach the frame before w10 is reused for the entry address.
  emit_ops::emit_str_w_uimm(s, kWord, kSp, slot(e));
  emit_ops::emit_mov_w_imm32(s, kWord, e.func.entry);
  s.emit_word(kStrW10X9);
}

// Needs SP as it was at the save. The address is formed again because x9 is not kept across the
// body.
void emit_sample_pc_restore(FnEmitter& e, ColdBuf& s) {
  if (!e.cfg.sample_profile) return;
  address_into_x9(e, s);
  emit_ops::emit_ldr_w_uimm(s, kWord, kSp, slot(e));
  s.emit_word(kStrW10X9);
}

}  // namespace arm32_to_a64::emitter
