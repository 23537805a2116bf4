// Call-site flushes and reloads of pinned registers: short lists inline (two
// groups in the main stream, one in the cold stream), longer ones through one of
// the function's six shared stubs; subset forms for masks the translators derive;
// the cache snapshot around helper calls; the helper-call sampling words.
#include <cstdio>
#include <optional>
#include <string>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

// The limit is in groups as group_count counts them, not in registers: r4 to r7 make two groups,
// which stay inline in the main stream but go through a stub in the cold one.
std::size_t inline_limit(bool cold) { return cold ? 1 : 2; }

}  // namespace

// Keeps the pairs whose guest register has its bit set in the mask, in their old order, which
// group_count depends on. A pinned register that the function does not write needs no store at a
// flush. The & 31 keeps the shift defined.
GuestHostList written_only(const GuestHostList& list, std::uint32_t written) {
  GuestHostList out;
  for (auto p : list)
    if ((written >> (p.first & 31)) & 1) out.push_back(p);
  return out;
}

// Pairs neighbours greedily from the left when the second guest number is one above the first. The
// list 4, 5, 6, 8 gives (4, 5), (6), (8), so three groups; an unsorted list would give a higher
// count.
std::size_t group_count(const GuestHostList& list) {
  std::size_t groups = 0;
  for (std::size_t i = 0; i < list.size(); ++groups)
    i += i + 1 < list.size() && list[i + 1].first == list[i].first + 1 ? 2 : 1;
  return groups;
}

// One path for both register files and both directions: sregs picks S or core registers, reload
// picks loads instead of stores, and cold picks the stream.
void FnEmitter::spill_list(const GuestHostList& list, bool sregs, bool reload, bool cold) {
  ColdBuf& s = cold ? cold_stream() : main_stream();
  if (sregs) {
    emit_ops::spill_guest_sregs(s, list, reload);
  } else {
    emit_ops::spill_guest_regs(s, list, reload);
  }
}

// These caches describe the main stream at the point being emitted. The flush and reload helpers
// skip this reset for cold code, which is out of line and must not disturb that state.
void FnEmitter::reset_caches_after_call_site() {
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
  cond_cache.reset();
}

// Into the cold stream, the stubs the call sites used. The combined ones fall
// into their core-register part.
// After the function, each a local symbol of its own without a call-frame
// record: ko2vr_csf_ stores the S registers and goes on into the core stores
// of ko2vr_csgf_ (ko2vr_csr_ and ko2vr_csgr_ likewise for the reloads).
void FnEmitter::emit_call_site_stubs() {
  // The A64 encoding of RET through X30, which returns to the BL at the call site.
  constexpr std::uint32_t kRet = 0xD65F03C0;
  const GuestHostList v = written_only(cs_vfp_pins, written_vfp_pins);
  const GuestHostList g = written_only(cs_gpr_pins, written_gpr_pins);
  // Row order matters: csf and csr have no return of their own and must stand directly before csgf
  // and csgr, into which they run. Flush rows use the lists filtered by written registers, as the
  // call sites do, while reload rows use the full pin lists.
  const struct {
    bool used;
    const char* name;
    LabelId label;
    const GuestHostList* list;
    bool sregs, reload, ret;
  } stubs[] = {
      {csvf_used, "csvf", csvf_label, &v, true, false, true},
      {csf_used, "csf", csf_label, &v, true, false, false},
      {csgf_used, "csgf", csgf_label, &g, false, false, true},
      {csvr_used, "csvr", csvr_label, &cs_vfp_pins, true, true, true},
      {csr_used, "csr", csr_label, &cs_vfp_pins, true, true, false},
      {csgr_used, "csgr", csgr_label, &cs_gpr_pins, false, true, true},
  };
  char entry_hex[16];
  std::snprintf(entry_hex, sizeof entry_hex, "%08x", static_cast<unsigned>(func.entry));
  // Holds a symbol whose size has not been set yet, which happens after a row without a return.
  std::optional<a64_elf::SymId> open;
  for (const auto& st : stubs) {
    if (!st.used) continue;
    // Closes the fall-through part where the next stub begins, so its symbol covers its own stores
    // and not the shared tail.
    if (open) builder.set_sym_size(*open);
    open = builder.define_local_func_sym(std::string("ko2vr_") + st.name + "_" + entry_hex);
    builder.bind_label(st.label);
    if (st.sregs) {
      emit_ops::spill_guest_sregs(builder, *st.list, st.reload);
    } else {
      emit_ops::spill_guest_regs(builder, *st.list, st.reload);
    }
    if (!st.ret) continue;
    builder.emit_instruction_word(kRet);
    builder.set_sym_size(*open);
    open.reset();
  }
}

