// Read and write paths of one access: the page-table probe, the region-table
// resolve with the write-generation stamp, the loads and stores on top of them,
// and the cold paths that call the shard's helper stubs (which return the status
// in w12, the write generation in x3 and keep w4 and w14) or leave through the
// shared fault exit. Main-stream words go through the emit sink; cold words are
// appended raw.
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/emitter/memory/wcache_loops.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using namespace memory_words;

constexpr std::uint32_t kMovnW13Zero = 0x1280000D;   // MOVN W13, #0 (all-ones key)
constexpr std::uint32_t kMovzX0Fault = 0xD2800080;   // MOVZ X0, #4 (fault exit code)
constexpr std::uint32_t kOrrX0X10Hi = 0xAA0A8000;    // ORR X0, X0, X10, LSL #32
// CCMP does its compare only if the earlier CMP gave LS, and otherwise sets Z. EQ afterwards means
// either "offset too high" or "entry is zero", so one branch covers both. With size 4 the limit is
// 4092: offset 0xFFE (4094) forces Z, while 0xFFC (4092) goes on to test the entry.
constexpr std::uint32_t kCcmpLsBase = 0xFA409804;    // CCMP Xn, #0, #4, LS (Rn at bit 5)
constexpr std::uint32_t kCondEq = 0;

HelperKind read_kind(std::uint32_t size) {
  switch (size) {
    case 1: return HelperKind::Rd8;
    case 2: return HelperKind::Rd16;
    case 4: return HelperKind::Rd32;
    case 8: return HelperKind::Rd64;
    default: platform::die("internal error: entered unreachable code");
  }
}
HelperKind write_kind(std::uint32_t size) {
  switch (size) {
    case 1: return HelperKind::Wr8;
    case 2: return HelperKind::Wr16;
    case 4: return HelperKind::Wr32;
    case 8: return HelperKind::Wr64;
    default: platform::die("internal error: entered unreachable code");
  }
}

}  // namespace

// ---- helper calls and faults ----------------------------------------------------

void MemoryEmitter::append_shard_mem_call(HelperKind kind, std::uint32_t arg, bool allow_wrapper) {
  auto& c = e_.cold_stream();
  // The owed stamp is written out before the call, while the record register still holds its
  // value. deferred_flush_skip suppresses this for one call only, since it is cleared below
  // whether or not a flush was emitted.
  if (gen_stamp_deferred && !deferred_flush_skip) {
    if (!e_.deferred_gen_reg) platform::die("deferred write-generation stamp without a page record register");
    emit_cold_sw_deferred_flush(*e_.deferred_gen_reg);
  }
  deferred_flush_skip = false;
  // The runtime behind a stub may clobber every caller-saved host: guest
  // registers pinned there go to the state block first and come back after,
  // here or in the wrapper.
  const bool wrapped = allow_wrapper && !frameless_attempt && call_site_wrappers;
  // This test and the one after the call must agree: the unwrapped form stores the pinned
  // registers here and reloads them there, and the wrapped form leaves both to the wrapper.
  if (!wrapped) {
    e_.emit_flush_gpr_subset_to(0, true, true);
    e_.emit_flush_vfp_subset_to(0, true, true);
  }
  // The argument travels in two halves. For 0x00412340 the wrapped call puts 0x2340 in w3, and
  // 0x41 picks the stub and the wrapper, so a wrapper can be shared only by sites with the same
  // kind and the same upper half.
  const auto hi16 = static_cast<std::uint16_t>(arg >> 16);
  if (wrapped) {
    // The stub is requested all the same: the wrapper calls it.
    if (hi16 == 0) {
      e_.scratch.helpers.get_or_alloc(e_.builder, kind);
    } else {
      e_.scratch.helpers.get_or_alloc_hi16(e_.builder, kind, hi16);
    }
    const auto key = std::make_pair(static_cast<std::uint8_t>(kind), hi16);
    auto it = wrapper_labels.find(key);
    if (it == wrapper_labels.end()) it = wrapper_labels.emplace(key, e_.builder.new_label()).first;
    ops::emit_movz_w_imm16(c, 3, static_cast<std::uint16_t>(arg & 0xFFFF));
    c.push({ColdKind::BlLabel, it->second.index});
  } else {
    helpers::emit_helper_call(c, e_.scratch.helpers, e_.builder, kind, arg);
  }
  if (!wrapped) {
    ops::spill_guest_regs(c, e_.cs_gpr_pins, true);
    ops::spill_guest_sregs(c, e_.cs_vfp_pins, true);
  }
  // S0 to S3 are caller-saved, so the keys kept there are overwritten after each call rather than
  // trusted. This also destroys w13.
  emit_cold_wtlb_poison();
  const bool block_kind = kind == HelperKind::Ldm || kind == HelperKind::Stm || kind == HelperKind::Vldm ||
                          kind == HelperKind::Vstm;
  // w17 is where a seeding write leaves its page offset. 0x2000 is above any real offset (0 to
  // 0xFFF), so the value left after a block transfer cannot be taken for one.
  if (block_kind && wcache_host_reg == 15) ops::emit_movz_w_imm16(c, 17, 0x2000);
}

