// Both resolves end with B back to the caller's label, which the caller
// emits; a zero page-table entry, a zero region entry or host page, and an
// access that would leave the page all take `slow`. The page-table entry is
// biased: entry + guest address is the host address.
#include "arm32_to_a64/emitter/fusion/copy_pages.hpp"

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/memory/memory_words.hpp"

namespace arm32_to_a64::emitter {
namespace {

namespace ops = emit_ops;
using memory_words::kLdrXLsl3;

constexpr std::uint8_t kRegions = 22;
constexpr std::uint32_t kCondEq = 0;
constexpr std::uint32_t kCcmpLsZero = 0xFA409804;  // CCMP Xn, #0, #4, LS (Rn at bit 5)

}  // namespace

void emit_cold_source_page(FnEmitter& e, const MemoryEmitter& m, std::uint8_t ws, std::uint32_t bytes,
                           LabelId slow) {
  ColdBuf& c = e.cold_stream();
  std::uint8_t table = 9;
  if (m.page_table_reg) {
    table = *m.page_table_reg;
  } else {
    ops::emit_ldur_x(c, 9, kRegions, -8);
  }
  ops::emit_lsr_w_imm(c, 10, ws, 12);
  ops::emit_and_w_imm(c, 16, ws, 0xFFF);
  c.emit_word(kLdrXLsl3 | 10u << 16 | std::uint32_t{table} << 5 | 11);
  ops::emit_cmp_w_imm(c, 16, 4096 - bytes);
  c.emit_word(kCcmpLsZero | 11u << 5);
  ops::emit_branch_cond_far(c, e.builder, e.near_branches, kCondEq, slow);
  ops::emit_add_x_uxtw(c, 15, 11, ws);
}

void emit_cold_destination_page(FnEmitter& e, std::uint8_t wd, std::uint32_t bytes, std::uint8_t record,
                                std::uint8_t host, LabelId slow) {
  ColdBuf& c = e.cold_stream();
  ops::emit_lsr_w_imm(c, 11, wd, 20);
  c.emit_word(kLdrXLsl3 | 11u << 16 | std::uint32_t{kRegions} << 5 | record);  // region entry
  ops::emit_and_w_imm(c, 17, wd, 0xFFF);
  ops::emit_cmp_w_imm(c, 17, 4096 - bytes);
  c.emit_word(kCcmpLsZero | std::uint32_t{record} << 5);
  ops::emit_branch_cond_far(c, e.builder, e.near_branches, kCondEq, slow);
  c.emit_word(memory_words::ubfx_page(11, wd));
  ops::emit_add_x_lsl(c, record, record, 11, 5);  // the 32-byte page record
  ops::emit_ldr_x_uimm(c, 12, record, 8);
  ops::emit_cbz_far(c, e.builder, e.near_branches, 1, 12, slow);
  ops::emit_add_x_uxtw(c, host, 12, 17);
}

}  // namespace arm32_to_a64::emitter
