// Frameless leaves, planning: the registers each op reads and writes, the
// memory-access descriptor of a memory op, and the register plan that gives
// the most used guest registers a host register of the scratch pool for the
// whole function (or declines the function).
#include <algorithm>

#include "arm32_to_a64/emitter/frameless/frameless.hpp"

namespace arm32_to_a64::emitter {
namespace {

// Register 15 and anything above gives no bit, so a mask covers r0 to r14 only, matching the
// planner's 15-entry arrays.
constexpr std::uint16_t bitof(std::uint8_t r) { return r < 15 ? static_cast<std::uint16_t>(1u << r) : 0; }

}  // namespace

// The pair and run kinds serve both register files, so for them the op's vfp flag decides.
bool leaf_op_touches_vfp(const LeafOp& op) {
  switch (op.kind) {
    case LeafKind::Load64: case LeafKind::Store64: case LeafKind::LoadRun: case LeafKind::StoreRun:
      return op.vfp;
    case LeafKind::VConst32: case LeafKind::VConst64: case LeafKind::VLoad32: case LeafKind::VStore32:
    case LeafKind::VMovToS: case LeafKind::VMovFromS: case LeafKind::VMovS: case LeafKind::VMovD:
    case LeafKind::VMovDCore:
      return true;
    default: return false;
  }
}

// The masks name core registers only. Example: ldr r0, [r1], #4 reads r1 (0x2) and writes r0 and
// the advanced base r1 (0x3).
LeafMasks leaf_op_masks(const LeafOp& op) {
  LeafMasks m;
  // Opcodes 13 and 15 are MOV and MVN, which take no first operand; counting rn would inflate its
  // uses and could make it live-in.
  const bool mov_like = op.op == 13 || op.op == 15;
  switch (op.kind) {
    // The top form replaces only the upper half, so the old rd is an input as well.
    case LeafKind::MovWide: m = {op.top ? bitof(op.rd) : std::uint16_t{0}, bitof(op.rd)}; break;
    case LeafKind::AluImm: m = {mov_like ? std::uint16_t{0} : bitof(op.rn), bitof(op.rd)}; break;
    case LeafKind::AluReg: m = {std::uint16_t(bitof(op.rm) | (mov_like ? 0 : bitof(op.rn))), bitof(op.rd)}; break;
    case LeafKind::Mul:
      m = {std::uint16_t(bitof(op.rm) | bitof(op.rs) | (op.accumulate ? bitof(op.ra) : 0)), bitof(op.rd)};
      break;
    case LeafKind::BitRev: m = {bitof(op.rm), bitof(op.rd)}; break;
    case LeafKind::Pack: m = {std::uint16_t(bitof(op.rn) | bitof(op.rm)), bitof(op.rd)}; break;
    case LeafKind::Const: m = {0, bitof(op.rd)}; break;
    case LeafKind::Extend: m = {std::uint16_t(bitof(op.rm) | bitof(op.rn)), bitof(op.rd)}; break;
    case LeafKind::LoadImm:
      m = {bitof(op.rn), std::uint16_t(bitof(op.rt) | (op.writeback ? bitof(op.rn) : 0))};
      break;
    case LeafKind::StoreImm:
      m = {std::uint16_t(bitof(op.rn) | bitof(op.rt)), op.writeback ? bitof(op.rn) : std::uint16_t{0}};
      break;
    case LeafKind::LoadReg: m = {std::uint16_t(bitof(op.rn) | bitof(op.rm)), bitof(op.rt)}; break;
    case LeafKind::StoreReg: m = {std::uint16_t(bitof(op.rn) | bitof(op.rm) | bitof(op.rt)), 0}; break;
    case LeafKind::Load64:
      m = {bitof(op.rn), op.vfp ? std::uint16_t{0} : std::uint16_t(bitof(op.rt) | bitof(op.rt + 1))};
      break;
    case LeafKind::Store64:
      m = {std::uint16_t(bitof(op.rn) | (op.vfp ? 0 : bitof(op.rt) | bitof(op.rt + 1))), 0};
      break;
    case LeafKind::VLoad32: case LeafKind::VStore32: m = {bitof(op.rn), 0}; break;
    case LeafKind::VMovToS: m = {bitof(op.rt), 0}; break;
    case LeafKind::VMovFromS: m = {0, bitof(op.rt)}; break;
    case LeafKind::VMovDCore: {
      const std::uint16_t both = bitof(op.rt) | bitof(op.rt2);
      m = op.to_core ? LeafMasks{0, both} : LeafMasks{both, 0};
      break;
    }
    case LeafKind::LoadRun:
    case LeafKind::StoreRun: {
      std::uint16_t regs = 0;
      if (!op.vfp)
        for (const RunItem& it : op.items) regs |= bitof(it.reg);
      const std::uint16_t base_w = op.post_increment ? bitof(op.rn) : std::uint16_t{0};
      if (op.kind == LeafKind::LoadRun) m = {bitof(op.rn), std::uint16_t(base_w | regs)};
      else m = {std::uint16_t(bitof(op.rn) | regs), base_w};
      break;
    }
    default: break;
  }
  return m;
}

// Describes the access as the byte range from start up to, but excluding, end, relative to the
// base register. Access is 0 for a load and 1 for a store; overlap marks a load that overwrites
// its own base. A default descriptor is returned for forms without a fixed range off an unchanged
// base.
LeafMemAccess leaf_op_mem_access(const LeafOp& op) {
  LeafMemAccess a;
  a.base = op.rn;
  a.start = op.offset;
  switch (op.kind) {
    case LeafKind::LoadImm:
    case LeafKind::StoreImm:
      if (!op.pre || op.writeback) return {};
      a.size = op.size;
      a.access = op.kind == LeafKind::LoadImm ? 0 : 1;
      a.overlap = op.kind == LeafKind::LoadImm && op.rt == op.rn;
      break;
    case LeafKind::Load64:
    case LeafKind::Store64:
      a.size = 8;
      a.access = op.kind == LeafKind::Load64 ? 0 : 1;
      a.overlap = op.kind == LeafKind::Load64 && !op.vfp && (op.rt == op.rn || op.rt + 1 == op.rn);
      break;
    case LeafKind::VLoad32:
    case LeafKind::VStore32:
      a.size = 4;
      a.access = op.kind == LeafKind::VLoad32 ? 0 : 1;
      break;
    case LeafKind::LoadRun:
    case LeafKind::StoreRun:
      if (op.post_increment) return {};
      a.size = 4;
      // A run covers its whole span, so it returns before the shared end computation, which would
      // add only 4. Offset 4 with span 8 gives the range 4 to 12.
      a.end = op.offset + static_cast<std::int32_t>(op.span);
      a.access = op.kind == LeafKind::LoadRun ? 0 : 1;
      a.overlap = op.kind == LeafKind::LoadRun && !op.vfp &&
                  std::any_of(op.items.begin(), op.items.end(), [&](const RunItem& i) { return i.reg == op.rn; });
      return a;
    default: return {};
  }
  a.end = a.start + static_cast<std::int32_t>(a.size);
  return a;
}

std::vector<std::size_t> collect_leaf_op_positions(const std::vector<LeafOp>& ops) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].is_memory()) out.push_back(i);
  return out;
}