void MemoryEmitter::emit_cold_wtlb_poison() { emit_cold_wtlb_poison(wtlb_slot_mask); }

void MemoryEmitter::emit_cold_wtlb_poison(std::uint8_t mask) {
  if (mask == 0) return;
  auto& c = e_.cold_stream();
  c.emit_word(kMovnW13Zero);
  // Bit i of the mask selects Si: mask 0b0101 overwrites s0 and s2 and leaves s1 and s3 alone.
  for (std::uint32_t i = 0; i < 4; ++i)
    if ((mask >> i) & 1) ops::emit_fmov_s_from_w(c, i, 13);
}

// Ends the main path with an unconditional branch to a cold block that builds the exit value and
// leaves. Nothing after the branch is reached by falling through, so the caches are emptied for
// whatever is emitted next.
void MemoryEmitter::emit_memory_fault(std::uint32_t pc, std::uint8_t addr_reg) {
  const LabelId f = e_.builder.new_label();
  const LabelId exit = e_.fault_epilogue_label();
  const bool saves_flags = exit.index == e_.exit_labels[0].index;
  // Sampled before emit_park_flags runs, because the cold block below must act on the state at
  // entry.
  const bool unparked = e_.park_pending;
  if (e_.flags_in_nzcv || e_.nz_in_nzcv) {
    e_.emit_park_flags();
    e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  }
  e_.cond_cache.reset();
  e_.gpr_cache.fill(kNoHost);
  e_.vfp_cache.fill(kNoHost);
  e_.main_stream().push({ColdKind::BLabel, f.index});
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, f.index});
  // The owed stamp has to be written before the function is left, as no later code of this path
  // could do it.
  if (gen_stamp_deferred) {
    if (!e_.deferred_gen_reg) platform::die("deferred write-generation stamp without a page record register");
    emit_cold_sw_deferred_flush(*e_.deferred_gen_reg);
  }
  if (saves_flags && unparked) {
    c.emit_word(ops::mrs_x24_nzcv_word());
    e_.x24_flags_used = true;
  }
  // The address moves first because w9 and w10 are overwritten below and addr_reg could be either
  // of them.
  ops::emit_mov_w(c, 1, addr_reg);
  ops::emit_str_w_uimm(c, 4, 20, 0x4C);  // block budget to the context
  ops::emit_ldr_x_uimm(c, 9, 20, 0x10);  // fault counter
  ops::emit_ldr_x_uimm(c, 10, 9, 0x38);
  ops::emit_add_x_imm(c, 10, 10, 1);
  ops::emit_str_x_uimm(c, 10, 9, 0x38);
  // Writing w10 clears the upper half of x10, so the ORR yields the pc in the high word and the
  // code in the low word: pc 0x8010 gives x0 = 0x0000801000000004.
  ops::emit_mov_w_imm32(c, 10, pc);
  c.emit_word(kMovzX0Fault);
  c.emit_word(kOrrX0X10Hi);
  c.push({ColdKind::BLabel, exit.index});
}

void MemoryEmitter::emit_cold_sw_deferred_flush(std::uint8_t record_reg) {
  emit_cold_deferred_flush(e_.cold_stream(), e_.builder, record_reg);
}

// ---- shared pieces ------------------------------------------------------------------

void MemoryEmitter::park_owed_and_forget_flags() {
  // Needed before any word that sets NZCV, and before a branch to a cold path that does not
  // restore it, since a helper call may change the flags. Afterwards no cached condition may be
  // reused.
  e_.emit_park_flags();
  e_.flags_in_nzcv = e_.nz_in_nzcv = false;
  e_.cond_cache.reset();
}

// Re-enters guest registers found in w14 or w0 before the access, which the join made the caches
// forget. It holds on both paths because the stubs keep w14 and the cold path reloads w0 from the
// state block.
void MemoryEmitter::remember_cached_in(std::uint8_t t14, std::uint8_t t0) {
  if (t14 != kNoReg) e_.gpr_cache[t14] = 14;
  if (t0 != kNoReg) e_.gpr_cache[t0] = 0;
}

