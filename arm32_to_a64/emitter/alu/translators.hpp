// The ALU translators of the instruction walk: data processing, multiplies,
// media, saturating and parallel arithmetic, and the conditional words that
// become selects. Each writes through the translator sink alone.
#pragma once

#include <cstdint>

#include "arm32_to_a64/emitter/context/translator_sink.hpp"

namespace arm32_to_a64::emitter {

// Translators of the instruction walk: each emits the word's code and returns
// true, or declines (false) having emitted nothing.
bool try_emit_data_processing(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_multiply(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_media(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_saturating(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_parallel(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
// A conditional word as a select of its value (alone, or two words with opposite conditions).
bool try_emit_predicated_dp_csel(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
// A conditional VMOV between VFP registers, or between an S and a core register, as a select.
bool try_emit_predicated_vfp_csel(TranslatorSink& body, std::uint32_t word, std::uint32_t pc);
bool try_emit_complementary_pred_dp_pair(TranslatorSink& body, std::uint32_t word1, std::uint32_t pc1,
                                         std::uint32_t word2, std::uint32_t pc2);
// The value of a data-processing word without S into W`target`, or a register already holding it.
std::uint32_t emit_dp_value(TranslatorSink& body, std::uint32_t word, std::uint32_t pc, std::uint32_t target);
// CLZ, REV, REV16, REVSH and the single extends: the value into W`dst` (Rm read via w9, Rn via w10).
bool is_unary_media(std::uint32_t word);
bool emit_unary_media_value(TranslatorSink& body, std::uint32_t word, std::uint32_t pc, std::uint32_t dst);
// W`host` = the data-processing word's operand 2 (no carry-out).
void emit_operand2_into(TranslatorSink& body, std::uint32_t word, std::uint32_t pc, std::uint32_t host);

}  // namespace arm32_to_a64::emitter
