// Front ends of the single and extra transfers (LDR/STR/LDRB/STRB, LDRH/STRH/
// LDRSB/LDRSH/LDRD/STRD) in every addressing mode: fold a PC-relative literal
// when the code image holds it, else compute the address into w13 (or the new
// base into w14 for the write-back forms), run the read or write path and write
// the base back. A load into PC hands the target to the exit paths.
#include <initializer_list>
#include <string>
#include <utility>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using a64_elf::encode::A64Shift;
using insn_bits::bit;
using insn_bits::field;

// n goes in at bit 10, and the immediate scales by four, so r3 gives 0xB9000EBF, a store to x21 +
// 12. It clears a guest register's slot without a scratch register.
constexpr std::uint32_t kStrWzrX21 = 0xB90002BF;  // STR WZR, [x21, #4n]
constexpr std::uint32_t kExtrW10W11 = 0x1380056A;  // EXTR W10, W11, Wm, #1 (Rm at bit 16)

// Fields of a transfer word common to both front ends.
struct Transfer {
  // L alone does not tell loads from stores in the extra encodings: LDRD has it clear, so the
  // extra front ends also look at bits 5 and 6.
  bool p, u, w, l;
  std::uint8_t rn, rt;
  bool offset_form() const { return p && !w; }
  // A post-indexed form writes the base back whether or not W is set, so W matters just for P = 1.
  bool writeback() const { return !p || w; }
};

Transfer decode(std::uint32_t word) {
  return {bit(word, 24) != 0,
          bit(word, 23) != 0,
          bit(word, 21) != 0,
          bit(word, 20) != 0,
          static_cast<std::uint8_t>(field(word, 16)),
          static_cast<std::uint8_t>(field(word, 12))};
}

}  // namespace

// Both address caches are keyed by a guest base register. Once rt gets a new value, a cached
// address on it describes the old one and must go. The stamp flag belongs to the write cache entry
// and is cleared with it.
void MemoryEmitter::drop_caches_of(std::uint8_t rt) {
  if (e_.last_read_addr && e_.last_read_addr->base == rt) e_.last_read_addr.reset();
  if (e_.last_write_addr && e_.last_write_addr->base == rt) {
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
  }
}

// d must be the pin's own host register when rt is pinned, because nothing is copied then. An
// unpinned rt has its value stored from d. The caches are dropped in both cases.
void MemoryEmitter::finish_load(std::uint8_t rt, std::uint8_t d) {
  drop_caches_of(rt);
  if (!e_.plan.gpr_pins[rt].pinned) e_.store_guest_reg_raw(d, rt);
}

// The register holding a store's value: kept copies where the paths allow them.
std::uint8_t MemoryEmitter::store_value(std::uint8_t rt, std::uint32_t pc, std::uint8_t addr) {
  auto s = e_.sink();
  // A guest read of PC yields the instruction's address plus 8, a constant known here, so no guest
  // slot is read.
  if (rt == 15) {
    ops::emit_mov_w_imm32(s, 2, pc + 8);
    return 2;
  }
  if (e_.plan.gpr_pins[rt].pinned) return e_.plan.gpr_pins[rt].host;
  const std::uint8_t c = e_.gpr_cache[rt];
  if (c == kNoHost) {
    e_.emit_load_guest_reg(2, rt, pc);
    return 2;
  }
  // The kept copy is used in place when it is the zero register, w2 itself or a host register in
  // the pinned mask. A copy in w14 qualifies just when the address is elsewhere, since w14 cannot
  // hold both. Testing c < 29 first keeps register 31 out of the mask test. Other copies are moved
  // to w2.
  const bool call_safe = c < 29 && ((e_.pinned_host_mask >> c) & 1);
  if (c == 31 || c == 2 || call_safe || (c == 14 && addr != 14)) return c;
  ops::emit_mov_w(s, 2, c);
  return 2;
}