// Writes the changed call-site pins back before a call. One S group and one core group total two,
// so they are stored inline in the main stream, while the cold stream takes the stub. With nothing
// to store it emits nothing and leaves the caches alone.
void FnEmitter::emit_cs_flush_call_to(bool cold) {
  if (frameless_mode) return;
  const GuestHostList v = written_only(cs_vfp_pins, written_vfp_pins);
  const GuestHostList g = written_only(cs_gpr_pins, written_gpr_pins);
  const std::size_t total = group_count(v) + group_count(g);
  if (total == 0) return;
  if (total <= inline_limit(cold)) {
    spill_list(v, true, false, cold);
    spill_list(g, false, false, cold);
  } else {
    ColdBuf& s = cold ? cold_stream() : main_stream();
    LabelId stub = csf_label;
    if (v.empty()) {
      stub = csgf_label;
      csgf_used = true;
    } else if (g.empty()) {
      stub = csvf_label;
      csvf_used = true;
    } else {
      // The combined stub runs on into the core stub, so both must be marked; otherwise
      // emit_call_site_stubs would leave out the tail and csf would run into whatever follows.
      csf_used = csgf_used = true;
    }
    s.push({ColdKind::BlLabel, stub.index});
  }
  if (!cold) reset_caches_after_call_site();
}

// The core-register half of emit_cs_flush_call_to. It shares the csgf stub, which serves both as
// an entry of its own and as the tail of csf.
void FnEmitter::emit_csgpr_flush_call_to(bool cold) {
  if (frameless_mode) return;
  const GuestHostList g = written_only(cs_gpr_pins, written_gpr_pins);
  if (g.empty()) return;
  if (group_count(g) <= inline_limit(cold)) {
    spill_list(g, false, false, cold);
  } else {
    (cold ? cold_stream() : main_stream()).push({ColdKind::BlLabel, csgf_label.index});
    csgf_used = true;
  }
  if (!cold) reset_caches_after_call_site();
}

// Uses csvf rather than csf, because csf would go on to store the core registers too.
void FnEmitter::emit_csvfp_flush_call_to(bool cold) {
  if (frameless_mode) return;
  const GuestHostList v = written_only(cs_vfp_pins, written_vfp_pins);
  if (v.empty()) return;
  if (group_count(v) <= inline_limit(cold)) {
    spill_list(v, true, false, cold);
  } else {
    (cold ? cold_stream() : main_stream()).push({ColdKind::BlLabel, csvf_label.index});
    csvf_used = true;
  }
  if (!cold) reset_caches_after_call_site();
}

// Loads the full pin lists, not the written ones: the called code may have changed a guest
// register that this function merely reads. The S registers come first, in the inline form as in
// the csr stub.
void FnEmitter::emit_cs_reload_call_to(bool cold) {
  if (frameless_mode) return;
  const std::size_t total = group_count(cs_vfp_pins) + group_count(cs_gpr_pins);
  if (total == 0) return;
  if (total <= inline_limit(cold)) {
    spill_list(cs_vfp_pins, true, true, cold);
    spill_list(cs_gpr_pins, false, true, cold);
  } else {
    LabelId stub = csgr_label;
    if (has_cs_vfp_pins && has_cs_gpr_pins) {
      stub = csr_label;
      // As with the flush, csr has no return and needs csgr emitted behind it.
      csr_used = csgr_used = true;
    } else if (has_cs_vfp_pins) {
      stub = csvr_label;
      csvr_used = true;
    } else {
      csgr_used = true;
    }
    (cold ? cold_stream() : main_stream()).push({ColdKind::BlLabel, stub.index});
  }
  if (!cold) reset_caches_after_call_site();
}

// Loads the core pins alone, through the tail part of the combined reload stub when the list is
// too long for inline code.
void FnEmitter::emit_csgpr_reload_call_to(bool cold) {
  if (frameless_mode || !has_cs_gpr_pins) return;
  if (group_count(cs_gpr_pins) <= inline_limit(cold)) {
    spill_list(cs_gpr_pins, false, true, cold);
  } else {
    (cold ? cold_stream() : main_stream()).push({ColdKind::BlLabel, csgr_label.index});
    csgr_used = true;
  }
  if (!cold) reset_caches_after_call_site();
}

