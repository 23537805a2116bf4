// A single pair that fits the free vector registers (v0-v4, and v5-v7 where
// no S register is pinned there: up to 128 bytes and a tail in x10/w11), or
// a split group of up to 64 bytes, is held: every byte is loaded before the
// first is stored, as on the guest, so overlapping ranges need no test.
// Chains, where a later load may read what an earlier store wrote, longer
// copies and the loop form stream 32 bytes at a time behind an overlap test
// that sends overlapping ranges to the stubs. A copy the loop plan names in
// a self-looping block keeps its host pointers and page offsets from pass to
// pass (the loop form) and checks only whether the next pass still fits the
// pages; with SUBS and BCS closing the block it first runs as many whole
// passes as fit in a bulk loop. Only the copied registers still live
// afterwards are written to the guest register file: an even run of
// unpinned registers as one block straight from the copied data, others
// (and pins) read back from the words the last pair copied.
#include "arm32_to_a64/emitter/fusion/block_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/idiom_plans.hpp"
#include "arm32_to_a64/emitter/fusion/copy_pages.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_copy_runs.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_replay.hpp"
#include "arm32_to_a64/emitter/fusion/fuse_scans.hpp"
#include "arm32_to_a64/emitter/fusion/run_helpers.hpp"
#include "arm32_to_a64/emitter/fusion/store_runs.hpp"
#include "arm32_to_a64/ir/gpr_vfp_rw.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_guard.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"

namespace arm32_to_a64::emitter {

namespace {

namespace ops = emit_ops;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kMaxHeldSplitBytes = 64;  // a split group held in q0-q3 and x10/w11
constexpr std::uint32_t kCondNe = 1, kCondLo = 3, kCondHi = 8, kCondLs = 9;
constexpr std::uint32_t kCselW = 0x1A800000;      // CSEL Wd, Wn, Wm, cond (Wm 16, cond 12)
constexpr std::uint32_t kSubsW10One = 0x7100054A;  // SUBS W10, W10, #1
// Post-index SIMD transfers: LDR/STR Qt, [Xn], #imm9 and LDP/STP Qt, Qt2, [Xn], #imm7 x 16.
constexpr std::uint32_t kLdrQPost = 0x3CC00400, kStrQPost = 0x3C800400;
constexpr std::uint32_t kLdpQPost = 0xACC00000, kStpQPost = 0xAC800000;

// CMP Wn, Wm (SUBS WZR, Wn, Wm).
template <class S>
void cmp_w(S&& s, std::uint32_t n, std::uint32_t m) {
  emit_ops::emit_word(s, 0x6B00001Fu | m << 16 | n << 5);
}

// NZCV to one byte per flag in w11 (N at byte 0 ... V at byte 3, before the
// mask): RBIT puts N, Z, C, V at bits 0-3, one multiply copies them apart.
constexpr std::uint32_t kFlagBytesFromNzcv[] = {
    0xD53B420B,  // MRS X11, NZCV
    0x5AC0016B,  // RBIT W11, W11
    0x5288102D,  // MOVZ W13, #0x4081
    0x72A0040D,  // MOVK W13, #0x20, LSL #16
    0x1B0D7D6B,  // MUL W11, W11, W13
};

// One load or store multiple of a copy, in guest order, for the slow path.
struct CopyTransfer1 {
  bool load = false, writeback = false;
  std::uint32_t list = 0, pc = 0, word = 0;
};

// A copy as the emitter sees it, from either recogniser.
struct CopyShape {
  std::uint8_t source_base = 0, destination_base = 0;
  std::uint32_t total = 0, source_advance = 0, destination_advance = 0;
  std::vector<CopyTransfer1> transfers;
  std::vector<std::uint8_t> final_regs;  // the registers the copy leaves, in the order of their words
  std::uint32_t final_offset = 0;        // where their words start in the source
  bool single = false;                   // one pair or one group: every load comes before every store
  std::optional<std::uint8_t> loop_counter;  // in the loop form, SUBS Rc, Rc, #total; BCS back: the bulk loop
  std::optional<ir::IrInsn> alu;             // a split group's ADD or SUB between its loads and stores
  // The block loops over the copy and carries its host pointers from pass to
  // pass: x15/w16 for the source, the write cache's record, host register and
  // w17 for the destination.
  bool loop_form = false;
  std::uint64_t live = ~std::uint64_t{0};    // registers live after the copy: only those are written
  bool pair_chain = false;
  // VLDMIA/VSTMIA: the copy leaves S registers first .. first + words - 1.
  bool vfp = false;
  std::uint8_t first_sreg = 0;
  std::uint32_t words = 0;
  // The slice the copy sits in and where the copy ends in it: the seed scans
  // look at what follows up to `end`.
  std::span<const ir::IrInsn> insns{};
  std::size_t after = 0, end = 0;
  bool any_live() const {
    if (vfp) return ((live >> 16 >> first_sreg) & ((std::uint64_t{1} << words) - 1)) != 0;
    return std::any_of(final_regs.begin(), final_regs.end(), [&](std::uint8_t r) { return (live >> r) & 1; });
  }
};

std::vector<std::uint8_t> regs_of(std::uint32_t list) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t r = 0; r < 15; ++r)
    if ((list >> r) & 1) out.push_back(r);
  return out;
}