// The seeds of an immediate transfer: an offset-form access counts through
// its substituted base; a load seeds the write cache when the plan names it
// for the stores after it, else maybe the read cache; a store the write
// cache. No load seeds a base it overwrites.
MemoryEmitter::AccessSeeds MemoryEmitter::access_seeds(std::uint32_t pc, bool load, bool offset_form,
                                                       std::uint8_t rn, std::int32_t offset,
                                                       std::initializer_list<std::uint8_t> written,
                                                       bool load_seeds_write) {
  AccessSeeds out;
  const auto [base, at] = cached_access_base(pc, rn, offset_form, offset);
  if (load)
    for (std::uint8_t r : written)
      if (r == 15 || r == base || r == rn) return out;
  // A store asks for a write seed at once, while a load must pass the extra conditions first. A
  // read seed is requested only if no write seed was enabled, so one load does not feed both
  // caches.
  if (!load) {
    out.write = write_seed(pc, base, at);
  } else if (load_seeds_write && offset_form && e_.deferred_gen_reg && wcache_seeds.count(pc)) {
    out.write = write_seed(pc, base, at);
  }
  if (load && !out.write.enable) out.read = read_seed(pc, base, at);
  // Write seeds depend on the deferred generation register. The store branch above does not test
  // for it, so its seed is cancelled here, while a read seed stays.
  if (!e_.deferred_gen_reg) out.write = {};
  return out;
}

bool MemoryEmitter::fold_literal(std::uint32_t word, std::uint32_t pc, std::uint64_t mode) {
  const Transfer t = decode(word);
  if (!e_.cfg.literal_folding || !e_.cfg.code_image) return false;
  // Folding takes an immediate-offset load based on PC with no write-back. The address is then a
  // constant: a register offset would make it depend on run-time state.
  if (bit(word, 25) || !t.offset_form() || !t.l || t.rn != 15) return false;
  const bool byte = bit(word, 22);
  if (t.rt == 15 && (byte || (mode & 0xFF) == 0)) return false;
  const std::uint32_t off = field(word, 0, 12);
  // The sum is kept in 64 bits so that running past the top of the guest space stays visible. With
  // pc = 0xFFFFFFF0 and offset 6 the address is 0xFFFFFFFE, and a word there ends at 0x100000002,
  // which the next test refuses.
  const std::uint64_t addr = std::uint64_t{pc} + 8 + (t.u ? off : 0) - (t.u ? 0 : off);
  if (addr + (byte ? 1 : 4) > 0x100000000ull) return false;
  const auto value = ir::read_image_constant(*e_.cfg.code_image, static_cast<std::uint32_t>(addr), byte ? 1 : 4);
  if (!value) return false;
  e_.scratch.literal_addresses.insert(static_cast<std::uint32_t>(addr));
  const auto v = static_cast<std::uint32_t>(*value);
  // A constant loaded into PC is a known target, so it becomes a direct transfer of control and no
  // register is written.
  if (t.rt == 15) {
    e_.emit_goto_or_branch(v);
    return true;
  }
  const auto& pin = e_.plan.gpr_pins[t.rt];
  drop_caches_of(t.rt);
  auto s = e_.sink();
  // Zero needs no scratch register when the destination lives in its guest slot. A pinned
  // destination still needs the move, because its value is held in the host register.
  if (v == 0 && !pin.pinned) {
    s.emit_list_push(kStrWzrX21 | std::uint32_t{t.rt} << 10);
    return true;
  }
  ops::emit_mov_w_imm32(s, pin.pinned ? pin.host : 10, v);
  if (!pin.pinned) e_.store_guest_reg_raw(10, t.rt);
  return true;
}

