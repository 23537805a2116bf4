// One small encoder per instruction form, written once and generic over the code
// sink (object builder, pending stream or emitter sink). Validating forms build their
// word with the range-checking encoders and stop the program on an error: an operand
// no encoding holds is a broken invariant of the emitter. Plain forms have fixed or
// masked fields and cannot fail. Registers are 0-31; offsets and immediates are the
// values written in the assembly form.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "a64_elf/builder.hpp"
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/code/emit_sink.hpp"

namespace arm32_to_a64::emit_ops {

using a64_elf::encode::A64Shift;

// The code-sink operation of each sink.
inline void emit_word(a64_elf::A64ObjectBuilder& sink, uint32_t word) { sink.emit_instruction_word(word); }
inline void emit_word(ColdBuf& sink, uint32_t word) { sink.emit_word(word); }
inline void emit_word(EmitSink& sink, uint32_t word) { sink.emit_list_push(word); }

template <class S>
concept CodeSink = requires(S& s, uint32_t w) { emit_word(s, w); };

namespace detail {
using namespace a64_elf::encode;
template <class S>
void put(S& s, Word w) {
  emit_word(s, take(std::move(w)));
}
}  // namespace detail

// ---- Validating forms -------------------------------------------------------------
// Loads and stores with an unsigned scaled offset (size, v, opc of the encoder).
#define KO2VR_UIMM_FORM(name, size, v, opc)                                  \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t rt, uint32_t rn, int64_t off) {                  \
    detail::put(s, detail::enc_ldst_uimm(size, v, opc, rt, rn, off));        \
  }
KO2VR_UIMM_FORM(emit_ldrb_uimm, 0, false, 1)     // LDRB Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_strb_uimm, 0, false, 0)     // STRB Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldrh_uimm, 1, false, 1)     // LDRH Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_strh_uimm, 1, false, 0)     // STRH Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldrsb_w_uimm, 0, false, 3)  // LDRSB Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldrsh_w_uimm, 1, false, 3)  // LDRSH Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldr_w_uimm, 2, false, 1)    // LDR Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_str_w_uimm, 2, false, 0)    // STR Wt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldr_x_uimm, 3, false, 1)    // LDR Xt, [Xn, #off]
KO2VR_UIMM_FORM(emit_str_x_uimm, 3, false, 0)    // STR Xt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldr_s_uimm, 2, true, 1)     // LDR St, [Xn, #off]
KO2VR_UIMM_FORM(emit_str_s_uimm, 2, true, 0)     // STR St, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldr_d_uimm, 3, true, 1)     // LDR Dt, [Xn, #off]
KO2VR_UIMM_FORM(emit_str_d_uimm, 3, true, 0)     // STR Dt, [Xn, #off]
KO2VR_UIMM_FORM(emit_ldr_q_uimm, 0, true, 3)     // LDR Qt, [Xn, #off]
KO2VR_UIMM_FORM(emit_str_q_uimm, 0, true, 2)     // STR Qt, [Xn, #off]
#undef KO2VR_UIMM_FORM

// Unscaled loads and stores (signed 9-bit byte offset).
#define KO2VR_SIMM9_FORM(name, size, v, opc)                                 \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t rt, uint32_t rn, int64_t off) {                  \
    detail::put(s, detail::enc_ldst_simm9(size, v, opc, 0, rt, rn, off));    \
  }
KO2VR_SIMM9_FORM(emit_ldurb_w, 0, false, 1)   // LDURB Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldursb_w, 0, false, 3)  // LDURSB Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldur_w, 2, false, 1)    // LDUR Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_stur_w, 2, false, 0)    // STUR Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldur_x, 3, false, 1)    // LDUR Xt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_stur_x, 3, false, 0)    // STUR Xt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldurh_w, 1, false, 1)   // LDURH Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldursh_w, 1, false, 3)  // LDURSH Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_sturh_w, 1, false, 0)   // STURH Wt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldur_s, 2, true, 1)     // LDUR St, [Xn, #off]
KO2VR_SIMM9_FORM(emit_stur_s, 2, true, 0)     // STUR St, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldur_d, 3, true, 1)     // LDUR Dt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_stur_d, 3, true, 0)     // STUR Dt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_ldur_q, 0, true, 3)     // LDUR Qt, [Xn, #off]
KO2VR_SIMM9_FORM(emit_stur_q, 0, true, 2)     // STUR Qt, [Xn, #off]
#undef KO2VR_SIMM9_FORM

