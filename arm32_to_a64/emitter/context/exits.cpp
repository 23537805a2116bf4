// Labels, branches and exits: label maps keyed by guest address with their
// get-or-create accessors, the choice between block, forward-alternative and
// keyed entry labels, the four shared exit labels, the exit sequences that put
// the exit pair into x0 and x1, and the out-of-line branches.
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;

// Complete A64 instruction words with registers and offsets baked in. The load and store offsets
// are scaled by four: 14 * 4 = 0x38 and 18 * 4 = 0x48 from x21. If either state field moves, these
// words must change with it.
constexpr std::uint32_t kMovX0Zero = 0xAA1F03E0;  // MOV X0, XZR (fast return)
constexpr std::uint32_t kMovX1Zero = 0xAA1F03E1;  // MOV X1, XZR
constexpr std::uint32_t kLslX0X9 = 0xD3607D20;    // LSL X0, X9, #32
constexpr std::uint32_t kLdrW9Lr = 0xB9403AA9;    // LDR W9, [X21, #0x38]
constexpr std::uint32_t kLdrW14Status = 0xB9404AAE;  // LDR W14, [X21, #0x48]
constexpr std::uint32_t kStrW14Status = 0xB9004AAE;  // STR W14, [X21, #0x48]

// The first request for a key allocates a label and later requests return the same one, so
// branches can be emitted before their target. Creating a label does not bind it to a position.
LabelId get_or_create(AddrMap<LabelId>& map, a64_elf::A64ObjectBuilder& b, std::uint32_t key) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  const LabelId l = b.new_label();
  map.emplace(key, l);
  return l;
}

// For labels that must already exist: a missing key stops the process instead of yielding a label
// that nothing would bind.
LabelId lookup(const AddrMap<LabelId>& map, std::uint32_t key) {
  auto it = map.find(key);
  if (it == map.end()) platform::die("no entry found for key");
  return it->second;
}

// MOVZ X0, #code (the move-wide encoder checks that it fits 16 bits).
std::uint32_t movz_x0(std::uint32_t code) {
  return a64_elf::encode::take(a64_elf::encode::enc_move_wide(1, 2, 0, code, 0));
}

}  // namespace

LabelId FnEmitter::hw_entry_label(std::uint32_t address) { return get_or_create(entry_labels, builder, address); }
LabelId FnEmitter::blim_hw_label(std::uint32_t start) { return get_or_create(blim_labels, builder, start); }
LabelId FnEmitter::budget_exit_label(std::uint32_t start) { return get_or_create(budget_exit_labels, builder, start); }
LabelId FnEmitter::hook_hw_label(std::uint32_t start) const { return lookup(hook_block_labels, start); }
// Reads backedge_labels despite its name. The label from block_labels is reached through
// local_block_label.
LabelId FnEmitter::block_label(std::uint32_t start) const { return lookup(backedge_labels, start); }

// Uses the forward alternative only when the target is placed strictly later than the source. From
// position 3 to 7 it returns the alternative; from 7 to 3, or from a block to itself, the ordinary
// label. A source without a position counts as 0, and a target without one gets the ordinary
// label.
LabelId FnEmitter::local_block_label(std::uint32_t from, std::uint32_t to) const {
  auto alt = forward_alt_labels.find(to);
  if (alt != forward_alt_labels.end() && !emit_positions.empty()) {
    auto pf = emit_positions.find(from);
    auto pt = emit_positions.find(to);
    const std::uint64_t p_from = pf == emit_positions.end() ? 0 : pf->second;
    if (pt != emit_positions.end() && p_from < pt->second) return alt->second;
  }
  return lookup(block_labels, to);
}