// The flag save is the first word on the cold path, ahead of anything that could change NZCV. The
// fast path then needs no save of its own.
void MemoryEmitter::open_cold_path(LabelId slow, bool save_flags) {
  auto& c = e_.cold_stream();
  c.push({ColdKind::BindLabel, slow.index});
  if (!save_flags) return;
  c.emit_word(ops::mrs_x24_nzcv_word());
  e_.x24_flags_used = true;
}

// Recording the label lets x3_still_generation look past this join. Only use it where each
// incoming path arrives with the generation in x3, otherwise a stale value would be stamped.
void MemoryEmitter::bind_join(LabelId label) {
  e_.sink().emit_sink_park_then_bind(label);
  gen_joins_.insert(label.index);
}

// Decides from the words emitted since gen_mark_ whether x3 still holds the write generation. The
// probe pretends that every guest register is cached in host 3, so a word that overwrites x3 shows
// up as a dropped entry.
bool MemoryEmitter::x3_still_generation() const {
  if (!gen_in_x3) return false;
  const auto ops_list = e_.scratch.main_stream.ops();
  // A mark beyond the end no longer describes this stream, so the answer is no.
  if (gen_mark_ > ops_list.size()) return false;
  for (std::size_t i = gen_mark_; i < ops_list.size(); ++i) {
    const ColdOp& op = ops_list[i];
    if (op.kind == ColdKind::InsnWord) {
      GprCache probe;
      probe.fill(3);
      VfpCache none;
      none.fill(kNoHost);
      track_emitted_word(op.a, probe, none);
      // A word that writes x3 forgets every copy the probe says it holds.
      for (auto h : probe)
        if (h == kNoHost) return false;
      continue;
    }
    // A join only this emitter's helper paths reach keeps x3 (every stub reloads it).
    if (op.kind == ColdKind::BindLabel && gen_joins_.count(op.a)) continue;
    // At any other label control may arrive with a different x3, and a call may clobber it.
    if (op.kind == ColdKind::BindLabel || op.kind == ColdKind::BlLabel || op.kind == ColdKind::BlSym) return false;
  }
  return true;
}

std::optional<std::size_t> MemoryEmitter::generation_held_since() const {
  if (!x3_still_generation()) return std::nullopt;
  return gen_mark_;
}

void MemoryEmitter::note_generation_loaded() {
  // Inside a conditional region the load may be skipped: as for generation_load.
  if (e_.cond_depth != 0) return;
  gen_in_x3 = true;
  gen_mark_ = e_.scratch.main_stream.size();
}

// Skips the load when x3 is proven current. Inside a conditional region reuse also needs
// gen_reuse_in_cond, and the mark stays put because the load might not run. Outside one the mark
// moves up even on reuse, which shortens the next scan.
void MemoryEmitter::generation_load() {
  const bool keep = x3_still_generation() && (e_.cond_depth == 0 || gen_reuse_in_cond);
  if (!keep) ops::emit_ldur_x(e_.sink(), 3, 22, -0x20);
  if (e_.cond_depth == 0) {
    gen_in_x3 = true;
    gen_mark_ = e_.scratch.main_stream.size();
  }
}

// w8 is caller-saved, so a helper call can destroy the copy; the stack slot (register 31 is SP
// here) restores it.
void MemoryEmitter::reload_fpscr_cache() {
  if (fpscr_cache_slot) ops::emit_ldr_w_uimm(e_.cold_stream(), 8, 31, *fpscr_cache_slot);
}

// ---- read path ------------------------------------------------------------------------

// The guest page table's base: the pinned register, or x9 loaded from beside the region table.
std::uint8_t MemoryEmitter::page_table_base(EmitSink& s) {
  // Without a pinned base each probe loads x9 anew, so x9 must be free at every call.
  if (page_table_reg) return *page_table_reg;
  ops::emit_ldur_x(s, 9, 22, -8);
  return 9;
}

