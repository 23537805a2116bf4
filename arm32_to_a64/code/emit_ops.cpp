// The non-template side of the instruction forms: the MRS word, the choice of words
// for a 32-bit constant, the far branches and the sequences written only into the builder.
#include "arm32_to_a64/code/emit_ops.hpp"

#include <string>

#include "platform/result.hpp"

namespace arm32_to_a64::emit_ops {

// The low five bits of the base word, 0x18, are register 24, and the system register's number is
// shifted in above them. Stops the process if the name is not recognised, so no half-built word is
// returned.
uint32_t mrs_x24_nzcv_word() {
  const auto nzcv = a64_elf::encode::parse_sysreg("nzcv");
  if (!nzcv) platform::die("system register nzcv unknown");
  return 0xD5300018u | *nzcv << 5;
}

// Differs from the MRS word only in bit 21, which is clear here, so the value moves from X24 into
// the flags.
uint32_t msr_nzcv_x24_word() {
  const auto nzcv = a64_elf::encode::parse_sysreg("nzcv");
  if (!nzcv) platform::die("system register nzcv unknown");
  return 0xD5100018u | *nzcv << 5;
}

// Tries the one-word forms in turn and falls back to two words. rd is merged in without a mask, so
// it must be 0 to 31.
Imm32Words mov_w_imm32_words(uint32_t rd, uint32_t value) {
  const uint32_t lo = value & 0xFFFF;
  const uint32_t hi = value >> 16;
  if (value == 0) return {{0x2A1F03E0u | rd}, 1};                      // MOV Wd, WZR
  if (value <= 0xFFFF) return {{0x52800000u | value << 5 | rd}, 1};    // MOVZ Wd, #value
  if (lo == 0) return {{0x52A00000u | hi << 5 | rd}, 1};               // MOVZ Wd, #hi, LSL #16
  // MOVN writes the complement: for 0xFFFF1234 the immediate is 0x1234 ^ 0xFFFF = 0xEDCB, whose
  // 32-bit inverse is the value again. 0xFFFFFFFF also lands here, with immediate 0.
  if (hi == 0xFFFF) return {{0x12800000u | (lo ^ 0xFFFF) << 5 | rd}, 1};  // MOVN Wd, #~lo
  if (lo == 0xFFFF) return {{0x12A00000u | (hi ^ 0xFFFF) << 5 | rd}, 1};  // MOVN Wd, #~hi, LSL #16
  // Rd 31 is kept out because ORR with an immediate would write WSP there, not WZR. A value such
  // as 0x00FF00FF, a repeated run of ones, takes this form.
  if (rd < 31 && a64_elf::encode::encode_logical_imm(value, false)) {
    return {{a64_elf::encode::take(a64_elf::encode::enc_logical_imm(0, 1, rd, 31, value))}, 1};  // ORR
  }
  // The order matters: MOVZ clears the upper half and MOVK keeps the lower. 0x12345678 becomes
  // 0x5678, then 0x1234 shifted by 16.
  return {{0x52800000u | lo << 5 | rd, 0x72A00000u | hi << 5 | rd}, 2};  // MOVZ + MOVK
}

namespace {

using a64_elf::A64ObjectBuilder;
using a64_elf::LabelId;

// The inverted short branch over an unconditional B to the target.
void far_form(ColdBuf& stream, A64ObjectBuilder& builder, ColdOp inverted_to_skip, LabelId target) {
  const LabelId skip = builder.new_label();
  // The caller leaves the label part of b zero so it can be merged in here: the low half for a
  // conditional branch, the high half for the compare branches, whose low half holds rt.
  inverted_to_skip.b |= inverted_to_skip.kind == ColdKind::BCondLabel ? uint64_t{skip.index}
                                                                        : uint64_t{skip.index} << 32;
  stream.push(inverted_to_skip);
  stream.push({ColdKind::BLabel, target.index});
  stream.push({ColdKind::BindLabel, skip.index});
}

void compare_branch_far(ColdBuf& stream, A64ObjectBuilder& builder, bool near, ColdKind kind, ColdKind inverse,
                        uint32_t sf, uint32_t rt, LabelId target) {
  // near is the caller's word that the target is within the short branch's reach; no distance is
  // measured here.
  if (near) {
    stream.push({kind, sf, pack(rt, target.index)});
  } else {
    far_form(stream, builder, {inverse, sf, rt}, target);
  }
}

}  // namespace

void emit_branch_cond_far(ColdBuf& stream, A64ObjectBuilder& builder, bool near, uint32_t cond, LabelId target) {
  if (near) {
    stream.push({ColdKind::BCondLabel, cond, target.index});
    return;
  }
  // Conditions 14 and 15 both always branch, so flipping the lowest bit would not negate them. The
  // near form above still accepts them.
  if (cond >= 14) {
    platform::die("far conditional branch on condition " + std::to_string(cond) + " has no inverse");
  }
  // Conditions come in opposite pairs that differ in bit 0, such as EQ = 0 and NE = 1.
  far_form(stream, builder, {ColdKind::BCondLabel, cond ^ 1}, target);
}

void emit_cbz_far(ColdBuf& stream, A64ObjectBuilder& builder, bool near, uint32_t sf, uint32_t rt, LabelId target) {
  compare_branch_far(stream, builder, near, ColdKind::CbzLabel, ColdKind::CbnzLabel, sf, rt, target);
}

void emit_cbnz_far(ColdBuf& stream, A64ObjectBuilder& builder, bool near, uint32_t sf, uint32_t rt, LabelId target) {
  compare_branch_far(stream, builder, near, ColdKind::CbnzLabel, ColdKind::CbzLabel, sf, rt, target);
}

// Fills the slot at fast_frame_slot, either with a word copied from frame_word_slot or with
// kVfpStateReg, and leaves the slot's address in rd.
void emit_stack_slot_access(A64ObjectBuilder& builder, uint32_t fast_frame_slot, bool frame_word_in_slot,
                            uint32_t frame_word_slot, uint32_t rd) {
  constexpr uint32_t kSp = 31;
  if (frame_word_in_slot) {
    emit_ldr_x_uimm(builder, rd, kSp, frame_word_slot);
    emit_str_x_uimm(builder, rd, kSp, fast_frame_slot);
  } else {
    emit_str_x_uimm(builder, kVfpStateReg, kSp, fast_frame_slot);
  }
  // Comes last because rd carries the copied word on the first path.
  emit_add_x_imm(builder, rd, kSp, fast_frame_slot);
}

// Adds delta to the generation, stores it back and records it in the page record. The label is
// bound after the last store, so a branch to it skips the whole update. X10 is overwritten.
void emit_bump_write_generation_and_bind(A64ObjectBuilder& builder, bool via_region_table, uint32_t delta,
                                         LabelId label) {
  // The generation lives at [x22 - 32] (below the region table) or [x5 + 56].
  constexpr uint32_t kGen = 10, kRegionTable = 22, kMemoryMap = 5, kPageRecord = 7;
  if (via_region_table) {
    // The unscaled form is needed because the scaled unsigned offset cannot express -32.
    emit_ldur_x(builder, kGen, kRegionTable, -32);
  } else {
    emit_ldr_x_uimm(builder, kGen, kMemoryMap, 56);
  }
  emit_add_x_imm(builder, kGen, kGen, delta);
  // Must make the same choice as the load, so the sum returns to the place it was read from.
  if (via_region_table) {
    emit_stur_x(builder, kGen, kRegionTable, -32);
  } else {
    emit_str_x_uimm(builder, kGen, kMemoryMap, 56);
  }
  emit_str_x_uimm(builder, kGen, kPageRecord, 16);  // the page record's last write generation
  builder.bind_label(label);
}

}  // namespace arm32_to_a64::emit_ops
