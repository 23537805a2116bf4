// The instruction words of the helper stubs, written straight into the shard's
// builder. Every stub operand is fixed, so the words are built from their
// format fields here (the few range-checked classes go through the encoders);
// a method per assembly form keeps the stub bodies readable as the listings
// they are, and every form is checked against llvm-mc in the tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "a64_elf/builder.hpp"
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"

namespace arm32_to_a64::helpers {

// A64 condition codes used by the stubs.
enum Cond : std::uint32_t { kEq = 0, kNe = 1, kHs = 2, kLo = 3, kHi = 8, kLs = 9 };

inline constexpr std::uint32_t kZr = 31;
inline constexpr std::uint32_t kSp = 31;

// Register-offset loads and stores: size | 111000 | opc | 1 | Rm | option | S | 10 | Rn | Rt.
inline constexpr std::uint32_t kLdstReg = 0x38200800u;
inline constexpr std::uint32_t kOptUxtw = 2;  // option 010: W index, zero-extended
inline constexpr std::uint32_t kOptLsl = 3;   // option 011: X index
constexpr std::uint32_t ldst_reg(std::uint32_t size, std::uint32_t opc, std::uint32_t rt, std::uint32_t rn,
                                 std::uint32_t rm, std::uint32_t option, bool scaled) {
  return kLdstReg | size << 30 | opc << 22 | rm << 16 | option << 13 | std::uint32_t{scaled} << 12 | rn << 5 | rt;
}

class StubAsm {
 public:
  explicit StubAsm(a64_elf::A64ObjectBuilder& b) : b_(b) {}
  a64_elf::A64ObjectBuilder& builder() { return b_; }
  void word(std::uint32_t w) { b_.emit_instruction_word(w); }
  a64_elf::LabelId label() { return b_.new_label(); }
  void bind(a64_elf::LabelId l) { b_.bind_label(l); }

  // Loads and stores.
  void ldr_x(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_ldr_x_uimm(b_, t, n, off); }
  void str_x(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_str_x_uimm(b_, t, n, off); }
  void ldr_w(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_ldr_w_uimm(b_, t, n, off); }
  void str_w(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_str_w_uimm(b_, t, n, off); }
  void ldur_x(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_ldur_x(b_, t, n, off); }
  void stur_x(std::uint32_t t, std::uint32_t n, std::int64_t off) { emit_ops::emit_stur_x(b_, t, n, off); }
  void sturb(std::uint32_t t, std::uint32_t n, std::int64_t off) {  // STURB Wt, [Xn, #off]
    word(a64_elf::encode::take(a64_elf::encode::enc_ldst_simm9(0, false, 0, 0, t, n, off)));
  }
  void stp_w(std::uint32_t t, std::uint32_t t2, std::uint32_t n, std::int64_t off) {
    emit_ops::emit_stp_w(b_, t, t2, n, off);
  }
  void ldp_w(std::uint32_t t, std::uint32_t t2, std::uint32_t n, std::int64_t off) {
    emit_ops::emit_ldp_w(b_, t, t2, n, off);
  }
  // STP Xt, Xt2, [SP, #off]! and LDP Xt, Xt2, [SP], #off
  void stp_x_pre(std::uint32_t t, std::uint32_t t2, std::int64_t off) { emit_ops::emit_stp_x_pre(b_, t, t2, off); }
  void ldp_x_post(std::uint32_t t, std::uint32_t t2, std::int64_t off) {
    word(a64_elf::encode::take(a64_elf::encode::enc_ldp_stp(2, false, 1, true, t, t2, kSp, off)));
  }
  void stp_x(std::uint32_t t, std::uint32_t t2, std::uint32_t n, std::int64_t off) {
    word(a64_elf::encode::take(a64_elf::encode::enc_ldp_stp(2, false, 2, false, t, t2, n, off)));
  }
  void ldp_x(std::uint32_t t, std::uint32_t t2, std::uint32_t n, std::int64_t off) {
    word(a64_elf::encode::take(a64_elf::encode::enc_ldp_stp(2, false, 2, true, t, t2, n, off)));
  }
  // LDR Xt, [Xn, Xm, LSL #3]
  void ldr_x_idx(std::uint32_t t, std::uint32_t n, std::uint32_t m) { word(ldst_reg(3, 1, t, n, m, kOptLsl, true)); }
  // Size 0-3 load (opc 1) or store (opc 0) at [Xn, Wm, UXTW], scaled by the size when asked.
  void ldst_uxtw(std::uint32_t size, bool load, std::uint32_t t, std::uint32_t n, std::uint32_t m, bool scaled) {
    word(ldst_reg(size, load ? 1 : 0, t, n, m, kOptUxtw, scaled));
  }

