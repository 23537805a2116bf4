// Guest flag state: flags produced in host NZCV are parked in x24 only before a
// word would destroy them; conditions are evaluated from NZCV when the flags are
// there, else from x24 with a short bit test whose result is cached per
// condition pair.
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/context/alu.hpp"
#include "arm32_to_a64/emitter/context/mod.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kBicW9 = 0x0A780709;           // BIC W9, W24, W24, LSR #1
constexpr std::uint32_t kEorW9 = 0x4A180F09;           // EOR W9, W24, W24, LSL #3
constexpr std::uint32_t kOrrW9 = 0x2A180529;           // ORR W9, W9, W24, LSL #1
constexpr std::uint32_t kNe = 1, kEq = 0;

// TST Wn, #(1 << bit)
std::uint32_t tst_bit(std::uint32_t rn, std::uint32_t bit) {
  return a64_elf::encode::take(a64_elf::encode::enc_logical_imm(0, 3, 31, rn, std::uint64_t{1} << bit));
}

// Per condition pair: words before the test, the tested register and bit, and
// whether the even member holds when the bit is set.
struct PairTest {
  std::uint32_t words[2];
  std::uint32_t count;
  std::uint32_t reg, bit;
  bool even_when_set;
};
constexpr PairTest kPairTests[7] = {
    {{0, 0}, 0, 24, 30, true},              // EQ / NE: Z
    {{0, 0}, 0, 24, 29, true},              // CS / CC: C
    {{0, 0}, 0, 24, 31, true},              // MI / PL: N
    {{0, 0}, 0, 24, 28, true},              // VS / VC: V
    {{kBicW9, 0}, 1, 9, 29, true},          // HI / LS: C and not Z
    {{kEorW9, 0}, 1, 9, 31, false},         // GE / LT: N xor V
    {{kEorW9, kOrrW9}, 2, 9, 31, false},    // GT / LE: (N xor V) or Z
};

const PairTest& pair_test(std::uint32_t cond) {
  if (cond > 13) platform::die("condition out of range: " + std::to_string(cond));
  return kPairTests[cond / 2];
}

}  // namespace

void FnEmitter::note_flags_set() {
  nz_in_nzcv = false;
  cond_cache.reset();
  if (cond_depth != 0) {
    main_stream().emit_word(emit_ops::mrs_x24_nzcv_word());
    x24_flags_used = true;
    park_pending = false;
  } else {
    park_pending = true;
  }
  flags_in_nzcv = true;
}

void FnEmitter::emit_park_flags() {
  if (!park_pending) return;
  main_stream().emit_word(emit_ops::mrs_x24_nzcv_word());
  drop_gpr_cache_host_reg(gpr_cache, 24);
  park_pending = false;
  x24_flags_used = true;
  cond_cache.reset();
}

void FnEmitter::restore_parked_flags() {
  if (flags_in_nzcv) return;
  main_stream().emit_word(emit_ops::msr_nzcv_x24_word());
  x24_flags_used = true;
  flags_in_nzcv = true;
  nz_in_nzcv = false;
  cond_cache.reset();
}

void FnEmitter::emit_flush_flags(bool cold) {
  if (!flags_tracked) return;
  x24_flags_used = true;
  if (cold) return emit_ops::store_guest_flags(cold_stream());
  emit_park_flags();
  last_read_addr.reset();
  last_write_addr.reset();
  last_write_gen_stamped = false;
  emit_ops::store_guest_flags(main_stream());
  drop_gpr_cache_host_reg(gpr_cache, 11);
  drop_gpr_cache_host_reg(gpr_cache, 13);
}

void FnEmitter::emit_reload_flags(bool cold) {
  if (!flags_tracked) return;
  x24_flags_used = true;
  if (cold) return emit_ops::load_guest_flags(cold_stream());
  flags_in_nzcv = nz_in_nzcv = park_pending = false;
  cond_cache.reset();
  last_read_addr.reset();
  last_write_addr.reset();
  last_write_gen_stamped = false;
  emit_ops::load_guest_flags(main_stream());
  drop_gpr_cache_host_reg(gpr_cache, 11);
  drop_gpr_cache_host_reg(gpr_cache, 13);
}

std::pair<std::uint32_t, std::uint32_t> FnEmitter::emit_cond_to_hw_cc(std::uint32_t cond) {
  const PairTest& t = pair_test(cond);
  if (flags_in_nzcv) return {cond, cond ^ 1};
  if (nz_in_nzcv && (cond == 0 || cond == 1 || cond == 4 || cond == 5)) return {cond, cond ^ 1};
  if (cond_cache && cond_cache->pair == cond / 2)
    return cond % 2 == 0 ? std::pair{cond_cache->cc_even, cond_cache->cc_odd}
                         : std::pair{cond_cache->cc_odd, cond_cache->cc_even};
  // The test reads x24: NZCV must hold nothing that is not parked there.
  if (park_pending) platform::die("condition test on x24 while the guest flags are not parked");
  x24_flags_used = true;
  flags_in_nzcv = nz_in_nzcv = false;
  cond_cache.reset();
  drop_gpr_cache_host_reg(gpr_cache, 9);
  for (std::uint32_t i = 0; i < t.count; ++i) main_stream().emit_word(t.words[i]);
  main_stream().emit_word(tst_bit(t.reg, t.bit));
  const std::uint32_t even = t.even_when_set ? kNe : kEq;
  const std::uint32_t odd = even ^ 1;
  if (cond_depth == 0) cond_cache = CondCache{cond / 2, even, odd};
  return cond % 2 == 0 ? std::pair{even, odd} : std::pair{odd, even};
}