// STR Xt, [SP, #off]!
template <CodeSink S>
void emit_str_x_pre(S&& s, uint32_t rt, int64_t off) {
  detail::put(s, detail::enc_ldst_simm9(3, false, 0, 3, rt, 31, off));
}
// STR Dt, [SP, #off]!
template <CodeSink S>
void emit_str_d_pre(S&& s, uint32_t rt, int64_t off) {
  detail::put(s, detail::enc_ldst_simm9(3, true, 0, 3, rt, 31, off));
}

// Register pairs with a signed offset (opc, v, load of the encoder).
#define KO2VR_PAIR_FORM(name, opc, v, load)                                          \
  template <CodeSink S>                                                              \
  void name(S&& s, uint32_t rt, uint32_t rt2, uint32_t rn, int64_t off) {            \
    detail::put(s, detail::enc_ldp_stp(opc, v, 2, load, rt, rt2, rn, off));          \
  }
KO2VR_PAIR_FORM(emit_ldp_w, 0, false, true)   // LDP Wt, Wt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_stp_w, 0, false, false)  // STP Wt, Wt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_ldp_s, 0, true, true)    // LDP St, St2, [Xn, #off]
KO2VR_PAIR_FORM(emit_stp_s, 0, true, false)   // STP St, St2, [Xn, #off]
KO2VR_PAIR_FORM(emit_ldp_q, 2, true, true)    // LDP Qt, Qt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_stp_q, 2, true, false)   // STP Qt, Qt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_ldp_x, 2, false, true)   // LDP Xt, Xt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_stp_x, 2, false, false)  // STP Xt, Xt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_ldp_d, 1, true, true)    // LDP Dt, Dt2, [Xn, #off]
KO2VR_PAIR_FORM(emit_stp_d, 1, true, false)   // STP Dt, Dt2, [Xn, #off]
#undef KO2VR_PAIR_FORM

// STP Xt, Xt2, [SP, #off]!
template <CodeSink S>
void emit_stp_x_pre(S&& s, uint32_t rt, uint32_t rt2, int64_t off) {
  detail::put(s, detail::enc_ldp_stp(2, false, 3, false, rt, rt2, 31, off));
}
// STP Dt, Dt2, [SP, #off]!
template <CodeSink S>
void emit_stp_d_pre(S&& s, uint32_t rt, uint32_t rt2, int64_t off) {
  detail::put(s, detail::enc_ldp_stp(1, true, 3, false, rt, rt2, 31, off));
}
// LDP X29, X30, [SP], #off
template <CodeSink S>
void emit_ldp_fp_lr_post(S&& s, int64_t off) {
  detail::put(s, detail::enc_ldp_stp(2, false, 1, true, 29, 30, 31, off));
}

// MOVZ Wd, #imm16, LSL #shift
template <CodeSink S>
void emit_movz_w(S&& s, uint32_t rd, uint64_t imm16, uint32_t shift) {
  detail::put(s, detail::enc_move_wide(0, 2, rd, imm16, shift));
}

// ADD/SUB immediate (sf, op of the encoder); a multiple of 4096 takes LSL #12.
#define KO2VR_ADDSUB_IMM_FORM(name, sf, op)                                  \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t rd, uint32_t rn, uint64_t imm) {                 \
    detail::put(s, detail::enc_add_sub_imm(sf, op, 0, rd, rn, imm, false));  \
  }
KO2VR_ADDSUB_IMM_FORM(emit_add_w_imm, 0, 0)  // ADD Wd, Wn, #imm
KO2VR_ADDSUB_IMM_FORM(emit_sub_w_imm, 0, 1)  // SUB Wd, Wn, #imm
KO2VR_ADDSUB_IMM_FORM(emit_add_x_imm, 1, 0)  // ADD Xd, Xn, #imm
KO2VR_ADDSUB_IMM_FORM(emit_sub_x_imm, 1, 1)  // SUB Xd, Xn, #imm
#undef KO2VR_ADDSUB_IMM_FORM