// Loads the S pins alone and needs csvr, the variant that returns by itself.
void FnEmitter::emit_csvfp_reload_call_to(bool cold) {
  if (frameless_mode || !has_cs_vfp_pins) return;
  if (group_count(cs_vfp_pins) <= inline_limit(cold)) {
    spill_list(cs_vfp_pins, true, true, cold);
  } else {
    (cold ? cold_stream() : main_stream()).push({ColdKind::BlLabel, csvr_label.index});
    csvr_used = true;
  }
  if (!cold) reset_caches_after_call_site();
}

// Stores a chosen subset inline whatever its length. With mask 0x0003, call-site pins r4 and r5
// and written mask 0x0031, the union 0x0033 shrinks to 0x0031, leaving r0, r4 and r5 where they
// are pinned. The caches are not reset here.
void FnEmitter::emit_flush_gpr_subset_to(std::uint16_t mask, bool with_cs, bool cold) {
  std::uint16_t set = mask;
  if (with_cs)
    for (auto [g, h] : cs_gpr_pins) set |= static_cast<std::uint16_t>(1u << (g & 15));
  spill_list(flush_promoted_gpr_items(set & written_gpr_pins), false, false, cold);
}

void FnEmitter::emit_flush_vfp_subset_to(std::uint32_t mask, bool with_cs, bool cold) {
  std::uint32_t set = mask;
  if (with_cs)
    for (auto [s, h] : cs_vfp_pins) set |= 1u << s;
  spill_list(flush_promoted_vfp_items(set & written_vfp_pins), true, false, cold);
}

// Does not filter by written registers, for the same reason as the full reload, and emits into the
// main stream.
void FnEmitter::emit_reload_gpr_subset(std::uint16_t mask, bool with_cs) {
  std::uint16_t set = mask;
  if (with_cs)
    for (auto [g, h] : cs_gpr_pins) set |= static_cast<std::uint16_t>(1u << (g & 15));
  spill_list(reload_promoted_gpr_items(set), false, true, false);
}

// The list builder named for flushing serves here too, since it merely selects pinned registers;
// the reload argument of spill_list sets the direction.
void FnEmitter::emit_reload_vfp_subset(std::uint32_t mask, bool with_cs) {
  std::uint32_t set = mask;
  if (with_cs)
    for (auto [s, h] : cs_vfp_pins) set |= 1u << s;
  spill_list(flush_promoted_vfp_items(set), true, true, false);
}

// Walks upwards so that neighbouring registers end up side by side and can be paired. Bits of
// unpinned registers are dropped, and r15 is outside the loop.
GuestHostList FnEmitter::flush_promoted_gpr_items(std::uint16_t mask) const {
  GuestHostList out;
  for (std::uint8_t r = 0; r < 15; ++r)
    if (((mask >> r) & 1) && plan.gpr_pins[r].pinned) out.emplace_back(r, plan.gpr_pins[r].host);
  return out;
}

GuestHostList FnEmitter::reload_promoted_gpr_items(std::uint16_t mask) const { return flush_promoted_gpr_items(mask); }

GuestHostList FnEmitter::flush_promoted_vfp_items(std::uint32_t mask) const {
  GuestHostList out;
  for (std::uint8_t s = 0; s < 32; ++s)
    if (((mask >> s) & 1) && plan.vfp_pins[s].pinned) out.emplace_back(s, plan.vfp_pins[s].host);
  return out;
}

// Keeps remembered addresses valid after rn has moved by delta: the same address is now offset -
// delta from the new base. Offset 8 after an increase of 16 becomes -8, while offset -4000 after
// an increase of 200 would be -4200, which is out of range, so the entry is dropped. The 64-bit
// arithmetic keeps the subtraction from overflowing.
void FnEmitter::shift_caches_on_rn_delta(std::uint8_t rn, std::int32_t delta) {
  auto in_range = [](std::int64_t o) { return o >= -4095 && o <= 4095; };
  if (last_read_addr && last_read_addr->base == rn) {
    const std::int64_t o = std::int64_t{last_read_addr->offset} - delta;
    if (in_range(o)) {
      last_read_addr->offset = static_cast<std::int32_t>(o);
    } else {
      last_read_addr.reset();
    }
  }
  if (last_write_addr && last_write_addr->base == rn) {
    const std::int64_t o = std::int64_t{last_write_addr->offset} - delta;
    if (in_range(o)) {
      last_write_addr->offset = static_cast<std::int32_t>(o);
    } else {
      last_write_addr.reset();
      // The stamp belongs to the remembered write address and must not outlive it.
      last_write_gen_stamped = false;
    }
  }
}

