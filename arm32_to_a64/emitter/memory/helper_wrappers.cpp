// Helper wrappers. The stubs keep x19-x28 but not the caller-saved hosts, so
// a wrapper moves exactly the pins an inline call site would: the written
// caller-saved ones out, all caller-saved ones back. A wrapper sits outside
// the body's call-frame record and pushes its own frame record, so it is
// reached the same way with or without a frame in the body.
#include "arm32_to_a64/emitter/memory/helper_wrappers.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"

namespace arm32_to_a64::emitter {
namespace {

using helpers::HelperKind;

constexpr std::uint32_t kStpFpLrPre = 0xA9BF7BFD;   // STP X29, X30, [SP, #-16]!
constexpr std::uint32_t kLdpFpLrPost = 0xA8C17BFD;  // LDP X29, X30, [SP], #16
constexpr std::uint32_t kRet = 0xD65F03C0;

GuestHostList core_flush(const FnEmitter& e) { return written_only(e.cs_gpr_pins, e.written_gpr_pins); }
GuestHostList s_flush(const FnEmitter& e) { return written_only(e.cs_vfp_pins, e.written_vfp_pins); }

// The shared stub for a flush list of more than two words, its use marked.
std::optional<LabelId> flush_stub(FnEmitter& e) {
  if (wrapper_flush_words(e) <= 2) return std::nullopt;
  const bool core = !core_flush(e).empty(), s = !s_flush(e).empty();
  if (core && s) {
    e.csf_used = e.csgf_used = true;
    return e.csf_label;
  }
  if (s) {
    e.csvf_used = true;
    return e.csvf_label;
  }
  e.csgf_used = true;
  return e.csgf_label;
}

std::optional<LabelId> reload_stub(FnEmitter& e) {
  if (wrapper_reload_words(e) <= 2) return std::nullopt;
  if (e.has_cs_gpr_pins && e.has_cs_vfp_pins) {
    e.csr_used = e.csgr_used = true;
    return e.csr_label;
  }
  if (e.has_cs_vfp_pins) {
    e.csvr_used = true;
    return e.csvr_label;
  }
  e.csgr_used = true;
  return e.csgr_label;
}

std::string wrapper_symbol(std::uint32_t entry, HelperKind kind, std::uint16_t upper) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(entry));
  std::string name = "ko2vr_csw_" + std::string(buf) + "_" + std::string(helpers::helper_kind_name(kind));
  if (upper != 0) {
    std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(upper));
    name += "_hi" + std::string(buf);
  }
  return name;
}

}  // namespace

std::size_t wrapper_flush_words(const FnEmitter& e) { return group_count(s_flush(e)) + group_count(core_flush(e)); }

std::size_t wrapper_reload_words(const FnEmitter& e) {
  return group_count(e.cs_vfp_pins) + group_count(e.cs_gpr_pins);
}

bool wants_call_site_wrappers(const FnEmitter& e) { return wrapper_flush_words(e) + wrapper_reload_words(e) > 2; }

void request_wrapper_register_stubs(FnEmitter& e, const WrapperMap& wrappers) {
  if (wrappers.empty()) return;
  flush_stub(e);
  reload_stub(e);
}

void emit_helper_wrappers(FnEmitter& e, const WrapperMap& wrappers) {
  a64_elf::A64ObjectBuilder& b = e.builder;
  for (const auto& [key, label] : wrappers) {
    const auto kind = static_cast<HelperKind>(key.first);
    const std::uint16_t upper = key.second;
    const LabelId stub =
        upper != 0 ? e.scratch.helpers.get_or_alloc_hi16(b, kind, upper) : e.scratch.helpers.get_or_alloc(b, kind);
    const a64_elf::SymId sym = b.define_local_func_sym(wrapper_symbol(e.func.entry, kind, upper));
    b.bind_label(label);
    b.cfi_startproc();
    b.emit_instruction_word(kStpFpLrPre);
    b.cfi_def_cfa_offset(16);
    b.cfi_offset(29, -16);
    b.cfi_offset(30, -8);
    if (const auto shared = flush_stub(e)) {
      b.emit_bl_label(*shared);
    } else {
      emit_ops::spill_guest_sregs(b, s_flush(e), false);
      emit_ops::spill_guest_regs(b, core_flush(e), false);
    }
    b.emit_bl_label(stub);
    if (const auto shared = reload_stub(e)) {
      b.emit_bl_label(*shared);
    } else {
      emit_ops::spill_guest_sregs(b, e.cs_vfp_pins, true);
      emit_ops::spill_guest_regs(b, e.cs_gpr_pins, true);
    }
    b.emit_instruction_word(kLdpFpLrPost);
    b.cfi_def_cfa_offset(0);
    b.emit_instruction_word(kRet);
    b.cfi_endproc();
    b.set_sym_size(sym);
  }
}

}  // namespace arm32_to_a64::emitter
