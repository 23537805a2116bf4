// Frameless leaf functions: a single-block guest leaf of at most 18
// instructions becomes straight-line A64 code without a frame of its own.
// The guest words decode into a list of LeafOp records (runs of loads or
// stores on one base merged into one op), the guest registers used more than
// once get a host register for the whole function, and only the out-of-line
// slow paths of memory accesses open a small frame around their helper call.
// Everything is decided before a word is written: a decline leaves only the
// folded literal addresses behind, and the framed form follows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "a64_elf/builder.hpp"
#include "arm32_to_a64/code/cold_buf.hpp"
#include "arm32_to_a64/emitter/context/emit_config.hpp"
#include "arm32_to_a64/ir/ir.hpp"

namespace arm32_to_a64::emitter {

struct FnEmitter;

enum class LeafKind : std::uint8_t {
  MovWide = 0, AluImm, AluReg, Mul, BitRev, Pack, Const, Extend,
  LoadImm, StoreImm, LoadReg, StoreReg, Load64, Store64,
  VConst32, VConst64, VLoad32, VStore32, VMovToS, VMovFromS, VMovS, VMovD, VMovDCore,
  LoadRun, StoreRun,
};

// One member of a load or store run: offset from the base's value before the run.
struct RunItem {
  std::uint32_t pc = 0;
  std::int32_t offset = 0;
  std::uint8_t reg = 0;  // core register, or S index in a VFP run
};

// One decoded guest instruction (or run). Fields a kind does not use stay 0;
// S indices travel in sd/sm (a D register d as its S index 2d).
struct LeafOp {
  LeafKind kind = LeafKind::Const;
  std::uint8_t op = 0;  // ARM data-processing opcode; BitRev and Extend sub-kind
  std::uint8_t rd = 0, rn = 15, rm = 0, rs = 0, ra = 0, rt = 0, rt2 = 0;
  std::uint8_t sd = 0, sm = 0;
  std::uint8_t shift = 0, amount = 0;  // shift type 0 LSL, 1 LSR, 2 ASR, 3 ROR; Extend rotation
  std::uint8_t size = 4;
  bool top = false;         // MOVT; PKHTB
  bool accumulate = false, subtract = false;
  bool is_signed = false, pre = true, writeback = false, add = true;
  bool vfp = false, to_core = false, post_increment = false;
  std::uint32_t imm = 0;  // immediate, constant or imm16
  std::uint64_t value64 = 0;
  std::int32_t offset = 0;
  std::uint32_t pc = 0;
  std::uint32_t span = 0;  // runs
  std::vector<RunItem> items;

  bool is_memory() const;
};

enum class LeafExitKind : std::uint8_t { Return, BranchReg, TailCall };
struct LeafExit {
  LeafExitKind kind = LeafExitKind::Return;
  std::uint8_t rm = 14;
  std::uint32_t target = 0;
};

// The switches the decoder reads from the emission context.
struct LeafSwitches {
  bool fast_abi_body = true, fast_abi_entry = true, no_frameless = false;
  bool block_entry_hooks = false, lean_stats = true;
};

struct LeafDecode {
  std::vector<LeafOp> ops;  // after the pairing pass
  LeafExit exit;
  bool has_load = false, has_store = false, has_vfp = false;
};

// Shape, exit and body decoding and the pairing pass. Folded literal
// addresses go into `folded` even when the function declines.
std::optional<LeafDecode> decode_leaf_function(const ir::IrFunction& func, const LeafSwitches& sw,
                                               const shard::CodeImageView* image,
                                               const program_info::AsmProgramInfo& info,
                                               std::set<std::uint32_t>& folded);
// One body word, or none when the function must decline.
std::optional<LeafOp> decode_leaf_word(std::uint32_t word, std::uint32_t pc, const shard::CodeImageView* image,
                                       std::set<std::uint32_t>& folded);
std::vector<LeafOp> pair_leaf_ops(std::vector<LeafOp> ops);

// Guest core registers an op reads and writes (bit n = rn).
struct LeafMasks {
  std::uint16_t reads = 0, writes = 0;
};
LeafMasks leaf_op_masks(const LeafOp& op);

// Memory-access descriptor of an op: class 0 load, 1 store, 2 not shareable.
struct LeafMemAccess {
  std::int32_t start = 0, end = 0;
  std::uint32_t size = 0;
  std::uint8_t access = 2;
  std::uint8_t base = 0;
  bool overlap = false;
};
LeafMemAccess leaf_op_mem_access(const LeafOp& op);
std::vector<std::size_t> collect_leaf_op_positions(const std::vector<LeafOp>& ops);
// Index of the last op that touches the VFP state.
std::optional<std::size_t> last_leaf_op_of_kinds(const std::vector<LeafOp>& ops);
bool leaf_op_touches_vfp(const LeafOp& op);

constexpr std::uint8_t kUnassigned = 0xFF;
using LeafRegAssign = std::array<std::uint8_t, 15>;  // host register of r0-r14, or kUnassigned

// The register plan: scratch pool, assignment and live-in mask.
struct LeafPlan {
  std::vector<std::uint8_t> pool;
  LeafRegAssign assign{};
  std::uint16_t live_in = 0;
  bool fast_return = false;
  std::optional<std::uint8_t> exit_reg;
};
struct LeafPlanInputs {
  bool fast_abi_body = true, fast_abi_entry = true, exit_to_runtime = false;
  bool block_entry_hooks = false, write_cache = true;
  std::uint32_t high_pins = 0;  // guest registers the framed planner pins to x19 and above
  // Whether the block has base-register cache seeds (only asked with three memory ops).
  bool has_wcache_seeds = false, has_rcache_seeds = false;
};
std::optional<LeafPlan> plan_leaf_registers(const LeafDecode& d, const LeafPlanInputs& in);
// (count, register) pairs: count descending, then register ascending.
void sort_frameless_ops_stable_sort(std::vector<std::pair<std::uint32_t, std::uint8_t>>& ranked);

// Emits the function frameless when it qualifies; false leaves the builder,
// the streams and the helper table untouched.
bool try_emit_frameless_leaf(FnEmitter& e);

// The two halves of it: the function into the shard's main and cold streams
// (what the golden tests read), then lowered into the builder under its
// symbol, with the fast-entry adapter of an AAPCS body.
struct FramelessLeaf {
  a64_elf::LabelId body;  // after the entry-pc check
  bool fast_entry = true;
  bool adapter = false, adapter_framed = false;
};
std::optional<FramelessLeaf> emit_frameless_leaf_streams(FnEmitter& e);
void lower_frameless_leaf(FnEmitter& e, const FramelessLeaf& leaf);

}  // namespace arm32_to_a64::emitter