// Keeps the cache entries that still hold after a helper call. Under the A64 procedure call
// standard X19 to X28 and the low halves of V8 to V15 are preserved; of the former, just 19 and 25
// to 28 qualify here, and then only if pinned. Other entries become kNoHost.
CacheSnapshot FnEmitter::snapshot_call_safe_caches() const {
  CacheSnapshot s;
  for (std::size_t r = 0; r < 15; ++r) {
    const std::uint8_t c = gpr_cache[r];
    const bool callee_saved = c == 19 || (c >= 25 && c <= 28);
    s.gpr[r] = c == 31 || (callee_saved && ((pinned_host_mask >> c) & 1)) ? c : kNoHost;
  }
  for (std::size_t v = 0; v < 32; ++v) s.vfp[v] = vfp_cache[v] >= 8 && vfp_cache[v] <= 15 ? vfp_cache[v] : kNoHost;
  return s;
}

// Fills empty slots and leaves occupied ones alone, so an entry made since the snapshot wins over
// the older one. Inside conditional code it does nothing.
void FnEmitter::restore_cache_snapshot(const CacheSnapshot& snapshot) {
  if (cond_depth != 0) return;
  for (std::size_t r = 0; r < 15; ++r)
    if (gpr_cache[r] == kNoHost) gpr_cache[r] = snapshot.gpr[r];
  for (std::size_t v = 0; v < 32; ++v)
    if (vfp_cache[v] == kNoHost) vfp_cache[v] = snapshot.vfp[v];
}

void FnEmitter::emit_sample_helper_enter(std::uint32_t index) {
  if (!cfg.sample_profile) return;
  const std::uint32_t off = 8 * index;
  // The scaled 12-bit offset of a 64-bit load ends at 4095 * 8 = 0x7FF8, so index 4095 is the last
  // that can be encoded and 4096 stops the translation.
  if (off >= 0x8000) platform::die("unsigned load/store offset " + std::to_string(off) + " out of range");
  const auto counts = scratch.intern_sym(builder, "gKo2vrAotHelperCounts");
  const auto pc_word = scratch.intern_sym(builder, "gKo2vrAotSamplePc");
  // X9 is about to be overwritten, so a guest register cached there has to be forgotten first.
  drop_gpr_cache_host_reg(gpr_cache, 9);
  main_stream().push({ColdKind::AdrpSym, 9, counts.index});
  main_stream().push({ColdKind::AddLo12Sym, 9, pack(9, counts.index)});
  auto s = sink();
  emit_ops::emit_ldr_x_uimm(s, 10, 9, off);
  s.emit_list_push(0x9100054A);  // ADD X10, X10, #1
  emit_ops::emit_str_x_uimm(s, 10, 9, off);
  drop_gpr_cache_host_reg(gpr_cache, 9);
  main_stream().push({ColdKind::AdrpSym, 9, pc_word.index});
  main_stream().push({ColdKind::AddLo12Sym, 9, pack(9, pc_word.index)});
  auto s2 = sink();
  // Publishes the helper in the word that otherwise holds a function entry: index 4 is written as
  // 0xF0000005. emit_sample_helper_leave puts the entry back.
  emit_ops::emit_mov_w_imm32(s2, 10, 0xF0000000u | (index + 1));
  s2.emit_list_push(0xB900012A);  // STR W10, [X9]
}

// Undoes the marker set on entering the helper by storing this function's entry in the same word;
// the per-helper counter is left as it is.
void FnEmitter::emit_sample_helper_leave() {
  if (!cfg.sample_profile) return;
  const auto pc_word = scratch.intern_sym(builder, "gKo2vrAotSamplePc");
  drop_gpr_cache_host_reg(gpr_cache, 9);
  main_stream().push({ColdKind::AdrpSym, 9, pc_word.index});
  main_stream().push({ColdKind::AddLo12Sym, 9, pack(9, pc_word.index)});
  auto s = sink();
  emit_ops::emit_mov_w_imm32(s, 10, func.entry);
  s.emit_list_push(0xB900012A);  // STR W10, [X9]
}

}  // namespace arm32_to_a64::emitter