// While an entry key is held, a target recorded with that same key can be entered normally. A
// target with another key, or none, is entered through its label for this key if one was made;
// otherwise the ordinary choice applies.
LabelId FnEmitter::branch_target_label(std::uint32_t target) const {
  if (entry_key_valid) {
    auto k = block_entry_keys.find(target);
    if (!(k != block_entry_keys.end() && k->second == entry_key)) {
      auto keyed = keyed_entry_labels.find({entry_key, target});
      if (keyed != keyed_entry_labels.end()) return keyed->second;
    }
  }
  return local_block_label(cur_block_start, target);
}

// Asking for the flags label also creates the plain one, but only a plain request enters
// tail_targets_plain. That set therefore tells labels that were really asked for from those that
// merely exist.
LabelId FnEmitter::tail_label(std::uint32_t entry, bool with_flags) {
  if (!with_flags) tail_targets_plain.insert(entry);
  auto plain = tail_labels.find(entry);
  if (plain == tail_labels.end()) plain = tail_labels.emplace(entry, builder.new_label()).first;
  if (!with_flags) return plain->second;
  auto flags = tail_labels_flags.find(entry);
  if (flags == tail_labels_flags.end()) flags = tail_labels_flags.emplace(entry, builder.new_label()).first;
  return flags->second;
}

// Follows the same scheme as tail_label, with a single pair of labels: the plain one is created in
// either case, and tail_ind_plain_used records whether it was handed out.
LabelId FnEmitter::tail_ind_label(bool with_flags) {
  if (!tail_ind_label_plain) tail_ind_label_plain = builder.new_label();
  if (with_flags) {
    if (!tail_ind_label_flags) tail_ind_label_flags = builder.new_label();
    return *tail_ind_label_flags;
  }
  tail_ind_plain_used = true;
  return *tail_ind_label_plain;
}

// Builds the index from two choices: +1 when the flags need not be stored, +2 for the exits used
// when fewer than all guest registers are live at return. Nonzero codes use only 0 and 1 and
// ignore flags_dead_at_return. For code 0 in a fast body without hooks, with tracked but dead
// flags and ret_live_gprs = 0xFF, the result is 2 + 1 = 3.
std::size_t FnEmitter::exit_index_for(std::uint32_t code) const {
  const bool hooks = cfg.block_entry_hooks;
  if (code != 0) return (!flags_tracked || hooks || block_flags_live) ? 0 : 1;
  const bool frame = fast_abi_body && !hooks && (ret_live_gprs != 0x7FFF || ret_live_sregs != 0xFFFFFFFF);
  const bool store = !flags_tracked || hooks || (block_flags_live && !flags_dead_at_return);
  return (frame ? 2 : 0) + (store ? 0 : 1);
}

LabelId FnEmitter::pick_exit_label() {
  const std::size_t i = exit_index_for(0);
  exit_label_used[i] = true;
  return exit_labels[i];
}

// Starts from the same flag test as a nonzero exit code. When flags are dead at entries, x24 is
// unused for flags and no park is pending, the block's live-in fact can relax it: flags live now
// but not live on entry give exit 1 instead of 0.
LabelId FnEmitter::fault_epilogue_label() {
  const bool hooks = cfg.block_entry_hooks;
  bool store = !flags_tracked || hooks || block_flags_live;
  auto li = flags_live_in.find(cur_block_start);
  if (flags_dead_at_entries && !x24_flags_used && !park_pending && li != flags_live_in.end())
    store = !flags_tracked || hooks || (li->second && block_flags_live);
  const std::size_t i = store ? 0 : 1;
  exit_label_used[i] = true;
  return exit_labels[i];
}

// Exits 1 and 3 do not store flags, so a pending park can be dropped. This has to run before
// park_and_branch, which would otherwise still see it as pending. Inside a conditional run the
// state stays, because the path that skips the exit continues with those flags.
void FnEmitter::leave(std::size_t exit_index) {
  exit_label_used[exit_index] = true;
  if ((exit_index == 1 || exit_index == 3) && cond_depth == 0) park_pending = flags_in_nzcv = nz_in_nzcv = false;
}

void FnEmitter::park_and_branch(LabelId label) { sink().emit_sink_park_then_b(label); }

