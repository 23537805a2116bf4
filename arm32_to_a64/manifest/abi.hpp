// How compiled guest code meets code it does not compile: the register
// contracts of guest routines reached through the runtime, and the mangled
// name under which the plugin exports each compiled function's entry.
// Qualified as arm32_to_a64::abi: the C++ runtime's <cxxabi.h> (pulled in by
// GoogleTest, among others) already declares a global namespace alias `abi`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace arm32_to_a64::abi {

// Register contract of one guest routine that is not compiled with its callers.
struct ExternalAccess {
  std::uint16_t in_gpr_mask = 0;   // core registers read (bit i = ri)
  std::uint16_t out_gpr_mask = 0;  // core registers possibly written
  bool in_flags = false;           // reads NZCV
  bool out_flags = false;          // may write NZCV
  bool touches_vfp = false;        // reads or writes VFP registers or the FPSCR
  bool operator==(const ExternalAccess&) const = default;
};

// Keyed by the routine's guest entry address.
using ExternalAccessMap = std::unordered_map<std::uint32_t, ExternalAccess>;

// A fresh copy of the built-in contracts: the top-level external_access rows
// of the built-in game manifest.
ExternalAccessMap ko2vr_default_external_access();

// Itanium C++ ABI name of
// Ko2vrNativeGame::GeneratedWholeAot::Execute_<name>(Ko2vrNativeGame::Ko2vrWholeAotFrame&,
//   Ko2vrNativeGame::Ko2vrWholeAotContext&, Ko2vrNativeGame::Ko2vrAotArchitecturalState&, unsigned int)
std::string mangle_execute_symbol(std::string_view name);

// The translated body of the guest instruction leaves the host NZCV flags
// untouched, so a condition test around it may keep the guest flags in the
// host flags register.
bool cond_body_preserves_nzcv(std::uint32_t w);

}  // namespace arm32_to_a64::abi
