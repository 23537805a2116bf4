// Loop idiom plans: split and pipelined copies (through the fusers' detectors),
// store-stream loops that write through one post-incremented pointer, the
// jump-table target set, byte-scan loops over the plan's stream bases, and
// the blocks whose entry keeps no flags in host NZCV.
#include <algorithm>
#include <tuple>

#include "arm32_to_a64/emitter/context/mod.hpp"
#include "arm32_to_a64/emitter/context/predicates.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {
namespace {

using insn_bits::bit;
using insn_bits::field;
using ir::EdgeKind;

// AL STR or STRB Rt, [Rn], #+imm with imm 1-255.
std::optional<std::uint32_t> post_indexed_store_base(std::uint32_t w) {
  // The mask leaves out bit 22, which tells STRB from STR, so one comparison accepts both.
  if ((w & 0xFFB00000) != 0xE4800000) return std::nullopt;
  const std::uint32_t rn = field(w, 16), rt = field(w, 12), imm = w & 0xFFF;
  // A step of 0 would not move the pointer, and a store of the base register itself or any use of
  // pc is no plain stream write.
  if (rn == 15 || rt == 15 || rn == rt || imm < 1 || imm > 255) return std::nullopt;
  return rn;
}

// Tells whether a word writes memory, whatever its condition, so that a predicated store also
// counts. Bits 27-26 select the encoding class, and each class then has its own test for the store
// forms.
bool store_word(std::uint32_t w) {
  switch (field(w, 26, 2)) {
    // Bits 25 and 4 set together mark the media instructions, which share this class with STR and
    // STRB but access no memory.
    case 1: return !bit(w, 20) && (w & 0x02000010) != 0x02000010;
    // Bits 7 and 4 also mark multiplies, so more is needed: bit 5 picks STRH and STRD, while bit
    // 24 set with bit 6 clear picks the swaps and exclusive stores. LDRD has its load bit clear as
    // well, but has bit 6 set and bit 5 clear and so fails both.
    case 0: return (w & 0x02100090) == 0x00000090 && (bit(w, 5) || (w & 0x01000040) == 0x01000000);
    case 2: return !bit(w, 25) && !bit(w, 20);
    default: return (w & 0x02100E00) == 0x00000A00;
  }
}

// Checks the words in [lo, hi) around a split copy whose pointers are a and c. It accepts
// unconditional data processing that writes neither pointer nor pc, and reports anything else as
// foreign; reading a pointer is allowed. An empty range has nothing foreign.
bool copy_run_has_foreign_insn(const ir::IrBlock& b, std::size_t lo, std::size_t hi, std::uint32_t a, std::uint32_t c) {
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t w = b.insns[i].word;
    // 0x38 is condition AL followed by class 00, so this refuses conditional words as well as
    // loads, stores and branches.
    if ((w >> 26) != 0x38) return true;
    const std::uint32_t rd = field(w, 12);
    const bool bad_rd = rd == 15 || rd == a || rd == c;
    // MOVW and MOVT lie in the same encoding space that the next test refuses, so they have to be
    // accepted before it.
    if ((w & 0x03B00000) == 0x03000000) {
      if (bad_rd) return true;
      continue;
    }
    // Refuses the miscellaneous space (a compare opcode without the S bit) and the forms with bit
    // 25 clear and bit 4 set, which cover register-shifted operands, multiplies and the halfword
    // and doubleword transfers.
    if ((w & 0x01900000) == 0x01000000 || (!bit(w, 25) && bit(w, 4))) return true;
    // TST, TEQ, CMP and CMN write no register. Their destination field is normally 0, so checking
    // it would take cmp r2, #0 for a write to r0 whenever r0 is a pointer.
    if (field(w, 23, 2) == 2) continue;
    if (bad_rd) return true;
  }
  return false;
}

}  // namespace

