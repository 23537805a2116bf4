// Guest jump tables: ADD PC, PC, Rm, LSL #2 followed by one slot of code per
// case, and LDR PC, [PC, Rm, LSL #2] followed by a pool of case addresses. When
// every case is a block of this function, the index selects a host block
// through a table of 32-bit label offsets in the cold stream. An index at or
// past the end (also a negative one, seen unsigned) performs the guest
// instruction the general way.
#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/control/control_terminal.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::emitter {
namespace {

constexpr std::uint32_t kMaxCases = 512;
constexpr std::uint32_t kHs = 2;
constexpr std::uint32_t kAddX12Off = 0x8B2DC18C;  // ADD X12, X12, W13, SXTW
constexpr std::uint32_t kBrX12 = 0xD61F0180;      // BR X12
constexpr std::uint32_t kAddW14Target = 0x0B0A012E;  // ADD W14, W9, W10

std::uint32_t cmp_w_imm(std::uint32_t n, std::uint32_t imm) { return 0x7100001Fu | imm << 10 | n << 5; }
std::uint32_t mov_w(std::uint32_t d, std::uint32_t m) { return 0x2A0003E0u | m << 16 | d; }
// LDR W13, [X12, W<r>, UXTW #2]
std::uint32_t ldr_w13_index(std::uint32_t r) { return 0xB8605980u | r << 16 | 13; }
// LSL W10, W<r>, #2
std::uint32_t lsl_w10_by_2(std::uint32_t r) { return 0x531E7400u | r << 5 | 10; }

}  // namespace

bool FnEmitter::emit_add_pc_jump_table(std::uint32_t word, std::uint32_t address) {
  if (!near_branches || (word & 0x0FFFFFF0) != 0x008FF100) return false;
  const std::uint8_t rm = word & 0xF;
  if (rm == 15) return false;
  std::vector<std::uint32_t> cases;
  for (std::uint32_t i = 0; i < kMaxCases; ++i) {
    const std::uint32_t s = address + 8 + 4 * i;
    if (s < address + 8 || !local_targets.count(s)) break;
    cases.push_back(s);
  }
  if (cases.size() < 2) return false;
  const std::uint8_t r = emit_jump_table_dispatch(rm, address, cases);
  // The guest instruction itself: pc + 8 + (Rm << 2), left with exit code 1.
  auto s = sink();
  s.emit_list_push(lsl_w10_by_2(r));
  emit_ops::emit_mov_w_imm32(s, 9, address + 8);
  s.emit_list_push(kAddW14Target);
  emit_return_flow_reg(1, 14);
  return true;
}

std::uint8_t FnEmitter::emit_jump_table_dispatch(std::uint8_t rm, std::uint32_t address,
                                                 std::span<const std::uint32_t> cases) {
  emit_park_flags();
  flags_in_nzcv = nz_in_nzcv = false;
  std::uint8_t r = 9;
  if (plan.gpr_pins[rm].pinned && plan.gpr_pins[rm].host != 12) {
    r = plan.gpr_pins[rm].host;
  } else if (plan.gpr_pins[rm].pinned) {
    sink().emit_list_push(mov_w(9, 12));  // x12 is about to hold the table address
  } else if (gpr_cache[rm] != kNoHost && gpr_cache[rm] != 31) {
    if (gpr_cache[rm] != 9) sink().emit_list_push(mov_w(9, gpr_cache[rm]));
  } else {
    emit_load_guest_reg(9, rm, address);
  }
  const LabelId fallback = builder.new_label();
  const LabelId table = builder.new_label();
  auto s = sink();
  s.emit_list_push(cmp_w_imm(r, static_cast<std::uint32_t>(cases.size())));
  s.emit_sink_park_then_bcond(kHs, fallback);
  drop_gpr_cache_host_reg(gpr_cache, 12);
  main_stream().push({ColdKind::AdrLabel, 12, table.index});
  for (std::uint32_t w : {ldr_w13_index(r), kAddX12Off, kBrX12}) s.emit_list_push(w);
  s.emit_sink_park_then_bind(fallback);
  cond_cache.reset();
  last_read_addr.reset();
  last_write_addr.reset();

  ColdBuf& cold = cold_stream();
  cold.push({ColdKind::Align, 0, 4});
  cold.push({ColdKind::BindLabel, table.index});
  for (std::uint32_t c : cases) {
    auto it = block_labels.find(c);
    if (it == block_labels.end()) platform::die("no entry found for key");
    cold.push({ColdKind::LabelDiff, it->second.index, table.index});
  }
  return r;
}

bool ControlEmitter::emit_ldr_pc_jump_table(std::uint32_t word, std::uint32_t address) {
  if (!e_.near_branches || (word & 0x0FFFFFF0) != 0x079FF100) return false;
  if (!e_.cfg.literal_folding || !e_.cfg.code_image) return false;
  const std::uint8_t rm = word & 0xF;
  if (rm == 15) return false;
  std::vector<std::uint32_t> cases;
  for (std::uint32_t i = 0; i < kMaxCases; ++i) {
    const std::uint64_t s = std::uint64_t{address} + 8 + 4 * i;
    if (s > 0xFFFFFFFB) break;
    // In the image, outside every excluded range, and a block of this function.
    const auto value = e_.cfg.code_image->read(static_cast<std::uint32_t>(s), 4);
    if (!value || !e_.local_targets.count(static_cast<std::uint32_t>(*value))) break;
    cases.push_back(static_cast<std::uint32_t>(*value));
  }
  if (cases.size() < 2) return false;
  e_.emit_jump_table_dispatch(rm, address, cases);
  if (!m_.gen_reuse_in_cond) m_.gen_in_x3 = false;
  // Past the table: the load itself, as a computed jump.
  m_.emit_single_memory(word, address, 1);
  return true;
}

}  // namespace arm32_to_a64::emitter
