// How compiled guest code meets code it does not compile: the built-in
// contracts are read from the embedded manifest rather than written out again,
// so the two can never disagree. The NZCV predicate is a decision tree on the
// raw word: the classes whose host translation sets no host flags answer true.
#include "arm32_to_a64/manifest/abi.hpp"

#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/manifest/game_config.hpp"

namespace arm32_to_a64::abi {

using namespace insn_bits;

namespace {

bool media_preserves(std::uint32_t w) {
  switch (w & 0x06FF0FF0) {
    case 0x06BF0F30: case 0x06BF0FB0: case 0x06FF0FB0: return true;  // REV REV16 REVSH
  }
  switch (w & 0x06F000F0) {
    case 0x06A00070: case 0x06B00070: case 0x06E00070: case 0x06F00070: return true;  // extends
  }
  std::uint32_t k = w & 0x06F00070;
  return k == 0x06800010 || k == 0x06800050;  // PKHBT PKHTB
}

bool vfp_preserves(std::uint32_t w) {
  if ((w & 0x0C000000) != 0x0C000000 || field(w, 9, 3) != 5) return false;
  if ((w & 0x0FE00B7F) == 0x0E000A10) return true;  // VMOV core <-> single
  if ((w & 0x0FBF0AD0) == 0x0EB00A40)               // VMOV register
    return !bit(w, 8) || (!bit(w, 22) && !bit(w, 5));
  if ((w & 0x0FE00BD0) == 0x0C400B10)  // VMOV two core registers <-> double
    return field(w, 12) != 15 && field(w, 16) != 15 && !bit(w, 5);
  return false;
}

}  // namespace

bool cond_body_preserves_nzcv(std::uint32_t w) {
  if ((w & 0x0FB00000) == 0x03000000) return true;  // MOVW MOVT
  if ((w & 0x0FFF0FFF) == 0x0E1D0F70) return true;  // MRC thread ID
  if ((w & 0x0F000010) == 0x06000010) return media_preserves(w);
  if ((w & 0x0C000000) != 0) return vfp_preserves(w);
  if (cond(w) != 15 && (w & 0x0F800FF0) == 0x01800F90) return false;  // LDREX/STREX
  if ((w & 0x0FB0FFF0) == 0x0120F000) return false;                   // MSR register
  if ((w & 0x0FBF0FFF) == 0x010F0000) return false;                   // MRS
  switch (w & 0x0FF000F0) {
    case 0x01000050: case 0x01200050: case 0x01400050: case 0x01600050: return false;  // QADD..
    case 0x00400090: case 0x00600090: return true;                                    // UMAAL MLS
  }
  if ((w & 0x0FFF0FF0) == 0x016F0F10) return true;  // CLZ
  if ((w & 0x0FC000F0) == 0x00000090 || (w & 0x0F8000F0) == 0x00800090)
    return !bit(w, 20);                             // MUL MLA, long multiplies
  if ((w & 0x0F900090) == 0x01000080) return (w & 0x0FF00090) == 0x01600080;  // only SMULxy
  if ((w & 0x0E000090) == 0x00000090) return false;  // extra loads/stores, SWP
  if (bit(w, 20)) return false;
  std::uint32_t op = dp_op(w);
  if (op >= 5 && op <= 11) return false;
  if (bit(w, 25)) return true;
  if (bit(w, 4)) return false;         // shift by register
  return (w & 0xFE0) != 0x060;         // RRX
}



ExternalAccessMap ko2vr_default_external_access() {
  auto cfg = game_config::load_builtin_game_config();
  if (!cfg) platform::die("built-in game manifest does not read: " + cfg.error());
  return std::move(cfg->external_access);
}

std::string mangle_execute_symbol(std::string_view name) {
  // _ZN <15 Ko2vrNativeGame> <17 GeneratedWholeAot> <len Execute_name> E, then the parameters:
  // R NS_ 18Ko2vrWholeAotFrame E, R NS_ 20Ko2vrWholeAotContext E,
  // R NS_ 26Ko2vrAotArchitecturalState E, j (unsigned int); NS_ refers back to Ko2vrNativeGame.
  std::string s = "Execute_" + std::string(name);
  return "_ZN15Ko2vrNativeGame17GeneratedWholeAot" + std::to_string(s.size()) + s +
         "ERNS_18Ko2vrWholeAotFrameERNS_20Ko2vrWholeAotContextERNS_26Ko2vrAotArchitecturalStateEj";
}

}  // namespace arm32_to_a64::abi
