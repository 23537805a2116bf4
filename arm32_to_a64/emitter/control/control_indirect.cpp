// Indirect calls through the fast entry cache, and the check that a call came
// back to its return address. The bucket of the guest target (in w3) is probed
// inline and a hit calls the host code directly; a miss calls the shared
// dispatch routine from the cold stream. Both paths join after the call with
// the callee's result in x0, which the check compares with the return address
// in the exit word's form (address << 32, code 0).
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/fast_entry_probe.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kEq = 0, kNe = 1;

// Sampling counter 7 (byte 0x38 of the helper counts).
constexpr std::uint32_t kLdrX10Count = 0xF9401D2A;  // LDR X10, [X9, #0x38]
constexpr std::uint32_t kAddX10One = 0x9100054A;    // ADD X10, X10, #1
constexpr std::uint32_t kStrX10Count = 0xF9001D2A;  // STR X10, [X9, #0x38]
constexpr std::uint32_t kCcmpOddBit = 0x7A411984;   // CCMP W12, #1, #4, NE (Z: miss or odd)
// Call of the hit.
constexpr std::uint32_t kMovW0Zero = 0x2A1F03E0;    // MOV W0, WZR
constexpr std::uint32_t kBlrX16 = 0xD63F0200;       // BLR X16
// Miss result of the status form: 0 stands for a return to the guest link register.
constexpr std::uint32_t kLdrW9Lr = 0xB9403AA9;      // LDR W9, [X21, #0x38]
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;      // LSL X0, X9, #32
constexpr std::uint32_t kCmpX0X10 = 0xEB0A001F;     // CMP X0, X10

std::uint32_t movz_x10(std::uint32_t imm16, std::uint32_t hw) { return 0xD2800000u | hw << 21 | imm16 << 5 | 10; }
std::uint32_t movk_x10(std::uint32_t imm16, std::uint32_t hw) { return 0xF2800000u | hw << 21 | imm16 << 5 | 10; }

// x10 = return_address << 32, in one or two moves; then CMP X0, X10.
void emit_compare_return_word(ColdBuf& s, std::uint32_t return_address) {
  const std::uint32_t lo = return_address & 0xFFFF, hi = return_address >> 16;
  if (hi == 0) {
    s.emit_word(movz_x10(lo, 2));
  } else if (lo != 0) {
    s.emit_word(movz_x10(lo, 2));
    s.emit_word(movk_x10(hi, 3));
  } else {
    s.emit_word(movz_x10(hi, 3));
  }
  s.emit_word(kCmpX0X10);
}

}  // namespace

bool FnEmitter::emit_fast_indirect_branch(std::uint32_t return_address) {
  const bool status = cfg.program_info.all_status_return;
  ColdBuf& m = main_stream();
  ColdBuf& cold = cold_stream();
  const LabelId miss = builder.new_label();
  const LabelId cont = builder.new_label();
  auto s = sink();
  if (cfg.sample_profile) {
    const auto counts = scratch.intern_sym(builder, "gKo2vrAotHelperCounts");
    drop_gpr_cache_host_reg(gpr_cache, 9);
    m.push({ColdKind::AdrpSym, 9, counts.index});
    m.push({ColdKind::AddLo12Sym, 9, pack(9, counts.index)});
    for (std::uint32_t w : {kLdrX10Count, kAddX10One, kStrX10Count}) s.emit_list_push(w);
  }
  const auto cache = scratch.intern_sym(builder, "gKo2vrAotFastEntryCache");
  for (std::uint32_t w : fast_entry_probe::kBucket) s.emit_list_push(w);
  drop_gpr_cache_host_reg(gpr_cache, 10);
  m.push({ColdKind::AdrpSym, 10, cache.index});
  namespace probe = fast_entry_probe;
  for (std::uint32_t w : {probe::kAddBucket, probe::kLdpWays, probe::kCmpWayAddr, probe::kCselWay, probe::kCmpWayAddr,
                          probe::kCcmpOffset})
    s.emit_list_push(w);
  if (status) {
    // This form enters at the offset as it is: an entry that is not a function
    // start (offset bit 0) goes through the dispatch routine instead.
    emit_ops::emit_and_w_imm(s, 12, 11, 1);
    s.emit_list_push(kCcmpOddBit);
  }
  emit_cold_b(kEq, miss);
  const auto dispatch = scratch.intern_sym(builder, "ko2vr_afast_indirect");
  if (status) {
    for (std::uint32_t w : {kMovW0Zero, fast_entry_probe::kAddTarget, kBlrX16}) s.emit_list_push(w);
    emit_cold_cbnz(0, 0, exit_common_label);
    s.emit_sink_park_then_bind(cont);
    cold.push({ColdKind::BindLabel, miss.index});
    cold.push({ColdKind::BlSym, dispatch.index});
    const LabelId done = builder.new_label();
    cold.push({ColdKind::CbnzLabel, 1, pack(0, done.index)});
    cold.emit_word(kLdrW9Lr);
    cold.emit_word(kLslX0X9);
    cold.push({ColdKind::BindLabel, done.index});
    emit_compare_return_word(cold, return_address);
    call_resume_used = true;
    emit_ops::emit_branch_cond_far(cold, builder, near_branches, kNe, call_resume_label);
    cold.push({ColdKind::BLabel, cont.index});
    return true;
  }
  emit_ops::emit_and_w_imm(s, 0, 11, 1);
  emit_ops::emit_and_w_imm(s, 11, 11, 0xFFFFFFFE);
  s.emit_list_push(fast_entry_probe::kAddTarget);
  s.emit_list_push(kBlrX16);
  s.emit_sink_park_then_bind(cont);
  cold.push({ColdKind::BindLabel, miss.index});
  cold.push({ColdKind::BlSym, dispatch.index});
  cold.push({ColdKind::BLabel, cont.index});
  return false;
}

void FnEmitter::emit_check_call_return(std::uint32_t return_address, bool has_label, LabelId label, bool fast) {
  if (fast) {
    // A fast callee's plain return (x0 = 0) stands for a return to the guest LR.
    const LabelId done = builder.new_label();
    auto s = sink();
    emit_sink_park_and_drop_caches(s);
    main_stream().push({ColdKind::CbnzLabel, 1, pack(0, done.index)});
    main_stream().emit_word(kLdrW9Lr);
    drop_gpr_cache_host_reg(gpr_cache, 0);
    main_stream().emit_word(kLslX0X9);
    s.emit_sink_park_then_bind(done);
  }
  // The compare destroys host NZCV: guest flags still only there go to x24 first.
  emit_park_flags();
  flags_in_nzcv = nz_in_nzcv = false;
  cond_cache.reset();
  drop_gpr_cache_host_reg(gpr_cache, 10);
  emit_compare_return_word(main_stream(), return_address);
  if (!has_label) {
    call_resume_used = true;
    label = call_resume_label;
  }
  emit_ops::emit_branch_cond_far(main_stream(), builder, near_branches, kNe, label);
}

}  // namespace arm32_to_a64::emitter