CopyShape shape_of(const BlockCopyChain& c) {
  CopyShape s{c.source_base, c.destination_base, c.total(), c.source_advance(), c.destination_advance(), {},
              regs_of(c.list), c.total() - c.bytes(), c.pairs.size() == 1, std::nullopt, std::nullopt};
  s.pair_chain = true;
  if (c.vfp) {
    s.vfp = true;
    s.final_regs.clear();
    s.first_sreg = c.first;
    s.words = c.count;
  }
  for (const BlockCopyPair& p : c.pairs) {
    s.transfers.push_back({true, p.load_writeback, c.list, p.load_address, p.load_word});
    s.transfers.push_back({false, p.store_writeback, c.list, p.store_address, p.store_word});
  }
  return s;
}

CopyShape shape_of(const SplitCopyPlan& plan) {
  CopyShape s{plan.source_base, plan.destination_base, plan.total, plan.source_advance, plan.destination_advance, {},
              {}, plan.total - plan.groups.back().total, plan.groups.size() == 1, std::nullopt, std::nullopt};
  if (plan.groups[0].has_alu) s.alu = ir::IrInsn{plan.groups[0].alu_address, plan.groups[0].alu_word};
  for (const SplitCopyGroup& g : plan.groups) {
    for (const CopyTransfer& t : g.loads) s.transfers.push_back({true, t.writeback, t.list, t.address});
    for (const CopyTransfer& t : g.stores) s.transfers.push_back({false, t.writeback, t.list, t.address});
  }
  for (const CopyTransfer& t : plan.groups.back().loads)
    for (std::uint8_t r : regs_of(t.list)) s.final_regs.push_back(r);
  return s;
}

class CopyEmitter {
 public:
  CopyEmitter(FnEmitter& e, MemoryEmitter& mem, const CopyShape& c, const WordTranslator& translate)
      : e_(e), mem_(mem), c_(c), translate_(translate) {}
  void emit();

 private:
  const planner::Pin& pin(std::uint8_t n) const { return e_.plan.gpr_pins[n]; }
  // Where the copied registers' block starts in the register file: a base
  // with an offset that STP/STR Q take, or STUR for the one Q of four words.
  struct FileTarget {
    std::uint8_t base = 0;
    std::uint32_t offset = 0;
    bool unscaled = false;
  };
  FileTarget file_target();
  void store_to_file(const FileTarget& t, std::uint32_t at, std::uint32_t size, std::uint8_t qa, std::uint8_t qb);
  void held_copy(std::uint8_t xs, std::uint8_t xd);
  void streamed_copy(std::uint8_t xs, std::uint8_t xd);
  void streamed_copy_to_file(std::uint8_t xs, std::uint8_t xd);
  void registers_from(std::uint8_t xs);
  void advance_base(std::uint8_t base, std::uint8_t value, std::uint32_t advance);
  std::pair<std::uint8_t, std::uint8_t> loop_pointers(std::uint8_t ws, std::uint8_t wd, LabelId slow);
  void bulk_loop(std::uint8_t ws, std::uint8_t wd, std::uint8_t xd);
  void emit_slow_path(LabelId slow, LabelId resume, bool drop_read, bool drop_write);

  void emit_alu_fault_path();

  FnEmitter& e_;
  MemoryEmitter& mem_;
  const CopyShape& c_;
  const WordTranslator& translate_;
  std::vector<std::uint8_t> free_;  // the vector registers a held copy may fill, in order
  bool to_file_ = false;            // live registers go to the file from the copied data
};

// v0-v4, and v5-v7 unless an S register lives there.
std::vector<std::uint8_t> free_simd_registers(const std::array<planner::Pin, 32>& vfp_pins) {
  std::vector<std::uint8_t> out = {0, 1, 2, 3, 4};
  for (std::uint8_t v = 5; v < 8; ++v)
    if (std::none_of(vfp_pins.begin(), vfp_pins.end(), [&](const planner::Pin& p) { return p.pinned && p.host == v; }))
      out.push_back(v);
  return out;
}

// The registers a pair copies can go to the register file as one block:
// an even run of registers, none pinned, starting at an even core register.
bool block_writable(const FnEmitter& e, const CopyShape& c) {
  if (!c.pair_chain) return false;
  if (c.vfp) {
    for (std::uint32_t k = 0; k < c.words; ++k)
      if (e.plan.vfp_pins[c.first_sreg + k].pinned) return false;
    return c.words % 2 == 0;
  }
  const std::vector<std::uint8_t>& r = c.final_regs;
  if (r.size() % 2 != 0 || r.front() % 2 != 0 || r.back() - r.front() + 1u != r.size()) return false;
  return std::none_of(r.begin(), r.end(), [&](std::uint8_t g) { return e.plan.gpr_pins[g].pinned; });
}

CopyEmitter::FileTarget CopyEmitter::file_target() {
  const std::uint8_t file = c_.vfp ? ops::kVfpStateReg : ops::kGuestStateReg;
  const std::uint32_t offset = c_.vfp ? sreg_slot(c_.first_sreg) : 4u * c_.final_regs.front();
  if (offset % 16 == 0) return {file, offset, false};
  if (c_.total - c_.final_offset == 16 && offset < 256) return {file, offset, true};
  ops::emit_add_x_imm(e_.sink(), 11, file, offset);
  return {11, 0, false};
}