// CMP Wn, #imm
template <CodeSink S>
void emit_cmp_w_imm(S&& s, uint32_t rn, uint64_t imm) {
  detail::put(s, detail::enc_add_sub_imm(0, 1, 1, 31, rn, imm, false));
}

// ADD/SUB Wd, Wn, Wm, shift #amount
template <CodeSink S>
void emit_add_w_shifted(S&& s, uint32_t rd, uint32_t rn, uint32_t rm, A64Shift shift, uint32_t amount) {
  detail::put(s, detail::enc_add_sub_shifted(0, 0, 0, rd, rn, rm, shift, amount));
}
template <CodeSink S>
void emit_sub_w_shifted(S&& s, uint32_t rd, uint32_t rn, uint32_t rm, A64Shift shift, uint32_t amount) {
  detail::put(s, detail::enc_add_sub_shifted(0, 1, 0, rd, rn, rm, shift, amount));
}

// Logical Wd, Wn, Wm, shift #amount (opc, n of the encoder).
#define KO2VR_LOGICAL_SHIFTED_FORM(name, opc, n)                                                \
  template <CodeSink S>                                                                         \
  void name(S&& s, uint32_t rd, uint32_t rn, uint32_t rm, A64Shift shift, uint32_t amount) {    \
    detail::put(s, detail::enc_logical_shifted(0, opc, n, rd, rn, rm, shift, amount));          \
  }
KO2VR_LOGICAL_SHIFTED_FORM(emit_and_w_shifted, 0, 0)  // AND
KO2VR_LOGICAL_SHIFTED_FORM(emit_bic_w_shifted, 0, 1)  // BIC
KO2VR_LOGICAL_SHIFTED_FORM(emit_orr_w_shifted, 1, 0)  // ORR
KO2VR_LOGICAL_SHIFTED_FORM(emit_eor_w_shifted, 2, 0)  // EOR
#undef KO2VR_LOGICAL_SHIFTED_FORM

// MVN Wd, Wm, shift #amount (ORN Wd, WZR, Wm)
template <CodeSink S>
void emit_mvn_w_shifted(S&& s, uint32_t rd, uint32_t rm, A64Shift shift, uint32_t amount) {
  detail::put(s, detail::enc_logical_shifted(0, 1, 1, rd, 31, rm, shift, amount));
}

// Logical with a bitmask immediate (sf, opc of the encoder).
#define KO2VR_LOGICAL_IMM_FORM(name, sf, opc)                                \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t rd, uint32_t rn, uint64_t mask) {                \
    detail::put(s, detail::enc_logical_imm(sf, opc, rd, rn, mask));          \
  }
KO2VR_LOGICAL_IMM_FORM(emit_and_w_imm, 0, 0)  // AND Wd, Wn, #mask
KO2VR_LOGICAL_IMM_FORM(emit_orr_w_imm, 0, 1)  // ORR Wd, Wn, #mask
KO2VR_LOGICAL_IMM_FORM(emit_eor_w_imm, 0, 2)  // EOR Wd, Wn, #mask
KO2VR_LOGICAL_IMM_FORM(emit_and_x_imm, 1, 0)  // AND Xd, Xn, #mask
KO2VR_LOGICAL_IMM_FORM(emit_orr_x_imm, 1, 1)  // ORR Xd, Xn, #mask
#undef KO2VR_LOGICAL_IMM_FORM

// TST Wn, #mask (ANDS WZR, Wn, #mask)
template <CodeSink S>
void emit_tst_w_imm(S&& s, uint32_t rn, uint64_t mask) {
  detail::put(s, detail::enc_logical_imm(0, 3, 31, rn, mask));
}

// ---- Plain forms ------------------------------------------------------------------
// Three-register W forms: base | m << 16 | n << 5 | d.
#define KO2VR_RRR_FORM(name, base)                                           \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t d, uint32_t n, uint32_t m) {                     \
    emit_word(s, base | m << 16 | n << 5 | d);                               \
  }
