// Words of the system and synchronisation space that the walk answers without
// the runtime. Hints, preloads and barriers need no code: the guest is one
// thread and compiled accesses are ordered. The CP15 barrier writes become
// one DMB ISH, the thread-register read a load from the state block, and the
// exclusive accesses and CLREX work on the monitor there. Any other
// coprocessor word leaves for the runtime, which continues at the word.
#pragma once

#include <cstdint>

namespace arm32_to_a64::emitter {

enum class SystemWord : std::uint8_t {
  none,             // another translator's word, or one for the execution helper
  no_code,          // NOP and the other hints (any condition), PLD, PLDW, PLI, DSB, DMB, ISB
  clear_exclusive,  // CLREX
  exclusive,        // LDREX, LDREXB, LDREXH, STREX, STREXB, STREXH
  cp15_barrier,     // MCR p15, 0, Rt, c7, c10, 4 or 5
  thread_register,  // MRC p15, 0, Rt, c13, c0, 3 (Rt not the pc)
  leave,            // the other coprocessor words but VFP's
};

SystemWord classify_system_word(std::uint32_t word);

}  // namespace arm32_to_a64::emitter
