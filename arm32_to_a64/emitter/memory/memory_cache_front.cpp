// The front ends' side of the read cache: an immediate-offset load whose base
// the cache holds reads through it (its write-back moves the cache along), a
// load the plan names seeds it, and base write-backs by a known amount keep
// the caches on the base instead of dropping them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/cache_scan.hpp"
#include "arm32_to_a64/emitter/memory/imm_loads.hpp"
#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "arm32_to_a64/ir/insn_bits.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using insn_bits::bit;
using insn_bits::field;

constexpr std::uint32_t kCondAl = 14;

// Base, transfer register and addressing of an immediate-offset transfer the
// caches may take: unconditional, outside a conditional region, no pc, and no
// write-back into the register it transfers.
struct CachedTransfer {
  std::uint8_t rn, rt;
  bool pre_indexed, writeback;
};

std::optional<CachedTransfer> cached_transfer(std::uint32_t word, const FnEmitter& e) {
  const CachedTransfer t{static_cast<std::uint8_t>(field(word, 16)), static_cast<std::uint8_t>(field(word, 12)),
                         bit(word, 24), !bit(word, 24) || bit(word, 21)};
  if (insn_bits::cond(word) != kCondAl || t.rt == 15 || t.rn == 15 || e.cond_depth != 0) return std::nullopt;
  if (t.writeback && t.rn == t.rt) return std::nullopt;
  return t;
}

}  // namespace

RcacheSeed MemoryEmitter::read_seed(std::uint32_t pc, std::uint8_t rn, std::int32_t offset) const {
  if (e_.cond_depth != 0 || rn >= 15 || !seeds_allowed() || !rcache_seeds.count(pc)) return {};
  return {true, rn, offset};
}

WcacheSeed MemoryEmitter::write_seed(std::uint32_t pc, std::uint8_t rn, std::int32_t offset) const {
  if (e_.cond_depth != 0 || rn >= 15 || !seeds_allowed() || !wcache_seeds.count(pc)) return {};
  return {true, rn, offset};
}

void MemoryEmitter::writeback_moving_caches(std::uint8_t rn, std::int32_t delta, const std::function<void()>& update) {
  const auto read = e_.last_read_addr, write = e_.last_write_addr;
  const bool stamped = e_.last_write_gen_stamped;
  update();
  if (e_.cond_depth != 0) return;
  if (read && read->base == rn) e_.last_read_addr = read;
  if (write && write->base == rn) {
    e_.last_write_addr = write;
    e_.last_write_gen_stamped = stamped;
  }
  e_.shift_caches_on_rn_delta(rn, delta);
}

// The base register written back by an immediate, its caches moved along.
void MemoryEmitter::emit_imm_writeback(std::uint8_t rn, std::int32_t delta, std::uint32_t pc) {
  writeback_moving_caches(rn, delta, [&] {
    const auto& base_pin = e_.plan.gpr_pins[rn];
    const std::uint8_t host = base_pin.pinned ? base_pin.host : 14;
    const std::uint8_t from = e_.reg_or_load(host, rn, pc);
    if (delta > 0) ops::emit_add_w_imm(e_.sink(), host, from, static_cast<std::uint64_t>(delta));
    if (delta < 0) ops::emit_sub_w_imm(e_.sink(), host, from, static_cast<std::uint64_t>(-delta));
    e_.emit_store_guest_reg(host, rn);
  });
}

const AddressAlias* MemoryEmitter::base_alias(std::uint32_t pc, std::uint8_t rn) {
  if (!block_base_aliases_) {
    block_base_aliases_.emplace();
    for (const auto& b : e_.func.blocks)
      for (const auto& [at, alias] : scan_block_address_aliases(b.insns)) (*block_base_aliases_)[at] = alias;
  }
  auto it = block_base_aliases_->find(pc);
  return it != block_base_aliases_->end() && it->second.root != rn ? &it->second : nullptr;
}