KO2VR_RRR_FORM(emit_add_w, 0x0B000000u)       // ADD Wd, Wn, Wm
KO2VR_RRR_FORM(emit_sub_w, 0x4B000000u)       // SUB Wd, Wn, Wm
KO2VR_RRR_FORM(emit_and_w, 0x0A000000u)       // AND Wd, Wn, Wm
KO2VR_RRR_FORM(emit_bic_w, 0x0A200000u)       // BIC Wd, Wn, Wm
KO2VR_RRR_FORM(emit_orr_w, 0x2A000000u)       // ORR Wd, Wn, Wm
KO2VR_RRR_FORM(emit_eor_w, 0x4A000000u)       // EOR Wd, Wn, Wm
KO2VR_RRR_FORM(emit_add_x_uxtw, 0x8B204000u)  // ADD Xd, Xn, Wm, UXTW
#undef KO2VR_RRR_FORM

// Two-register forms through the zero register: base | m << 16 | d.
#define KO2VR_RR_FORM(name, base)                                            \
  template <CodeSink S>                                                      \
  void name(S&& s, uint32_t d, uint32_t m) {                                 \
    emit_word(s, base | m << 16 | d);                                        \
  }
KO2VR_RR_FORM(emit_mov_w, 0x2A0003E0u)  // MOV Wd, Wm (ORR Wd, WZR, Wm)
KO2VR_RR_FORM(emit_mov_x, 0xAA0003E0u)  // MOV Xd, Xm (ORR Xd, XZR, Xm)
KO2VR_RR_FORM(emit_mvn_w, 0x2A2003E0u)  // MVN Wd, Wm (ORN Wd, WZR, Wm)
KO2VR_RR_FORM(emit_neg_w, 0x4B0003E0u)  // NEG Wd, Wm (SUB Wd, WZR, Wm)
#undef KO2VR_RR_FORM

// ADD Xd, Xn, Xm, LSL #amount
template <CodeSink S>
void emit_add_x_lsl(S&& s, uint32_t d, uint32_t n, uint32_t m, uint32_t amount) {
  emit_word(s, 0x8B000000u | m << 16 | amount << 10 | n << 5 | d);
}
// ASR Wd, Wn, #sh (SBFM Wd, Wn, #sh, #31)
template <CodeSink S>
void emit_asr_w_imm(S&& s, uint32_t d, uint32_t n, uint32_t sh) {
  emit_word(s, 0x13007C00u | (sh & 0x3F) << 16 | n << 5 | d);
}
// LSR Wd, Wn, #sh (UBFM Wd, Wn, #sh, #31)
template <CodeSink S>
void emit_lsr_w_imm(S&& s, uint32_t d, uint32_t n, uint32_t sh) {
  emit_word(s, 0x53007C00u | (sh & 0x3F) << 16 | n << 5 | d);
}
// LSL Wd, Wn, #sh (UBFM Wd, Wn, #((32 - sh) & 31), #(31 - sh))
template <CodeSink S>
void emit_lsl_w_imm(S&& s, uint32_t d, uint32_t n, uint32_t sh) {
  emit_word(s, 0x53000000u | ((0u - sh) & 0x1F) << 16 | ((31u - sh) & 0x3F) << 10 | n << 5 | d);
}
// ROR Wd, Wn, #sh (EXTR Wd, Wn, Wn, #sh)
template <CodeSink S>
void emit_ror_w_imm(S&& s, uint32_t d, uint32_t n, uint32_t sh) {
  emit_word(s, 0x13800000u | n << 16 | (sh & 0x3F) << 10 | n << 5 | d);
}
// MOVZ Wd, #imm16
template <CodeSink S>
void emit_movz_w_imm16(S&& s, uint32_t d, uint16_t imm16) {
  emit_word(s, 0x52800000u | uint32_t{imm16} << 5 | d);
}
// FMOV Sd, Sn
template <CodeSink S>
void emit_fmov_s(S&& s, uint32_t d, uint32_t n) {
  emit_word(s, 0x1E204000u | n << 5 | d);
}
// FMOV Sd, Wn
template <CodeSink S>
void emit_fmov_s_from_w(S&& s, uint32_t d, uint32_t n) {
  emit_word(s, 0x1E270000u | n << 5 | d);
}
// FMOV Wd, Sn
template <CodeSink S>
void emit_fmov_w_from_s(S&& s, uint32_t d, uint32_t n) {
  emit_word(s, 0x1E260000u | n << 5 | d);
}
// FMOV Sd, #imm8 (the 8-bit floating-point immediate field)
template <CodeSink S>
void emit_fmov_s_imm(S&& s, uint32_t d, uint32_t imm8) {
  emit_word(s, 0x1E201000u | (imm8 & 0xFF) << 13 | (d & 0x1F));
}

