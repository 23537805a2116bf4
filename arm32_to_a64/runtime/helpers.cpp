// Stub requests, emit_all, the sequences the runtime-calling stubs share and
// the bodies of the memory-access kinds (read checks, try reads and writes,
// reads and writes through the runtime). Each family is one function over a
// table of its variants, so the access size and the page-table source are the
// only things that differ between its stubs.
#include "arm32_to_a64/runtime/helpers.hpp"

#include <array>
#include <cstdio>

#include "arm32_to_a64/runtime/helpers_asm.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/result.hpp"

namespace arm32_to_a64::helpers {

using a64_elf::A64ObjectBuilder;
using a64_elf::LabelId;
using a64_elf::SymId;
namespace abi = runtime_abi;

namespace {

// Indexed by the numeric value of HelperKind, so the order must match the enum exactly. A swapped
// pair would compile and merely give stubs each other's names.
constexpr std::array<std::string_view, kHelperKindCount> kNames = {
    "rc_rd8",  "rc_rd16",  "rc_rd32",  "rc_rd64",  "rc_rd8f",  "rc_rd16f", "rc_rd32f", "rc_rd64f", "try_rd8",
    "try_rd16", "try_rd32", "try_rd8f", "try_rd16f", "try_rd32f", "try_wr8", "try_wr16", "try_wr32", "rd8",
    "rd16",    "rd32",     "rd64",     "wr8",      "wr16",     "wr32",     "wr64",     "ldm",      "stm",
    "vldm",    "vstm",     "za_sqrt",  "za_mul",   "za_add",   "za_sub",   "za_div",   "za_vmla",  "za_vmls",
    "vfp0",    "vfp1",     "vfp2",     "blim",     "wtlb",     "wtlb_st"};

// The range tests in this file compare these numbers, so moving an enumerator changes which body a
// kind gets, not just its name.
constexpr std::uint32_t kind_index(HelperKind k) { return static_cast<std::uint32_t>(k); }

// Fixed registers of compiled code.
constexpr std::uint32_t kPt = abi::reg::kPageTable;      // x19
constexpr std::uint32_t kCtx = abi::reg::kContext;       // x20
constexpr std::uint32_t kRt = abi::reg::kRegionTable;    // x22
constexpr std::uint32_t kCacheReset = abi::reg::kMemCacheReset;

// log2 of the access size of each memory-access kind.
constexpr std::uint32_t size_log2_of(HelperKind k) {
  // The default covers the 64-bit kinds, but also the kinds that are no single access, so the
  // result means something only for RcRd8 to Wr64.
  switch (k) {
    case HelperKind::RcRd8: case HelperKind::RcRd8f: case HelperKind::TryRd8: case HelperKind::TryRd8f:
    case HelperKind::TryWr8: case HelperKind::Rd8: case HelperKind::Wr8:
      return 0;
    case HelperKind::RcRd16: case HelperKind::RcRd16f: case HelperKind::TryRd16: case HelperKind::TryRd16f:
    case HelperKind::TryWr16: case HelperKind::Rd16: case HelperKind::Wr16:
      return 1;
    case HelperKind::RcRd32: case HelperKind::RcRd32f: case HelperKind::TryRd32: case HelperKind::TryRd32f:
    case HelperKind::TryWr32: case HelperKind::Rd32: case HelperKind::Wr32:
      return 2;
    default:
      return 3;
  }
}

// The runtime import of each runtime read and write stub.
const char* import_of(HelperKind k) {
  // The default stands for Wr64. Callers must pass a kind from Rd8 to Wr64, since any other would
  // silently get the 64-bit write import.
  switch (k) {
    case HelperKind::Rd8: return abi::import::kRead8;
    case HelperKind::Rd16: return abi::import::kRead16;
    case HelperKind::Rd32: return abi::import::kRead32;
    case HelperKind::Rd64: return abi::import::kRead64;
    case HelperKind::Wr8: return abi::import::kWrite8;
    case HelperKind::Wr16: return abi::import::kWrite16;
    case HelperKind::Wr32: return abi::import::kWrite32;
    default: return abi::import::kWrite64;
  }
}

// The page-table entry of w1's page in x11: from x19 (f variants), else from
// the memory object (x9, or x13 for the try reads, which keep it for the
// generation). w10 = page number.
void page_load(StubAsm& a, bool from_x19, std::uint32_t mem_reg) {
  // With from_x19 neither mem_reg nor x9 is written, so a caller that needs the memory object
  // afterwards must use the other variant. Address 0x12345678 gives page number 0x12345.
  if (from_x19) {
    a.lsr_w(10, 1, 12);
    return;
  }
  a.ldr_x(mem_reg, kCtx, abi::ctx::kMemory);
  a.lsr_w(10, 1, 12);
  a.ldr_x(9, mem_reg, abi::mem::kPageTable);
}
// Entries are 8 bytes. The index can be used as X10 because the 32-bit shift in page_load cleared
// the upper half of the register.
void page_entry(StubAsm& a, bool from_x19) { a.ldr_x_idx(11, from_x19 ? kPt : 9, 10); }

// The direct read at [x11, w1, uxtw] of 2^size bytes, refusing to `fail` when
// the page has no entry or the access would leave the page.
void checked_read(StubAsm& a, bool from_x19, std::uint32_t size, LabelId fail) {
  // A single byte cannot cross a page end, so the null test on the entry is enough.
  if (size == 0) {
    page_entry(a, from_x19);
    a.cbz(1, 11, fail);
  } else {
    a.and_w_imm(12, 1, 0xfff);
    page_entry(a, from_x19);
    // Folds both refusals into one EQ branch. If the offset is at most 0x1000 - size, CCMP
    // compares the entry with zero; otherwise it forces Z through nzcv = 4. For a 4-byte read the
    // limit is 0xffc: offset 0xffc goes on to the null test, while 0xffd branches to fail even
    // when the page is mapped.
    a.cmp_w_imm(12, 0x1000 - (1u << size));
    a.ccmp_imm(1, 11, 0, 4, kLs);
    a.b_cond(kEq, fail);
  }
  // The index is the whole guest address, not the page offset, so a table entry has to be the host
  // page address minus the guest page address. The value lands in w0, or x0 for 8 bytes.
  a.ldst_uxtw(size, true, 0, 11, 1, false);
}

// A frameless leaf that never calls the runtime. It returns w12 = 0 with the value in x0, or w12 =
// 1 when the direct read was refused, leaving that case to the caller.
void emit_read_check(StubContext& c, HelperKind k) {
  StubAsm& a = c.a;
  const bool f = kind_index(k) >= kind_index(HelperKind::RcRd8f);
  // Comes before page_load because the counting overwrites x9 to x11. It runs on every call,
  // whether or not the read succeeds; w10 must hold the sample pc for count_slow_path.
  if (c.sampling) {
    c.count_helper(abi::sampling::kSlotReadCheck);
    a.adr_sym(9, c.sample_pc);
    a.ldr_w(10, 9, 0);
    c.count_slow_path(abi::sampling::kSlowReadCheck);
  }
  const LabelId l0 = a.label();
  page_load(a, f, 9);
  checked_read(a, f, size_log2_of(k), l0);
  a.mov_w(12, kZr);
  a.ret();
  a.bind(l0);
  a.mov_w_imm(12, 1);
  a.ret();
}

void emit_try_read(StubContext& c, HelperKind k) {
  StubAsm& a = c.a;
  const bool f = kind_index(k) >= kind_index(HelperKind::TryRd8f);
  page_load(a, f, 13);
  // Refusal is a tail branch into the runtime stub. x30, w1 and w3 are still as the caller left
  // them, so that stub returns straight to compiled code and can report w3 as the guest pc on a
  // fault.
  checked_read(a, f, size_log2_of(k), c.stub_label(*helper_base_kind(k)));
  // x3 may be overwritten only from here on, after the last branch to the base stub. Without x19
  // and x22 in use, the generation comes from the memory object that page_load kept in x13.
  if (f) {
    a.ldur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
  } else {
    a.ldr_x(3, 13, abi::mem::kWriteGeneration);
  }
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.ret();
}

// Every refusal happens before the store, with w1 to w4 unchanged, so the base stub can perform
// the whole write from scratch without repeating a side effect.
void emit_try_write(StubContext& c, HelperKind k) {
  StubAsm& a = c.a;
  const std::uint32_t size = size_log2_of(k);
  const LabelId base = c.stub_label(*helper_base_kind(k));
  const LabelId l0 = a.label();
  a.lsr_w(11, 1, abi::region::kRegionShift);
  a.ldr_x_idx(0, kRt, 11);
  a.and_w_imm(10, 1, 0xfff);
  if (size == 0) {
    a.cbz(1, 0, base);
  } else {
    // The same combined test as in checked_read, here on the region entry in x0: a page-crossing
    // offset or a null region both end in EQ.
    a.cmp_w_imm(10, 0x1000 - (1u << size));
    a.ccmp_imm(1, 0, 0, 4, kLs);
    a.b_cond(kEq, base);
  }
  // Bits 12 to 19 of the address select one of 256 page records of 32 bytes within the region. For
  // 0x12345678 that is record 0x45, at byte offset 0x8a0.
  a.ubfx_x(11, 1, 12, 8);
  a.add_x_lsl(0, 0, 11, 5);
  a.ldr_x(11, 0, abi::region::kRecordHost);
  a.cbz(1, 11, base);
  // Unlike the read path, the record holds the plain host page address, so the index is the page
  // offset in w10.
  a.ldst_uxtw(size, false, 2, 11, 10, false);
  // The incremented generation goes to both the shared counter and the record of the written page,
  // and stays in x3 for the caller, so the three agree on return.
  a.ldur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
  a.add_x_imm(3, 3, 1);
  a.stur_x(3, kRt, abi::mem::kWriteGenerationFromX22);
  a.str_x(3, 0, abi::region::kRecordGeneration);
  // Zero after the increment means the 64-bit counter wrapped; that case additionally clears the
  // wrap byte before returning success.
  a.cbz(1, 3, l0);
  a.mov_w(12, kZr);
  a.ret();
  a.bind(l0);
  a.sturb(kZr, kRt, abi::mem::kWrapByteFromX22);
  a.mov_w(12, kZr);
  a.ret();
}

// The tail of every successful runtime path: the write generation back in x3
// and both memory-cache registers reset.
void reload_generation(StubAsm& a) {
  // Emits the two loads only; the caller sets w12, w16 and w17 itself. The load starts again from
  // the context because x3 and x9 do not survive a call under the AArch64 calling convention.
  a.ldr_x(9, kCtx, abi::ctx::kMemory);
  a.ldr_x(3, 9, abi::mem::kWriteGeneration);
}

// Calls the import with the memory object in x0 and the other arguments where compiled code put
// them. Success and fault meet again at l1, so both pass through the same sampling restore and
// frame teardown.
void emit_runtime_access(StubContext& c, HelperKind k) {
  StubAsm& a = c.a;
  const bool write = kind_index(k) >= kind_index(HelperKind::Wr8);
  const bool wide = k == HelperKind::Rd64 || k == HelperKind::Wr64;
  const std::uint32_t frame = c.frame_size();
  const LabelId l0 = a.label();
  const LabelId l1 = a.label();
  c.frame_setup(frame);
  if (write) {
    c.sampling_entry(abi::sampling::kSlotRuntimeWrite, abi::sampling::kSlowRuntimeWrite, 32);
  } else {
    c.sampling_entry(abi::sampling::kSlotRuntimeRead, abi::sampling::kSlowRuntimeRead, 32);
  }
  // These registers are caller-saved and needed after the call. The slots differ: wide kinds keep
  // w14, w3, w4 from 0x10 upwards and no address, narrow ones keep w14, w4, w1, w3. Each reload
  // below must follow its own layout.
  if (wide) {
    a.stp_w(14, 3, kSp, 0x10);
    a.str_w(4, kSp, 0x18);
  } else {
    a.stp_w(14, 4, kSp, 0x10);
    a.stp_w(1, 3, kSp, 0x18);
  }
  a.ldr_x(0, kCtx, abi::ctx::kMemory);
  a.bl_sym(c.import(import_of(k)));
  // The imports signal success in three ways: Rd64 by a nonzero w0, the narrow writes likewise,
  // and the narrow reads and Wr64 by bit 32 of x0. In a narrow read this leaves the low 32 bits
  // free for the value, so a read of zero still counts as success.
  if (k == HelperKind::Rd64) {
    a.cbnz(0, 1, l0);
  } else if (write && !wide) {
    a.cbnz(0, 0, l0);
  } else {
    a.tbnz(0, 32, l0);
  }
  // Fault path. The fault detail for w2 comes from the result for wide kinds and from the saved
  // address for narrow ones. It must be taken before w1 is reloaded and before fault_exit rebuilds
  // x0, since both overwrite the result registers.
  if (wide) {
    if (write) {
      a.mov_w(2, 0);
    } else {
      a.lsr_x(2, 1, 32);
    }
    a.ldr_w(4, kSp, 0x18);
    a.str_w(4, kCtx, abi::ctx::kBudget);
    a.ldr_w(1, kSp, 0x14);
  } else {
    a.ldr_w(4, kSp, 0x14);
    a.str_w(4, kCtx, abi::ctx::kBudget);
    a.ldp_w(2, 1, kSp, 0x18);
  }
  c.fault_exit(l1);
  a.bind(l0);
  if (wide) {
    a.ldr_w(14, kSp, 0x10);
    a.ldr_w(4, kSp, 0x18);
  } else {
    a.ldp_w(14, 4, kSp, 0x10);
  }
  reload_generation(a);
  if (write && !wide) a.mov_x(11, kZr);
  a.mov_w(12, kZr);
  a.mov_w_imm(16, kCacheReset);
  a.mov_w_imm(17, kCacheReset);
  a.bind(l1);
  c.sampling_exit(32);
  c.frame_teardown(frame);
  a.ret();
}

// Picks the body by consecutive ranges of the enum, so a new kind must be placed inside the range
// of its family. Whatever follows Wr64 goes to emit_transfer_body.
void emit_body(StubContext& c, HelperKind k, LabelId entry) {
  A64ObjectBuilder& b = c.a.builder();
  b.bind_label(entry);
  b.cfi_startproc();
  const std::uint32_t i = kind_index(k);
  if (i <= kind_index(HelperKind::RcRd64f)) {
    emit_read_check(c, k);
  } else if (i <= kind_index(HelperKind::TryRd32f)) {
    emit_try_read(c, k);
  } else if (i <= kind_index(HelperKind::TryWr32)) {
    emit_try_write(c, k);
  } else if (i <= kind_index(HelperKind::Wr64)) {
    emit_runtime_access(c, k);
  } else {
    emit_transfer_body(c, k);
  }
  b.cfi_endproc();
}

// Shard 7 with Rd32 gives "ko2vr_hlp_s07_rd32"; shard numbers above 99 simply become longer.
std::string stub_symbol(std::uint32_t shard, HelperKind k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", shard);
  return "ko2vr_hlp_s" + std::string(buf) + "_" + std::string(helper_kind_name(k));
}

}  // namespace

std::string_view helper_kind_name(HelperKind kind) {
  const std::uint32_t i = kind_index(kind);
  if (i >= kHelperKindCount) platform::die("helper kind " + std::to_string(i) + " out of range");
  return kNames[i];
}

std::optional<HelperKind> helper_base_kind(HelperKind kind) {
  switch (kind) {
    case HelperKind::TryRd8: case HelperKind::TryRd8f: return HelperKind::Rd8;
    case HelperKind::TryRd16: case HelperKind::TryRd16f: return HelperKind::Rd16;
    case HelperKind::TryRd32: case HelperKind::TryRd32f: return HelperKind::Rd32;
    case HelperKind::TryWr8: return HelperKind::Wr8;
    case HelperKind::TryWr16: return HelperKind::Wr16;
    case HelperKind::TryWr32: return HelperKind::Wr32;
    default: return std::nullopt;
  }
}

LabelId ShardHelperTable::get_or_alloc(A64ObjectBuilder& builder, HelperKind kind) {
  // Requesting the base stub here is what lets stub_label find it while the try body is written.
  // The recursion stops after one step because no base kind has a base of its own.
  if (const auto base = helper_base_kind(kind)) get_or_alloc(builder, *base);
  auto it = by_kind_.find(kind);
  if (it == by_kind_.end()) it = by_kind_.emplace(kind, builder.new_label()).first;
  return it->second;
}

LabelId ShardHelperTable::get_or_alloc_hi16(A64ObjectBuilder& builder, HelperKind kind, std::uint16_t hi) {
  // The high-half entry ends in a branch to the plain stub, so that stub must be requested even if
  // nobody calls it directly.
  get_or_alloc(builder, kind);
  auto it = by_kind_hi16_.find({kind, hi});
  if (it == by_kind_hi16_.end()) it = by_kind_hi16_.emplace(std::pair{kind, hi}, builder.new_label()).first;
  return it->second;
}

SymId shard_helper_sym(ShardHelperTable& table, A64ObjectBuilder& builder, std::string_view name) {
  auto it = table.runtime_symbols_.find(name);
  if (it == table.runtime_symbols_.end()) it = table.runtime_symbols_.emplace(name, builder.intern_sym(name)).first;
  return it->second;
}

// Unlike shard_helper_sym, this cache owns a copy of the name, so callers may pass a temporary
// string.
SymId ShardScratch::intern_sym(A64ObjectBuilder& builder, std::string_view name) {
  if (const auto it = symbol_cache.find(std::string(name)); it != symbol_cache.end()) return it->second;
  const SymId id = builder.intern_sym(name);
  symbol_cache.emplace(std::string(name), id);
  return id;
}

void emit_helper_call(ColdBuf& stream, ShardHelperTable& table, A64ObjectBuilder& builder, HelperKind kind,
                      std::uint32_t arg) {
  // MOVZ clears the upper half of the register, so small arguments are complete already. For
  // 0x12345 the call site loads 0x2345 and calls the entry for high half 1, which adds 0x10000.
  const LabelId target = arg < 0x10000 ? table.get_or_alloc(builder, kind)
                                       : table.get_or_alloc_hi16(builder, kind, static_cast<std::uint16_t>(arg >> 16));
  emit_ops::emit_movz_w_imm16(stream, abi::reg::kEntryPc, static_cast<std::uint16_t>(arg & 0xffff));
  stream.push({ColdKind::BlLabel, target.index});
}

void ShardHelperTable::emit_all(A64ObjectBuilder& builder, std::uint32_t shard_index, bool sampling) {
  // Testing by_kind_ alone suffices, because a high-half request always adds its plain kind as
  // well.
  if (by_kind_.empty()) return;
  builder.align(4);
  StubContext c{StubAsm(builder), *this, sampling, {}, {}, {}};
  if (sampling) {
    c.sample_pc = shard_helper_sym(*this, builder, abi::sym::kSamplePc);
    c.helper_counts = shard_helper_sym(*this, builder, abi::sym::kHelperCounts);
    c.fn_slow = shard_helper_sym(*this, builder, abi::sym::kFnSlow);
  }
  // Copies: a body may look up base labels while the maps are walked.
  const auto kinds = by_kind_;
  const auto highs = by_kind_hi16_;
  for (const auto& [kind, label] : kinds) {
    const std::string name = stub_symbol(shard_index, kind);
    // Keys sort by kind first, so lower_bound with high half 0 finds the first entry of this kind
    // and the loop ends at the next kind.
    for (auto it = highs.lower_bound({kind, 0}); it != highs.end() && it->first.first == kind; ++it) {
      char hi[8];
      std::snprintf(hi, sizeof hi, "%04x", static_cast<unsigned>(it->first.second));
      const SymId entry = builder.define_local_func_sym(name + "_hi" + hi);
      builder.bind_label(it->second);
      // MOVK keeps the low half set by the call site. The register number 3 is fixed in the word
      // and must stay equal to kEntryPc. High half 1 gives 0x72a00023.
      builder.emit_instruction_word(0x72a00003u | std::uint32_t{it->first.second} << 5);  // MOVK W3, #hi, LSL #16
      builder.emit_b_label(label);
      builder.set_sym_size(entry);
    }
    const SymId sym = builder.define_local_func_sym(name);
    emit_body(c, kind, label);
    builder.set_sym_size(sym);
  }
}

// ---- Shared sequences ---------------------------------------------------------------

SymId StubContext::import(std::string_view name) { return shard_helper_sym(table, a.builder(), name); }

// Looks up without allocating. emit_all walks a copy of the map, so a label created at this point
// would never be bound.
LabelId StubContext::stub_label(HelperKind kind) {
  const auto it = table.by_kind().find(kind);
  if (it == table.by_kind().end()) platform::die("no entry found for key");
  return it->second;
}

void StubContext::frame_setup(std::uint32_t size) {
  emit_ops::emit_stp_x_pre(a.builder(), 29, 30, -std::int64_t{size});
  A64ObjectBuilder& b = a.builder();
  // After the pre-indexed store the CFA is sp + size, which puts x29 at CFA - size and x30 eight
  // bytes above it; for a 48-byte frame, at -48 and -40.
  b.cfi_def_cfa_offset(size);
  b.cfi_offset(29, -std::int32_t(size));
  b.cfi_offset(30, -std::int32_t(size) + 8);
  emit_ops::emit_mov_fp_sp(b);
}

void StubContext::frame_teardown(std::uint32_t size) {
  emit_ops::emit_ldp_fp_lr_post(a.builder(), size);
  a.builder().cfi_def_cfa_offset(0);
}

void StubContext::count_helper(std::uint32_t slot) {
  a.adr_sym(9, helper_counts);
  a.ldr_x(10, 9, 8 * slot);
  a.add_x_imm(10, 10, 1);
  a.str_x(10, 9, 8 * slot);
}

void StubContext::count_slow_path(int counter) {
  if (counter < 0) return;
  const std::uint32_t off = abi::sampling::kSlowCounterBase + 8 * std::uint32_t(counter);
  const LabelId claim = a.label();
  const LabelId done = a.label();
  // Bits 2 to 15 of the pc pick one of 16384 records of 64 bytes, whose first word is the owning
  // pc. The first pc to arrive claims a record, and others that map to it are not counted.
  // 0x101234 and 0x111234 both select record 0x48d, so only the earlier one is recorded.
  a.ubfx_x(11, 10, 2, 14);
  a.adr_sym(9, fn_slow);
  a.add_x_lsl(9, 9, 11, 6);
  a.ldr_w(11, 9, 0);
  a.cbz(0, 11, claim);
  a.cmp_w(11, 10);
  a.b_cond(kNe, done);
  a.bind(claim);
  a.str_w(10, 9, 0);
  a.ldr_x(11, 9, off);
  a.add_x_imm(11, 11, 1);
  a.str_x(11, 9, off);
  a.bind(done);
}

// Needs the frame in place, and the 48-byte one, as the interrupted sample pc is saved at
// save_offset. While the runtime runs, the sample pc holds a marker for the slot. w10 still
// carries the old pc, so the slow path is charged to the guest code that called.
void StubContext::sampling_entry(std::uint32_t slot, int counter, std::uint32_t save_offset) {
  if (!sampling) return;
  count_helper(slot);
  a.adr_sym(9, sample_pc);
  a.ldr_w(10, 9, 0);
  a.str_w(10, kSp, save_offset);
  a.mov_w_imm(11, abi::sampling::kRuntimeCallPcBase + slot);
  a.str_w(11, 9, 0);
  count_slow_path(counter);
}

void StubContext::sampling_exit(std::uint32_t save_offset) {
  if (!sampling) return;
  a.adr_sym(9, sample_pc);
  a.ldr_w(10, kSp, save_offset);
  a.str_w(10, 9, 0);
}

void StubContext::fault_exit(LabelId exit) {
  a.ldr_x(9, kCtx, abi::ctx::kCounters);
  a.ldr_x(10, 9, abi::counters::kFaultExits);
  a.add_x_imm(10, 10, 1);
  a.str_x(10, 9, abi::counters::kFaultExits);
  // x0 packs the exit code in the low half and the guest pc in the upper one, so pc 0x8000 adds
  // 0x8000 << 32. This must precede the move into w1, which replaces the pc with the fault detail.
  a.movz_x(0, static_cast<std::uint32_t>(abi::ExitCode::MemoryFault));
  a.orr_x_lsl(0, 0, 1, 32);
  a.mov_w(1, 2);
  // w12 = 1 marks the fault; the branch skips the success tail, which would set it back to 0.
  a.mov_w_imm(12, 1);
  a.b(exit);
}

}  // namespace arm32_to_a64::helpers