// `size` bytes of the registers' block from `at` on: q`qa` (and q`qb`), or x10.
void CopyEmitter::store_to_file(const FileTarget& t, std::uint32_t at, std::uint32_t size, std::uint8_t qa,
                                std::uint8_t qb) {
  auto s = e_.sink();
  at += t.offset;
  if (size == 32) return ops::emit_stp_q(s, qa, qb, t.base, at);
  if (size == 8) return ops::emit_str_x_uimm(s, 10, t.base, at);
  t.unscaled ? ops::emit_stur_q(s, qa, t.base, at) : ops::emit_str_q_uimm(s, qa, t.base, at);
}

// Pairs of free Q registers, then one Q, x10 and w11, all loaded before the
// first store. Live registers go to the file from the same registers as one
// block, else come back from the destination, which then holds the words
// they were loaded from even where the ranges overlap (the temporaries of
// the reload hold data until the stores).
void CopyEmitter::held_copy(std::uint8_t xs, std::uint8_t xd) {
  struct Chunk {
    std::uint32_t offset, size;
    std::uint8_t qa, qb;
  };
  std::vector<Chunk> chunks;
  const std::uint32_t total = c_.total;
  std::uint32_t off = 0;
  std::size_t f = 0;
  for (; total - off >= 32 && f + 1 < free_.size(); off += 32, f += 2)
    chunks.push_back({off, 32, free_[f], free_[f + 1]});
  if (total - off >= 16) chunks.push_back({off, 16, free_[f], 0}), off += 16;
  if (total - off >= 8) chunks.push_back({off, 8, 10, 0}), off += 8;
  if (total - off >= 4) chunks.push_back({off, 4, 11, 0});
  auto s = e_.sink();
  for (bool load : {true, false}) {
    const std::uint8_t x = load ? xs : xd;
    for (const auto& [at, size, qa, qb] : chunks) {
      if (size == 32) load ? ops::emit_ldp_q(s, qa, qb, x, at) : ops::emit_stp_q(s, qa, qb, x, at);
      if (size == 16) load ? ops::emit_ldr_q_uimm(s, qa, x, at) : ops::emit_str_q_uimm(s, qa, x, at);
      if (size == 8) load ? ops::emit_ldr_x_uimm(s, 10, x, at) : ops::emit_str_x_uimm(s, 10, x, at);
      if (size == 4) load ? ops::emit_ldr_w_uimm(s, 11, x, at) : ops::emit_str_w_uimm(s, 11, x, at);
    }
  }
  if (!to_file_) return registers_from(xd);
  const FileTarget t = file_target();
  for (const Chunk& k : chunks) store_to_file(t, k.offset, k.size, k.qa, k.qb);
}

// The pairs but the last go to memory only; the last pair's bytes also go to
// the file. When 16 bytes of the memory-only part remain, one LDP takes them
// with the first 16 of the last pair. Past an odd number of 8-byte halves
// the last pair's Q transfers are unscaled.
void CopyEmitter::streamed_copy_to_file(std::uint8_t xs, std::uint8_t xd) {
  auto s = e_.sink();
  const std::uint32_t total = c_.total, end = c_.final_offset;
  std::uint32_t off = 0;
  for (; off + 32 <= end; off += 32) {
    ops::emit_ldp_q(s, 0, 1, xs, off);
    ops::emit_stp_q(s, 0, 1, xd, off);
  }
  const FileTarget t = file_target();
  if (total - end >= 16 && end - off == 16) {
    ops::emit_ldp_q(s, 0, 1, xs, off);
    ops::emit_stp_q(s, 0, 1, xd, off);
    store_to_file(t, 0, 16, 1, 0);
    off += 32;
  }
  if (end - off >= 16 && off < end) {
    ops::emit_ldr_q_uimm(s, 0, xs, off);
    ops::emit_str_q_uimm(s, 0, xd, off);
    off += 16;
  }
  if (end - off >= 8 && off < end) {
    ops::emit_ldr_x_uimm(s, 10, xs, off);
    ops::emit_str_x_uimm(s, 10, xd, off);
    off += 8;
  }
  const bool unscaled = end % 16 != 0;
  auto q = [&](bool load, std::uint8_t qt, std::uint8_t x, std::uint32_t at) {
    if (unscaled) return load ? ops::emit_ldur_q(s, qt, x, at) : ops::emit_stur_q(s, qt, x, at);
    load ? ops::emit_ldr_q_uimm(s, qt, x, at) : ops::emit_str_q_uimm(s, qt, x, at);
  };
  for (; total - off >= 32; off += 32) {
    if (unscaled) {
      q(true, 0, xs, off), q(true, 1, xs, off + 16), q(false, 0, xd, off), q(false, 1, xd, off + 16);
    } else {
      ops::emit_ldp_q(s, 0, 1, xs, off);
      ops::emit_stp_q(s, 0, 1, xd, off);
    }
    store_to_file(t, off - end, 32, 0, 1);
  }
  if (total - off >= 16) {
    q(true, 0, xs, off), q(false, 0, xd, off);
    store_to_file(t, off - end, 16, 0, 0);
    off += 16;
  }
  if (total - off >= 8) {
    ops::emit_ldr_x_uimm(s, 10, xs, off);
    ops::emit_str_x_uimm(s, 10, xd, off);
    store_to_file(t, off - end, 8, 0, 0);
  }
}