// Fixed words.
constexpr uint32_t kMovFpSp = 0x910003FD;  // MOV X29, SP
constexpr uint32_t kRet = 0xD65F03C0;      // RET
constexpr uint32_t kDmbIsh = 0xD5033BBF;   // DMB ISH
constexpr uint32_t kAsrX9By16 = 0x9350FD29;  // ASR X9, X9, #16 (SBFM X9, X9, #16, #63)
constexpr uint32_t kLdurX3WriteGen = 0xF85E02C3;  // LDUR X3, [X22, #-32]: the write generation

template <CodeSink S>
void emit_mov_fp_sp(S&& s) {
  emit_word(s, kMovFpSp);
}
template <CodeSink S>
void emit_ret(S&& s) {
  emit_word(s, kRet);
}
template <CodeSink S>
void emit_dmb_ish(S&& s) {
  emit_word(s, kDmbIsh);
}
template <CodeSink S>
void emit_load_write_gen_x3(S&& s) {
  emit_word(s, kLdurX3WriteGen);
}
// ASR X9, X9, #16; only ever pushed through the emitter sink, which then forgets x9 copies.
inline void emit_asr_x9_16(EmitSink sink) { sink.emit_list_push(kAsrX9By16); }

// MRS X24, NZCV and MSR NZCV, X24, the operand looked up by name on every call.
uint32_t mrs_x24_nzcv_word();
uint32_t msr_nzcv_x24_word();
template <CodeSink S>
void emit_save_nzcv(S&& s) {
  emit_word(s, mrs_x24_nzcv_word());
}

// ---- Constants ----------------------------------------------------------------------
// The one or two words that put a 32-bit constant in Wd (first matching rule):
// ORR from WZR for 0, one MOVZ or MOVN when a half is 0 or all ones, ORR of a bitmask
// immediate (not for rd 31, which ORR would read as WSP), else MOVZ + MOVK.
struct Imm32Words {
  uint32_t word[2];
  uint32_t count;
};
Imm32Words mov_w_imm32_words(uint32_t rd, uint32_t value);

template <CodeSink S>
void emit_mov_w_imm32(S&& s, uint32_t rd, uint32_t value) {
  const Imm32Words w = mov_w_imm32_words(rd, value);
  for (uint32_t i = 0; i < w.count; ++i) emit_word(s, w.word[i]);
}

// ---- Guest-state sequences ------------------------------------------------------------
// x21: guest core registers at 4n, flag bytes N, Z, C, V at 60-63; x23: VFP state with
// S0-S31 at 76 + 4n; x24: parked guest flags in bits 31-28.
constexpr uint32_t kGuestStateReg = 21;
constexpr uint32_t kVfpStateReg = 23;
constexpr uint32_t kGuestFlagBytes = 60;
constexpr uint32_t kSregOffset = 76;

// (guest register, host register) pairs, walked in the order given.
using GuestHostPairs = std::span<const std::pair<uint8_t, uint8_t>>;

// Stores (or with reload loads) guest core registers: an entry followed by the next
// guest register shares one STP/LDP, any other entry is one STR/LDR. Greedy from the left.
// The guest state is at x21 unless another base is given.
template <CodeSink S>
void spill_guest_regs(S&& s, GuestHostPairs regs, bool reload, uint32_t base = kGuestStateReg) {
  for (size_t i = 0; i < regs.size();) {
    const uint32_t g = regs[i].first;
    const uint32_t h = regs[i].second;
    if (i + 1 < regs.size() && regs[i + 1].first == static_cast<uint8_t>(g + 1)) {
      const uint32_t h2 = regs[i + 1].second;
      if (reload) {
        emit_ldp_w(s, h, h2, base, int64_t{4} * g);
      } else {
        emit_stp_w(s, h, h2, base, int64_t{4} * g);
      }
      i += 2;
    } else {
      if (reload) {
        emit_ldr_w_uimm(s, h, base, int64_t{4} * g);
      } else {
        emit_str_w_uimm(s, h, base, int64_t{4} * g);
      }
      i += 1;
    }
  }
}

