// The loops come from the store-loop analysis (a header reached only by
// branches and fall-throughs, a store inside, members that end plainly with
// no call, resume or SVC) less those whose words this module cannot vouch
// for and those another loop plan keeps x3 in its own way. Inner loops of a
// taken loop are its members: only the outermost header reloads. A join
// takes x3 only on its predecessors' word: each records at its end what the
// memory emitter vouches for and where else its code branches to.
#include "arm32_to_a64/emitter/memory/gen_loops.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/code/reg_cache.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/block_exits.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;

constexpr std::uint32_t kAddX3Mask = 0xFF8003FF;  // ADD X3, X3, #imm{, LSL #12}: all but imm12 and sh
constexpr std::uint32_t kAddX3 = 0x91000063;

// A store of one register or a pair (not an exclusive, whose status register
// is written): it writes no register but a base it writes back.
std::optional<bool> store_writes_x3(std::uint32_t w) {
  const auto bits = [w](int at, int n) { return (w >> at) & ((1u << n) - 1); };
  const bool back_to_x3 = bits(5, 5) == 3;
  if ((w & 0x0A000000) != 0x08000000) return std::nullopt;  // not a load or store
  if ((w & 0x38000000) == 0x28000000)  // STP, LDP and their forms
    return bits(22, 1) ? std::nullopt : std::optional(back_to_x3 && (bits(23, 2) & 1));
  if (bits(22, 2) != 0) return std::nullopt;
  if ((w & 0x3B000000) == 0x39000000) return false;                               // unsigned offset
  if ((w & 0x3B200C00) == 0x38200800) return false;                               // register offset
  if ((w & 0x3B200000) == 0x38000000) return back_to_x3 && (bits(10, 2) & 1);    // unscaled, pre- and post-index
  return std::nullopt;
}

bool writes_x3(std::uint32_t word) {
  // The register cache's probe would take a store of guest registers to
  // their slots for a change of x3's copies.
  if (const auto store = store_writes_x3(word)) return *store;
  GprCache probe;
  probe.fill(3);
  VfpCache none;
  none.fill(kNoHost);
  track_emitted_word(word, probe, none);
  return std::any_of(probe.begin(), probe.end(), [](std::uint8_t h) { return h == kNoHost; });
}

}  // namespace

bool keeps_write_generation(std::uint32_t w) {
  return (w & 0x0C000000) != 0x0C000000 && ir::keeps_host_state(w);  // no coprocessor word
}

std::optional<std::size_t> generation_clobber(std::span<const ColdOp> ops_list, std::size_t from,
                                              const std::set<std::size_t>& own) {
  for (std::size_t i = from; i < ops_list.size(); ++i) {
    if (own.count(i)) continue;
    const ColdOp& op = ops_list[i];
    if (op.kind == ColdKind::BlLabel || op.kind == ColdKind::BlSym) return i;
    if (op.kind != ColdKind::InsnWord) continue;
    const auto w = static_cast<std::uint32_t>(op.a);
    if (w == ops::kLdurX3WriteGen || (w & kAddX3Mask) == kAddX3) continue;
    if (writes_x3(w)) return i;
  }
  return std::nullopt;
}

void GenLoopFacts::plan(const AddrMap<std::uint32_t>& carried, const AddressSet32& copies) {
  loops_ = {};
  members_.clear();
  header_of_.clear();
  outside_.clear();
  exits_.clear();
  carries_.clear();
  joins_.clear();
  entry_main_.reset();
  entry_cold_.reset();
  in_member_ = false;
  if (!e_.plan.has_guest_stores || e_.cfg.block_entry_hooks || e_.any_block_entry) return;
  AddressSet32 leaf_calls;
  for (const auto& [b, leaf] : e_.plan.inline_leaf_sites) leaf_calls.insert(b);
  const AddressSet32 no_reset;
  loops_ = analyse_store_loops(
      {e_.func.blocks, e_.func.entry, &e_.local_targets, &e_.loop_carry_headers, &no_reset, &leaf_calls});
  AddrMap<const ir::IrBlock*> blocks;
  for (const auto& b : e_.func.blocks) blocks.emplace(b.start, &b);
  std::vector<std::uint32_t> order(loops_.headers.begin(), loops_.headers.end());
  // Outer loops first, so that an inner header joins its outer loop.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::size_t na = e_.loop_carry_headers.at(a).body.size(), nb = e_.loop_carry_headers.at(b).body.size();
    return na != nb ? na > nb : a < b;
  });
  for (std::uint32_t h : order) {
    const LoopCarryHeader& loop = e_.loop_carry_headers.at(h);
    const bool ok = std::all_of(loop.body.begin(), loop.body.end(), [&](std::uint32_t m) {
      auto it = blocks.find(m);
      if (it == blocks.end() || carried.count(m) || copies.count(m) || e_.table_or_call_targets.count(m) ||
          e_.dispatch_entries.count(m) || (m != h && members_.count(m)))
        return false;
      const auto& insns = it->second->insns;
      return std::all_of(insns.begin(), insns.end(), [](const ir::IrInsn& i) { return keeps_write_generation(i.word); });
    });
    if (!ok || members_.count(h)) continue;
    for (std::uint32_t m : loop.body) {
      members_.insert(m);
      header_of_[m] = h;
    }
    // A set-up entry of another kind passes through the reload; without one
    // the forward entries get their own label above it.
    if (!e_.forward_alt_labels.count(h)) outside_[h] = e_.forward_alt_labels[h] = e_.builder.new_label();
  }
  plan_joins(carried, copies);
  m_.gen_reload_returns.insert(members_.begin(), members_.end());
}