void CopyEmitter::streamed_copy(std::uint8_t xs, std::uint8_t xd) {
  if (to_file_) return streamed_copy_to_file(xs, xd);
  auto s = e_.sink();
  const std::uint32_t total = c_.total;
  std::uint32_t off = 0;
  for (; off + 32 <= total; off += 32) {
    ops::emit_ldp_q(s, 0, 1, xs, off);
    ops::emit_stp_q(s, 0, 1, xd, off);
  }
  if (total - off >= 16) {
    ops::emit_ldr_q_uimm(s, 0, xs, off);
    ops::emit_str_q_uimm(s, 0, xd, off);
    off += 16;
  }
  if (total - off >= 8) {
    ops::emit_ldr_x_uimm(s, 10, xs, off);
    ops::emit_str_x_uimm(s, 10, xd, off);
    off += 8;
  }
  if (total - off >= 4) {
    ops::emit_ldr_w_uimm(s, 10, xs, off);
    ops::emit_str_w_uimm(s, 10, xd, off);
  }
  registers_from(xs);
}

// The copy's live registers from their words in the source.
void CopyEmitter::registers_from(std::uint8_t xs) {
  const auto at = static_cast<std::int32_t>(c_.final_offset);
  if (c_.vfp) return emit_load_live_sreg_run(e_, xs, at, c_.first_sreg, c_.words, c_.live);
  emit_load_live_core_list(e_, xs, at, c_.final_regs, c_.live);
}

void CopyEmitter::advance_base(std::uint8_t base, std::uint8_t value, std::uint32_t advance) {
  if (advance == 0) return;
  auto s = e_.sink();
  if (pin(base).pinned) return ops::emit_add_w_imm(s, pin(base).host, pin(base).host, advance);
  ops::emit_add_w_imm(s, 10, value, advance);
  // A plain store: the translations through the base stay, to shift with it afterwards.
  ops::emit_str_w_uimm(s, 10, ops::kGuestStateReg, 4u * base);
}

// The pointers of the loop form: a page offset above 4096 - total (the
// marker 0x2000 included) sends the pass to a resolve out of line, which
// comes back with the pointer and its offset for the base's value.
std::pair<std::uint8_t, std::uint8_t> CopyEmitter::loop_pointers(std::uint8_t ws, std::uint8_t wd, LabelId slow) {
  const std::uint32_t limit = 4096 - c_.total;
  const std::uint8_t record = *e_.deferred_gen_reg, host = *mem_.wcache_host_reg;
  auto& m = e_.main_stream();
  auto& c = e_.cold_stream();
  const std::vector<LabelId> l = new_labels(e_.builder, 4);
  ops::emit_cmp_w_imm(e_.sink(), 16, limit);
  e_.emit_cold_b(kCondHi, l[0]);
  m.push({ColdKind::BindLabel, l[1].index});
  ops::emit_cmp_w_imm(e_.sink(), 17, limit);
  e_.emit_cold_b(kCondHi, l[2]);
  m.push({ColdKind::BindLabel, l[3].index});
  mem_.generation_load();
  c.push({ColdKind::BindLabel, l[0].index});
  emit_cold_source_page(e_, mem_, ws, c_.total, slow);
  c.push({ColdKind::BLabel, l[1].index});
  c.push({ColdKind::BindLabel, l[2].index});
  emit_cold_destination_page(e_, wd, c_.total, record, host, slow);
  c.push({ColdKind::BLabel, l[3].index});
  return {15, host};
}

// Before the loop's ordinary pass, as many further whole passes as leave
// room for one more in both pages, the counter allows (each pass takes the
// branch back only while the counter before its SUBS is at least total)
// and the block budget pays for: k = min(room, counter / total, w4). The
// passes move the pointers and their page offsets on, and the bases,
// counter, budget and write generation by k passes; the flags they set are
// the ordinary pass's to overwrite.
void CopyEmitter::bulk_loop(std::uint8_t ws, std::uint8_t wd, std::uint8_t xd) {
  const std::uint32_t total = c_.total, o = static_cast<std::uint32_t>(std::countr_zero(total));
  const std::uint8_t rc = *c_.loop_counter;
  auto& m = e_.main_stream();
  auto s = e_.sink();
  const std::uint8_t wc = pin(rc).pinned ? pin(rc).host : 11;
  if (wc == 11) ops::emit_ldr_w_uimm(s, 11, 21, 4u * rc);
  ops::emit_mov_w_imm32(s, 9, 4096 - total);
  ops::emit_sub_w(s, 10, 9, 16);
  ops::emit_sub_w(s, 9, 9, 17);
  cmp_w(s, 10, 9);
  ops::emit_word(s, kCselW | 9u << 16 | kCondLo << 12 | 10u << 5 | 9u);  // the room before the nearer page end
  ops::emit_lsr_w_imm(s, 9, 9, o);
  ops::emit_lsr_w_imm(s, 10, wc, o);
  cmp_w(s, 9, 10);
  ops::emit_word(s, kCselW | 10u << 16 | kCondLo << 12 | 9u << 5 | 9u);
  cmp_w(s, 9, 4);
  ops::emit_word(s, kCselW | 4u << 16 | kCondLo << 12 | 9u << 5 | 9u);
  e_.gpr_cache.fill(kNoHost);
  const LabelId head = e_.builder.new_label(), done = e_.builder.new_label();
  ops::emit_cbz_far(m, e_.builder, e_.near_branches, 0, 9, done);
  ops::emit_mov_w(s, 10, 9);
  m.push({ColdKind::BindLabel, head.index});
  if (total == 16) {
    ops::emit_word(s, kLdrQPost | 16u << 12 | 15u << 5);
    ops::emit_word(s, kStrQPost | 16u << 12 | std::uint32_t{xd} << 5);
  } else {
    // LDP/STP Qq, Qq+1, [Xn], #32 (imm7 2, scaled by 16).
    for (std::uint32_t q = 0; q < total / 16; q += 2)
      ops::emit_word(s, kLdpQPost | 2u << 15 | (q + 1) << 10 | 15u << 5 | q);
    for (std::uint32_t q = 0; q < total / 16; q += 2)
      ops::emit_word(s, kStpQPost | 2u << 15 | (q + 1) << 10 | std::uint32_t{xd} << 5 | q);
  }
  ops::emit_word(s, kSubsW10One);
  ops::emit_branch_cond_far(m, e_.builder, e_.near_branches, kCondNe, head);
  ops::emit_lsl_w_imm(s, 10, 9, o);
  ops::emit_add_w(s, 16, 16, 10);
  ops::emit_add_w(s, 17, 17, 10);
  for (auto [base, w] : {std::pair{c_.source_base, ws}, std::pair{c_.destination_base, wd}}) {
    ops::emit_add_w(s, w, w, 10);
    if (!pin(base).pinned) ops::emit_str_w_uimm(s, w, 21, 4u * base);
  }
  ops::emit_sub_w(s, wc, wc, 10);
  if (!pin(rc).pinned) ops::emit_str_w_uimm(s, 11, 21, 4u * rc);
  ops::emit_sub_w(s, 4, 4, 9);
  ops::emit_add_x_lsl(s, 3, 3, 9, o - 2);
  m.push({ColdKind::BindLabel, done.index});
  e_.gpr_cache.fill(kNoHost);
}