// The specialised forms are tried before the general path. One that returns true has emitted the
// whole transfer, including any write-back, since nothing is added after it. The general path then
// settles the address in a, performs the access and updates the base last.
void MemoryEmitter::emit_single_memory(std::uint32_t word, std::uint32_t pc, std::uint64_t mode) {
  if (fold_literal(word, pc, mode)) return;
  const Transfer t = decode(word);
  if (t.writeback() && t.rn == 15) return e_.emit_return_flow_imm(5, pc, 0);  // unpredictable: the runtime decides
  if (!t.l && try_emit_stream_store(word, pc)) return;
  if (t.l ? try_emit_cached_load(word, pc) : try_emit_cached_store(word, pc)) return;
  if (t.l && (try_emit_cached_reg_load(word, pc) || try_emit_stream_load(word, pc))) return;
  if (!t.l && try_emit_cached_reg_store(word, pc)) return;
  const bool byte = bit(word, 22);
  const std::uint32_t size = byte ? 1 : 4;
  const std::uint32_t imm = field(word, 0, 12);
  auto s = e_.sink();
  auto add_or_sub = [&](std::uint8_t d, std::uint8_t n, std::uint32_t v) {
    if (t.u) {
      ops::emit_add_w_imm(e_.sink(), d, n, v);
    } else {
      ops::emit_sub_w_imm(e_.sink(), d, n, v);
    }
  };
  const auto& rn_pin = e_.plan.gpr_pins[t.rn < 15 ? t.rn : 0];
  const bool rn_pinned = t.rn < 15 && rn_pin.pinned;
  std::uint8_t a = 13;
  bool pinned_post = false;
  if (bit(word, 25)) {
    // Register offset: the shifted Rm added to or subtracted from the base.
    auto [m, b] = e_.reg_or_load_ro2(10, static_cast<std::uint8_t>(field(word, 0)), 9, t.rn, false, pc);
    const std::uint32_t type = field(word, 5, 2), amount = field(word, 7, 5);
    A64Shift shift = A64Shift::Lsl;
    std::uint32_t sh = amount;
    if (type == 1 && amount != 0) shift = A64Shift::Lsr;
    if (type == 2 && amount != 0) shift = A64Shift::Asr;
    // A zero amount is special in the ARM encoding: LSR and ASR mean a shift by 32, and ROR means
    // RRX. LSL #0 is a plain register and stays on the direct path. A64 add and subtract have no
    // ROR operand, so every rotation is computed separately.
    if (type != 0 && (amount == 0 || type == 3)) {
      // ROR, RRX and the shifts by 32 compute the offset first.
      if (type == 1) {
        // A logical shift right by 32 leaves nothing, so the offset is zero.
        ops::emit_mov_w(s, 10, 31);
      } else if (type == 2) {
        // Shifting right arithmetically by 31 gives the same result as by 32: all bits equal the
        // sign, so 0x80000000 becomes 0xFFFFFFFF.
        ops::emit_asr_w_imm(s, 10, m, 31);
      } else if (amount != 0) {
        ops::emit_ror_w_imm(s, 10, m, amount);
      } else {
        // The carry is read from w24 next, so flags still owed there must be parked first.
        e_.emit_park_flags();
        ops::emit_lsr_w_imm(s, 11, 24, 29);  // guest C to bit 0
        // Extracting from W11:Wm at bit 1 puts the carry in bit 31 above Rm shifted right by one.
        // With carry 1 and Rm = 4 the offset is 0x80000002. The N and Z bits also left in w11 fall
        // outside the result.
        s.emit_list_push(kExtrW10W11 | std::uint32_t{m} << 16);
      }
      // The shift is already applied in w10, so the add or subtract below must not apply it again.
      m = 10;
      shift = A64Shift::Lsl;
      sh = 0;
    }
    const std::uint8_t d = t.offset_form() ? 13 : 14;
    // A post-indexed access uses the old base while w14 receives the new one. A base sitting in
    // w14 would be overwritten before the access, and x0 is needed by the write path, so such a
    // base is moved to w13.
    if (!t.p && (b == 9 || b == 14 || b == 0)) {
      ops::emit_mov_w(s, 13, b);
      b = 13;
    }
    if (t.u) {
      ops::emit_add_w_shifted(e_.sink(), d, b, m, shift, sh);
    } else {
      ops::emit_sub_w_shifted(e_.sink(), d, b, m, shift, sh);
    }
    // Offset and pre-indexed forms access the sum; the post-indexed form accesses the unmodified
    // base.
    a = t.p ? d : b;
  } else if (t.offset_form()) {
    if (imm == 0) {
      a = t.l ? e_.reg_or_load_ro(13, t.rn, pc) : e_.reg_or_load_ro_w14(13, t.rn, pc);
    } else {
      add_or_sub(13, e_.reg_or_load_ro(9, t.rn, pc), imm);
    }
  } else if (t.p) {
    add_or_sub(14, e_.reg_or_load_ro(9, t.rn, pc), imm);
    a = 14;
  } else if (rn_pinned && !(t.l && (t.rt == 15 || t.rt == t.rn))) {
    // A pinned base can serve as the address and be advanced in place after the access. This is
    // ruled out when the load overwrites the base, and when it targets PC, because that path
    // leaves before the in-place update.
    a = rn_pin.host;
    pinned_post = true;
  } else {
    a = e_.reg_or_load(13, t.rn, pc);
    add_or_sub(14, a, imm);
  }
  // A post-indexed access happens at the base itself, so its seed offset is 0. For a pre-indexed
  // or offset form with U clear, imm = 8 wraps to 0xFFFFFFF8 and becomes -8.
  const auto offset = static_cast<std::int32_t>(t.p ? (t.u ? imm : 0u - imm) : 0u);
  const AccessSeeds seeds =
      bit(word, 25) ? AccessSeeds{} : access_seeds(pc, t.l, t.offset_form(), t.rn, offset, {t.rt});
  // This shortcut returns without touching the base, so it is limited to the offset form. It is
  // also passed over when the access should seed a cache.
  if (t.offset_form() && !seeds.any() && try_emit_wtlb_transfer(t.l, size, pc, a, t.rt)) return;
  if (a == 0 && !t.l) {
    ops::emit_mov_w(e_.sink(), 13, 0);  // the plain write path uses x0 for the page record
    a = 13;
  }

  if (t.l) {
    // A pinned destination is loaded straight into its host register. Everything else, PC
    // included, arrives in w0, which is where the PC exit path picks up its target.
    const std::uint8_t d = t.rt < 15 && e_.plan.gpr_pins[t.rt].pinned ? e_.plan.gpr_pins[t.rt].host : 0;
    if (seeds.write.enable) {
      emit_fast_read_seed_wcache(size, pc, a, d, false, 0, seeds.write.base, seeds.write.offset, false);
    } else {
      emit_fast_read(size, pc, a, d, false, 0, seeds.read, false);
    }
    if (t.rt == 15) return emit_load_to_pc(word, pc, !t.offset_form() && !pinned_post, t.rn, mode);
    finish_load(t.rt, d);
  } else {
    // The value is fetched before the base changes, so a post-indexed store with rt equal to rn
    // stores the old base.
    const std::uint8_t v = store_value(t.rt, pc, a);
    emit_fast_write(size, pc, a, v, false, 0, seeds.write);
  }
  if (t.offset_form()) return;
  const auto delta = static_cast<std::int32_t>(t.u ? imm : 0u - imm);
  if (pinned_post) {
    drop_caches_of(t.rn);
    if (imm != 0) writeback_moving_caches(t.rn, delta, [&] { add_or_sub(rn_pin.host, rn_pin.host, imm); });
    return;
  }
  // A register offset gives no constant distance by which cached addresses could be moved, so the
  // new base is simply stored.
  if (bit(word, 25)) return e_.emit_store_guest_reg(14, t.rn);
  writeback_moving_caches(t.rn, delta, [&] { e_.emit_store_guest_reg(14, t.rn); });
}