void MemoryEmitter::emit_fast_read_check_ex(std::uint8_t a, std::uint32_t size, LabelId slow, std::uint8_t o,
                                            bool keep_request) {
  // On the fast path x11 holds the page's table entry, and x10 is scratch. Register o receives the
  // page offset only for sizes above 1, so a caller that wants it for a byte must compute it.
  // Sizes over 4096 would wrap the limit 4096 - size.
  if (size > 4096) platform::die(" add/sub immediate out of range: " + std::to_string(size));
  // A byte cannot cross a page, so it needs no flag-setting compare. A wider read uses the longer
  // flag-keeping sequence only while a flag save is still owed.
  const bool keep = keep_request && (size == 1 || e_.park_pending);
  if (!keep) park_owed_and_forget_flags();
  auto s = e_.sink();
  const std::uint8_t p = page_table_base(s);
  ops::emit_lsr_w_imm(s, 10, a, 12);
  if (size != 1) ops::emit_and_w_imm(s, o, a, 0xFFF);
  s.emit_list_push(kLdrXLsl3 | 10u << 16 | std::uint32_t{p} << 5 | 11);
  auto& m = e_.main_stream();
  if (size == 1) return ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, 11, slow);
  if (keep) {
    ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, 11, slow);
    // Finds a crossing without touching NZCV, from the page number of the last byte. For size 4,
    // offset 0xFFC gives 0xFFF >> 12 = 0 and stays; 0xFFE gives 0x1001 >> 12 = 1 and goes slow.
    ops::emit_add_w_imm(s, 10, o, size - 1);
    ops::emit_lsr_w_imm(s, 10, 10, 12);
    ops::emit_cbnz_far(m, e_.builder, e_.near_branches, 0, 10, slow);
    return;
  }
  // Slow when the access crosses into the next page (offset above 4096 - size) or the entry is 0.
  ops::emit_cmp_w_imm(s, o, 4096 - size);
  s.emit_list_push(kCcmpLsBase | 11u << 5);
  ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondEq, slow);
  e_.cond_cache.reset();
}

bool MemoryEmitter::emit_fast_read_check_const_addr_ex(std::uint32_t c, std::uint32_t size, LabelId slow,
                                                       std::uint8_t o, bool seed, bool request) {
  // Refuses before emitting anything, so the caller can fall back to the general check. Below 16
  // MiB the largest table offset is 0xFFF * 8 = 32760, the highest an LDR X immediate can encode.
  // The second test rejects page crossings, which leaves only the entry to check at run time.
  if (c >= 0x1000000 || (c & 0xFFF) > 4096 - size) return false;
  if (!request) park_owed_and_forget_flags();
  auto s = e_.sink();
  const std::uint8_t p = page_table_base(s);
  ops::emit_ldr_x_uimm(s, 11, p, (c >> 12) * 8);
  if (!request) park_owed_and_forget_flags();
  ops::emit_cbz_far(e_.main_stream(), e_.builder, e_.near_branches, 1, 11, slow);
  if (seed) ops::emit_movz_w_imm16(s, o, static_cast<std::uint16_t>(c & 0xFFF));
  return true;
}

std::pair<bool, bool> MemoryEmitter::emit_fast_read_check_for_pc_ex(std::uint32_t pc, std::uint8_t a,
                                                                    std::uint32_t size, LabelId slow, std::uint8_t o,
                                                                    bool seed, bool request) {
  // The pair returned says whether the constant form was used and whether NZCV was kept.
  if (e_.cond_depth == 0) {
    auto it = const_addrs.find(pc);
    if (it != const_addrs.end() && emit_fast_read_check_const_addr_ex(it->second, size, slow, o, seed, request))
      return {true, request};
  }
  // Repeats the condition inside emit_fast_read_check_ex, and the two must change together:
  // read_access relies on this result to decide whether the cold path restores the flags.
  const bool keep = request && (size == 1 || (size <= 4096 && e_.park_pending));
  emit_fast_read_check_ex(a, size, slow, o, keep);
  return {false, keep};
}