// Every transfer through the ldm and stm stubs in guest order, on the
// register file: w14 keeps a writing-back base across the call.
void CopyEmitter::emit_slow_path(LabelId slow, LabelId resume, bool drop_read, bool drop_write) {
  auto& c = e_.cold_stream();
  if (c_.vfp) {
    // The runtime runs each word on the exact guest state; a fault leaves from there.
    c.push({ColdKind::BindLabel, slow.index});
    for (const CopyTransfer1& t : c_.transfers) vfp::emit_vfp_slow_call(e_, t.word, t.pc);
    // The runtime may have moved the write generation that x3 keeps.
    ops::emit_ldur_x(c, 3, 22, -0x20);
    if (drop_read || mem_.read_cache_on) ops::emit_movz_w_imm16(c, 16, 0x2000);
    if (drop_write) ops::emit_movz_w_imm16(c, 17, 0x2000);
    c.push({ColdKind::BLabel, resume.index});
    return;
  }
  const LabelId fault = e_.builder.new_label(), store_fault = c_.alu ? e_.builder.new_label() : fault;
  e_.scratch.helpers.get_or_alloc(e_.builder, HelperKind::Ldm);
  e_.scratch.helpers.get_or_alloc(e_.builder, HelperKind::Stm);
  c.push({ColdKind::BindLabel, slow.index});
  ops::spill_guest_regs(c, e_.flush_promoted_gpr_items(0x7FFF), false);
  for (const CopyTransfer1& t : c_.transfers) {
    const std::uint8_t base = t.load ? c_.source_base : c_.destination_base;
    ops::emit_ldr_w_uimm(c, 1, 21, 4u * base);
    if (t.writeback) ops::emit_mov_w(c, 14, 1);
    ops::emit_mov_w_imm32(c, 2, t.list);
    mem_.append_shard_mem_call(t.load ? HelperKind::Ldm : HelperKind::Stm, t.pc, true);
    ops::emit_cbnz_far(c, e_.builder, e_.near_branches, 0, 12, t.load ? fault : store_fault);
    if (!t.writeback) continue;
    ops::emit_add_w_imm(c, 14, 14, 4 * static_cast<std::uint32_t>(std::popcount(t.list)));
    ops::emit_str_w_uimm(c, 14, 21, 4u * base);
    // The next call stores the caller-saved pins from their registers.
    if (pin(base).pinned) ops::emit_mov_w(c, pin(base).host, 14);
  }
  if (drop_read) ops::emit_movz_w_imm16(c, 16, 0x2000);
  if (drop_write) ops::emit_movz_w_imm16(c, 17, 0x2000);
  ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(0x7FFF), true);
  if (mem_.fpscr_cache_slot) ops::emit_ldr_w_uimm(c, 8, 31, *mem_.fpscr_cache_slot);
  c.push({ColdKind::BLabel, resume.index});
  // A fault leaves the earlier transfers' effects (and the ALU word's, which
  // the guest ran before the stores); the exit stores the pins from their registers.
  if (c_.alu) {
    c.push({ColdKind::BindLabel, store_fault.index});
    emit_alu_fault_path();
  }
  c.push({ColdKind::BindLabel, fault.index});
  ops::spill_guest_regs(c, e_.reload_promoted_gpr_items(0x7FFF), true);
  c.push({ColdKind::BLabel, e_.fault_epilogue_label().index});
}