  // Moves and constants.
  void mov_w(std::uint32_t d, std::uint32_t m) { emit_ops::emit_mov_w(b_, d, m); }
  void mov_x(std::uint32_t d, std::uint32_t m) { word(0xAA0003E0u | m << 16 | d); }  // ORR Xd, XZR, Xm
  void mov_fp_sp() { emit_ops::emit_mov_fp_sp(b_); }
  void mov_w_imm(std::uint32_t d, std::uint32_t v) { emit_ops::emit_mov_w_imm32(b_, d, v); }
  void movz_x(std::uint32_t d, std::uint32_t imm16) { word(0xD2800000u | imm16 << 5 | d); }
  void movk_w_hi(std::uint32_t d, std::uint32_t imm16) { word(0x72A00000u | imm16 << 5 | d); }  // MOVK Wd, #imm, LSL #16

  // Arithmetic and logic.
  void add_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t imm) { emit_ops::emit_add_w_imm(b_, d, n, imm); }
  void sub_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t imm) { emit_ops::emit_sub_w_imm(b_, d, n, imm); }
  void add_x_imm(std::uint32_t d, std::uint32_t n, std::uint64_t imm) { emit_ops::emit_add_x_imm(b_, d, n, imm); }
  void subs_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t imm) {
    word(a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 1, 1, d, n, imm, false)));
  }
  void cmp_w_imm(std::uint32_t n, std::uint64_t imm) { emit_ops::emit_cmp_w_imm(b_, n, imm); }
  // CMP Wn, #imm, LSL #12 (the immediate already shifted)
  void cmp_w_imm_lsl12(std::uint32_t n, std::uint64_t imm) {
    word(a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, 1, 1, kZr, n, imm, true)));
  }
  void cmp_w(std::uint32_t n, std::uint32_t m) { word(0x6B000000u | m << 16 | n << 5 | kZr); }  // SUBS WZR, Wn, Wm
  // CMP Xn, Xm, shift #amount
  void cmp_x_shifted(std::uint32_t n, std::uint32_t m, a64_elf::encode::A64Shift shift, std::uint32_t amount) {
    word(a64_elf::encode::take(a64_elf::encode::enc_add_sub_shifted(1, 1, 1, kZr, n, m, shift, amount)));
  }
  // ADDS Xd, Xn, Xm, shift #amount
  void adds_x_shifted(std::uint32_t d, std::uint32_t n, std::uint32_t m, a64_elf::encode::A64Shift shift,
                      std::uint32_t amount) {
    word(a64_elf::encode::take(a64_elf::encode::enc_add_sub_shifted(1, 0, 1, d, n, m, shift, amount)));
  }
  // EOR Wd, Wn, Wm, shift #amount and EOR Xd, Xn, Xm, shift #amount
  void eor_w_shifted(std::uint32_t d, std::uint32_t n, std::uint32_t m, a64_elf::encode::A64Shift shift,
                     std::uint32_t amount) {
    emit_ops::emit_eor_w_shifted(b_, d, n, m, shift, amount);
  }
  void eor_x_shifted(std::uint32_t d, std::uint32_t n, std::uint32_t m, a64_elf::encode::A64Shift shift,
                     std::uint32_t amount) {
    word(a64_elf::encode::take(a64_elf::encode::enc_logical_shifted(1, 2, 0, d, n, m, shift, amount)));
  }
  void add_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_add_w(b_, d, n, m); }
  void sub_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_sub_w(b_, d, n, m); }
  void and_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_and_w(b_, d, n, m); }
  void orr_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_orr_w(b_, d, n, m); }
  void eor_w(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_eor_w(b_, d, n, m); }
  void add_x(std::uint32_t d, std::uint32_t n, std::uint32_t m) { word(0x8B000000u | m << 16 | n << 5 | d); }
  void adds_x(std::uint32_t d, std::uint32_t n, std::uint32_t m) { word(0xAB000000u | m << 16 | n << 5 | d); }
  void add_x_lsl(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t sh) {
    emit_ops::emit_add_x_lsl(b_, d, n, m, sh);
  }
  void add_x_uxtw(std::uint32_t d, std::uint32_t n, std::uint32_t m) { emit_ops::emit_add_x_uxtw(b_, d, n, m); }
  void add_x_sxtw(std::uint32_t d, std::uint32_t n, std::uint32_t m) { word(0x8B20C000u | m << 16 | n << 5 | d); }
  // ORR Xd, Xn, Xm, LSL #sh
  void orr_x_lsl(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t sh) {
    word(0xAA000000u | m << 16 | sh << 10 | n << 5 | d);
  }
  void and_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t mask) { emit_ops::emit_and_w_imm(b_, d, n, mask); }
  void ands_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t mask) {
    word(a64_elf::encode::take(a64_elf::encode::enc_logical_imm(0, 3, d, n, mask)));
  }
  void orr_x_imm(std::uint32_t d, std::uint32_t n, std::uint64_t mask) { emit_ops::emit_orr_x_imm(b_, d, n, mask); }
  void eor_w_imm(std::uint32_t d, std::uint32_t n, std::uint64_t mask) { emit_ops::emit_eor_w_imm(b_, d, n, mask); }
  void and_x_imm(std::uint32_t d, std::uint32_t n, std::uint64_t mask) { emit_ops::emit_and_x_imm(b_, d, n, mask); }
  void tst_w_imm(std::uint32_t n, std::uint64_t mask) { emit_ops::emit_tst_w_imm(b_, n, mask); }
  void lsr_w(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { emit_ops::emit_lsr_w_imm(b_, d, n, sh); }
  void lsl_w(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { emit_ops::emit_lsl_w_imm(b_, d, n, sh); }
  // UBFM Xd, Xn, #immr, #imms: UBFX for (lsb, width), LSR #sh for (sh, 63).
  void ubfm_x(std::uint32_t d, std::uint32_t n, std::uint32_t immr, std::uint32_t imms) {
    word(0xD3400000u | immr << 16 | imms << 10 | n << 5 | d);
  }
  void ubfx_x(std::uint32_t d, std::uint32_t n, std::uint32_t lsb, std::uint32_t width) {
    ubfm_x(d, n, lsb, lsb + width - 1);
  }
  void lsr_x(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { ubfm_x(d, n, sh, 63); }
  void lsl_x(std::uint32_t d, std::uint32_t n, std::uint32_t sh) { ubfm_x(d, n, (64 - sh) & 63, 63 - sh); }
  // UBFX Wd, Wn, #lsb, #width (UBFM Wd, Wn, #lsb, #(lsb + width - 1))
  void ubfx_w(std::uint32_t d, std::uint32_t n, std::uint32_t lsb, std::uint32_t width) {
    word(0x53000000u | lsb << 16 | (lsb + width - 1) << 10 | n << 5 | d);
  }
  void rbit_w(std::uint32_t d, std::uint32_t n) { word(0x5AC00000u | n << 5 | d); }
  void clz_w(std::uint32_t d, std::uint32_t n) { word(0x5AC01000u | n << 5 | d); }
  // CSEL Xd, Xn, Xm, cond
  void csel_x(std::uint32_t d, std::uint32_t n, std::uint32_t m, std::uint32_t cond) {
    word(0x9A800000u | m << 16 | cond << 12 | n << 5 | d);
  }
  // CSET Wd, cond (CSINC Wd, WZR, WZR, inverted cond)
  void cset_w(std::uint32_t d, std::uint32_t cond) { word(0x1A9F07E0u | (cond ^ 1) << 12 | d); }
  // CCMP Rn, #imm5, #nzcv, cond (sf 0 = W, 1 = X)
  void ccmp_imm(std::uint32_t sf, std::uint32_t n, std::uint32_t imm5, std::uint32_t nzcv, std::uint32_t cond) {
    word(0x7A400800u | sf << 31 | imm5 << 16 | cond << 12 | n << 5 | nzcv);
  }

  // Branches to labels of the stub (or another stub of the shard).
  void b(a64_elf::LabelId l) { b_.emit_b_label(l); }
  void b_cond(std::uint32_t cond, a64_elf::LabelId l) { b_.emit_b_cond_label(cond, l); }
  void cbz(std::uint32_t sf, std::uint32_t t, a64_elf::LabelId l) { b_.emit_cbz_label(sf, t, l); }
  void cbnz(std::uint32_t sf, std::uint32_t t, a64_elf::LabelId l) {
    b_.emit_label_fixup_word(0x35000000u | sf << 31 | t, a64_elf::FixupKind::CondBr19, l);
  }
  void tbnz(std::uint32_t t, std::uint32_t bit, a64_elf::LabelId l) {
    b_.emit_label_fixup_word(0x37000000u | (bit >> 5) << 31 | (bit & 31) << 19 | t, a64_elf::FixupKind::TstBr14, l);
  }
  void bl_sym(a64_elf::SymId s) { b_.emit_bl_sym(s); }
  void br(std::uint32_t n) { word(0xD61F0000u | n << 5); }
  void blr(std::uint32_t n) { word(0xD63F0000u | n << 5); }
  void adr_sym(std::uint32_t d, a64_elf::SymId s) {  // ADRP + ADD :lo12:
    b_.emit_adrp_sym(d, s);
    b_.emit_add_lo12_sym(d, d, s);
  }
  void ret() { emit_ops::emit_ret(b_); }

 private:
  a64_elf::A64ObjectBuilder& b_;
};

}  // namespace arm32_to_a64::helpers

namespace arm32_to_a64::helpers {

class ShardHelperTable;

// What one stub body needs besides its words: the table (for base-stub labels
// and import symbols), the sampling switch and the sampling symbols.
struct StubContext {
  StubAsm a;
  ShardHelperTable& table;
  bool sampling = false;
  a64_elf::SymId sample_pc, helper_counts, fn_slow;

  a64_elf::SymId import(std::string_view name);
  a64_elf::LabelId stub_label(HelperKind kind);

  // The shared sequences of the runtime-calling stubs.
  std::uint32_t frame_size() const { return sampling ? 48 : 32; }
  void frame_setup(std::uint32_t size);
  void frame_teardown(std::uint32_t size);
  // Slow-path counter c < 0 means none.
  void sampling_entry(std::uint32_t slot, int counter, std::uint32_t save_offset);
  void sampling_exit(std::uint32_t save_offset);
  void count_helper(std::uint32_t slot);       // helper-count slot += 1 (x9, x10)
  void count_slow_path(int counter);           // slow-path record of the sample pc in w10 (x9, x11)
  void fault_exit(a64_elf::LabelId exit);      // w1 = guest pc, w2 = fault detail
};

// Bodies of the block-transfer, VFP, zero-check, budget and write-TLB kinds.
void emit_transfer_body(StubContext& c, HelperKind kind);

}  // namespace arm32_to_a64::helpers
