// Exclusive accesses against the state block's monitor. The stamp is taken
// from the memory object: through x22 when the function writes guest memory
// (x22 then points at the region table just after the generation and its
// bias), else through the context. The store checks state, address and stamp
// with one compare chain; its write runs only on the passing path, so that
// path counts as conditional code for the memory emitter.
#include "arm32_to_a64/emitter/memory/exclusives.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace abi = runtime_abi;
namespace ops = emit_ops;
using insn_bits::field;

constexpr std::uint32_t kVfp = abi::reg::kVfpBlock, kCtx = abi::reg::kContext, kRt = abi::reg::kRegionTable;
constexpr std::uint32_t kAddr = abi::vfp::kExclusiveAddress, kStamp = abi::vfp::kExclusiveValue,
                        kState = abi::vfp::kExclusiveState;
constexpr std::int32_t kGenFromRt = abi::mem::kWriteGenerationFromX22;
static_assert(abi::mem::kStampBias == abi::mem::kWriteGeneration + 8, "the generation and its bias are one pair");
static_assert(kStamp == kAddr + 4 && kState == kStamp + 8, "the monitor's fields in order");

constexpr std::uint32_t kSubX9X9X10 = 0xCB0A0129;   // SUB X9, X9, X10
constexpr std::uint32_t kSubX0X0X12 = 0xCB0C0000;   // SUB X0, X0, X12
constexpr std::uint32_t kCcmpW10W13 = 0x7A4D0140;   // CCMP W10, W13, #0, EQ
constexpr std::uint32_t kCcmpX11X0 = 0xFA400160;    // CCMP X11, X0, #0, EQ
constexpr std::uint32_t kMovW9One = 0x52800029;     // MOV W9, #1
constexpr std::uint32_t kMovW9Zero = 0x2A1F03E9;    // MOV W9, WZR
constexpr std::uint32_t kCondNe = 1;
constexpr std::uint32_t kZr = 31;

// W9 = the memory's write stamp, on X9 and X10.
void emit_stamp(FnEmitter& e) {
  auto s = e.sink();
  if (e.plan.has_guest_stores) {
    ops::emit_ldp_x(s, 9, 10, kRt, kGenFromRt);
  } else {
    ops::emit_ldr_x_uimm(s, 9, kCtx, abi::ctx::kMemory);
    ops::emit_ldp_x(s, 9, 10, 9, abi::mem::kWriteGeneration);
  }
  s.emit_word(kSubX9X9X10);
}

void forget_base_caches(FnEmitter& e) {
  e.last_read_addr.reset();
  e.last_write_addr.reset();
  e.last_write_gen_stamped = false;
}

void emit_load_exclusive(FnEmitter& e, MemoryEmitter& m, std::uint32_t w, std::uint32_t pc, std::uint32_t size) {
  const auto rn = static_cast<std::uint8_t>(field(w, 16)), rt = static_cast<std::uint8_t>(field(w, 12));
  e.emit_load_guest_reg(14, rn, pc);
  m.emit_fast_read(size, pc, 14, 0, false, 0, {}, false);
  e.emit_store_guest_reg(0, rt);
  emit_stamp(e);
  auto s = e.sink();
  ops::emit_str_w_uimm(s, 14, kVfp, kAddr);
  ops::emit_str_x_uimm(s, 9, kVfp, kStamp);
  // The size byte and the armed byte in one store.
  ops::emit_movz_w_imm16(s, 9, static_cast<std::uint16_t>(abi::vfp::kExclusiveArmed | size));
  ops::emit_strh_uimm(s, 9, kVfp, kState);
}

void emit_store_exclusive(FnEmitter& e, MemoryEmitter& m, std::uint32_t w, std::uint32_t pc, std::uint32_t size) {
  const auto rn = static_cast<std::uint8_t>(field(w, 16)), rd = static_cast<std::uint8_t>(field(w, 12)),
             rt = static_cast<std::uint8_t>(field(w, 0));
  // x3 keeps the generation past the join only where conditional code may keep it.
  const bool gen_before = m.gen_in_x3;
  if (!m.gen_reuse_in_cond) m.gen_in_x3 = false;
  e.emit_load_guest_reg(13, rn, pc);
  e.emit_load_guest_reg(2, rt, pc);
  const LabelId fail = e.builder.new_label(), done = e.builder.new_label();
  {
    auto s = e.sink();
    ops::emit_ldrh_uimm(s, 9, kVfp, kState);
    ops::emit_ldr_w_uimm(s, 10, kVfp, kAddr);
    ops::emit_ldr_x_uimm(s, 11, kVfp, kStamp);
    ops::emit_ldp_x(s, 0, 12, kRt, kGenFromRt);
    s.emit_word(kSubX0X0X12);
    ops::emit_cmp_w_imm(s, 9, abi::vfp::kExclusiveArmed | size);
    s.emit_word(kCcmpW10W13);
    s.emit_word(kCcmpX11X0);
    s.emit_sink_park_then_bcond(kCondNe, fail);
  }
  ++e.cond_depth;
  m.emit_fast_write(size, pc, 13, 2, false, 0, {});
  --e.cond_depth;
  e.sink().emit_word(kMovW9Zero);
  e.sink().emit_sink_park_then_b(done);
  e.sink().emit_sink_park_then_bind(fail);
  e.sink().emit_word(kMovW9One);
  e.sink().emit_sink_park_then_bind(done);
  m.gen_in_x3 = m.gen_reuse_in_cond && gen_before;
  auto s = e.sink();
  ops::emit_str_w_uimm(s, kZr, kVfp, kAddr);
  ops::emit_str_x_uimm(s, kZr, kVfp, kStamp);
  ops::emit_strh_uimm(s, kZr, kVfp, kState);
  e.emit_store_guest_reg(9, rd);
}

}  // namespace

std::optional<std::uint32_t> exclusive_access_size(std::uint32_t w) {
  if (insn_bits::cond(w) == 15 || (w & 0x0F800FF0) != 0x01800F90) return std::nullopt;
  static constexpr std::uint32_t kSizes[4] = {4, 0, 1, 2};  // bits 22-21: word, doubleword, byte, halfword
  const std::uint32_t size = kSizes[field(w, 21, 2)];
  if (size == 0) return std::nullopt;
  return size;
}

void emit_exclusive_access(FnEmitter& e, MemoryEmitter& m, std::uint32_t w, std::uint32_t pc) {
  const auto size = exclusive_access_size(w);
  if (!size) platform::die("not an exclusive access");
  const bool load = insn_bits::bit(w, 20);
  if (!load && !e.plan.has_guest_stores) platform::die("store-exclusive in a function without guest stores");
  forget_base_caches(e);
  if (load) return emit_load_exclusive(e, m, w, pc, *size);
  emit_store_exclusive(e, m, w, pc, *size);
}

void emit_clear_exclusive(EmitSink s) {
  ops::emit_str_w_uimm(s, kZr, kVfp, kAddr);
  ops::emit_str_x_uimm(s, kZr, kVfp, kStamp);
  ops::emit_strb_uimm(s, kZr, kVfp, kState);
  ops::emit_strb_uimm(s, kZr, kVfp, kState + 1);
}

}  // namespace arm32_to_a64::emitter