// The ALU word on the register file, its flags parked in x24.
void CopyEmitter::emit_alu_fault_path() {
  auto& c = e_.cold_stream();
  const std::uint32_t w = c_.alu->word;
  const bool sets = bit(w, 20);
  ops::emit_ldr_w_uimm(c, 9, 21, 4 * field(w, 16));
  ops::emit_word(c, a64_elf::encode::take(a64_elf::encode::enc_add_sub_imm(0, insn_bits::dp_op(w) == 2, sets, 9, 9,
                                                                          insn_bits::dp_imm(w), false)));
  ops::emit_str_w_uimm(c, 9, 21, 4 * field(w, 12));
  if (!sets) return;
  if (e_.flags_tracked) {
    c.emit_word(ops::mrs_x24_nzcv_word());
    e_.x24_flags_used = true;
    return;
  }
  // Untracked flags live in the guest state's flag bytes (x24 may be a pin).
  for (std::uint32_t word : kFlagBytesFromNzcv) c.emit_word(word);
  ops::emit_and_w_imm(c, 11, 11, 0x01010101);
  ops::emit_str_w_uimm(c, 11, ops::kGuestStateReg, ops::kGuestFlagBytes);
}

// Where a cache holding `base` leaves an area of `total` bytes at `at`: the
// distance from the cached address, or none outside its window.
std::optional<std::int32_t> cache_distance(const std::optional<LastAddr>& c, std::uint8_t base, std::int32_t at,
                                           std::uint32_t total) {
  if (!c || c->base != base) return std::nullopt;
  const std::int64_t o = std::int64_t{at} - c->offset;
  if ((o >= 0 && o <= 512 && o + total <= 4096) || (o < 0 && o >= -512 && total <= 4096))
    return static_cast<std::int32_t>(o);
  return std::nullopt;
}