// Searches backwards for the last op that touches VFP registers. The decrement inside the
// condition lets the unsigned index stop at 0 and copes with an empty list.
std::optional<std::size_t> last_leaf_op_of_kinds(const std::vector<LeafOp>& ops) {
  for (std::size_t i = ops.size(); i-- > 0;)
    if (leaf_op_touches_vfp(ops[i])) return i;
  return std::nullopt;
}

// Orders by use count, highest first, then by register number, so equal counts always get the same
// assignment.
void sort_frameless_ops_stable_sort(std::vector<std::pair<std::uint32_t, std::uint8_t>>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
}

std::optional<LeafPlan> plan_leaf_registers(const LeafDecode& d, const LeafPlanInputs& in) {
  LeafPlan p;
  const bool aapcs = !in.fast_abi_entry;
  // 1. the scratch pool
  p.pool = {15, 16, 17, 3};
  if (!(aapcs && d.has_vfp)) p.pool.push_back(8);
  if (!(aapcs && d.has_store)) p.pool.push_back(6);
  // Store sequences load the write page entry into x7, so 7 is free only without stores, in either
  // ABI form.
  if (!d.has_store) p.pool.push_back(7);
  if (!aapcs) {
    p.pool.push_back(5);
    p.pool.push_back(0);
  } else {
    if (!d.has_load && !d.has_store) p.pool.push_back(5);
    if (d.exit.kind == LeafExitKind::Return && !d.has_vfp && !in.block_entry_hooks) p.pool.push_back(0);
  }
  // 2. declines
  if (in.high_pins > p.pool.size()) return std::nullopt;
  const auto mem = collect_leaf_op_positions(d.ops);
  if (mem.size() >= 4) return std::nullopt;
  // With three memory ops the matching seeds decide: write-cache seeds if there is a store,
  // read-cache seeds otherwise. Stores with the write cache off skip this check.
  if (mem.size() == 3 && !(d.has_store && !in.write_cache)) {
    if (d.has_store ? in.has_wcache_seeds : in.has_rcache_seeds) return std::nullopt;
  }
  // 3. the exit register and the fast-return form
  std::array<std::uint32_t, 15> uses{};
  std::uint16_t written = 0;
  std::vector<LeafMasks> masks;
  for (const LeafOp& op : d.ops) {
    masks.push_back(leaf_op_masks(op));
    // Reads and writes count separately, so add r6, r6, #1 gives r6 two uses.
    for (std::uint8_t r = 0; r < 15; ++r) uses[r] += ((masks.back().reads >> r) & 1) + ((masks.back().writes >> r) & 1);
    written |= masks.back().writes;
  }
  // A body that writes r14 cannot use the fast return.
  p.fast_return = d.exit.kind == LeafExitKind::Return && in.fast_abi_body && in.fast_abi_entry &&
                  !in.exit_to_runtime && !in.block_entry_hooks && !((written >> 14) & 1);
  if (d.exit.kind == LeafExitKind::Return && !p.fast_return) p.exit_reg = 14;
  if (d.exit.kind == LeafExitKind::BranchReg) p.exit_reg = d.exit.rm;
  // The exit reads its register too, so that read counts towards getting a host register.
  if (p.exit_reg) ++uses[*p.exit_reg];
  // 4. assignment
  std::vector<std::pair<std::uint32_t, std::uint8_t>> ranked;
  // A register used once gains nothing from a mapping and stays in the guest state.
  for (std::uint8_t r = 0; r < 15; ++r)
    if (uses[r] > 1) ranked.emplace_back(uses[r], r);
  sort_frameless_ops_stable_sort(ranked);
  p.assign.fill(kUnassigned);
  // Ranked registers beyond the pool size stay unassigned.
  for (std::size_t i = 0; i < ranked.size() && i < p.pool.size(); ++i) p.assign[ranked[i].second] = p.pool[i];
  // 5. live-in registers
  std::uint16_t seen_write = 0;
  for (const LeafMasks& m : masks) {
    // Reads are tested before this op's own writes are merged, so a register whose first op both
    // reads and writes it is live-in.
    for (std::uint8_t r = 0; r < 15; ++r)
      if (((m.reads >> r) & 1) && !((seen_write >> r) & 1) && p.assign[r] != kUnassigned) p.live_in |= bitof(r);
    seen_write |= m.writes;
  }
  // The exit reads after all ops, so its register is live-in here only if no op wrote it.
  if (p.exit_reg && p.assign[*p.exit_reg] != kUnassigned && !((written >> *p.exit_reg) & 1))
    p.live_in |= bitof(*p.exit_reg);
  return p;
}

}  // namespace arm32_to_a64::emitter