// Plans go from the most specific loop form to the least: copies first, then store streams over
// the blocks no copy has claimed, then the jump-table targets. It reads the predecessors, emission
// positions, loop headers and entry flags, so those have to be complete before the call. A plan on
// the function's entry block also sets entry_loop_planned.
void FnEmitter::build_loop_plans() {
  const bool hooks = cfg.block_entry_hooks;
  // True for a block that ends in a conditional B to itself and whose other predecessors are all
  // emitted before it. The block is then its own only back edge, with no later code jumping into
  // it. Unconditional branches and BL do not qualify.
  auto self_loop = [&](const ir::IrBlock& b) {
    if (b.insns.empty()) return false;
    auto pl = preds.find(b.start);
    if (pl == preds.end() || std::find(pl->second.begin(), pl->second.end(), b.start) == pl->second.end())
      return false;
    const auto& last = b.insns.back();
    if ((last.word >> 28) >= 14 || field(last.word, 24) != 0xA || branch_target(last.address, last.word) != b.start)
      return false;
    const std::uint64_t h = emit_positions.at(b.start);
    for (std::uint32_t p : pl->second)
      if (p != b.start && emit_positions.at(p) >= h) return false;
    return true;
  };
  const bool stores_planned = plan.has_guest_stores && plan.scratch1.present && plan.scratch2.present && !hooks &&
                              !any_block_entry;
  // Pipelined copy loops keep their pointers in registers of their own; split copies need the scratch pair.
  const bool copies_planned = plan.has_guest_stores && plan.has_guest_loads && !hooks && !any_block_entry;
  if (!func.blocks.empty() && copies_planned) {
    for (const auto& b : func.blocks) {
      if (table_or_call_targets.count(b.start) || b.insns.size() < 3 || !preds.count(b.start) || !self_loop(b))
        continue;
      const std::size_t n = b.insns.size();
      // First word, one past the last word, source base and destination base of the single copy
      // found.
      std::optional<std::tuple<std::size_t, std::size_t, std::uint8_t, std::uint8_t>> group;
      // Set when the block has a copy that cannot be planned. It also bars the pipelined form
      // below, so such a block gets neither plan.
      bool refused = false;
      // The search ends before the last word, which keeps the loop's branch out of the copy.
      for (std::size_t i = 0; stores_planned && i < n - 1;) {
        auto g = find_split_copy_group(b.insns, i, n - 1);
        if (!g) {
          ++i;
          continue;
        }
        // Each pointer must either stand still or move by exactly the bytes copied. Two 8-byte
        // pairs whose second store has no writeback give a total of 16 but a destination advance
        // of 8, and are refused.
        const bool agree = (g->source_advance == 0 || g->source_advance == g->total) &&
                           (g->destination_advance == 0 || g->destination_advance == g->total);
        // A second copy in the same block is refused too, because the plan can record just one
        // start.
        if (group || !agree) {
          refused = true;
          break;
        }
        group = std::tuple{i, i + g->consumed, g->source_base, g->destination_base};
        // The lower bound of 1 keeps the scan moving even if a copy reported no words.
        i += std::max<std::uint64_t>(g->consumed, 1);
      }
      bool split = false;
      if (group && !refused) {
        auto [start, end, ra, rb] = *group;
        // The words before the copy and those between it and the branch must leave both pointers
        // alone.
        if (!copy_run_has_foreign_insn(b, 0, start, ra, rb) && !copy_run_has_foreign_insn(b, end, n - 1, ra, rb)) {
          split_copy_starts[b.start] = start;
          split = true;
        }
      }
      if (!split && !refused) {
        // The pipelined form needs proof that no flags are live in host form on entry: a block
        // missing from the map counts as unknown and gets no plan.
        auto fe = block_flags_entry.find(b.start);
        if (fe != block_flags_entry.end() && fe->second == 0)
          if (auto pl = detect_pipelined_copy_loop(b.insns, b.start)) pipelined_copy_loops[b.start] = *pl;
      }
      if (b.start == func.entry && (split_copy_starts.count(b.start) || pipelined_copy_loops.count(b.start)))
        entry_loop_planned = true;
    }
  }
  // Collects blocks reached over edge kinds numbered 2 or higher; they stay out of the store
  // streams. This depends on the numeric order of EdgeKind, so reordering the enumerators would
  // change which blocks qualify.
  AddrSet non_branch;
  for (const auto& b : func.blocks)
    for (const auto& e : b.edges)
      if (e.target && static_cast<std::uint8_t>(e.kind) >= 2) non_branch.insert(*e.target);
  // Reads the sets at the time of the call, so it also sees the streams added while the loops
  // below are being walked.
  auto claimed = [&](std::uint32_t s) {
    return table_or_call_targets.count(s) || non_branch.count(s) || split_copy_starts.count(s) ||
           pipelined_copy_loops.count(s) || store_stream_blocks.count(s);
  };
  // Store streams need only the write cache's own registers.
  if (plan.has_guest_stores && cfg.write_cache && !hooks && !any_block_entry) {
    std::vector<std::pair<std::size_t, std::uint32_t>> loops;
    for (const auto& [h, l] : loop_carry_headers) loops.emplace_back(l.body.size(), h);
    // Larger bodies go first, so an outer loop is tried before the loops inside it. Once it is
    // taken, its blocks are claimed and the inner ones drop out; if it fails, they still get their
    // turn. The address breaks ties and makes the order repeatable.
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    AddrMap<const ir::IrBlock*> by_start;
    for (const auto& b : func.blocks) by_start[b.start] = &b;
    for (auto [size, h] : loops) {
      const auto& body = loop_carry_headers.at(h).body;
      std::vector<std::uint32_t> members(body.begin(), body.end());
      std::sort(members.begin(), members.end());
      if (std::any_of(members.begin(), members.end(), claimed)) continue;
      // The loop may contain several stores, but they must share this one base register.
      std::optional<std::uint32_t> rn;
      std::vector<std::uint32_t> sites;
      std::uint16_t touched = 0;
      bool ok = true;
      for (std::uint32_t m : members) {
        auto bp = by_start.find(m);
        if (bp == by_start.end()) continue;
        for (const auto& i : bp->second->insns) {
          const std::uint32_t w = i.word;
          // A plain B inside the loop writes no register and no memory, so it is passed over.
          // Condition 15 is left out because there the same bits encode BLX.
          if (field(w, 24) == 0xA && (w >> 28) != 15) continue;
          if (auto base = post_indexed_store_base(w)) {
            if (rn && *rn != *base) ok = false;
            rn = *base;
            sites.push_back(i.address);
          } else if (store_word(w)) {
            // Any other kind of store ends the attempt, as it could write outside the stream.
            ok = false;
          } else if (auto wr = is_inline_insn(w, cfg.vfp_mode)) {
            // Gathers the registers written by the remaining words, one bit per register, for the
            // check on the pointer afterwards.
            touched |= *wr;
          } else {
            ok = false;
          }
          if (!ok) break;
        }
        if (!ok) break;
      }
      // The stores' own steps must be the pointer's only changes. With strb r3, [r0], #1 and an
      // add to r0 in the same loop, bit 0 of touched is set and the loop is dropped.
      if (!ok || !rn || ((touched >> *rn) & 1)) continue;
      store_stream_headers.insert(h);
      store_stream_blocks.insert(members.begin(), members.end());
      store_stream_sites.insert(sites.begin(), sites.end());
    }
    // Second pass, for self-looping blocks that the header walk did not take. It is stricter:
    // every word before the branch must be unconditional and exactly one may be a post-indexed
    // store.
    for (const auto& b : func.blocks) {
      if (table_or_call_targets.count(b.start) || non_branch.count(b.start) || b.insns.size() < 2 ||
          split_copy_starts.count(b.start) || pipelined_copy_loops.count(b.start) ||
          store_stream_blocks.count(b.start) || !preds.count(b.start) || !self_loop(b))
        continue;
      std::optional<std::size_t> store_at;
      bool ok = true;
      for (std::size_t i = 0; i + 1 < b.insns.size() && ok; ++i) {
        const std::uint32_t w = b.insns[i].word;
        if ((w >> 28) != 14) ok = false;
        if (post_indexed_store_base(w)) {
          if (store_at) ok = false;
          store_at = i;
        }
      }
      if (!ok || !store_at) continue;
      const std::uint32_t rn = *post_indexed_store_base(b.insns[*store_at].word);
      // Needs its own scan, since words ahead of the store can be checked against its pointer only
      // once the store has been found.
      for (std::size_t i = 0; i + 1 < b.insns.size() && ok; ++i) {
        if (i == *store_at) continue;
        const std::uint32_t w = b.insns[i].word;
        const auto wr = is_inline_insn(w, cfg.vfp_mode);
        if (store_word(w) || !wr || ((*wr >> rn) & 1)) ok = false;
      }
      if (!ok) continue;
      store_stream_headers.insert(b.start);
      store_stream_blocks.insert(b.start);
      store_stream_sites.insert(b.insns[*store_at].address);
      if (b.start == func.entry) entry_loop_planned = true;
    }
  }
  for (const auto& b : func.blocks) {
    if (b.insns.empty()) continue;
    const std::uint32_t w = b.insns.back().word;
    const std::uint64_t at = b.insns.back().address;
    if ((w >> 28) == 15) continue;
    // Matches ADD pc, pc, Rm, LSL #2 with Rm other than pc. The subtraction is unsigned, so
    // smaller words wrap to large values and one comparison checks both ends.
    if ((w & 0x0FFFFFFF) - 0x008FF100u < 15) {
      for (std::uint64_t i = 0; i < 512; ++i) {
        // pc reads as the instruction's address plus 8, so for an add at 0x1000 the slots are
        // 0x1008, 0x100C and so on. The slots are themselves the targets, and the first one that
        // is no local target ends the table.
        const std::uint64_t a = at + 8 + 4 * i;
        if (a > 0xFFFFFFFFu || !local_targets.count(static_cast<std::uint32_t>(a))) break;
        jump_table_targets.insert(static_cast<std::uint32_t>(a));
      }
    } else if ((w & 0x0FFFFFF0) == 0x079FF100 && (w & 15) != 15) {
      // For LDR pc, [pc, Rm, LSL #2] the targets are data, which takes both the code image and
      // permission to fold literals. Without them the table is flagged as unreadable.
      if (!cfg.code_image || !cfg.literal_folding) {
        table_unreadable = true;
      } else {
        for (std::uint64_t i = 0; i < 512; ++i) {
          const std::uint64_t a = at + 8 + 4 * i;
          if (a + 4 > 0xFFFFFFFFu) break;
          const auto v = cfg.code_image->read(static_cast<std::uint32_t>(a), 4);
          // The table's length is not encoded anywhere, so it ends at the first word that cannot
          // be read or is no local target, or after 512 entries.
          if (!v || !local_targets.count(static_cast<std::uint32_t>(*v))) break;
          jump_table_targets.insert(static_cast<std::uint32_t>(*v));
        }
      }
    }
    for (const auto& e : b.edges)
      if (e.kind == EdgeKind::switch_case && e.target) jump_table_targets.insert(*e.target);
  }
}