// Common frame of the reads: probe, fast load and join in the main stream; helper call, fault test
// and result move in the cold stream, which then branches back to the join. ReadShape supplies the
// two access-specific steps, both run before this returns.
void MemoryEmitter::read_access(const ReadShape& r) {
  e_.scratch.helpers.get_or_alloc(e_.builder, r.kind);
  const LabelId slow = e_.builder.new_label();
  const LabelId resume = e_.builder.new_label();
  RcacheSeed seed = r.seed;
  std::uint8_t o = 12, t14 = kNoReg, t0 = kNoReg;
  // In a conditional region the access may be skipped at run time, so nothing may be recorded
  // about x15, w16, w14 or w0 afterwards.
  if (e_.cond_depth != 0) {
    seed.enable = false;
  } else {
    if (seed.enable) o = 16;
    if (r.protect) {
      if (r.d != 14 && r.a != 14) t14 = first_cached_in(e_.gpr_cache, 14);
      if (r.a != 0 && (r.to_s || r.d != 0)) {
        // w0 can be remembered only if the read does not deliver its result there. A pinned
        // register is left out because the cold path refills w0 from the state block, which need
        // not match the pinned value.
        t0 = first_cached_in(e_.gpr_cache, 0);
        if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
      }
    }
  }
  const bool request = host_flags_mode && e_.flags_in_nzcv;
  // Read before the probe, which may park the flags. If a save was still owed, x24 lacks the flags
  // and the cold path must save them itself; otherwise it only restores from x24.
  const bool owed_at_entry = e_.park_pending;
  const auto [is_const, kept] = emit_fast_read_check_for_pc_ex(r.pc, r.a, r.size, slow, o, seed.enable, request);
  const bool keepflags = request && kept;
  {
    auto s = e_.sink();
    std::uint8_t base = 11;
    if (seed.enable) {
      // The check leaves w16 unset for a byte at an unknown address; the constant form has already
      // loaded it.
      if (r.size == 1 && !is_const) ops::emit_and_w_imm(s, 16, r.a, 0xFFF);
      // Table entries are biased: entry plus the full guest address is the host address, so no
      // page offset has to be added.
      ops::emit_add_x_uxtw(s, 15, 11, r.a);
      base = 15;
    }
    r.fast(s, base);
  }
  // Binding the join drops cached state, so what also survives a helper call is captured first and
  // put back afterwards.
  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  bind_cached_join(resume, !keepflags ? FlagForm::None : owed_at_entry ? FlagForm::SaveRestore : FlagForm::Restore);
  e_.restore_cache_snapshot(snap);
  if (seed.enable) e_.last_read_addr = LastAddr{seed.base, seed.offset};
  remember_cached_in(t14, t0);
  auto& c = e_.cold_stream();
  open_cold_path(slow, keepflags && owed_at_entry);
  if (r.a != 1) ops::emit_mov_w(c, 1, r.a);
  append_shard_mem_call(r.kind, r.pc, true);
  // A non-zero status leaves before the result is moved, so a failed read does not write its
  // destination.
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  r.cold_result(c);
  reload_fpscr_cache();
  // Must follow cold_result, which still reads the helper's value from w0.
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  // Restored last, because the call and the steps before it may change NZCV.
  if (keepflags) {
    c.emit_word(kMsrNzcvX24);
    e_.x24_flags_used = true;
  }
  c.push({ColdKind::BLabel, resume.index});
}

void MemoryEmitter::emit_fast_read(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t d, bool to_s,
                                   std::uint8_t sreg, RcacheSeed seed, bool is_signed) {
  if (size != 1 && size != 2 && size != 4) platform::die("internal error: entered unreachable code");
  ReadShape r{read_kind(size), size, pc, a, d, to_s, true, seed, {}, {}};
  const std::uint32_t word = load_word(size, is_signed, to_s);
  const std::uint8_t dst = to_s ? sreg : d;
  r.fast = [&](EmitSink& s, std::uint8_t base) {
    if (base == 15) {
      at_offset(s, word, dst, 15, 0);
    } else {
      s.emit_list_push(rrr(word, dst, 11, a));
    }
  };
  // The helper kind carries only the size, so signed bytes and halfwords are extended here, while
  // the fast path uses a sign-extending load instead.
  r.cold_result = [&](ColdBuf& c) {
    if (to_s) {
      ops::emit_fmov_s_from_w(c, sreg, 0);
    } else if (is_signed && size == 1) {
      c.emit_word(sxtb(d, 0));
    } else if (is_signed && size == 2) {
      c.emit_word(sxth(d, 0));
    } else if (d != 0) {
      ops::emit_mov_w(c, d, 0);
    }
  };
  read_access(r);
}

void MemoryEmitter::emit_fast_read64(std::uint32_t pc, std::uint8_t a, RcacheSeed seed) {
  ReadShape r{HelperKind::Rd64, 8, pc, a, 0, false, false, seed, {}, {}};
  r.fast = [&](EmitSink& s, std::uint8_t base) {
    if (base == 15) {
      ops::emit_ldr_x_uimm(s, 0, 15, 0);
    } else {
      s.emit_list_push(rrr(kLdrXUxtw, 0, 11, a));
    }
  };
  r.cold_result = [](ColdBuf&) {};  // the stub returns x0
  read_access(r);
}