// The same walk for guest S registers into or from host V registers.
template <CodeSink S>
void spill_guest_sregs(S&& s, GuestHostPairs regs, bool reload) {
  for (size_t i = 0; i < regs.size();) {
    const int64_t d = kSregOffset + int64_t{4} * regs[i].first;
    const uint32_t v = regs[i].second;
    if (i + 1 < regs.size() && regs[i + 1].first == static_cast<uint8_t>(regs[i].first + 1)) {
      const uint32_t v2 = regs[i + 1].second;
      if (reload) {
        emit_ldp_s(s, v, v2, kVfpStateReg, d);
      } else {
        emit_stp_s(s, v, v2, kVfpStateReg, d);
      }
      i += 2;
    } else {
      if (reload) {
        emit_ldr_s_uimm(s, v, kVfpStateReg, d);
      } else {
        emit_str_s_uimm(s, v, kVfpStateReg, d);
      }
      i += 1;
    }
  }
}

// NZCV parked in w24 (bits 27-0 clear) to the four guest flag bytes; clobbers w11, w13.
// RBIT puts N, Z, C, V at bits 0-3; one multiply by 1 + 2^7 + 2^14 + 2^21 copies them
// to bits 0, 8, 16, 24 without overlapping partial products.
template <CodeSink S>
void store_guest_flags(S&& s) {
  emit_word(s, 0x5AC0030Bu);  // RBIT W11, W24
  emit_word(s, 0x5288102Du);  // MOVZ W13, #0x4081
  emit_word(s, 0x72A0040Du);  // MOVK W13, #0x20, LSL #16
  emit_word(s, 0x1B0D7D6Bu);  // MUL W11, W11, W13
  emit_and_w_imm(s, 11, 11, 0x01010101);
  emit_str_w_uimm(s, 11, kGuestStateReg, kGuestFlagBytes);
}

// The four guest flag bytes (each 0 or 1) to NZCV in w24; clobbers w11, w13. One
// multiply by 2^31 + 2^22 + 2^13 + 2^4 moves bytes 0-3 to bits 31-28.
template <CodeSink S>
void load_guest_flags(S&& s) {
  emit_ldr_w_uimm(s, 11, kGuestStateReg, kGuestFlagBytes);
  emit_word(s, 0x5284020Du);  // MOVZ W13, #0x2010
  emit_word(s, 0x72B0080Du);  // MOVK W13, #0x8040, LSL #16
  emit_word(s, 0x1B0D7D78u);  // MUL W24, W11, W13
  emit_and_w_imm(s, 24, 24, 0xF0000000);
}

// ---- Far branches ---------------------------------------------------------------------
// With near set, the one branch record. Otherwise the inverted short branch over a B
// (plus or minus 128 MiB instead of 1 MiB) to a label created at once in the builder.
// The records go straight into the stream: no flag park, no cache reset. A far
// B.cond on condition 14 or 15 has no inverse that is ever taken and stops the program.
void emit_branch_cond_far(ColdBuf& stream, a64_elf::A64ObjectBuilder& builder, bool near, uint32_t cond,
                          a64_elf::LabelId target);
void emit_cbz_far(ColdBuf& stream, a64_elf::A64ObjectBuilder& builder, bool near, uint32_t sf, uint32_t rt,
                  a64_elf::LabelId target);
void emit_cbnz_far(ColdBuf& stream, a64_elf::A64ObjectBuilder& builder, bool near, uint32_t sf, uint32_t rt,
                   a64_elf::LabelId target);

// ---- Builder sequences ----------------------------------------------------------------
// The one-word frame record for the runtime's fallback entry points: the frame word
// (from its slot, else x23) stored at SP + fast_frame_slot, and that address in Xd.
void emit_stack_slot_access(a64_elf::A64ObjectBuilder& builder, uint32_t fast_frame_slot, bool frame_word_in_slot,
                            uint32_t frame_word_slot, uint32_t rd);

// Adds delta to the write generation (32 bytes below the region table in x22, or at
// +56 of the memory-map record in x5), stamps the page record in x7 with it and
// binds the label after the four words.
void emit_bump_write_generation_and_bind(a64_elf::A64ObjectBuilder& builder, bool via_region_table, uint32_t delta,
                                         a64_elf::LabelId label);

}  // namespace arm32_to_a64::emit_ops