void MemoryEmitter::emit_load_to_pc(std::uint32_t word, std::uint32_t pc, bool writeback, std::uint8_t rn,
                                    std::uint64_t mode) {
  // The base is written back before any exit is emitted, because control does not come back here.
  // The loaded target waits in w0 meanwhile.
  if (writeback) e_.emit_store_guest_reg(14, rn);
  auto s = e_.sink();
  // This matches LDR PC, [SP], #imm under any condition field but 0xF, with an offset of at least
  // 4. For example, 0xE49DF004 pops one word into PC. It takes the return-flow exit whatever the
  // mode.
  if ((word & 0x0FFFF000u) == 0x049DF000u && (word & 0xFFC) != 0 && (word >> 28) != 0xF) {
    ops::emit_mov_w(s, 9, 0);
    return e_.emit_return_flow_reg(0, 9);
  }
  const std::uint32_t kind = mode & 0xFF;
  if (kind >= 3 && !e_.return_as_continue) {
    ops::emit_mov_w(s, 9, 0);
    // Flag-free also where the mode allows it: the callers read no flags after
    // the return, and the summary says no target of an indirect branch does.
    const auto& ip = e_.cfg.interprocedural;
    // An empty needs_flags set is not accepted as proof that targets ignore flags; the summary
    // must have entries and be non-conservative.
    const bool targets_ignore = !ip.conservative && !ip.needs_flags.empty() && ip.ind_tail_flags == 0;
    const bool flag_free =
        host_flags_mode && (!e_.block_flags_live || ((mode & 0x100) && e_.flags_dead_at_return && targets_ignore));
    // With the owed state cleared there is nothing left to park before the branch. Inside a
    // conditional the state is kept, since the path that skips this exit continues with it.
    if (flag_free && e_.cond_depth == 0) e_.flags_in_nzcv = e_.nz_in_nzcv = e_.park_pending = false;
    e_.sink().emit_sink_park_then_b(e_.tail_ind_label(!flag_free));
    return;
  }
  if (control) return control->emit_loaded_pc(word, pc, mode);
  // Without the terminators (a memory emitter on its own) the loaded address
  // is continued at through the exit pair.
  ops::emit_mov_w(s, 9, 0);
  e_.emit_return_flow_reg(1, 9);
}