void MemoryEmitter::emit_fast_read64_pair(std::uint32_t pc, std::uint8_t a, std::uint8_t rl, std::uint8_t rh,
                                          RcacheSeed seed) {
  // The cold path writes rh first, from the top half of x0, so rh = 0 would destroy the low word
  // before it is copied. LDP also forbids two equal destinations.
  if (rh == 0 || rh == rl) platform::die("register pair read into w" + std::to_string(rl) + ", w" + std::to_string(rh));
  ReadShape r{HelperKind::Rd64, 8, pc, a, 0, false, false, seed, {}, {}};
  r.fast = [&](EmitSink& s, std::uint8_t base) {
    if (base != 15) {
      // LDP has no register-offset form, so the address must be formed first.
      ops::emit_add_x_uxtw(s, 12, 11, a);
      base = 12;
    }
    ops::emit_ldp_w(s, rl, rh, base, 0);
  };
  r.cold_result = [&](ColdBuf& c) {
    // For x0 = 0x1111222233334444, rh gets 0x11112222 and rl gets 0x33334444. With rl = 0 the low
    // word is already in place.
    c.emit_word(lsr_x32(rh, 0));
    if (rl != 0) ops::emit_mov_w(c, rl, 0);
  };
  read_access(r);
}

// ---- write path -----------------------------------------------------------------------

std::pair<std::uint8_t, std::uint8_t> MemoryEmitter::emit_write_page_resolve_into_ex(std::uint8_t a,
                                                                                     std::uint32_t size, LabelId slow,
                                                                                     std::uint8_t r, std::uint8_t o,
                                                                                     bool preserve_request) {
  // Walks two levels: x22 indexed by address bits 20 and up gives a region, and bits 12 to 19 pick
  // a 32-byte page record in it. For 0x12345678 that is region 0x123, record 0x45 at byte 0x8A0,
  // offset 0x678. The host page pointer is at record + 8, and a zero at either level goes slow.
  if (size > 4096) platform::die(" add/sub immediate out of range: " + std::to_string(size));
  const bool preserve = preserve_request && (size <= 1 || e_.park_pending);
  if (!preserve) park_owed_and_forget_flags();
  auto s = e_.sink();
  auto& m = e_.main_stream();
  ops::emit_lsr_w_imm(s, 11, a, 20);
  s.emit_list_push(kLdrXLsl3 | 11u << 16 | 22u << 5 | r);  // region entry
  ops::emit_and_w_imm(s, o, a, 0xFFF);
  if (size <= 1) {
    ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, r, slow);
  } else if (preserve) {
    ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, r, slow);
    ops::emit_add_w_imm(s, 11, o, size - 1);
    ops::emit_lsr_w_imm(s, 11, 11, 12);
    ops::emit_cbnz_far(m, e_.builder, e_.near_branches, 0, 11, slow);
  } else {
    // A crossing access sets Z through the CCMP default, a zero region entry through the compare.
    ops::emit_cmp_w_imm(s, o, 4096 - size);
    s.emit_list_push(kCcmpLsBase | std::uint32_t{r} << 5);
    ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondEq, slow);
    e_.cond_cache.reset();
  }
  s.emit_list_push(ubfx_page(11, a));
  ops::emit_add_x_lsl(s, r, r, 11, 5);
  ops::emit_ldr_x_uimm(s, 12, r, 8);
  ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, 12, slow);
  // Loaded only on the fast path, after the last slow branch; the cold path gets x3 from the stub.
  generation_load();
  return {r, 12};
}

std::pair<std::uint8_t, std::uint8_t> MemoryEmitter::emit_write_page_resolve_const_ex(std::uint32_t c, LabelId slow,
                                                                                      std::uint8_t r,
                                                                                      bool with_offset, std::uint8_t o,
                                                                                      bool preserve_request) {
  // Does not check for a page crossing; the caller must have ruled it out. Unlike the constant
  // read there is no address limit, as the largest region offset, 0xFFF * 8, still fits the load.
  if (!preserve_request) park_owed_and_forget_flags();
  auto s = e_.sink();
  auto& m = e_.main_stream();
  ops::emit_ldr_x_uimm(s, r, 22, (c >> 20) * 8);
  ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, r, slow);
  const std::uint32_t g = (c >> 12) & 0xFF;
  // ADD takes a 12-bit immediate: record 127 is at 4064 and fits, record 128 is at 4096 and needs
  // w11. Record 0 needs no add.
  if (g >= 1 && g <= 127) {
    ops::emit_add_x_imm(s, r, r, g * 32);
  } else if (g >= 128) {
    ops::emit_movz_w_imm16(s, 11, static_cast<std::uint16_t>(g * 32));
    ops::emit_add_x_uxtw(s, r, r, 11);
  }
  ops::emit_ldr_x_uimm(s, 12, r, 8);
  ops::emit_cbz_far(m, e_.builder, e_.near_branches, 1, 12, slow);
  if (with_offset) ops::emit_movz_w_imm16(s, o, static_cast<std::uint16_t>(c & 0xFFF));
  generation_load();
  return {r, 12};
}