// Packs the exit pair: the code in the low half of x0, the guest address from Wr in the high half,
// and zero in x1. Code 1 with address 0x8000 gives x0 = 0x0000800000000001. The exit is chosen
// after return_as_continue has turned code 0 into 1, so the remapped code decides.
void FnEmitter::emit_return_flow_reg(std::uint32_t code, std::uint8_t r) {
  const std::uint32_t c = code == 0 && return_as_continue ? 1 : code;
  const std::size_t exit = exit_index_for(c);
  leave(exit);
  auto s = sink();
  // With a nonzero code, MOVZ writes x0 before the address is merged in, so an address held in x0
  // has to move to w9 first.
  if (r == 3 || (r == 0 && c != 0)) {
    s.emit_list_push(0x2A0003E9u | std::uint32_t{r} << 16);  // MOV W9, Wr
    r = 9;
  }
  if (c != 0) {
    s.emit_list_push(movz_x0(c));
    s.emit_list_push(0xAA008000u | std::uint32_t{r} << 16);  // ORR X0, X0, Xr, LSL #32
  } else {
    s.emit_list_push(0xD3607C00u | std::uint32_t{r} << 5);  // LSL X0, Xr, #32
  }
  // For codes 0 and 1 in a fast body with fast_return_ok, x1 is not cleared and keeps whatever it
  // held.
  if (!(c <= 1 && fast_abi_body && fast_return_ok)) s.emit_list_push(kMovX1Zero);
  park_and_branch(exit_labels[exit]);
}

// Same packing with a constant address, built in w9. A nonzero arg always goes into x1, even where
// the fast return form would leave that register alone.
void FnEmitter::emit_return_flow_imm(std::uint32_t code, std::uint32_t pc, std::uint32_t arg) {
  const std::uint32_t c = code == 0 && return_as_continue ? 1 : code;
  const std::size_t exit = exit_index_for(c);
  leave(exit);
  auto s = sink();
  emit_ops::emit_mov_w_imm32(s, 9, pc);
  if (c != 0) {
    s.emit_list_push(movz_x0(c));
    s.emit_list_push(0xAA098000u);  // ORR X0, X0, X9, LSL #32
  } else {
    main_stream().emit_word(kLslX0X9);
  }
  if (arg != 0) {
    emit_ops::emit_mov_w_imm32(s, 1, arg);
  } else if (!(c <= 1 && fast_abi_body && fast_return_ok)) {
    s.emit_list_push(kMovX1Zero);
  }
  park_and_branch(exit_labels[exit]);
}

// The short form returns x0 = 0 without giving the guest address. It is ruled out when r14 is
// pinned and its pin was written, since the return address may then differ from the one at entry.
// Otherwise the address is taken from the pin, the cached host register or the guest state, in
// that order.
void FnEmitter::emit_return_via_lr() {
  const bool lr_written_pin = plan.gpr_pins[14].pinned && ((written_gpr_pins >> 14) & 1);
  if (fast_abi_body && fast_return_ok && !return_as_continue && !cfg.block_entry_hooks && !lr_written_pin) {
    const std::size_t exit = exit_index_for(0);
    leave(exit);
    sink().emit_list_push(kMovX0Zero);
    park_and_branch(exit_labels[exit]);
    return;
  }
  std::uint8_t r = 9;
  if (plan.gpr_pins[14].pinned) {
    r = plan.gpr_pins[14].host;
  } else if (gpr_cache[14] == kNoHost) {
    // The load overwrites w9, so the register caches are updated for this word as well. A value
    // already cached in w9 needs no instruction.
    track_emitted_word(kLdrW9Lr, gpr_cache, vfp_cache);
    main_stream().emit_word(kLdrW9Lr);
  } else if (gpr_cache[14] != 9) {
    sink().emit_list_push(0x2A0003E9u | std::uint32_t{gpr_cache[14]} << 16);  // MOV W9, Wh
  }
  emit_return_flow_reg(0, r);
}

