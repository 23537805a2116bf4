// Transfers and lattice operations of FrameRecord and SavedRegState. Stack
// arithmetic is done in 64 bits; a result outside 32 bits takes the
// conservative answer (unknown frame, forgotten stack) instead of wrapping.
#include "arm32_to_a64/analysis/frame_lattice.hpp"

#include <optional>

#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "arm32_to_a64/ir/insn_effects.hpp"

namespace arm32_to_a64::program_info {

using namespace insn_bits;

namespace {

constexpr std::uint16_t kSp = 1u << 13, kLr = 1u << 14;

// Gives no value when the sum leaves the 32-bit range, for example INT32_MIN plus -4, and each
// caller then takes its conservative answer.
std::optional<std::int32_t> add_offset(std::int32_t a, std::int64_t b) {
  std::int64_t v = std::int64_t(a) + b;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Fixed AL forms shared by both transfers (bit 28 is covered by the AL test).
bool is_push(std::uint32_t w) { return (w & 0xEFFFA000) == 0xE92D0000 && (w & 0x5FFF) != 0; }
bool is_pop(std::uint32_t w) { return (w & 0xEFFFA000) == 0xE8BD0000 && (w & 0x5FFF) != 0; }
// A step of at least 4 keeps the stored word wholly below the old sp, so it cannot overlap a word
// saved there.
bool is_str_pre_sp(std::uint32_t w) { return (w & 0xEFFF0000) == 0xE52D0000 && (w & 0xFFF) > 3; }
bool is_ldr_post_sp(std::uint32_t w) {
  std::uint32_t t = field(w, 12);
  return (w & 0xEFFF0000) == 0xE49D0000 && (w & 0xFFF) > 3 && t != 13 && t != 15;
}
// Bits 22 and 8 are left out of the mask, so both single and double lists match.
bool is_vpush(std::uint32_t w) { return (w & 0xEFBF0E00) == 0xED2D0A00; }
bool is_vpop(std::uint32_t w) { return (w & 0xEFBF0E00) == 0xECBD0A00; }
bool is_sub_sp_imm(std::uint32_t w) { return (w & 0xEFFFF000) == 0xE24DD000; }
bool is_add_sp_imm(std::uint32_t w) { return (w & 0xEFFFF000) == 0xE28DD000; }
bool is_svc(std::uint32_t w) { return (w & 0x0F000000) == 0x0F000000; }

// State 2 is final: frame_record_transfer returns it unchanged for every further instruction.
FrameRecord unknown_frame() {
  FrameRecord r;
  r.frame_state = 2;
  return r;
}

// Moves sp up to n. A slot at or above n stays valid. A slot below n is given up, which is allowed
// only if lr holds its entry value again: with the slot at -4 and n = 0, a reloaded lr leads back
// to a frame without a slot, otherwise the frame is unknown.
FrameRecord keep_or_release(FrameRecord s, std::optional<std::int32_t> n) {
  if (!n) return unknown_frame();
  if (s.frame_state == 0) {
    s.sp_offset = *n;
    return s;
  }
  if (s.lr_slot >= *n) {
    s.sp_offset = *n;
    return s;
  }
  if (!s.lr_live) return unknown_frame();
  FrameRecord r;
  r.sp_offset = *n;
  return r;
}

// PUSH and STR lr, [sp, #-imm]! share this: `lr_at` is where lr lands when
// it is stored, absent when it is not.
FrameRecord frame_push(FrameRecord s, std::optional<std::int32_t> n,
                       std::optional<std::int64_t> lr_at) {
  if (!n) return unknown_frame();
  // lr is already saved at or above sp, so a push only lowers sp, and a second store of lr does
  // not replace the first slot.
  if (s.frame_state == 1 && s.lr_slot >= s.sp_offset) {
    s.sp_offset = *n;
    return s;
  }
  // Here the slot lies below sp, where the push may overwrite it, so lr itself must still hold the
  // entry value.
  if (s.frame_state == 1 && !s.lr_live) return unknown_frame();
  FrameRecord r;
  r.sp_offset = *n;
  if (lr_at) {
    auto slot = add_offset(*n, *lr_at);
    if (!slot) return unknown_frame();
    r.frame_state = 1;
    r.lr_slot = *slot;
    r.lr_live = 1;
  }
  return r;
}

// Handles every instruction without a fixed form, including conditional ones. It follows no change
// of sp, so a write to sp ends the tracking.
FrameRecord frame_generic(FrameRecord s, std::uint32_t w) {
  GprVfpRw rw = insn_gpr_vfp_rw(w);
  if (rw.gpr_write & kSp) return unknown_frame();
  bool writes_lr = rw.gpr_write & kLr;
  if (s.frame_state == 1) {
    // An access through sp may hit the slot. The copy is then no longer trusted and the frame goes
    // back to having no slot, which needs lr itself to be intact.
    if ((rw.gpr_read & kSp) && !liveness::sp_slot_untouched(w, s.sp_offset, s.lr_slot)) {
      if (!s.lr_live || writes_lr) return unknown_frame();
      s.frame_state = 0;
    } else if (writes_lr) {
      // The slot still holds the entry value, so losing lr is not final: a later load from the
      // slot makes it live again.
      s.lr_live = 0;
    }
  } else if (writes_lr) {
    // Keeps the rule that in state 0 lr holds its entry value, which the later stores of lr rely
    // on.
    return unknown_frame();
  }
  if (writes_pc(w)) return unknown_frame();
  return s;
}

}  // namespace

bool writes_pc(std::uint32_t w) {
  if ((w & 0x0C10F000) == 0x0410F000) return true;  // LDR pc
  if ((w & 0x0E108000) == 0x08108000) return true;  // LDM listing pc
  // Data processing with pc as destination. Test operations are excluded because they write no
  // register, whatever that field holds.
  return (w & 0x0C000000) == 0 && field(w, 12) == 15 && !dp_is_test(dp_op(w));
}

FrameRecord frame_record_transfer(FrameRecord s, std::uint32_t w) {
  if (s.frame_state == 2) return s;
  std::uint32_t c = cond(w);
  if (c == 15) return liveness::is_hint_or_barrier(w) ? s : unknown_frame();
  if (is_svc(w)) return s;
  // The forms below assume that the instruction is executed, so a conditional one must take the
  // generic path.
  if (c != 14) return frame_generic(s, w);
  std::int32_t sp = s.sp_offset;
  std::uint32_t imm12 = w & 0xFFF, imm8 = w & 0xFF;
  bool st1 = s.frame_state == 1;
  if (is_push(w)) {
    auto n = add_offset(sp, -4 * std::int64_t(popcount16(w & 0x5FFF)));
    std::optional<std::int64_t> lr_at;
    // lr lies above the listed registers r0 to r12. For a push of r4 and lr from sp 0, n is -8 and
    // lr_at is 4, so the slot is at -4.
    if (bit(w, 14)) lr_at = 4 * std::int64_t(popcount16(w & 0x1FFF));
    return frame_push(s, n, lr_at);
  }
  if (is_str_pre_sp(w)) {
    std::optional<std::int64_t> lr_at;
    if (field(w, 12) == 14) lr_at = 0;
    return frame_push(s, add_offset(sp, -std::int64_t(imm12)), lr_at);
  }
  if (is_vpush(w)) {
    if (imm8 == 0) return unknown_frame();
    auto n = add_offset(sp, -4 * std::int64_t(imm8));
    if (!n) return unknown_frame();
    // The slot lies below sp, as in frame_push: the pushed registers may overwrite it, so it is
    // dropped if lr is live.
    if (st1 && s.lr_slot < sp) {
      if (!s.lr_live) return unknown_frame();
      FrameRecord r;
      r.sp_offset = *n;
      return r;
    }
    s.sp_offset = *n;
    return s;
  }
  if (is_sub_sp_imm(w)) {
    auto n = add_offset(sp, -std::int64_t(dp_imm(w)));
    if (!n) return unknown_frame();
    s.sp_offset = *n;
    return s;
  }
  if (is_add_sp_imm(w)) return keep_or_release(s, add_offset(sp, dp_imm(w)));
  if (is_vpop(w)) {
    if (imm8 == 0) return unknown_frame();
    return keep_or_release(s, add_offset(sp, 4 * std::int64_t(imm8)));
  }
  if (is_pop(w)) {
    auto n = add_offset(sp, 4 * std::int64_t(popcount16(w & 0x5FFF)));
    bool lr_listed = bit(w, 14);
    if (!st1) {
      if (lr_listed) return unknown_frame();
      return keep_or_release(s, n);
    }
    // lr counts as restored only if its word comes from the slot: with sp at -8, a pop of r4 and
    // lr loads lr from -8 + 4 = -4. This must be settled before keep_or_release, which reads
    // lr_live when the slot is released.
    if (lr_listed) s.lr_live = std::int64_t(sp) + 4 * popcount16(w & 0x1FFF) == s.lr_slot;
    return keep_or_release(s, n);
  }
  if (is_ldr_post_sp(w)) {
    auto n = add_offset(sp, imm12);
    bool to_lr = field(w, 12) == 14;
    if (!st1) {
      if (to_lr) return unknown_frame();
      return keep_or_release(s, n);
    }
    if (to_lr) s.lr_live = sp == s.lr_slot;
    return keep_or_release(s, n);
  }
  // Only without a slot. With one, the store goes to the generic path, which checks whether it
  // hits the existing slot.
  if ((w & 0xEFFFF000) == 0xE58DE000 && s.frame_state == 0) {  // STR lr, [sp, #imm]
    auto slot = add_offset(sp, imm12);
    if (!slot) return unknown_frame();
    s.frame_state = 1;
    s.lr_slot = *slot;
    s.lr_live = 1;
    return s;
  }
  if ((w & 0xEFFFF000) == 0xE59DE000 && st1) {  // LDR lr, [sp, #imm]
    s.lr_live = std::int64_t(sp) + imm12 == s.lr_slot;
    return s;
  }
  return frame_generic(s, w);
}

namespace {

// Returns -1 for registers that are not tracked. save, restore and lose ignore -1, so callers can
// pass any register number.
int core_slot(std::uint32_t r) { return r >= 4 && r <= 11 ? int(r) - 4 : -1; }
int vfp_slot(std::uint32_t s) { return s >= 16 && s < 32 ? int(s) - 16 + kCoreSlots : -1; }

// Gives up a stack copy: what remains is the register itself, which is lost if its state was 2 and
// otherwise still holds the value.
void normalise(SavedRegSlot& s) {
  if (s.kind == 1) s.kind = s.reg_state == 2 ? 2 : 0;
}

void save(SavedRegState& st, int slot, std::int32_t at) {
  if (slot < 0) return;
  SavedRegSlot& s = st.slots[slot];
  // Only a value still held in its register gets a slot. A second save keeps the first slot, and a
  // lost value is not recorded as a copy.
  if (s.kind != 0) return;
  s.kind = 1;
  s.copy_state = s.reg_state;
  s.slot_offset = at;
}

// A load overwrites the register. Without a copy, the entry value is gone; with one, loading from
// the recorded offset brings back the state at the time of the save, and any other address gives
// state 2 while the copy stays usable.
void restore(SavedRegState& st, int slot, std::optional<std::int64_t> from) {
  if (slot < 0) return;
  SavedRegSlot& s = st.slots[slot];
  if (s.kind != 1) {
    s.kind = 2;
    return;
  }
  s.reg_state = from && s.slot_offset == *from ? s.copy_state : 2;
}

void lose(SavedRegState& st, int slot) {
  if (slot >= 0) st.slots[slot].kind = 2;
}

// First single register and count of a VPUSH/VPOP; false for the forms the
// transfer does not follow (d16 and up, empty or overlong lists).
bool vfp_range(std::uint32_t w, std::uint32_t& first, std::uint32_t& n) {
  bool dbl = bit(w, 8);
  if (dbl && bit(w, 22)) return false;
  // Counts in single registers. A VPUSH of d8 and d9 has field 8 and a count of 4, so it covers
  // s16 to s19.
  first = 2 * field(w, 12) + (dbl ? 0 : bit(w, 22));
  n = w & 0xFF;
  return n != 0 && first + n <= 32;
}

SavedRegState saved_generic(SavedRegState st, std::uint32_t w) {
  GprVfpRw rw = insn_gpr_vfp_rw(w);
  // A write to sp drops all copies first. The writes below then find no copy to fall back on, so a
  // register written by the same instruction is lost.
  if (rw.gpr_write & kSp) {
    st = forget_stack_slots(st);
  } else if ((rw.gpr_read & kSp) && (st.sp_known & 1)) {
    for (auto& s : st.slots)
      if (s.kind == 1 && !liveness::sp_slot_untouched(w, st.sp_offset, s.slot_offset)) normalise(s);
  }
  for (int i = 0; i < kSavedSlots; ++i) {
    bool written = i < kCoreSlots ? (rw.gpr_write >> (i + 4)) & 1
                                  : (rw.vfp_write >> (i - kCoreSlots + 16)) & 1;
    if (!written) continue;
    SavedRegSlot& s = st.slots[i];
    // A written register with a stack copy stays kind 1, so the epilogue can still reload it.
    if (s.kind != 1) s.kind = 2;
    s.reg_state = 2;
  }
  // Control leaves through this instruction in a way the state does not follow, so nothing is
  // claimed afterwards.
  if (writes_pc(w)) return saved_reg_lost();
  return st;
}

// Singles (or double halves) named by a VLDR/VSTR at [sp, #imm].
int vfp_ldst_regs(std::uint32_t w, std::uint32_t regs[2]) {
  if (bit(w, 8)) {
    regs[0] = 2 * field(w, 12);
    regs[1] = regs[0] + 1;
    return 2;
  }
  regs[0] = 2 * field(w, 12) + bit(w, 22);
  return 1;
}

}  // namespace

SavedRegState saved_reg_lost() {
  SavedRegState st;
  st.sp_known = 0;
  for (auto& s : st.slots) s.kind = 2;
  return st;
}

SavedRegState saved_reg_transfer(SavedRegState st, std::uint32_t w) {
  std::uint32_t c = cond(w);
  if (c == 15) return liveness::is_hint_or_barrier(w) ? st : saved_reg_lost();
  // The supervisor call is taken to change every tracked register, while copies on the stack
  // survive and can be reloaded.
  if (is_svc(w)) {
    for (auto& s : st.slots) {
      if (s.kind != 1) s.kind = 2;
      s.reg_state = 2;
    }
    return st;
  }
  // A conditional save may not happen and an unknown sp gives no address, so neither may create or
  // use a slot.
  if (c != 14 || !(st.sp_known & 1)) return saved_generic(st, w);
  std::int32_t sp = st.sp_offset;
  std::uint32_t imm12 = w & 0xFFF, imm8 = w & 0xFF, rt = field(w, 12);
  if (is_push(w)) {
    std::uint32_t list = w & 0x5FFF;
    auto n = add_offset(sp, -4 * std::int64_t(popcount16(list)));
    if (!n) return forget_stack_slots(st);
    std::int64_t place = *n;
    for (std::uint32_t r = 0; r < 15; ++r) {
      if (!((list >> r) & 1)) continue;
      save(st, core_slot(r), static_cast<std::int32_t>(place));
      // Steps for every listed register, tracked or not, to keep the addresses right: a push of
      // r3, r4 and lr from sp 0 puts r3 at -12, r4 at -8 and lr at -4.
      place += 4;
    }
    st.sp_offset = *n;
    return st;
  }
  if (is_str_pre_sp(w)) {
    auto n = add_offset(sp, -std::int64_t(imm12));
    if (!n) return forget_stack_slots(st);
    save(st, core_slot(rt), *n);
    st.sp_offset = *n;
    return st;
  }
  if (is_vpush(w)) {
    std::uint32_t first, n;
    if (!vfp_range(w, first, n)) return forget_stack_slots(st);
    auto nsp = add_offset(sp, -4 * std::int64_t(n));
    if (!nsp) return forget_stack_slots(st);
    for (std::uint32_t k = 0; k < n; ++k)
      save(st, vfp_slot(first + k), static_cast<std::int32_t>(std::int64_t(*nsp) + 4 * k));
    st.sp_offset = *nsp;
    return st;
  }
  if (is_sub_sp_imm(w)) {
    auto n = add_offset(sp, -std::int64_t(dp_imm(w)));
    if (!n) return forget_stack_slots(st);
    st.sp_offset = *n;
    return st;
  }
  if (is_add_sp_imm(w)) {
    auto n = add_offset(sp, dp_imm(w));
    if (!n) return forget_stack_slots(st);
    st.sp_offset = *n;
    // Words below sp may be overwritten by a later push. Dropping them as soon as sp rises keeps
    // every remaining slot at or above sp, which is why the push forms need no overlap check.
    return drop_popped_slots(st, *n);
  }
  if (is_pop(w)) {
    std::uint32_t list = w & 0x5FFF;
    auto n = add_offset(sp, 4 * std::int64_t(popcount16(list)));
    if (!n) {
      st = forget_stack_slots(st);
      // The registers are still loaded although the address is out of range, so those listed are
      // lost.
      for (std::uint32_t r = 4; r <= 11; ++r)
        if ((list >> r) & 1) lose(st, core_slot(r));
      return st;
    }
    std::int64_t place = sp;
    for (std::uint32_t r = 0; r < 15; ++r) {
      if (!((list >> r) & 1)) continue;
      // Restores come before the drop below, which would discard the slots they read. With sp at
      // -8, a pop of r4 and r5 reads -8 and -4, sets both states from their copies, and the drop
      // at sp 0 then leaves the values in registers only.
      restore(st, core_slot(r), place);
      place += 4;
    }
    st.sp_offset = *n;
    return drop_popped_slots(st, *n);
  }
  if (is_ldr_post_sp(w)) {
    auto n = add_offset(sp, imm12);
    if (!n) {
      st = forget_stack_slots(st);
      lose(st, core_slot(rt));
      return st;
    }
    restore(st, core_slot(rt), sp);
    st.sp_offset = *n;
    return drop_popped_slots(st, *n);
  }
  if (is_vpop(w)) {
    std::uint32_t first, n;
    std::optional<std::int32_t> nsp;
    if (vfp_range(w, first, n)) nsp = add_offset(sp, 4 * std::int64_t(n));
    if (!nsp) {
      st = forget_stack_slots(st);
      // The list could not be followed, so every VFP slot counts as overwritten.
      for (int i = kCoreSlots; i < kSavedSlots; ++i) st.slots[i].kind = 2;
      return st;
    }
    for (std::uint32_t k = 0; k < n; ++k) restore(st, vfp_slot(first + k), std::int64_t(sp) + 4 * k);
    st.sp_offset = *nsp;
    return drop_popped_slots(st, *nsp);
  }
  if ((w & 0xEFFF0000) == 0xE58D0000) {  // STR Rt, [sp, #imm]
    if (auto a = add_offset(sp, imm12)) {
      auto hi = add_offset(*a, 4);
      // Old copies under the stored word go first, then the new one is recorded. In the other
      // order the new slot would be dropped at once. It also settles a store of a changed register
      // over its own slot: the value becomes lost and save does not record it.
      st = drop_overlapping_slots(st, *a, hi ? *hi : INT32_MAX);
      save(st, core_slot(rt), *a);
      return st;
    }
    return saved_generic(st, w);
  }
  if ((w & 0xEFFF0000) == 0xE59D0000 && rt != 13 && rt != 15) {  // LDR Rt, [sp, #imm]
    auto a = add_offset(sp, imm12);
    restore(st, core_slot(rt), a ? std::optional<std::int64_t>(*a) : std::nullopt);
    return st;
  }
  // Doubles from d16 up lie outside the tracked singles and go to the generic path.
  bool vfp_sp_imm = !(bit(w, 8) && bit(w, 22));
  if ((w & 0xEFBF0E00) == 0xED8D0A00 && vfp_sp_imm) {  // VSTR [sp, #imm]
    if (auto a = add_offset(sp, 4 * std::int64_t(imm8))) {
      std::uint32_t regs[2];
      int cnt = vfp_ldst_regs(w, regs);
      auto hi = add_offset(*a, 4 * cnt);
      st = drop_overlapping_slots(st, *a, hi ? *hi : INT32_MAX);
      // Each half of a double gets its own slot: d8 stored at -8 puts s16 at -8 and s17 at -4.
      for (int k = 0; k < cnt; ++k)
        if (auto at = add_offset(*a, 4 * k)) save(st, vfp_slot(regs[k]), *at);
      return st;
    }
    return saved_generic(st, w);
  }
  if ((w & 0xEFBF0E00) == 0xED9D0A00 && vfp_sp_imm) {  // VLDR [sp, #imm]
    auto a = add_offset(sp, 4 * std::int64_t(imm8));
    std::uint32_t regs[2];
    int cnt = vfp_ldst_regs(w, regs);
    for (int k = 0; k < cnt; ++k)
      restore(st, vfp_slot(regs[k]), a ? std::optional<std::int64_t>(std::int64_t(*a) + 4 * k)
                                       : std::nullopt);
    return st;
  }
  return saved_generic(st, w);
}

namespace {

// Combines two slots by what their registers hold. A value lost on one side is lost, and trust in
// a callee on one side carries over to the result.
SavedRegSlot join_without_copies(SavedRegSlot a, SavedRegSlot b) {
  normalise(a);
  normalise(b);
  SavedRegSlot r;
  if (a.kind == 2 || b.kind == 2) {
    r.kind = 2;
    r.reg_state = 2;
    return r;
  }
  r.reg_state = (a.reg_state == 1 || b.reg_state == 1) ? 1 : 0;
  return r;
}

}  // namespace

SavedRegState saved_reg_join(const SavedRegState& a, const SavedRegState& b) {
  if (saved_reg_equal(a, b)) return a;
  SavedRegState r;
  // Slot offsets are relative to the entry sp, so copies are kept only when both paths know sp and
  // agree on it.
  bool same_sp = a.sp_known != 0 && (b.sp_known & 1) && a.sp_offset == b.sp_offset;
  r.sp_known = same_sp ? 1 : 0;
  r.sp_offset = same_sp ? a.sp_offset : 0;
  for (int i = 0; i < kSavedSlots; ++i) {
    const SavedRegSlot &x = a.slots[i], &y = b.slots[i];
    SavedRegSlot& out = r.slots[i];
    if (!same_sp) {
      out = join_without_copies(x, y);
    } else if (x.kind == 2 || y.kind == 2) {
      out = SavedRegSlot{2, 2, 0, 0};
    } else if (x.kind == 1 && y.kind == 1 && x.slot_offset == y.slot_offset) {
      out.kind = 1;
      out.slot_offset = x.slot_offset;
      out.reg_state = (x.reg_state == 2 || y.reg_state == 2) ? 2
                      : (x.reg_state == 1 || y.reg_state == 1) ? 1 : 0;
      out.copy_state = (x.copy_state == 1 || y.copy_state == 1) ? 1 : 0;
    } else {
      // Only one path has a copy, or the offsets differ, so a later load cannot count on either
      // place.
      out = join_without_copies(x, y);
    }
  }
  return r;
}

// Compares only fields that have a meaning for the slot's kind: leftovers in a lost slot, or an
// offset with sp unknown, do not count as a change and so do not requeue blocks in the solver.
bool saved_reg_equal(const SavedRegState& a, const SavedRegState& b) {
  if (a.sp_known == 0) {
    if (b.sp_known & 1) return false;
  } else if (!(b.sp_known & 1) || a.sp_offset != b.sp_offset) {
    return false;
  }
  for (int i = 0; i < kSavedSlots; ++i) {
    const SavedRegSlot &x = a.slots[i], &y = b.slots[i];
    if (x.kind != y.kind) return false;
    if (x.kind == 0 && x.reg_state != y.reg_state) return false;
    if (x.kind == 1 && (x.slot_offset != y.slot_offset || x.copy_state != y.copy_state ||
                        x.reg_state != y.reg_state))
      return false;
  }
  return true;
}

// Without a known sp no load can be matched to a slot, so every copy is dropped and only values
// still in registers remain.
SavedRegState forget_stack_slots(SavedRegState st) {
  st.sp_known = 0;
  for (auto& s : st.slots) normalise(s);
  return st;
}

SavedRegState drop_popped_slots(SavedRegState st, std::int32_t new_sp) {
  for (auto& s : st.slots)
    if (s.kind == 1 && s.slot_offset < new_sp) normalise(s);
  return st;
}

// The range is half open and a slot covers 4 bytes: a store over -8 to -4 drops a slot at -8 but
// keeps one at -4. The sum is done in 64 bits so that it cannot overflow near INT32_MAX.
SavedRegState drop_overlapping_slots(SavedRegState st, std::int32_t lo, std::int32_t hi) {
  for (auto& s : st.slots)
    if (s.kind == 1 && std::int64_t(lo) < std::int64_t(s.slot_offset) + 4 && s.slot_offset < hi)
      normalise(s);
  return st;
}

// Nothing is known about the callee, so all tracked registers count as overwritten, but copies in
// the caller's frame are taken to survive.
SavedRegState clobber_for_unknown_call(SavedRegState st) {
  for (auto& s : st.slots) {
    if (s.kind != 1) s.kind = 2;
    s.reg_state = 2;
  }
  return st;
}

// Marks values that now depend on the callee. copy_state stays as it was, because a word saved
// before the call does not pass through the callee's registers, so a reload regains the strict
// claim.
SavedRegState mark_callee_preserved(SavedRegState st) {
  for (auto& s : st.slots) {
    if (s.kind == 0) s.reg_state = 1;
    else if (s.kind == 1 && s.reg_state != 2) s.reg_state = 1;
  }
  return st;
}

}  // namespace arm32_to_a64::program_info