// Advances the generation and writes it both to the shared slot and to the page record at + 0x10.
// x3 then matches memory again, so the mark moves past the ADD and the next write can skip its
// load.
void MemoryEmitter::emit_write_gen_update(std::uint8_t r, std::uint32_t n, LabelId join, bool bind) {
  auto s = e_.sink();
  ops::emit_add_x_imm(s, 3, 3, n);
  ops::emit_stur_x(s, 3, 22, -0x20);
  ops::emit_str_x_uimm(s, 3, r, 0x10);
  if (e_.cond_depth == 0) {
    gen_in_x3 = true;
    gen_mark_ = e_.scratch.main_stream.size();
  }
  if (bind) bind_join(join);
}

void MemoryEmitter::emit_wcache_hit_write_gen_update(std::uint8_t r, std::uint32_t n, LabelId join, bool bind) {
  // The stamp is skipped, yet the join must still be bound, since the caller's cold path branches
  // to it.
  if (e_.last_write_gen_stamped) {
    if (bind) bind_join(join);
    return;
  }
  generation_load();
  emit_write_gen_update(r, n, join, bind);
  if (e_.cond_depth == 0) e_.last_write_gen_stamped = true;
}

void MemoryEmitter::emit_wcache_hit_stamp_keeping_nzcv(std::uint8_t r) {
  if (e_.last_write_gen_stamped) return;
  generation_load();
  // The ADD below goes straight into the main stream, not through the sink, so copies cached in x3
  // have to be dropped by hand.
  drop_gpr_cache_host_reg(e_.gpr_cache, 3);
  auto& m = e_.main_stream();
  ops::emit_add_x_imm(m, 3, 3, 1);
  ops::emit_stur_x(m, 3, 22, -0x20);
  ops::emit_str_x_uimm(e_.sink(), 3, r, 0x10);
  if (e_.cond_depth == 0) e_.last_write_gen_stamped = true;
}