bool MemoryEmitter::fold_extra_literal(std::uint32_t word, std::uint32_t pc) {
  const Transfer t = decode(word);
  const std::uint32_t op = field(word, 5, 2);
  const bool ldrd = !t.l && op == 2;
  if (!e_.cfg.literal_folding || !e_.cfg.code_image) return false;
  // LDRD also writes rt + 1, so rt = 14 would reach PC and is refused along with rt = 15. The
  // remaining forms with L clear are stores and cannot fold.
  if (!bit(word, 22) || !t.offset_form() || t.rn != 15 || t.rt == 15 || (!t.l && !ldrd) || (ldrd && t.rt > 13))
    return false;
  // The 8-bit offset is split into two nibbles: 1 in bits 8 to 11 and 4 in bits 0 to 3 make 0x14.
  // With pc = 0x1000 and U clear the address is 0xFF4.
  const std::uint32_t imm = field(word, 8) << 4 | field(word, 0);
  const std::uint32_t addr = pc + 8 + (t.u ? imm : 0u - imm);
  const std::uint32_t size = ldrd ? 8 : op == 2 ? 1 : 2;
  const auto value = ir::read_image_constant(*e_.cfg.code_image, addr, size);
  if (!value) return false;
  e_.scratch.literal_addresses.insert(addr);
  auto put = [&](std::uint8_t r, std::uint32_t v, std::uint8_t temp) {
    const auto& pin = e_.plan.gpr_pins[r];
    drop_caches_of(r);
    if (v == 0 && !pin.pinned) return e_.sink().emit_list_push(kStrWzrX21 | std::uint32_t{r} << 10);
    ops::emit_mov_w_imm32(e_.sink(), pin.pinned ? pin.host : temp, v);
    if (!pin.pinned) e_.store_guest_reg_raw(temp, r);
  };
  std::uint32_t v = static_cast<std::uint32_t>(*value);
  if (ldrd) {
    // The lower word goes to rt and the upper word to rt + 1: 0x1111111122222222 puts 0x22222222
    // in rt.
    put(t.rt, v, 9);
    put(static_cast<std::uint8_t>(t.rt + 1), static_cast<std::uint32_t>(*value >> 32), 10);
    return true;
  }
  // Op 2 is the signed byte, so 0x80 becomes 0xFFFFFF80. Op 3 below does the same for halfwords,
  // and op 1 stays zero-extended.
  if (op == 2) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
  if (op == 3) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
  put(t.rt, v, 10);
  return true;
}

