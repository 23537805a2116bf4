// The plugin's call-frame records read by a real unwinder: a plugin of framed
// guest functions that call through the dispatch routines into the runtime,
// run under qemu-aarch64 by the test runtime, whose imports walk the stack
// with the C library's _Unwind_Backtrace. Every walk must name each frame
// between the import and the runtime's entry call with its return address.
// New frame kinds join as further entries of kGuests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/elf64.hpp"
#include "a64_elf/encode.hpp"
#include "a64_elf/et_dyn.hpp"
#include "arm32_to_a64/plugin/fast_dispatch.hpp"
#include "arm32_to_a64/runtime/helpers.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "platform/fs.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace abi = arm32_to_a64::runtime_abi;
using a64_elf::A64ObjectBuilder;

// A framed guest function: x29/x30 saved at the frame's bottom, one more
// callee-saved register at [sp + 16], then its calls in order: through the
// indirect routine to a guest pc (one with code is entered by the routine's
// tail branch, so its frames sit on the caller's) or through the rd32 helper
// stub to a guest address. It leaves with its exit pair.
enum class Via { Indirect, Rd32 };
struct Call {
  Via via;
  std::uint32_t value;
};
struct Guest {
  std::uint32_t pc;
  std::uint32_t frame;
  std::uint32_t saved;
  std::vector<Call> calls;
  std::uint64_t exit;
};
constexpr std::uint32_t kNoCode = 0x00090000;  // a pc without compiled code
const Guest kGuests[] = {
    {0x00010000, 32, 19, {{Via::Indirect, 0x00020000}, {Via::Indirect, 0x00070000}}, 0x0001000000000005},
    {0x00020000, 48, 24, {{Via::Indirect, 0x00080000}, {Via::Rd32, 0x00100000}}, 0x0002000000000005},
    // Continues at a pc without code: the run loop asks find_entry itself.
    {0x00030000, 32, 19, {}, std::uint64_t{kNoCode} << 32 | 1},
};

// Plugin functions the runtime names by address (unwind_checks.c, same order).
const std::string kRd32Stub =
    "ko2vr_hlp_s00_" + std::string(arm32_to_a64::helpers::helper_kind_name(arm32_to_a64::helpers::HelperKind::Rd32));
const std::string kNamedRoutines[] = {abi::sym::kIndirect, abi::sym::kTailIndirect, abi::sym::kRunLoop,
                                      abi::sym::kCallOne, kRd32Stub};

std::string guest_name(std::uint32_t pc) {
  char name[32];
  std::snprintf(name, sizeof name, "ko2vr_afast_%08x", pc);
  return name;
}

std::uint32_t word(const a64_elf::encode::Word& w) {
  EXPECT_TRUE(w.ok()) << w.error();
  return w.ok() ? *w : 0;
}

struct UnwindPlugin {
  platform::Bytes bytes;
  std::vector<std::vector<std::uint32_t>> return_offsets;  // per guest, per call
  std::uint32_t indirect_find_entry = 0, indirect_call_external = 0, run_loop_blr = 0, run_loop_find_entry = 0,
                rd32_read = 0;
};