// A target outside the function leaves with code 1 and its address. A local target that comes next
// needs no branch, but only outside a conditional run, where nothing else sits between here and
// the block.
void FnEmitter::emit_goto_or_branch(std::uint32_t target) {
  if (!local_targets.count(target)) return emit_return_flow_imm(1, target, 0);
  auto key = block_entry_keys.find(target);
  const bool mismatch = entry_key_valid && (key == block_entry_keys.end() || key->second != entry_key);
  if (cond_depth == 0 && next_block_valid && next_block_start == target) {
    // Falling through cannot pick a keyed entry label the way a branch can, so the deferred write
    // generation is flushed here before the next block begins.
    if (mismatch) {
      if (!deferred_gen_reg) platform::die("fall-through with a pending write generation but no page record");
      emit_hot_sw_deferred_flush(*deferred_gen_reg);
    }
    return;
  }
  park_and_branch(branch_target_label(target));
}

// Flags are parked before the branch so that both the taken and the straight path find them saved.
// Afterwards nothing may assume that NZCV or a cached condition still holds them.
void FnEmitter::emit_cold_b(std::uint32_t cond, LabelId label) {
  emit_park_flags();
  flags_in_nzcv = nz_in_nzcv = false;
  cond_cache.reset();
  emit_ops::emit_branch_cond_far(main_stream(), builder, near_branches, cond, label);
}

void FnEmitter::emit_cold_cbnz(std::uint32_t sf, std::uint8_t rt, LabelId label) {
  emit_park_flags();
  flags_in_nzcv = nz_in_nzcv = false;
  cond_cache.reset();
  emit_ops::emit_cbnz_far(main_stream(), builder, near_branches, sf, rt, label);
}

// Cond describes the case where Q stays unchanged. Flipping bit 0 inverts an A64 condition, so NE
// (1) becomes a branch on EQ (0) to the cold code, which sets bit 27 of the status word and jumps
// back.
void FnEmitter::emit_set_q_flag_cold(std::uint32_t cond) {
  const LabelId set = builder.new_label();
  const LabelId back = builder.new_label();
  emit_park_flags();
  flags_in_nzcv = nz_in_nzcv = false;
  cond_cache.reset();
  emit_ops::emit_branch_cond_far(main_stream(), builder, near_branches, cond ^ 1, set);
  // The cold path overwrites w14 and rejoins at the back label. A register cached before the
  // branch could be wrong on that path, so the caches are emptied before the label is bound.
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
  cond_cache.reset();
  main_stream().push({ColdKind::BindLabel, back.index});
  auto& c = cold_stream();
  c.push({ColdKind::BindLabel, set.index});
  c.emit_word(kLdrW14Status);
  emit_ops::emit_orr_w_imm(c, 14, 14, 0x8000000);
  c.emit_word(kStrW14Status);
  c.push({ColdKind::BLabel, back.index});
}

// A body without the fast ABI reloads a pointer from entry_frame_slot. A fast body instead writes
// the frame word, from its slot or from x23, into fast_frame_slot and returns the stack address of
// that slot in rd. In the slot case rd also serves as the temporary for the copy.
void FnEmitter::emit_load_frame_ptr(std::uint8_t rd, bool cold) {
  auto words = [&](auto&& s) {
    if (!fast_abi_body) return emit_ops::emit_ldr_x_uimm(s, rd, 31, entry_frame_slot);
    if (frame_word_in_slot) {
      emit_ops::emit_ldr_x_uimm(s, rd, 31, frame_word_slot);
      emit_ops::emit_str_x_uimm(s, rd, 31, fast_frame_slot);
    } else {
      emit_ops::emit_str_x_uimm(s, 23, 31, fast_frame_slot);
    }
    // below 4096 plain, else a multiple of 4096 (LSL #12); the encoder stops on anything else
    emit_ops::emit_add_x_imm(s, rd, 31, fast_frame_slot);
  };
  if (cold) {
    words(cold_stream());
  } else {
    words(sink());
  }
}