void MemoryEmitter::emit_extra_memory(std::uint32_t word, std::uint32_t pc) {
  if (fold_extra_literal(word, pc)) return;
  const Transfer t = decode(word);
  const bool reads = t.l || field(word, 5, 2) == 2;  // LDRD has L clear
  if (reads ? try_emit_cached_load(word, pc) : try_emit_cached_store(word, pc)) return;
  if (t.l && try_emit_stream_load(word, pc)) return;
  const std::uint32_t op = field(word, 5, 2);
  const bool pair = !t.l && op >= 2;
  const bool ldrd = pair && op == 2;
  // No register pair, or a written-back PC: unpredictable, the runtime decides.
  if ((pair && t.rt >= 14) || (t.writeback() && t.rn == 15)) return e_.emit_return_flow_imm(5, pc, 0);
  const std::uint32_t size = pair ? 8 : op == 2 ? 1 : 2;
  const std::uint32_t imm = field(word, 8) << 4 | field(word, 0);
  auto add_or_sub = [&](std::uint8_t d, std::uint8_t n, std::uint32_t v) {
    if (t.u) {
      ops::emit_add_w_imm(e_.sink(), d, n, v);
    } else {
      ops::emit_sub_w_imm(e_.sink(), d, n, v);
    }
  };
  const bool rn_pinned = t.rn < 15 && e_.plan.gpr_pins[t.rn].pinned;
  const std::uint8_t rn_host = rn_pinned ? e_.plan.gpr_pins[t.rn].host : 0;
  std::uint8_t a = 13;
  bool pinned_post = false;
  if (!bit(word, 22)) {
    auto [m, b] = e_.reg_or_load_ro2(10, static_cast<std::uint8_t>(field(word, 0)), 9, t.rn, false, pc);
    if (!t.p && (b == 9 || b == 14 || b == 0)) {
      ops::emit_mov_w(e_.sink(), 13, b);
      b = 13;
    }
    const std::uint8_t d = t.writeback() ? 14 : 13;
    if (t.u) {
      ops::emit_add_w(e_.sink(), d, b, m);
    } else {
      ops::emit_sub_w(e_.sink(), d, b, m);
    }
    a = t.p ? d : b;
  } else if (t.offset_form()) {
    if (imm == 0) {
      a = e_.reg_or_load_ro_w14(13, t.rn, pc);
    } else {
      add_or_sub(13, e_.reg_or_load_ro(9, t.rn, pc), imm);
    }
  } else if (t.p) {
    add_or_sub(14, e_.reg_or_load_ro(9, t.rn, pc), imm);
    // For LDRD either half may be the base, so both are checked before the base's host register is
    // used as the address.
    a = 14;
  } else if (rn_pinned && !(t.l && t.rt == t.rn) && !(ldrd && (t.rt == t.rn || t.rt + 1 == t.rn))) {
    a = rn_host;
    pinned_post = true;
  } else {
    a = e_.reg_or_load(13, t.rn, pc);
    add_or_sub(14, a, imm);
  }
  // Seeds need an immediate offset, a register pair from an even register,
  // and no post-indexed form with W set.
  const auto offset = static_cast<std::int32_t>(t.p ? (t.u ? imm : 0u - imm) : 0u);
  const bool seedable = bit(word, 22) && (!pair || t.rt % 2 == 0) && !(!t.p && t.w);
  const bool load = t.l || ldrd;
  AccessSeeds seeds;
  if (seedable) {
    // Only the halfword and byte loads seed the write cache.
    seeds = access_seeds(pc, load, t.offset_form(), t.rn, offset,
                         {t.rt, static_cast<std::uint8_t>(ldrd ? t.rt + 1 : t.rt)}, !ldrd);
    if (!load && !t.offset_form() && t.p && (t.rt == t.rn || (pair && t.rt + 1 == t.rn))) seeds = {};
  }
  if (t.offset_form() && !t.l && !pair && !seeds.write.enable && try_emit_wtlb_transfer(false, 2, pc, a, t.rt))
    return;
  // While this holds, w14 carries the new base until the end, so no loaded value may be placed
  // there.
  const bool wb_in_w14 = t.writeback() && !pinned_post;
  if (a == 0 && !t.l) {
    ops::emit_mov_w(e_.sink(), 13, 0);  // the plain write path uses x0 for the page record
    a = 13;
  }
  auto pinned_host = [&](std::uint8_t r) -> std::optional<std::uint8_t> {
    if (r < 15 && e_.plan.gpr_pins[r].pinned) return e_.plan.gpr_pins[r].host;
    return std::nullopt;
  };
  if (ldrd) {
    const auto hl = pinned_host(t.rt);
    const auto hh = pinned_host(static_cast<std::uint8_t>(t.rt + 1));
    if (!hl && !hh) {
      emit_fast_read64(pc, a, seeds.read);
      emit_store_guest_pair_x(t.rt);
    } else {
      const std::uint8_t rl = hl ? *hl : 0;
      // The upper half normally lands in w14, but moves to w9 when w14 holds the address or the
      // pending base, as in a pre-indexed LDRD.
      const std::uint8_t rh = hh ? *hh : (wb_in_w14 || a == 14) ? 9 : 14;
      emit_fast_read64_pair(pc, a, rl, rh, seeds.read);
      finish_load(t.rt, rl);
      finish_load(static_cast<std::uint8_t>(t.rt + 1), rh);
    }
  } else if (pair) {
    // Both registers are gathered in x2 before the base is updated, so a pair that includes the
    // base stores its old value.
    emit_load_guest_pair_x(t.rt, pc);
    emit_fast_write64(pc, a, seeds.write);
  } else if (t.l) {
    const auto h = pinned_host(t.rt);
    const std::uint8_t d = h ? *h : (wb_in_w14 || a == 14) ? 0 : e_.load_result_reg(t.rt);
    if (seeds.write.enable) {
      emit_fast_read_seed_wcache(size, pc, a, d, false, 0, seeds.write.base, seeds.write.offset, op != 1);
    } else {
      emit_fast_read(size, pc, a, d, false, 0, seeds.read, op != 1);
    }
    if (t.rt == 15) return emit_load_to_pc(word, pc, wb_in_w14, t.rn, 3);
    finish_load(t.rt, d);
  } else {
    emit_fast_write(2, pc, a, store_value(t.rt, pc, a), false, 0, seeds.write);
  }
  if (t.offset_form()) return;
  // The base written back: a seed of the access moves along with it.
  const auto delta = static_cast<std::int32_t>(t.u ? imm : 0u - imm);
  if (!pinned_post) return writeback_moving_caches(t.rn, delta, [&] { e_.emit_store_guest_reg(14, t.rn); });
  drop_caches_of(t.rn);
  if (imm != 0) writeback_moving_caches(t.rn, delta, [&] { add_or_sub(rn_host, rn_host, imm); });
}

