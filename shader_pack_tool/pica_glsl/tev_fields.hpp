// Fields of the four words of one PICA texture-combiner stage, and which
// inputs an operation reads. Shared by the TEV program decoder and the stage
// translation so both read the registers one way.
#pragma once

#include <cstdint>

namespace pica_tev {

// Source word: colour sources A, B, C in bits 0-3, 4-7, 8-11; alpha sources in 16-19, 20-23, 24-27.
constexpr std::uint32_t color_source(std::uint32_t source_word, unsigned n) { return (source_word >> (4 * n)) & 15; }
constexpr std::uint32_t alpha_source(std::uint32_t source_word, unsigned n) { return (source_word >> (16 + 4 * n)) & 15; }
// Operand word: colour modifiers in bits 0-3, 4-7, 8-11; alpha modifiers in 12-14, 16-18, 20-22.
constexpr std::uint32_t color_modifier(std::uint32_t operand_word, unsigned n) { return (operand_word >> (4 * n)) & 15; }
constexpr std::uint32_t alpha_modifier(std::uint32_t operand_word, unsigned n) { return (operand_word >> (12 + 4 * n)) & 7; }
// Combiner word: colour operation bits 0-3, alpha operation bits 16-19.
constexpr std::uint32_t color_operation(std::uint32_t combiner_word) { return combiner_word & 15; }
constexpr std::uint32_t alpha_operation(std::uint32_t combiner_word) { return (combiner_word >> 16) & 15; }
// Scale word: bits 0-1 colour, 16-17 alpha; 2^s, and 1 for s = 3.
constexpr unsigned scale_factor(std::uint32_t s) { return s == 3 ? 1 : 1u << s; }
constexpr unsigned color_scale(std::uint32_t scale_word) { return scale_factor(scale_word & 3); }
constexpr unsigned alpha_scale(std::uint32_t scale_word) { return scale_factor((scale_word >> 16) & 3); }

inline constexpr std::uint32_t kPrevious = 15;
inline constexpr std::uint32_t kBuffer = 13;

// Bit n: the operation reads input n (0 A, 1 B, 2 C); none above 9.
constexpr unsigned inputs_read(std::uint32_t operation) {
  if (operation == 0) return 0b001;
  if (operation == 4 || operation == 8 || operation == 9) return 0b111;
  return operation <= 9 ? 0b011 : 0;
}

// Stage 0 has no previous stage: a previous source of A or B reads C.
constexpr std::uint32_t aliased(std::uint32_t source, unsigned stage, unsigned n, std::uint32_t c_source) {
  return stage == 0 && n < 2 && source == kPrevious ? c_source : source;
}

}  // namespace pica_tev