std::pair<std::uint8_t, std::int32_t> MemoryEmitter::substituted_base(std::uint32_t pc, std::uint8_t rn,
                                                                    std::int32_t offset) {
  if (const AddressAlias* a = base_alias(pc, rn)) {
    const std::int64_t o = std::int64_t{offset} + a->offset;
    if (o >= -4095 && o <= 4095) return {a->root, static_cast<std::int32_t>(o)};
  }
  return {rn, offset};
}

// An offset-form access goes through the cache of the register its base is
// derived from when the block names one; a write-back form through the
// base's own, at its access offset.
std::pair<std::uint8_t, std::int32_t> MemoryEmitter::cached_access_base(std::uint32_t pc, std::uint8_t rn,
                                                                       bool offset_form, std::int32_t at) {
  return offset_form ? substituted_base(pc, rn, at) : std::make_pair(rn, at);
}

bool MemoryEmitter::try_emit_cached_store(std::uint32_t word, std::uint32_t pc) {
  const auto store = imm_store(word);
  const auto pair = imm_pair(word);
  const auto t = cached_transfer(word, e_);
  if ((!store && !(pair && !pair->load)) || !t) return false;
  const auto [rn, rt, p, writeback] = *t;
  if (pair && (rt % 2 != 0 || rt > 12 || (writeback && rn == rt + 1) || (!p && bit(word, 21)))) return false;
  const std::uint32_t size = pair ? 8 : store->size;
  const std::int32_t offset = pair ? pair->offset : store->offset;
  const auto [base, at] = cached_access_base(pc, rn, p && !writeback, p ? offset : 0);
  if (!cached_base_offset_fits(size, base, at)) return false;
  std::uint8_t v = 2;
  if (pair) {
    emit_load_guest_pair_x(rt, pc);
  } else {
    v = store_value(rt, pc, 13);
  }
  if (!try_emit_cached_write(size, pc, base, at, v, false, 0)) platform::die("write cache refused a store it fits");
  if (writeback && offset != 0) emit_imm_writeback(rn, offset, pc);
  return true;
}

bool MemoryEmitter::try_emit_cached_load(std::uint32_t word, std::uint32_t pc) {
  const auto load = imm_load(word);
  const auto pair = imm_pair(word);
  const auto t = cached_transfer(word, e_);
  if ((!load && !(pair && pair->load)) || !t) return false;
  const auto [rn, rt, p, writeback] = *t;
  if (pair && (rt % 2 != 0 || rt > 12 || (writeback && rn == rt + 1) || (!p && bit(word, 21)))) return false;
  const auto& pin = e_.plan.gpr_pins[rt];
  const std::uint8_t d = pin.pinned && !pair ? pin.host : 0;
  const std::uint32_t size = pair ? 8 : load->size;
  const std::int32_t offset = pair ? pair->offset : load->offset;
  const auto [base, at] = cached_access_base(pc, rn, p && !writeback, p ? offset : 0);
  if (!try_emit_cached_read(size, pc, base, at, d, false, 0, !pair && load->is_signed)) return false;
  if (pair) {
    emit_store_guest_pair_x(rt);
  } else {
    finish_load(rt, d);
  }
  if (writeback && offset != 0) emit_imm_writeback(rn, offset, pc);
  return true;
}

bool MemoryEmitter::try_emit_cached_reg_load(std::uint32_t word, std::uint32_t pc) {
  // P=1 U=1 W=0 L=1 with a register offset shifted by an immediate.
  if ((word & 0x0FB00010) != 0x07900000) return false;
  const auto t = cached_transfer(word, e_);
  const std::uint32_t rm = field(word, 0), type = field(word, 5, 2), amount = field(word, 7, 5);
  // ROR, RRX and the shifts by 32 have no extended-register form.
  if (!t || rm == 15 || type == 3 || (type != 0 && amount == 0)) return false;
  const auto& pin = e_.plan.gpr_pins[t->rt];
  const std::uint8_t d = pin.pinned ? pin.host : 0;
  if (!try_emit_cached_reg_read(bit(word, 22) ? 1 : 4, pc, t->rn, static_cast<std::uint8_t>(rm), type, amount, d))
    return false;
  finish_load(t->rt, d);
  return true;
}

}  // namespace arm32_to_a64::emitter