void emit_guest(A64ObjectBuilder& b, arm32_to_a64::helpers::ShardHelperTable& table, const Guest& g,
                std::vector<std::uint32_t>& returns) {
  namespace enc = a64_elf::encode;
  const std::int32_t s = static_cast<std::int32_t>(g.frame);
  b.align(4);
  const a64_elf::SymId sym = b.define_func_sym(guest_name(g.pc), false);
  const std::size_t start = b.current_offset();
  b.cfi_startproc();
  b.emit_instruction_word(word(enc::enc_ldp_stp(2, false, 3, false, 29, 30, 31, -s)));  // stp x29, x30, [sp, #-s]!
  b.cfi_def_cfa_offset(g.frame);
  b.cfi_offset(29, -s);
  b.cfi_offset(30, 8 - s);
  b.emit_instruction_word(0x910003FDu);  // mov x29, sp
  b.emit_instruction_word(word(enc::enc_ldst_uimm(3, false, 0, g.saved, 31, 16)));
  b.cfi_offset(g.saved, 16 - s);
  for (const Call& c : g.calls) {
    if (c.via == Via::Indirect) {
      b.emit_instruction_word(0x52A00003u | (c.value >> 16) << 5);  // movz w3, #value >> 16, lsl #16
      b.emit_bl_sym(b.intern_sym(abi::sym::kIndirect));
    } else {
      b.emit_instruction_word(0x52A00001u | (c.value >> 16) << 5);  // movz w1, #value >> 16, lsl #16
      b.emit_bl_label(table.get_or_alloc(b, arm32_to_a64::helpers::HelperKind::Rd32));
    }
    returns.push_back(static_cast<std::uint32_t>(b.current_offset() - start));
  }
  b.emit_instruction_word(word(enc::enc_ldst_uimm(3, false, 1, g.saved, 31, 16)));
  b.emit_instruction_word(word(enc::enc_ldp_stp(2, false, 1, true, 29, 30, 31, s)));  // ldp x29, x30, [sp], #s
  b.cfi_def_cfa_offset(0);
  const auto exit_pc = static_cast<std::uint32_t>(g.exit >> 32);
  for (std::uint32_t w : {0xD2800000u | std::uint32_t(g.exit & 0xff) << 5,  // movz x0, #code
                          0xF2C00000u | (exit_pc & 0xffff) << 5,             // movk x0, #pc_lo, lsl #32
                          0xF2E00000u | (exit_pc >> 16) << 5,                // movk x0, #pc_hi, lsl #48
                          0xD65F03C0u})                                      // ret
    b.emit_instruction_word(w);
  b.cfi_endproc();
  b.set_sym_size(sym);
}

// Offset after the call to `callee` inside the routine `routine` of the unit.
std::uint32_t return_offset(const a64_elf::CompiledObjectUnit& u, const std::string& routine, const char* callee) {
  for (const a64_elf::ElfSymbol& s : u.symbols) {
    if (s.name != routine || !s.section) continue;
    for (const a64_elf::ElfReloc& r : u.sections[*s.section].relocs)
      if (r.symbol == callee && r.offset >= s.value && r.offset < s.value + s.size)
        return static_cast<std::uint32_t>(r.offset + 4 - s.value);
  }
  ADD_FAILURE() << "no call of " << callee << " in " << routine;
  return 0;
}

std::uint32_t run_loop_blr_offset(const a64_elf::CompiledObjectUnit& u) {
  for (const a64_elf::ElfSymbol& s : u.symbols) {
    if (s.name != abi::sym::kRunLoop || !s.section) continue;
    const platform::Bytes& d = u.sections[*s.section].data;
    for (std::uint64_t o = s.value; o + 4 <= s.value + s.size; o += 4)
      if (a64_elf::load_u32(d.data() + o) == 0xD63F0200u) return static_cast<std::uint32_t>(o + 4 - s.value);  // blr x16
  }
  ADD_FAILURE() << "no blr x16 in the run loop";
  return 0;
}