void CopyEmitter::emit() {
  const std::uint32_t total = c_.total, words = (total - c_.final_offset) / 4;
  const bool loop = c_.loop_form;
  free_ = free_simd_registers(e_.plan.vfp_pins);
  const bool held = c_.pair_chain ? c_.single && !loop && free_.size() >= total / 16
                                  : c_.single && total <= kMaxHeldSplitBytes;
  const bool writable = block_writable(e_, c_);
  to_file_ = writable && c_.any_live();
  // A single pair of 8, 16 or 32 bytes streams as one chunk, loaded before
  // it is stored (and put in the file from there).
  const bool overlap_checked = !held && !(c_.single && writable && (words == 2 || words == 4 || words == 8));
  std::uint16_t listed = 0;
  for (std::uint8_t r : c_.final_regs) listed |= static_cast<std::uint16_t>(1u << r);
  std::uint16_t written = listed;
  if (c_.source_advance) written |= static_cast<std::uint16_t>(1u << c_.source_base);
  if (c_.destination_advance) written |= static_cast<std::uint16_t>(1u << c_.destination_base);

  // The caches: a pair chain outside the loop form reads or writes through
  // one that holds its side's address (its base, or the register the block
  // derives that base from), and may leave one for the accesses after it; a
  // split copy only seeds the read cache, the loop form neither.
  const CopyTransfer1& first_load = c_.transfers[0];
  const auto first_store = std::find_if(c_.transfers.begin(), c_.transfers.end(),
                                        [](const CopyTransfer1& t) { return !t.load; });
  // With fusers off a copy still fused (a run's member) uses and leaves no
  // base cache or alias.
  const bool aliased = e_.cfg.fusers && !loop;
  const auto [sbase, soff] = c_.source_advance || !aliased
                                 ? std::pair{c_.source_base, std::int32_t{0}}
                                 : mem_.substituted_base(first_load.pc, c_.source_base, 0);
  const auto [dbase, doff] = c_.destination_advance || !aliased
                                 ? std::pair{c_.destination_base, std::int32_t{0}}
                                 : mem_.substituted_base(first_store->pc, c_.destination_base, 0);
  const bool reuse = c_.pair_chain && aliased;
  const bool wcache_regs = mem_.wcache_host_reg && e_.deferred_gen_reg;
  std::optional<std::int32_t> read_hit, wread_hit, write_hit;
  if (reuse) {
    read_hit = cache_distance(e_.last_read_addr, sbase, soff, total);
    if (!read_hit && wcache_regs) wread_hit = cache_distance(e_.last_write_addr, sbase, soff, total);
    if (wcache_regs) write_hit = cache_distance(e_.last_write_addr, dbase, doff, total);
  }
  // The cold path moves the translations it finds here off their pages.
  const bool read_valid = e_.last_read_addr.has_value() || loop, write_valid = e_.last_write_addr.has_value() || loop;
  // A split copy keeps no translation but the one it seeds, nor does the loop form.
  if (!reuse) {
    e_.last_read_addr.reset();
    e_.last_write_addr.reset();
    e_.last_write_gen_stamped = false;
  }
  // A pair chain seeds for the rest of the block: the read cache when the
  // source is loaded through again before it changes (and before a load
  // through the read cache it would displace), the write cache when the
  // destination is a base again. Not inside a conditional region, nor where
  // the block carries the cache registers through a loop (a stream-store
  // loop, a read cache the loop keeps, a planned split copy): the next word
  // there puts the loop's description back over the new registers. A split
  // copy seeds only where a seed was planned at one of its loads.
  auto planned = [&](const AddressSet32& seeds) {
    return std::any_of(c_.transfers.begin(), c_.transfers.end(),
                       [&](const CopyTransfer1& t) { return t.load && seeds.count(t.pc); });
  };
  const bool carried = loop || block_carries_cache_regs(e_, mem_);
  const bool seeds_ok = e_.cfg.fusers && !carried && e_.cond_depth == 0;
  const auto& rc = e_.last_read_addr;
  const bool read_used = c_.pair_chain ? reg_read_before_write(c_.insns, c_.after, c_.end, sbase, rc.has_value(),
                                                               rc ? rc->base : 0)
                                       : planned(mem_.rcache_seeds);
  const bool seed_read = seeds_ok && !mem_.loop_read_cache && mem_.read_cache_on && !c_.alu && !c_.source_advance &&
                         !read_hit && !wread_hit && !((listed >> sbase) & 1) && soff >= -4095 && soff <= 4095 &&
                         mem_.wcache_host_reg != std::uint8_t{15} && read_used;
  const bool seed_write = seeds_ok && reuse && e_.deferred_gen_reg && !c_.destination_advance && !write_hit &&
                          !wread_hit && !write_valid && !((listed >> dbase) & 1) && doff >= -4095 &&
                          doff <= 4095 && !mem_.wcache_seeds.empty() &&
                          reg_used_as_base(c_.insns, c_.after, c_.end, dbase);
  // The free vector registers are overwritten behind the sink's back.
  for (auto& h : e_.vfp_cache)
    if (std::find(free_.begin(), free_.end(), h) != free_.end()) h = kNoHost;
  // The translations through an advanced base stay good: they shift with the
  // writeback below. Those through a loaded register are gone.
  const std::optional<LastAddr> read_kept = e_.last_read_addr, write_kept = e_.last_write_addr;
  const bool stamp_kept = e_.last_write_gen_stamped;
  CacheSnapshot snap = begin_fused_form(e_, written);
  if (read_kept && !((listed >> read_kept->base) & 1)) e_.last_read_addr = read_kept;
  if (write_kept && !((listed >> write_kept->base) & 1)) {
    e_.last_write_addr = write_kept;
    e_.last_write_gen_stamped = stamp_kept;
  }
  for (std::uint32_t k = 0; k < c_.words; ++k) {
    const std::uint8_t sreg = static_cast<std::uint8_t>(c_.first_sreg + k);
    snap.vfp[sreg] = kNoHost;
    if (e_.plan.vfp_pins[sreg].pinned) drop_vfp_cache_host_reg(snap.vfp, e_.plan.vfp_pins[sreg].host);
  }

  const LabelId slow = e_.builder.new_label(), resume = e_.builder.new_label();
  const std::uint32_t pc = c_.transfers[0].pc;
  // A side that hits a cache and keeps its base needs no base value, unless
  // the overlap test compares the two.
  const bool need_ws = overlap_checked || loop || c_.source_advance || !(read_hit || wread_hit);
  const bool need_wd = overlap_checked || loop || c_.destination_advance || !write_hit;
  const std::uint8_t ws = need_ws ? e_.reg_or_load(13, c_.source_base, pc) : 13;
  const std::uint8_t wd = need_wd ? e_.reg_or_load(14, c_.destination_base, pc) : 14;
  if (overlap_checked) {
    // The ranges overlap exactly when (d - s + total - 1) is at most 2 * total - 2.
    auto s = e_.sink();
    ops::emit_sub_w(s, 9, wd, ws);
    ops::emit_add_w_imm(s, 9, 9, total - 1);
    ops::emit_cmp_w_imm(s, 9, 2 * total - 2);
    e_.emit_cold_b(kCondLs, slow);
  }
  std::uint8_t xs = 9, xd = 12, rec = 0;
  if (loop) {
    rec = *e_.deferred_gen_reg;
    std::tie(xs, xd) = loop_pointers(ws, wd, slow);
  } else if (read_hit) {
    xs = emit_cached_window_pointer(e_, 15, 16, *read_hit, c_.total, 9, slow);
  } else if (wread_hit) {
    xs = emit_cached_window_pointer(e_, *mem_.wcache_host_reg, 17, *wread_hit, c_.total, 9, slow);
  } else {
    xs = seed_read ? 15 : 9;
    mem_.emit_fast_read_check_ex(ws, total, slow, seed_read ? 16 : 12, false);
    ops::emit_add_x_uxtw(e_.sink(), xs, 11, ws);
  }
  if (loop) {
  } else if (write_hit) {
    rec = *e_.deferred_gen_reg;
    xd = emit_cached_window_pointer(e_, *mem_.wcache_host_reg, 17, *write_hit, c_.total, 12, slow);
  } else if (seed_write) {
    rec = *e_.deferred_gen_reg;
    mem_.emit_write_page_resolve_into_ex(wd, total, slow, rec, 17, false);
    xd = mem_.wcache_host_reg.value_or(12);
    ops::emit_add_x_uxtw(e_.sink(), xd, 12, 17);
  } else {
    mem_.emit_write_page_resolve_into_ex(wd, total, slow, 0, 10, false);
    ops::emit_add_x_uxtw(e_.sink(), 12, 12, 10);
  }
  if (c_.loop_counter) bulk_loop(ws, wd, xd);
  if (held) {
    held_copy(xs, xd);
  } else {
    streamed_copy(xs, xd);
  }
  advance_base(c_.source_base, ws, c_.source_advance);
  advance_base(c_.destination_base, wd, c_.destination_advance);
  if (loop) {
    auto s = e_.sink();
    for (auto [pointer, offset, advance] : {std::tuple{xs, 16, c_.source_advance}, std::tuple{xd, 17, c_.destination_advance}}) {
      if (advance == 0) continue;
      ops::emit_add_x_imm(s, pointer, pointer, advance);
      ops::emit_add_w_imm(s, offset, offset, advance);
    }
  }
  if (write_hit) {
    mem_.emit_wcache_hit_write_gen_update(rec, total / 4, resume, true);
  } else {
    mem_.emit_write_gen_update(rec, total / 4, resume, true);
  }
  end_fused_form(e_, snap);
  if (seed_write) {
    e_.last_write_addr = LastAddr{dbase, doff};
    e_.last_write_gen_stamped = true;
  }
  if (seed_read) e_.last_read_addr = LastAddr{sbase, soff};
  if (c_.source_advance) e_.shift_caches_on_rn_delta(c_.source_base, static_cast<std::int32_t>(c_.source_advance));
  if (c_.destination_advance)
    e_.shift_caches_on_rn_delta(c_.destination_base, static_cast<std::int32_t>(c_.destination_advance));
  if (c_.alu) translate_(e_, c_.alu->word, c_.alu->address);
  emit_slow_path(slow, resume, read_valid || seed_read, e_.deferred_gen_reg && (write_valid || seed_write));
}