void MemoryEmitter::write_access(const WriteShape& w) {
  e_.scratch.helpers.get_or_alloc(e_.builder, w.kind);
  const LabelId slow = e_.builder.new_label();
  const LabelId join = e_.builder.new_label();
  const bool seeding = w.seed.enable && e_.cond_depth == 0 && e_.deferred_gen_reg.has_value();
  std::uint8_t t14 = kNoReg, t0 = kNoReg;
  if (w.bookkeeping && e_.cond_depth == 0) {
    if (w.a != 14) t14 = first_cached_in(e_.gpr_cache, 14);
    // Without seeding x0 serves as the page record register, so w0 cannot keep a guest value. With
    // seeding the record goes to the deferred register instead.
    if (seeding && w.a != 0) {
      t0 = first_cached_in(e_.gpr_cache, 0);
      if (t0 != kNoReg && e_.plan.gpr_pins[t0].pinned) t0 = kNoReg;
    }
  }
  std::optional<std::uint32_t> constant;
  if (w.const_ok && e_.cond_depth == 0) {
    auto it = const_addrs.find(w.pc);
    // A constant that crosses a page, such as offset 0xFFE with size 4, is ignored and takes the
    // general resolve with its run-time test.
    if (it != const_addrs.end() && (it->second & 0xFFF) <= 4096 - w.size) constant = it->second;
  }
  FlagForm form = FlagForm::None;
  // Byte and constant-address writes need no compare, so they can keep NZCV in either case. Other
  // writes keep it only while a save is owed, which must match the test in
  // emit_write_page_resolve_into_ex.
  if (host_flags_mode && e_.flags_in_nzcv) {
    if (w.size == 1 || constant) {
      form = e_.park_pending ? FlagForm::SaveRestore : FlagForm::Restore;
    } else if (e_.park_pending) {
      form = FlagForm::SaveRestore;
    }
  }
  const bool preserve = form != FlagForm::None;
  std::uint8_t rec = 0;
  if (seeding) {
    rec = *e_.deferred_gen_reg;
    if (constant) {
      emit_write_page_resolve_const_ex(*constant, slow, rec, true, 17, preserve);
    } else {
      emit_write_page_resolve_into_ex(w.a, w.size, slow, rec, 17, preserve);
    }
    auto s = e_.sink();
    if (wcache_host_reg) {
      ops::emit_add_x_uxtw(s, *wcache_host_reg, 12, 17);
      w.store_at(s, *wcache_host_reg, kNoReg, 0);
    } else {
      w.store_at(s, 12, 17, 0);
    }
  } else if (constant && (*constant & 0xFFF) % w.size == 0) {
    emit_write_page_resolve_const_ex(*constant, slow, 0, false, 10, preserve);
    w.store_at(e_.sink(), 12, kNoReg, *constant & 0xFFF);
  } else if (constant) {
    emit_write_page_resolve_const_ex(*constant, slow, 0, true, 10, preserve);
    w.store_at(e_.sink(), 12, 10, 0);
  } else {
    emit_write_page_resolve_into_ex(w.a, w.size, slow, 0, 10, preserve);
    w.store_at(e_.sink(), 12, 10, 0);
  }
  const CacheSnapshot snap = e_.snapshot_call_safe_caches();
  if (form == FlagForm::None) {
    emit_write_gen_update(rec, 1, join, true);
  } else {
    drop_gpr_cache_host_reg(e_.gpr_cache, 3);
    auto& m = e_.main_stream();
    ops::emit_add_x_imm(m, 3, 3, 1);
    ops::emit_stur_x(m, 3, 22, -0x20);
    ops::emit_str_x_uimm(e_.sink(), 3, rec, 0x10);
    bind_cached_join(join, form);
    // x3 is valid past the join from both sides: the fast path just advanced it, and the stub
    // returns the generation there.
    if (e_.cond_depth == 0) {
      gen_in_x3 = true;
      gen_mark_ = m.size();
    }
  }
  e_.restore_cache_snapshot(snap);
  if (seeding) {
    e_.last_write_addr = LastAddr{w.seed.base, w.seed.offset};
    e_.last_write_gen_stamped = e_.cond_depth == 0;
  }
  remember_cached_in(t14, t0);
  auto& c = e_.cold_stream();
  open_cold_path(slow, form == FlagForm::SaveRestore);
  // The value goes to w2 before the address goes to w1, as the value may itself be in w1. The
  // reverse clash, an address in w2, is refused by the callers.
  w.cold_value(c);
  if (w.a != 1) ops::emit_mov_w(c, 1, w.a);
  append_shard_mem_call(w.kind, w.pc, true);
  ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, e_.fault_epilogue_label());
  reload_fpscr_cache();
  if (t0 != kNoReg) ops::emit_ldr_w_uimm(c, 0, 21, 4u * t0);
  if (form != FlagForm::None) c.emit_word(kMsrNzcvX24);
  c.push({ColdKind::BLabel, join.index});
}

void MemoryEmitter::emit_fast_write(std::uint32_t size, std::uint32_t pc, std::uint8_t a, std::uint8_t v, bool from_s,
                                    std::uint8_t sreg, WcacheSeed seed) {
  if (size != 1 && size != 2 && size != 4) platform::die("internal error: entered unreachable code");
  const HelperKind kind = write_kind(size);
  if (a == 2) platform::die("store address in w2, which the slow path needs for the value");
  const std::uint32_t word = store_word(size, from_s);
  const std::uint8_t src = from_s ? sreg : v;
  WriteShape w{kind, size, pc, a, seed, true, true, {}, {}};
  w.store_at = [&](EmitSink s, std::uint8_t base, std::uint8_t index, std::uint32_t off) {
    if (index != kNoReg) return s.emit_list_push(rrr(word, src, base, index));
    at_offset(s, word, src, base, off);
  };
  w.cold_value = [&](ColdBuf& c) {
    if (from_s) {
      ops::emit_fmov_w_from_s(c, 2, sreg);
    } else if (v != 2) {
      ops::emit_mov_w(c, 2, v);
    }
  };
  write_access(w);
}

void MemoryEmitter::emit_fast_write64(std::uint32_t pc, std::uint8_t a, WcacheSeed seed) {
  if (a == 2) platform::die("store address in w2, which holds the value");
  // With both switches off, no cached w14 or w0 is carried over and a known constant address is
  // not used, so the page is resolved at run time.
  WriteShape w{HelperKind::Wr64, 8, pc, a, seed, false, false, {}, {}};
  w.store_at = [&](EmitSink s, std::uint8_t base, std::uint8_t index, std::uint32_t off) {
    if (index != kNoReg) return s.emit_list_push(rrr(kStrXUxtw, 2, base, index));
    ops::emit_str_x_uimm(s, 2, base, off);
  };
  w.cold_value = [](ColdBuf&) {};  // the caller put the value in x2
  write_access(w);
}

}  // namespace arm32_to_a64::emitter