UnwindPlugin build_unwind_plugin() {
  UnwindPlugin out;
  A64ObjectBuilder b;
  arm32_to_a64::helpers::ShardHelperTable helpers;
  for (const Guest& g : kGuests) emit_guest(b, helpers, g, out.return_offsets.emplace_back());
  helpers.emit_all(b, 0, false);
  arm32_to_a64::helpers::emit_fast_dispatch_helpers(b, false);
  b.switch_bss(4096);
  const a64_elf::SymId cache = b.define_object_sym(abi::sym::kFastEntryCache, true);
  b.emit_zero_bytes(abi::fast_cache::kBytes);
  b.set_sym_size(cache);
  // The routines are hidden: the runtime finds them through this table.
  b.switch_section(".data", a64_elf::SHF_ALLOC | a64_elf::SHF_WRITE, 8);
  const a64_elf::SymId table = b.define_object_sym("unwind_routines", false);
  for (const std::string& r : kNamedRoutines) {
    b.add_sym_reloc(b.current_offset(), b.intern_sym(r), a64_elf::R_AARCH64_ABS64, 0);
    b.emit_data_u64(0);
  }
  b.set_sym_size(table);
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << unit.error();
  if (!unit.ok()) return out;
  out.indirect_find_entry = return_offset(*unit, abi::sym::kIndirect, abi::import::kFindEntry);
  out.indirect_call_external = return_offset(*unit, abi::sym::kIndirect, abi::import::kCallExternal);
  out.run_loop_blr = run_loop_blr_offset(*unit);
  out.run_loop_find_entry = return_offset(*unit, abi::sym::kRunLoop, abi::import::kFindEntry);
  out.rd32_read = return_offset(*unit, kRd32Stub, abi::import::kRead32);
  std::vector<a64_elf::CompiledObjectUnit> units;
  units.push_back(std::move(*unit));
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  EXPECT_TRUE(linked.ok()) << linked.error();
  if (linked.ok()) out.bytes = linked->bytes;
  return out;
}

std::string hex_offset(const std::string& name, std::uint32_t off) {
  char text[16];
  std::snprintf(text, sizeof text, "+0x%x", off);
  return name + text;
}

// The walks the calls of guest g must print, `below` being the frames under it:
// each indirect call asks find_entry; a target with code is entered and its
// calls walk on the caller's frames, one without code goes to call_external.
void expect_walks(const UnwindPlugin& p, std::size_t g, const std::string& below, std::string& out) {
  const std::string indirect = abi::sym::kIndirect;
  for (std::size_t c = 0; c < kGuests[g].calls.size(); ++c) {
    const Call& call = kGuests[g].calls[c];
    const std::string here = " " + hex_offset(guest_name(kGuests[g].pc), p.return_offsets[g][c]) + below;
    if (call.via == Via::Rd32) {
      out += "walk read32: " + hex_offset(kRd32Stub, p.rd32_read) + here + "\n";
      continue;
    }
    out += "walk find_entry: " + hex_offset(indirect, p.indirect_find_entry) + here + "\n";
    std::size_t callee = 0;
    while (callee < std::size(kGuests) && kGuests[callee].pc != call.value) ++callee;
    if (callee < std::size(kGuests))
      expect_walks(p, callee, here, out);
    else
      out += "walk call_external: " + hex_offset(indirect, p.indirect_call_external) + here + "\n";
  }
}

TEST(AotRuntimeUnwind, EveryFrameBetweenImportAndEntryIsFound) {
  const UnwindPlugin p = build_unwind_plugin();
  ASSERT_FALSE(p.bytes.empty());
  const auto dir = test_support::scratch_dir("unwind");
  ASSERT_TRUE(platform::write_file(dir / "unwind.so", p.bytes).ok());
  const std::string below = " " + hex_offset(abi::sym::kRunLoop, p.run_loop_blr) + " entry";
  std::string want;
  for (std::size_t g = 0; g < std::size(kGuests); ++g) {
    char line[64];
    std::snprintf(line, sizeof line, "enter 0x%08x\n", kGuests[g].pc);
    want += line;
    expect_walks(p, g, below, want);
    if ((kGuests[g].exit & 0xff) == 1)  // continue: the run loop looks the pc up
      want += "walk find_entry: " + hex_offset(abi::sym::kRunLoop, p.run_loop_find_entry) + " entry\n";
    std::snprintf(line, sizeof line, "left with 0x%016llx\n", static_cast<unsigned long long>(kGuests[g].exit));
    want += line;
  }
  const auto run = test_support::run_command("qemu-aarch64 " AOT_RUNTIME " unwind " + (dir / "unwind.so").string(),
                                             false);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, want);
}

}  // namespace