void MemoryEmitter::emit_load_guest_pair_x(std::uint8_t rt, std::uint32_t pc) {
  if (rt > 13) platform::die("register pair from r" + std::to_string(rt));
  const auto hi = static_cast<std::uint8_t>(rt + 1);
  auto held = [&](std::uint8_t r) { return e_.plan.gpr_pins[r].pinned || e_.gpr_cache[r] != kNoHost; };
  // One doubleword load covers both slots when neither register has a copy in a host register. An
  // even rt keeps the offset a multiple of 8, as the scaled form requires: r2 is at 8, while r3
  // would be at 12.
  if (rt % 2 == 0 && !held(rt) && !held(hi)) return ops::emit_ldr_x_uimm(e_.sink(), 2, 21, 4u * rt);
  std::uint8_t l = 0, h = 0;
  // Fetching the low half may write w9, so a high half kept there has to be taken first.
  const bool hi_first = !e_.plan.gpr_pins[hi].pinned && e_.gpr_cache[hi] == 9;
  if (hi_first) h = e_.reg_or_load_store_src(10, hi, pc, true, true, true);
  l = e_.reg_or_load(9, rt, pc);
  if (!hi_first) h = e_.reg_or_load_store_src(10, hi, pc, true, true, true);
  // The OR is 64 bits wide, so the low half must have a zero upper half. Low 0x22222222 and high
  // 0x11111111 give 0x1111111122222222.
  e_.sink().emit_list_push(0xAA008002u | std::uint32_t{h} << 16 | std::uint32_t{l} << 5);  // ORR X2, Xl, Xh, LSL #32
}

void MemoryEmitter::emit_store_guest_pair_x(std::uint8_t rt) {
  const auto hi = static_cast<std::uint8_t>(rt + 1);
  if (rt % 2 == 0 && rt <= 12 && !e_.plan.gpr_pins[rt].pinned && !e_.plan.gpr_pins[hi].pinned) {
    drop_caches_of(rt);
    drop_caches_of(hi);
    ops::emit_str_x_uimm(e_.sink(), 0, 21, 4u * rt);
    // The sink records no copy for a doubleword store: older copies are stale now.
    e_.gpr_cache[rt] = e_.gpr_cache[hi] = kNoHost;
    return;
  }
  // The low half is stored from w0 first; x0 still holds the full doubleword, from which the shift
  // then takes the high half.
  e_.emit_store_guest_reg(0, rt);
  e_.sink().emit_list_push(0xD360FC09u);  // LSR X9, X0, #32
  e_.emit_store_guest_reg(9, hi);
}

}  // namespace arm32_to_a64::emitter