// The counted loop form: the block is exactly the copy with SUBS Rc, Rc,
// #total after it (or between a split group's loads and stores) and BCS back
// to its start, every transfer writing back 16, 32 or 64 bytes.
std::optional<std::uint8_t> loop_counter(const FnEmitter& e, const CopyShape& c, std::span<const ir::IrInsn> insns,
                                         std::size_t index, const ir::IrInsn& subs, const ir::IrInsn& bcs) {
  const std::uint32_t total = c.total;
  if (index != 0 || insns[0].address != e.cur_block_start || &bcs != &insns.back()) return std::nullopt;
  if ((total != 16 && total != 32 && total != 64) || c.source_advance != total || c.destination_advance != total)
    return std::nullopt;
  const std::uint32_t rc = field(subs.word, 16);
  if ((subs.word >> 20) != 0xE25 || field(subs.word, 12) != rc || insn_bits::dp_imm(subs.word) != total)
    return std::nullopt;
  const std::int32_t off = static_cast<std::int32_t>(bcs.word << 8) >> 6;
  if ((bcs.word >> 24) != 0x2A || bcs.address + 8 + static_cast<std::uint32_t>(off) != e.cur_block_start)
    return std::nullopt;
  const bool listed = std::find(c.final_regs.begin(), c.final_regs.end(), rc) != c.final_regs.end();
  if (rc == 15 || rc == c.source_base || rc == c.destination_base || listed) return std::nullopt;
  return static_cast<std::uint8_t>(rc);
}

// The copy the block's loop plan names, where the function keeps the
// registers the loop form carries (with fusers off, none).
bool planned_loop(const FnEmitter& e, const MemoryEmitter& mem, std::span<const ir::IrInsn> insns, std::size_t index) {
  auto planned = e.split_copy_starts.find(e.cur_block_start);
  return e.cfg.fusers && mem.copy_loop_blocks.count(e.cur_block_start) && planned != e.split_copy_starts.end() &&
         insns[index].address == e.cur_block_start + 4 * planned->second;
}

}  // namespace

std::size_t try_emit_coalesced_block_copy(FnEmitter& e, MemoryEmitter& mem, std::span<const ir::IrInsn> insns,
                                          std::size_t index, std::size_t end, const WordTranslator& translate,
                                          bool in_run) {
  // v0-v4 would overwrite live write-TLB keys (s0-s3).
  if (!e.cfg.store_copy_fusion || (e.cond_depth != 0 && !in_run) || mem.gen_stamp_deferred || mem.wtlb_slot_mask)
    return 0;
  const auto chain = find_block_copy_chain(insns, index, end);
  if (index + 1 < end && copy_pair_shape(insns[index].word, insns[index + 1].word) == CopyPairShape::vfp &&
      (!chain || e.cfg.vfp_mode == 0))
    return 0;
  if (chain) {
    CopyShape shape = shape_of(*chain);
    const std::size_t consumed = 2 * chain->pairs.size();
    shape.live = live_regs_before(e, insns, index + consumed);
    shape.insns = insns, shape.after = index + consumed, shape.end = end;
    shape.loop_form = !chain->vfp && planned_loop(e, mem, insns, index);
    if (shape.loop_form && consumed + 2 == insns.size())
      shape.loop_counter = loop_counter(e, shape, insns, index, insns[consumed], insns[consumed + 1]);
    CopyEmitter(e, mem, shape, translate).emit();
    return consumed;
  }
  const auto plan = build_split_copy_groups(insns, index, end);
  if (!plan) return 0;
  CopyShape shape = shape_of(*plan);
  shape.live = live_regs_before(e, insns, index + plan->consumed);
  if (shape.alu) {
    const auto rw = program_info::insn_gpr_vfp_rw(shape.alu->word);
    shape.live = rw.unknown ? ~std::uint64_t{0} : shape.live | rw.gpr_read;
  }
  shape.loop_form = planned_loop(e, mem, insns, index);
  // The counter is the group's ADD or SUB, else the word after the stores.
  if (shape.loop_form && shape.alu && plan->consumed + 1 == insns.size())
    shape.loop_counter = loop_counter(e, shape, insns, index, *shape.alu, insns[plan->consumed]);
  else if (shape.loop_form && !shape.alu && plan->consumed + 2 == insns.size())
    shape.loop_counter = loop_counter(e, shape, insns, index, insns[plan->consumed], insns[plan->consumed + 1]);
  CopyEmitter(e, mem, shape, translate).emit();
  return plan->consumed;
}

}  // namespace arm32_to_a64::emitter