// Recognises two byte loops over the plan's stream bases: a scan of one stream up to a zero byte
// (kind 1), and a comparison of two streams up to a difference or a shared zero (kind 0). Matching
// is by exact word patterns, so one extra instruction in the loop rules it out.
void FnEmitter::build_swar_read_loops() {
  if (cfg.block_entry_hooks || any_block_entry || func.blocks.empty() || !plan.stream_base.present) return;
  AddrMap<const ir::IrBlock*> by_start;
  for (const auto& b : func.blocks) by_start[b.start] = &b;
  auto slot_of = [&](std::uint32_t r) -> std::optional<std::uint64_t> {
    if (plan.stream_base.present && plan.stream_base.reg == r) return 0;
    if (plan.stream_base2.present && plan.stream_base2.reg == r) return 1;
    return std::nullopt;
  };
  auto first_fall = [](const ir::IrBlock& b) -> std::optional<std::uint32_t> {
    for (const auto& e : b.edges)
      if (e.kind == EdgeKind::fallthrough && e.target) return *e.target;
    return std::nullopt;
  };
  // Walks everything reachable from the given blocks and reports whether a post-indexed load uses
  // a stream base again. The seen set ends cycles. If an exit leads back to the loop, the loop's
  // own load counts as a reuse.
  auto reused_from = [&](std::vector<std::uint32_t> todo) {
    AddrSet seen;
    while (!todo.empty()) {
      const std::uint32_t s = todo.back();
      todo.pop_back();
      auto bp = by_start.find(s);
      if (bp == by_start.end() || !seen.insert(s).second) continue;
      for (const auto& i : bp->second->insns)
        if (auto pl = match_post_indexed_load(i.word); pl && slot_of(pl->base)) return true;
      for (const auto& e : bp->second->edges)
        if (e.target && local_targets.count(*e.target)) todo.push_back(*e.target);
    }
    return false;
  };
  // LDRB or LDRSB Rt, [Rn], #1: (Rn, Rt, signed).
  auto byte_load = [](std::uint32_t w) -> std::optional<std::tuple<std::uint32_t, std::uint32_t, bool>> {
    // The mask drops the two register fields and keeps the step, so just a step of exactly 1
    // matches.
    const std::uint32_t m = w & 0xFFF00FFF;
    if (m != 0xE4D00001 && m != 0xE0D000D1) return std::nullopt;
    const std::uint32_t rn = field(w, 16), rt = field(w, 12);
    if (rn == rt || rn == 15 || rt == 15) return std::nullopt;
    return std::tuple{rn, rt, m == 0xE0D000D1};
  };
  auto cmp_zero = [](std::uint32_t w) -> std::optional<std::uint32_t> {
    if ((w & 0xFFF0FFFF) != 0xE3500000) return std::nullopt;
    return field(w, 16);
  };
  for (const auto& b : func.blocks) {
    if (b.start == func.entry && entry_not_branch_target) continue;
    auto fe = block_flags_entry.find(b.start);
    // As with pipelined copies, a block is taken only if its entry is known to hold no flags; an
    // absent record is not read as zero.
    if (block_flags_entry.empty() || fe == block_flags_entry.end() || fe->second != 0) continue;
    const auto& in = b.insns;
    // The one-stream form, such as ldrb r3, [r1], #1; cmp r3, #0; bne back to the load. The
    // compare must test the byte just loaded, and the pointer must own a stream slot.
    if (in.size() == 3) {
      auto ld = byte_load(in[0].word);
      auto cz = cmp_zero(in[1].word);
      if (!ld || !cz || *cz != std::get<1>(*ld)) continue;
      const auto slot = slot_of(std::get<0>(*ld));
      if (!slot || (in[2].word & 0xFF000000) != 0x1A000000 || branch_target(in[2].address, in[2].word) != b.start)
        continue;
      // Without a fall-through edge, the exit is the word after the branch.
      const std::uint32_t exit = first_fall(b).value_or(in[2].address + 4);
      if (!local_targets.count(exit)) continue;
      SwarReadLoop s;
      s.kind = 1;
      s.reg = static_cast<std::uint8_t>(std::get<1>(*ld));
      s.signed_load = std::get<2>(*ld);
      s.pointer_reused = reused_from({exit});
      s.exit = exit;
      s.slot = *slot;
      swar_read_loops[b.start] = s;
    } else if (in.size() == 4 && plan.stream_base2.present) {
      auto la = byte_load(in[0].word), lb = byte_load(in[1].word);
      if (!la || !lb || std::get<2>(*la) != std::get<2>(*lb)) continue;
      const auto [pa, ra, sa] = *la;
      const auto [pb, rb, sb] = *lb;
      const std::uint32_t regs[4] = {pa, pb, ra, rb};
      bool distinct = true;
      // Two pointers and two bytes need four different registers; a shared one would let a load
      // overwrite a value still in use.
      for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) distinct &= regs[i] != regs[j];
      const bool bases = (pa == plan.stream_base.reg && pb == plan.stream_base2.reg) ||
                         (pa == plan.stream_base2.reg && pb == plan.stream_base.reg);
      if (!distinct || !bases) continue;
      const std::uint32_t c = in[2].word;
      if ((c & 0xFFF0FFF0) != 0xE1500000) continue;
      const std::uint32_t x = field(c, 16), y = field(c, 0);
      if (!((x == ra && y == rb) || (x == rb && y == ra))) continue;
      if ((in[3].word >> 24) != 0x0A) continue;
      const std::uint32_t t = branch_target(in[3].address, in[3].word);
      if (t == b.start) continue;
      auto tp = by_start.find(t);
      if (tp == by_start.end() || tp->second->insns.size() != 2) continue;
      const auto& u = tp->second->insns;
      auto z = cmp_zero(u[0].word);
      // Testing either byte will do, because this block is reached with the two equal.
      if (!z || (*z != ra && *z != rb)) continue;
      const bool bne = (u[1].word & 0xFF000000) == 0x1A000000 && branch_target(u[1].address, u[1].word) == b.start;
      // The other layout: the zero test sits directly in front of the loop, leaves by BEQ and
      // falls into the loop's start.
      const bool beq = (u[1].word >> 24) == 0x0A && u[1].address + 4 == b.start && first_fall(*tp->second) == b.start;
      if (!bne && !beq) continue;
      // exit1 is taken when the bytes differ, exit2 when they are equal and zero.
      const std::uint32_t exit1 = first_fall(b).value_or(in[3].address + 4);
      const std::uint32_t exit2 =
          bne ? first_fall(*tp->second).value_or(u[1].address + 4) : branch_target(u[1].address, u[1].word);
      if (!local_targets.count(exit1)) continue;
      SwarReadLoop s;
      s.kind = 0;
      s.reg_a = static_cast<std::uint8_t>(ra);
      s.reg_b = static_cast<std::uint8_t>(rb);
      s.signed_load = sa && sb;
      // The operand order decides the sign and carry of the result, so it is recorded for code
      // after the loop that reads the flags.
      s.cmp_b_first = x == rb;
      // exit2, unlike exit1, may lie outside the local targets. What follows it cannot be walked
      // then, so the pointers are assumed to be used again.
      s.pointer_reused = !local_targets.count(exit2) || reused_from({exit1, exit2});
      s.next_block = t;
      s.exit2 = exit2;
      s.exit1 = exit1;
      s.slot = pa == plan.stream_base.reg ? 0 : 1;
      swar_read_loops[b.start] = s;
    }
  }
}

// A fall-through that leaves the flags in host NZCV needs the next block's
// main path to start with its own first word: not so where a loop form
// emits the whole block, nor at a loop header whose carried state is set up
// on the way in.
void FnEmitter::build_cond_skip_sets() {
  // Reads the maps filled by the two builders above, so it has to run after both of them.
  for (const auto& [start, loop] : pipelined_copy_loops) cond_skip_blocks.insert(start);
  for (const auto& [start, loop] : swar_read_loops) cond_skip_blocks.insert(start);
  for (const auto& [start, header] : loop_carry_headers) cond_skip_set.insert(start);
}

}  // namespace arm32_to_a64::emitter