void FnEmitter::emit_branch_w24_cond(std::uint32_t cond, LabelId label, bool invert, bool bit_test_ok) {
  if (park_pending) platform::die("branch on x24 while the guest flags are not parked");
  x24_flags_used = true;
  gpr_cache.fill(kNoHost);
  vfp_cache.fill(kNoHost);
  cond_cache.reset();
  const std::uint32_t e = cond ^ (invert ? 1u : 0u);
  const PairTest& t = pair_test(e);
  const bool taken_when_set = (e % 2 == 0) == t.even_when_set;
  auto& s = main_stream();
  for (std::uint32_t i = 0; i < t.count; ++i) s.emit_word(t.words[i]);
  if (bit_test_ok) {
    s.push({taken_when_set ? ColdKind::TbnzLabel : ColdKind::TbzLabel, t.reg, pack(t.bit, label.index)});
    return;
  }
  flags_in_nzcv = false;
  s.emit_word(tst_bit(t.reg, t.bit));
  s.push({ColdKind::BCondLabel, taken_when_set ? kNe : kEq, label.index});
}

bool FnEmitter::flags_live_at(std::uint32_t address) const {
  auto it = insn_flags_after.find(address);
  return insn_flags_after.empty() || it == insn_flags_after.end() || it->second != 0;
}

namespace {
bool flag_map_answer(const std::unordered_map<std::uint32_t, std::uint8_t>& map, std::uint32_t entry) {
  if (map.empty()) return true;
  auto it = map.find(entry);
  return it == map.end() || it->second != 0;
}
}  // namespace

bool FnEmitter::callee_needs_flags(std::uint32_t entry) const {
  if (!flags_tracked) return false;
  if (cfg.block_entry_hooks) return true;
  return flag_map_answer(cfg.interprocedural.needs_flags, entry);
}

bool FnEmitter::callee_reads_flags(std::uint32_t entry) const {
  if (!flags_tracked) return false;
  if (cfg.block_entry_hooks) return true;
  return flag_map_answer(cfg.interprocedural.reads_flags, entry);
}

bool FnEmitter::mem_access_keeps_nzcv(std::uint32_t size, bool is_load, std::uint8_t base,
                                      std::int32_t offset) const {
  if (!is_load && !wcache_on) return true;
  const std::optional<LastAddr>& cache = is_load ? last_read_addr : last_write_addr;
  if (!cache || cache->base != base) return true;
  const std::int64_t d = std::int64_t{offset} - cache->offset, n = size;
  // Only an access that starts below the cached position and ends above it
  // tests its distance through the flags.
  return !(d + n <= 512 && d >= -256 && d <= -1 && -d < n - 1);
}

bool FnEmitter::cond_mem_preserves_nzcv(std::uint32_t w) const {
  if (!cfg.lazy_flags || !flags_in_nzcv || !park_pending || !has_guest_memory || alu::has_unpredictable_operands(w))
    return false;
  const auto bit = [w](unsigned n) { return ((w >> n) & 1) != 0; };
  const auto reg = [w](unsigned lo) { return static_cast<std::uint8_t>((w >> lo) & 15); };
  const std::uint8_t rn = reg(16), rt = reg(12);
  const bool load = bit(20), pre = bit(24), up = bit(23), wb = bit(21);
  switch ((w >> 26) & 3) {
    case 0: {
      if ((w & 0x0E000090) != 0x90 || (w & 0x60) == 0 || rt == 15) return false;
      const bool dual_load = !load && (w & 0x60) == 0x40;
      if (!load && bit(6) && ((rt & 1) || rt >= 14)) return false;  // LDRD, STRD
      if ((w & 0x01600000) != 0x01400000 || rn == 15 || (!load && !dual_load)) return true;
      const std::uint32_t size = dual_load ? 8 : (w & 0x60) == 0x40 ? 1 : 2;
      const auto imm = static_cast<std::int32_t>((w >> 4 & 0xF0) | (w & 0xF));
      return mem_access_keeps_nzcv(size, true, rn, up ? imm : -imm);
    }
    case 1: {
      if (rt == 15 || (wb && !pre)) return false;
      if (bit(25)) {
        if (bit(4)) return false;
        const std::uint32_t type = (w >> 5) & 3, amount = (w >> 7) & 31;
        return type == 0 || ((type == 1 || type == 2) && amount != 0);
      }
      if (!pre) return true;
      if (rn == 15 || bit(22) || wb) return true;
      const auto imm = static_cast<std::int32_t>(w & 0xFFF);
      return mem_access_keeps_nzcv(4, load, rn, up ? imm : -imm);
    }
    default: return false;  // block transfers; coprocessor transfers leave through the VFP slow path
  }
}

void emit_sink_park_and_drop_caches(EmitSink sink) {
  sink.park();
  sink.cond_cache.reset();
  sink.gpr_cache.fill(kNoHost);
  sink.vfp_cache.fill(kNoHost);
}

}  // namespace arm32_to_a64::emitter