void GenLoopFacts::redirect_resumes(AddrMap<LabelId>& entry_labels) {
  ColdBuf& c = e_.cold_stream();
  for (std::uint32_t t : joins_) {
    auto l = entry_labels.find(t);
    if (l == entry_labels.end()) continue;
    const LabelId reload = e_.builder.new_label();
    c.push({ColdKind::BindLabel, reload.index});
    ops::emit_load_write_gen_x3(c);
    c.push({ColdKind::BLabel, l->second.index});
    l->second = reload;
  }
}

// A join is entered only along the edges the analysis lists: not the entry,
// no dispatch or jump-table target, no target of a call, resume or other
// non-branch edge, no block a load into the pc may reach through the
// function's switch over every block, and no block that a predecessor the
// lists miss goes on into. Blocks and predecessors that a write loop or copy
// keeps x3 for in their own way stay out (their exits pass landing pads).
void GenLoopFacts::plan_joins(const AddrMap<std::uint32_t>& carried, const AddressSet32& copies) {
  const auto own_way = [&](std::uint32_t b) { return carried.count(b) || copies.count(b); };
  const auto loads_pc = [](const ir::IrInsn& i) {
    return insn_bits::cond(i.word) != 0xF && (i.word & 0x0C100000) == 0x04100000 && insn_bits::field(i.word, 12) == 15 &&
           (i.word & 0x02000010) != 0x02000010;
  };
  for (const auto& b : e_.func.blocks)
    if (std::any_of(b.insns.begin(), b.insns.end(), loads_pc)) return;
  AddrMap<const ir::IrBlock*> at;
  AddrMap<std::vector<const ir::IrBlock*>> falls_into;
  for (const auto& b : e_.func.blocks) {
    at.emplace(b.start, &b);
    falls_into[b.end].push_back(&b);
  }
  for (const auto& b : e_.func.blocks) {
    const std::uint32_t t = b.start;
    auto preds = loops_.preds.find(t);
    if (t == e_.func.entry || preds == loops_.preds.end() || preds->second.empty() || loops_.no_carry_blocks.count(t) ||
        members_.count(t) || own_way(t) || e_.table_or_call_targets.count(t) || e_.dispatch_entries.count(t) ||
        e_.pc_switch_targets.count(t))
      continue;
    const auto& list = preds->second;
    // A predecessor that ends in a call or a transfer never leaves x3 to it.
    const auto never_carries = [&](std::uint32_t p) { return own_way(p) || !ir::leaves_plainly(*at.at(p)); };
    if (std::any_of(list.begin(), list.end(), never_carries)) continue;
    // A block just before that the lists miss may still go on here (a
    // conditional call's return): only an unconditional B never does.
    const auto unlisted_fall = [&](const ir::IrBlock* q) {
      if (std::find(list.begin(), list.end(), q->start) != list.end()) return false;
      const std::uint32_t w = q->insns.empty() ? 0 : q->insns.back().word;
      return !(insn_bits::cond(w) == 0xE && insn_bits::field(w, 24) == 0xA);
    };
    auto fall = falls_into.find(t);
    if (fall != falls_into.end() && std::any_of(fall->second.begin(), fall->second.end(), unlisted_fall)) continue;
    joins_.insert(t);
  }
}

