// Coalescing classes as masked-value tables; double precision only on d0-d15.
#include "arm32_to_a64/emitter/context/vfp.hpp"

#include <initializer_list>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"

namespace arm32_to_a64::emitter::vfp {
namespace {

bool any_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (v == x) return true;
  return false;
}

std::uint32_t rn_of(std::uint32_t w) { return (w >> 16) & 15; }
std::uint32_t rt_of(std::uint32_t w) { return (w >> 12) & 15; }
bool dm_clear(std::uint32_t w) { return !((w >> 22) & 1) && !((w >> 5) & 1); }

}  // namespace

std::uint32_t vfp_coalesce_kind(std::uint32_t w) {
  if ((w >> 28) != 14) return 0;
  if (((w & 0x0FF00F7F) | 0x100000) == 0x0E100A10) return rt_of(w) != 15 ? 3 : 0;  // VMOV core <-> single
  if ((w & 0x0FBF0ED0) == 0x0EB00A40) return !((w >> 8) & 1) || dm_clear(w) ? 3 : 0;  // VMOV register
  if (((w & 0x0FF00FD0) | 0x100000) == 0x0C500B10)                                   // VMOV two core <-> double
    return rn_of(w) != 15 && rt_of(w) != 15 && !((w >> 5) & 1) ? 3 : 0;
  if ((w & 0x0F000E10) != 0x0E000A00) return 0;
  // Double-precision forms (VCVT.F64.F32 included) on d0-d15; other doubles never coalesce.
  if (program_info::vfp_double_op_low_bank(w)) {
    const std::uint32_t m = w & 0x0EBF0BC0;
    if (any_of(m, {0x0EB00BC0, 0x0EB10B40, 0x0EB70AC0, 0x0EB80B40, 0x0EB80BC0, 0x0EBC0BC0, 0x0EBD0BC0})) return 1;
    if (m == 0x0EB40B40 || m == 0x0EB40BC0) return 0;
    return 2;
  }
  if ((w & 0x0E000B00) != 0x0E000A00) return 0;  // bit 8: a double form outside d0-d15
  const std::uint32_t m = w & 0x0EBF0AC0;
  if (any_of(m, {0x0EB00AC0, 0x0EB10A40, 0x0EB80A40, 0x0EB80AC0, 0x0EBC0AC0, 0x0EBD0AC0})) return 1;
  if (m == 0x0EB10AC0) return 2;
  if (any_of(w & 0x0EB00A40, {0x0E000A00, 0x0E000A40, 0x0E100A00, 0x0E100A40, 0x0E200A00, 0x0E200A40, 0x0E300A00,
                              0x0E300A40, 0x0E800A00}))
    return 2;
  return 0;
}

}  // namespace arm32_to_a64::emitter::vfp
