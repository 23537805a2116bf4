// The classification as a table of (mask, value) tests per class, tried in
// order: the unconditional space first, then the hints, then the exclusive
// accesses and the coprocessor space.
#include "arm32_to_a64/emitter/framed/system_words.hpp"

#include <cstddef>

#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/memory/exclusives.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

struct Pattern {
  std::uint32_t mask, value;
};

template <std::size_t N>
bool matches(std::uint32_t w, const Pattern (&patterns)[N]) {
  for (const Pattern& p : patterns)
    if ((w & p.mask) == p.value) return true;
  return false;
}

// Condition 15 words with no effect on one guest thread.
constexpr Pattern kUnconditionalNoCode[] = {
    {0xFF30F000, 0xF510F000},  // PLD, PLDW immediate
    {0xFF30F010, 0xF710F000},  // PLD, PLDW register
    {0xFF70F000, 0xF450F000},  // PLI immediate
    {0xFF70F010, 0xF650F000},  // PLI register
    {0xFFFFFFF0, 0xF57FF040},  // DSB
    {0xFFFFFFF0, 0xF57FF050},  // DMB
    {0xFFFFFFF0, 0xF57FF060},  // ISB
};
constexpr std::uint32_t kClrex = 0xF57FF01F;
constexpr Pattern kNop[] = {{0x0FFFFFFF, 0x0320F000}};
constexpr Pattern kHints[] = {{0x0FFFFF00, 0x0320F000}};  // NOP, YIELD, WFE, WFI, SEV, DBG

// MCR and MRC of coprocessor 15 by opc1, CRn, coprocessor, opc2 and CRm (Rt free).
constexpr std::uint32_t kCp15Fields = 0x0FFF0FFF;
constexpr Pattern kCp15Barriers[] = {
    {kCp15Fields, 0x0E070F9A},  // MCR p15, 0, Rt, c7, c10, 4 (DSB)
    {kCp15Fields, 0x0E070FBA},  // MCR p15, 0, Rt, c7, c10, 5 (DMB)
};
constexpr Pattern kThreadRegisterRead[] = {{kCp15Fields, 0x0E1D0F70}};

}  // namespace

SystemWord classify_system_word(std::uint32_t w) {
  using insn_bits::field;
  const bool unconditional = insn_bits::cond(w) == 15;
  if (unconditional) {
    if (w == kClrex) return SystemWord::clear_exclusive;
    if (matches(w, kUnconditionalNoCode) || matches(w, kNop)) return SystemWord::no_code;
    return SystemWord::none;
  }
  if (matches(w, kHints)) return SystemWord::no_code;
  if (alu::has_unpredictable_operands(w)) return SystemWord::none;
  if (exclusive_access_size(w)) return SystemWord::exclusive;
  const bool coprocessor = field(w, 26, 2) == 3 && field(w, 24, 4) != 15;
  if (!coprocessor || field(w, 9, 3) == 5) return SystemWord::none;  // coprocessors 10 and 11: VFP
  if (matches(w, kCp15Barriers)) return SystemWord::cp15_barrier;
  if (matches(w, kThreadRegisterRead) && field(w, 12) != 15) return SystemWord::thread_register;
  return SystemWord::leave;
}

}  // namespace arm32_to_a64::emitter