bool GenLoopFacts::reloads(std::uint32_t start) const {
  auto it = header_of_.find(start);
  if (it == header_of_.end() || it->second != start) return false;
  const LoopCarryHeader& loop = e_.loop_carry_headers.at(start);
  const bool kept = std::all_of(loop.entry_preds.begin(), loop.entry_preds.end(), [&](std::uint32_t p) {
    auto x = exits_.find(p);
    return x != exits_.end() && x->second;
  });
  return !kept || outside_.count(start);
}

void GenLoopFacts::emit_header_reload(std::uint32_t start) {
  if (!reloads(start)) return;
  if (auto l = outside_.find(start); l != outside_.end()) e_.main_stream().push({ColdKind::BindLabel, l->second.index});
  ops::emit_ldur_x(e_.sink(), 3, 22, -0x20);
}

void GenLoopFacts::enter_block(std::uint32_t start) {
  in_member_ = members_.count(start) != 0;
  own_.clear();
  const bool joined = !in_member_ && enters_holding(start);
  block_main_ = e_.main_stream().size();
  block_cold_ = e_.cold_stream().size();
  if (!in_member_ && !joined) return;
  m_.note_generation_loaded();
  mark_ = e_.main_stream().size();
}

// Every listed predecessor left x3 the generation and reaches none of the
// labels the block's entry code bound other than so, and that code (set-up
// of the caches, budget test) leaves x3 alone.
bool GenLoopFacts::enters_holding(std::uint32_t start) const {
  if (!joins_.count(start) || !entry_main_ || !entry_cold_) return false;
  const auto main_ops = e_.main_stream().ops();
  const auto cold_ops = e_.cold_stream().ops();
  if (generation_clobber(main_ops, *entry_main_, {}) || generation_clobber(cold_ops, *entry_cold_, {})) return false;
  std::set<std::uint32_t> entry_labels;
  for (const auto& [ops_list, from] : {std::pair{main_ops, *entry_main_}, std::pair{cold_ops, *entry_cold_}})
    for (std::size_t i = from; i < ops_list.size(); ++i)
      if (ops_list[i].kind == ColdKind::BindLabel) entry_labels.insert(ops_list[i].a);
  const auto& preds = loops_.preds.at(start);
  return std::all_of(preds.begin(), preds.end(), [&](std::uint32_t p) {
    auto c = carries_.find(p);
    return c != carries_.end() && c->second.kept &&
           std::none_of(c->second.escapes.begin(), c->second.escapes.end(),
                        [&](std::uint32_t l) { return entry_labels.count(l) != 0; });
  });
}

void GenLoopFacts::leave_block(const ir::IrBlock& b) {
  const auto main_ops = e_.main_stream().ops();
  const auto cold_ops = e_.cold_stream().ops();
  bool kept = false;
  // Main code from here on runs with x3 the generation.
  std::size_t held_from = main_ops.size();
  if (in_member_) {
    if (auto bad = generation_clobber(main_ops, mark_, own_)) {
      const ColdOp& op = main_ops[*bad];
      platform::die("store loop block " + std::to_string(b.start) + ": operation " + std::to_string(*bad) + " (kind " +
                    std::to_string(static_cast<std::uint32_t>(op.kind)) + ", " + std::to_string(op.a) +
                    ") leaves x3 other than the write generation");
    }
    kept = true;
    held_from = mark_;
  } else if (auto held = m_.generation_held_since(); held && !generation_clobber(main_ops, *held, {})) {
    kept = true;
    held_from = std::max(*held, block_main_);
  }
  const bool plain = ir::leaves_plainly(b);
  exits_[b.start] = in_member_ && plain;
  Carry carry{kept && plain, {}};
  for (std::size_t i = block_main_; i < held_from; ++i)
    for_each_label_of(main_ops[i], [&](std::uint32_t l) { carry.escapes.push_back(l); });
  for (std::size_t i = block_cold_; i < cold_ops.size(); ++i)
    for_each_label_of(cold_ops[i], [&](std::uint32_t l) { carry.escapes.push_back(l); });
  carries_[b.start] = std::move(carry);
  entry_main_ = main_ops.size();
  entry_cold_ = cold_ops.size();
  in_member_ = false;
}

void GenLoopFacts::before_runtime_call() {
  if (in_member_) call_mark_ = e_.main_stream().size();
}

void GenLoopFacts::after_runtime_call() {
  if (!in_member_) return;
  ops::emit_ldur_x(e_.sink(), 3, 22, -0x20);
  for (std::size_t i = call_mark_; i < e_.main_stream().size(); ++i) own_.insert(i);
  m_.note_generation_loaded();
}

}  // namespace arm32_to_a64::emitter