// Adds one to the counter in x3 and writes the same new value to [x22 - 0x20] and to offset 0x10
// of the page record, so the two agree. Parking and dropping caches happens before the test and
// again before the skip label, because the two paths meet there with different histories.
void FnEmitter::emit_hot_sw_deferred_flush(std::uint8_t page_record_reg) {
  const LabelId skip = builder.new_label();
  auto s = sink();
  emit_sink_park_and_drop_caches(s);
  // Skipped when the store went through the runtime (w17 bit 13), which stamped the page.
  main_stream().push({ColdKind::TbnzLabel, 17, pack(13, skip.index)});
  s.emit_list_push(0x91000463);  // ADD X3, X3, #1
  emit_ops::emit_stur_x(s, 3, 22, -0x20);
  emit_ops::emit_str_x_uimm(s, 3, page_record_reg, 0x10);
  emit_sink_park_and_drop_caches(sink());
  main_stream().push({ColdKind::BindLabel, skip.index});
}

// Tells whether w is a PC-relative load whose bytes the code image can supply. It only decodes and
// checks; the value read at the end is discarded. ARM code sees the PC as its own address plus 8,
// hence the bias in each case.
bool literal_load_target(const shard::EmitConfig& cfg, std::uint32_t w, std::uint32_t pc) {
  if (!cfg.literal_folding || !cfg.code_image) return false;
  std::uint32_t address = 0, size = 0;
  const std::uint32_t rt = field(w, 12);
  switch (field(w, 26, 2)) {
    case 1:
      // Accepts LDR and LDRB with an immediate offset from r15 and no writeback. Loads into r15
      // are branches and are refused. At pc 0x1000 with offset 0x10, the address is 0x1018 when
      // bit 23 is set and 0xFF8 when clear, through unsigned wraparound.
      if ((w & 0x300000) != 0x100000 || rt == 15 || (w & 0x30F0000) != 0x10F0000) return false;
      address = pc + 8 + (bit(w, 23) ? (w & 0xFFF) : 0u - (w & 0xFFF));
      size = bit(w, 22) ? 1 : 4;
      break;
    case 0: {
      if ((w & 0x60) == 0 || (w & 0x2000090) != 0x90) return false;
      const std::uint32_t sh = field(w, 5, 2);
      // In this group a clear load bit with sh = 2 means LDRD; the other forms with that bit clear
      // are stores.
      if (!bit(w, 20) && sh != 2) return false;
      if (field(w, 16) != 15 || !bit(w, 24) || !bit(w, 22) || bit(w, 21) || rt == 15) return false;
      const bool ldrd = !bit(w, 20);
      // LDRD fills rt and rt + 1, so rt = 14 would write r15.
      if (ldrd && rt > 13) return false;
      // The offset is split into two nibbles: 0xA in bits 8 to 11 and 0x4 in bits 0 to 3 give
      // 0xA4.
      const std::uint32_t imm = field(w, 8) << 4 | field(w, 0);
      address = pc + 8 + (bit(w, 23) ? imm : 0u - imm);
      size = ldrd ? 8 : sh == 2 ? 1 : 2;
      break;
    }
    case 3:
      if ((w & 0xF300E00) != 0xD100A00 || cfg.vfp_mode == 0 || field(w, 16) != 15) return false;
      // Bit 8 selects a double and bit 22 is then the top bit of its number, so d16 to d31 are
      // refused.
      if (bit(w, 8) && bit(w, 22)) return false;
      // The offset counts words, so 0xFF reaches 1020 bytes either way from the aligned base.
      address = (pc & ~3u) + 8 + (bit(w, 23) ? (w & 0xFF) * 4 : 0u - (w & 0xFF) * 4);
      size = bit(w, 8) ? 8 : 4;
      break;
    default:
      return false;
  }
  return ir::read_image_constant(*cfg.code_image, address, size).has_value();
}

}  // namespace arm32_to_a64::emitter
