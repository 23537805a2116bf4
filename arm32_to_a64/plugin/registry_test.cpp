// Owners and page index of the dispatch table, and the data unit's sections,
// symbols, bytes and relocations; the query function read back by llvm-mc.
#include "arm32_to_a64/plugin/registry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "a64_elf/oracle_test_util.hpp"

namespace arm32_to_a64::registry {
namespace {

// Only the entry, block starts, resume points and name are filled, and the blocks stay empty. An
// empty name becomes "fn_" and the entry in decimal, so fn(0x100, {}) is named fn_256.
ir::IrFunction fn(std::uint32_t entry, std::vector<std::uint32_t> block_starts, std::vector<std::uint32_t> resume = {},
                  std::string name = "") {
  ir::IrFunction f;
  f.entry = entry;
  f.block_starts = std::move(block_starts);
  f.resume_points = std::move(resume);
  f.name = name.empty() ? "fn_" + std::to_string(entry) : name;
  return f;
}

using Owners = std::vector<DispatchRow>;

// Rows are compared as whole vectors, so their order and the absence of duplicates are checked
// along with the owners. Entries must win over block starts whatever the list order: 0x100 lists
// 0x200 as a block start before function 0x200 is seen, yet 0x200 still owns itself. In the last
// case 0x220 gets no row, because its function has a block start and its resume points are then
// ignored.
TEST(Registry, EntryOwners) {
  struct Case {
    const char* what;
    std::vector<ir::IrFunction> functions;
    Owners owners;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"entries own themselves", {fn(0x100, {}), fn(0x200, {})}, {{0x100, 0x100}, {0x200, 0x200}}},
      {"a block start listed twice goes to the lower entry",
       {fn(0x100, {0x180}), fn(0x200, {0x180, 0x240})},
       {{0x100, 0x100}, {0x180, 0x100}, {0x200, 0x200}, {0x240, 0x200}}},
      {"a block start never takes another function's entry",
       {fn(0x100, {0x200, 0x120}), fn(0x200, {})},
       {{0x100, 0x100}, {0x120, 0x100}, {0x200, 0x200}}},
      {"resume points only without block starts",
       {fn(0x100, {}, {0x110, 0x130}), fn(0x200, {0x210}, {0x220})},
       {{0x100, 0x100}, {0x110, 0x100}, {0x130, 0x100}, {0x200, 0x200}, {0x210, 0x200}}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_entry_owners(c.functions), c.owners) << c.what;
}

// The index holds one more word than there are pages. In the third case, 0x100000 and 0x100ffc
// share page 0x100 and the next two rows lie in page 0x104, so five pages give six offsets: {0, 2,
// 2, 2, 2, 4}. Pages 0x101 to 0x103 begin and end at row 2, which makes them empty without a
// special value.
TEST(Registry, DispatchTableAndPageIndex) {
  struct Case {
    const char* what;
    std::vector<ir::IrFunction> functions;
    std::uint32_t first, last;
    std::vector<std::uint32_t> page_offsets;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, 0, 0, {0, 0}},
      {"one row", {fn(0x100004, {})}, 0x100, 0x100, {0, 1}},
      {"pages far apart, empty pages between",
       {fn(0x100000, {0x100ffc}), fn(0x104000, {0x104004})},
       0x100,
       0x104,
       {0, 2, 2, 2, 2, 4}},
      {"the top page", {fn(0xfffff000, {0xfffffffc})}, 0xfffff, 0xfffff, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same reject set goes into every case, also where 0x104000 is no entry, so the check
    // below shows that it is carried through unfiltered.
    const auto t = build_dispatch_table_data_with_reject(c.functions, {0x104000});
    EXPECT_EQ(t.first_page, c.first);
    EXPECT_EQ(t.last_page, c.last);
    EXPECT_EQ(t.page_offsets, c.page_offsets);
    EXPECT_EQ(t.page_shift, 12u);
    EXPECT_EQ(t.reject, (ir::AddressSet{0x104000}));
    // The rows of page p run from its own offset up to the next page's, which is why the last page
    // needs the closing row count. Pages end at 0xfffff, so p can step past the top page without
    // wrapping.
    for (std::uint32_t p = t.first_page; p <= t.last_page && !t.entries.empty(); ++p)
      for (std::uint32_t i = t.page_offsets[p - t.first_page]; i < t.page_offsets[p - t.first_page + 1]; ++i)
        EXPECT_EQ(t.entries[i].pc >> 12, p);
  }
}

// Wraps a built unit so that tests can read fields by symbol name and byte offset, independent of
// where a table lies within its section.
struct Unit {
  a64_elf::CompiledObjectUnit unit;
  // Symbols without a section are passed over, so a name that is merely referenced does not count
  // as defined. A miss records a test failure and returns a static empty symbol, which keeps the
  // returned reference valid.
  const a64_elf::ElfSymbol& sym(const std::string& name) const {
    for (const auto& s : unit.symbols)
      if (s.name == name && s.section) return s;
    ADD_FAILURE() << "no symbol " << name;
    static const a64_elf::ElfSymbol none;
    return none;
  }
  bool has(const std::string& name) const {
    for (const auto& s : unit.symbols)
      if (s.name == name && s.section) return true;
    return false;
  }
  // A miss records a failure and falls back to the first section; at() throws if the unit has
  // none.
  const a64_elf::ElfSection& section(const std::string& name) const {
    for (const auto& s : unit.sections)
      if (s.name == name) return s;
    ADD_FAILURE() << "no section " << name;
    return unit.sections.at(0);
  }
  // Reads a little-endian word at a symbol-relative offset. The bounds check of at() covers the
  // section, not the symbol, so an offset past the symbol's end can read its neighbour. The top
  // byte is widened to unsigned before the shift, since a byte of 0x80 or more would otherwise
  // reach the sign bit of an int.
  std::uint32_t u32(const std::string& sym_name, std::size_t at) const {
    const auto& s = sym(sym_name);
    const auto& d = unit.sections.at(*s.section).data;
    const std::size_t o = s.value + at;
    return d.at(o) | d.at(o + 1) << 8 | d.at(o + 2) << 16 | std::uint32_t(d.at(o + 3)) << 24;
  }
  std::uint64_t u64(const std::string& sym_name, std::size_t at) const {
    return u32(sym_name, at) | std::uint64_t{u32(sym_name, at + 4)} << 32;
  }
};

// The function list is passed twice: once to derive the rows and page index, once to the unit
// builder directly. The error text is only evaluated when the expectation fails.
Unit data_unit(const std::vector<ir::IrFunction>& functions, const ir::AddressSet& reject, std::uint8_t vfp_mode,
               bool sampling) {
  auto r = build_plugin_data_unit(build_dispatch_table_data_with_reject(functions, reject), functions, vfp_mode,
                                  sampling);
  EXPECT_TRUE(r.ok()) << r.error();
  return Unit{std::move(r).value()};
}

constexpr const char* kDesc = "gKo2vrRustAotPluginDescriptor";

TEST(Registry, DataUnitSectionsAndSymbols) {
  // One function with one block start gives two rows in one page. Hence the sizes below: 2 * 4
  // bytes of entry points, 2 * 12 of rows, and two page offsets of 4 bytes, the second being the
  // row count.
  const auto u = data_unit({fn(0x100000, {0x100010})}, {}, 2, false);
  std::vector<std::string> names;
  for (const auto& s : u.unit.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".bss", ".rodata", ".data.rel.ro"}));
  EXPECT_EQ(u.section(".bss").align, 4096u);
  EXPECT_EQ(u.section(".bss").sh_type, a64_elf::SHT_NOBITS);
  EXPECT_EQ(u.section(".data.rel.ro").flags, a64_elf::SHF_WRITE | a64_elf::SHF_ALLOC);
  struct Want {
    const char* name;
    std::uint64_t size;
    std::uint8_t kind, visibility;
  };
  // Global with hidden visibility lets other units link against a symbol without exporting it from
  // the plugin. Only the query function has default visibility, and the tables are reached through
  // the descriptor it returns.
  for (const Want& w : {Want{"gKo2vrAotFastEntryCache", 32768, a64_elf::STT_OBJECT, a64_elf::STV_HIDDEN},
                        Want{"gKo2vrRustAotEntryPoints", 8, a64_elf::STT_OBJECT, a64_elf::STV_HIDDEN},
                        Want{"gKo2vrRustAotDispatchPageOffsets", 8, a64_elf::STT_OBJECT, a64_elf::STV_HIDDEN},
                        Want{"gKo2vrRustAotDispatchEntries", 24, a64_elf::STT_OBJECT, a64_elf::STV_HIDDEN},
                        Want{kDesc, 160, a64_elf::STT_OBJECT, a64_elf::STV_HIDDEN},
                        Want{"ko2vr_title_rust_aot_query", 28, a64_elf::STT_FUNC, a64_elf::STV_DEFAULT}}) {
    SCOPED_TRACE(w.name);
    const auto& s = u.sym(w.name);
    EXPECT_EQ(s.size, w.size);
    EXPECT_EQ(s.kind, w.kind);
    EXPECT_EQ(s.visibility, w.visibility);
    EXPECT_TRUE(s.global);
  }
  // These exist only with sampling on. The check uses has(), because sym() would itself record a
  // failure for a missing name.
  for (const char* absent : {"gKo2vrAotSamplePc", "gKo2vrAotHelperCounts", "gKo2vrAotFnSlow",
                             "gKo2vrRustAotSampleFnNames", "gKo2vrRustAotSampleFns"})
    EXPECT_FALSE(u.has(absent)) << absent;
}

TEST(Registry, DescriptorWordsAndRelocations) {
  struct Case {
    std::uint8_t vfp_mode;
    bool sampling;
    std::uint32_t flags;
  };
  const std::vector<ir::IrFunction> functions = {fn(0x100000, {0x100010}, {}, "start"), fn(0x102000, {}, {}, "b")};
  // Any nonzero vfp_mode sets bit 0 of the flags, so modes 1 and 2 both give 1. Sampling sets bit
  // 1, so mode 2 with sampling gives 3.
  for (const Case c : {Case{0, false, 0}, Case{1, false, 1}, Case{2, false, 1}, Case{0, true, 2}, Case{2, true, 3}}) {
    SCOPED_TRACE(std::to_string(c.vfp_mode) + (c.sampling ? " sampling" : ""));
    const auto u = data_unit(functions, {}, c.vfp_mode, c.sampling);
    const std::vector<std::uint32_t> head = {u.u32(kDesc, 0),  u.u32(kDesc, 4),  u.u32(kDesc, 8), u.u32(kDesc, 12),
                                             u.u32(kDesc, 16), u.u32(kDesc, 20), u.u32(kDesc, 24), u.u32(kDesc, 28)};
    // The second word repeats the descriptor's size of 160 bytes, and the last three are the page
    // shift and the first and last page. Rows 0x100000, 0x100010 and 0x102000 span pages 0x100 to
    // 0x102, so three pages need the four offsets counted below.
    EXPECT_EQ(head, (std::vector<std::uint32_t>{1, 160, 2, 3, c.flags, 12, 0x100, 0x102}));
    EXPECT_EQ(u.u64(kDesc, 48), 3u);  // rows
    EXPECT_EQ(u.u64(kDesc, 72), 4u);  // page offsets with the sentinel
    EXPECT_EQ(u.u64(kDesc, 136), c.sampling ? 2u : 0u);
    EXPECT_EQ(u.u64(kDesc, 152), c.sampling ? 1u + 6 + 2 : 0u);  // "\0start\0b\0"
    // Keyed by offset within the descriptor. A relocation of an unexpected type becomes "?" and
    // fails the comparison, as does an extra or missing slot.
    std::map<std::uint64_t, std::string> relocs;
    const auto& d = u.section(".data.rel.ro");
    for (const auto& r : d.relocs)
      relocs[r.offset - u.sym(kDesc).value] =
          r.r_type == a64_elf::R_AARCH64_RELATIVE ? "RELATIVE" : (r.r_type == a64_elf::R_AARCH64_ABS64 ? r.symbol : "?");
    std::map<std::uint64_t, std::string> want = {{32, "RELATIVE"},
                                                 {40, "gKo2vrRustAotEntryPoints"},
                                                 {56, "gKo2vrRustAotDispatchEntries"},
                                                 {64, "gKo2vrRustAotDispatchPageOffsets"},
                                                 {80, "ko2vr_afast_run_loop"},
                                                 {88, "ko2vr_afast_call_one"},
                                                 {96, "gKo2vrAotFastEntryCache"}};
    if (c.sampling) {
      want[104] = "gKo2vrAotSamplePc";
      want[112] = "gKo2vrAotHelperCounts";
      want[120] = "gKo2vrAotFnSlow";
      want[128] = "gKo2vrRustAotSampleFns";
      want[144] = "gKo2vrRustAotSampleFnNames";
    }
    EXPECT_EQ(relocs, want);
    // From byte 32 on, the slots are pointers except for the four counts skipped here. Their
    // stored bytes stay zero because the address comes from the relocation. Without sampling, the
    // sampling slots have no relocation either, so they remain null.
    for (std::size_t at = 32; at < 160; at += 8)
      if (at != 48 && at != 72 && at != 136 && at != 152) {
        EXPECT_EQ(u.u64(kDesc, at), 0u) << at;
      }
  }
}

TEST(Registry, DispatchRowsAndRejectMarking) {
  // 0x100000 is rejected: its own row is marked, its block start is not.
  const auto u = data_unit({fn(0x100000, {0x100010}), fn(0x100100, {})}, {0x100000}, 2, false);
  const char* rows = "gKo2vrRustAotDispatchEntries";
  // A row is three words: pc, owner and function pointer. The reject mark is bit 0 of the owner
  // word, so 0x100000 becomes 0x100001, and a reader must clear that bit to get the owner's
  // address back.
  const std::vector<std::uint32_t> words = {u.u32(rows, 0),  u.u32(rows, 4),  u.u32(rows, 8),
                                            u.u32(rows, 12), u.u32(rows, 16), u.u32(rows, 20),
                                            u.u32(rows, 24), u.u32(rows, 28), u.u32(rows, 32)};
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x100000, 0x100001, 0, 0x100010, 0x100000, 0, 0x100100, 0x100100, 0}));
  std::vector<std::pair<std::uint64_t, std::string>> relocs;
  for (const auto& r : u.section(".rodata").relocs) {
    EXPECT_EQ(r.r_type, a64_elf::R_AARCH64_ABS32);
    EXPECT_EQ(r.addend, 0);
    relocs.emplace_back(r.offset - u.sym(rows).value, r.symbol);
  }
  // The pointer is the third word of each 12-byte row, hence offsets 8, 20 and 32. A block start's
  // row points to its owner's symbol, and a rejected entry keeps its pointer.
  EXPECT_EQ(relocs, (std::vector<std::pair<std::uint64_t, std::string>>{
                        {8, "ko2vr_afast_00100000"}, {20, "ko2vr_afast_00100000"}, {32, "ko2vr_afast_00100100"}}));
  // The entry point list includes block starts, not just function entries.
  EXPECT_EQ(u.u32("gKo2vrRustAotEntryPoints", 4), 0x100010u);
}

// With no functions each table still has storage: one zero word of entry points and one 12-byte
// row. The row count at offset 48 is zero, so that placeholder must not be read as a row. The page
// index is {0, 0}, an empty page 0.
TEST(Registry, EmptyProgramHasPlaceholderTables) {
  const auto u = data_unit({}, {}, 2, false);
  EXPECT_EQ(u.sym("gKo2vrRustAotEntryPoints").size, 4u);
  EXPECT_EQ(u.u32("gKo2vrRustAotEntryPoints", 0), 0u);
  EXPECT_EQ(u.sym("gKo2vrRustAotDispatchEntries").size, 12u);
  EXPECT_EQ(u.sym("gKo2vrRustAotDispatchPageOffsets").size, 8u);
  EXPECT_EQ(u.u64(kDesc, 48), 0u);
  EXPECT_EQ(u.u64(kDesc, 72), 2u);
  EXPECT_EQ(u.u32(kDesc, 24), 0u);
  EXPECT_EQ(u.u32(kDesc, 28), 0u);
  EXPECT_TRUE(u.section(".rodata").relocs.empty());
}

TEST(Registry, SampleTablesSortedByEntryWithNameOffsets) {
  const auto u = data_unit({fn(0x100000, {}, {}, "alpha"), fn(0x100200, {}, {}, "be")}, {}, 2, true);
  const auto& names = u.sym("gKo2vrRustAotSampleFnNames");
  const auto& data = u.unit.sections.at(*names.section).data;
  const std::string blob(data.begin() + long(names.value), data.begin() + long(names.value + names.size));
  // The explicit length is needed because a plain C string would end at the leading zero byte.
  // "alpha" starts at 1 and its terminator is at 6, so "be" starts at 7, which are the name
  // offsets expected below.
  EXPECT_EQ(blob, std::string("\0alpha\0be\0", 10));
  const char* fns = "gKo2vrRustAotSampleFns";
  EXPECT_EQ((std::vector<std::uint32_t>{u.u32(fns, 0), u.u32(fns, 4), u.u32(fns, 8), u.u32(fns, 12)}),
            (std::vector<std::uint32_t>{0x100000, 1, 0x100200, 7}));
  EXPECT_EQ(u.sym("gKo2vrAotFnSlow").size, 1048576u);
  EXPECT_EQ(u.sym("gKo2vrAotHelperCounts").size, 128u);
  EXPECT_EQ(u.sym("gKo2vrAotSamplePc").size, 4u);
  // The value is an offset within the section, so this alignment holds in memory only when the
  // section is aligned to at least 64 as well.
  EXPECT_EQ(u.sym("gKo2vrAotFnSlow").value % 64, 0u);
}

TEST(Registry, QueryFunctionReadsBack) {
  const auto u = data_unit({}, {}, 2, false);
  const auto& q = u.sym("ko2vr_title_rust_aot_query");
  const auto& d = u.unit.sections.at(*q.section).data;
  std::vector<std::uint32_t> words;
  for (std::size_t at = q.value; at < q.value + q.size; at += 4)
    words.push_back(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | std::uint32_t(d[at + 3]) << 24);
  // The branch at byte 4 skips 16 bytes to byte 20, the "mov x0, xzr", so an argument other than 1
  // returns null. For 1 the function returns the descriptor's address; adrp and add show zero
  // immediates until the two relocations at bytes 8 and 12 supply the page and the low 12 bits.
  EXPECT_EQ(a64_elf::testing::disassemble(words),
            (std::vector<std::string>{"cmp w0, #1", "b.ne #16", "adrp x0, #0", "add x0, x0, #0", "ret", "mov x0, xzr",
                                      "ret"}));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> relocs;
  for (const auto& r : u.unit.sections.at(*q.section).relocs) {
    EXPECT_EQ(r.symbol, kDesc);
    relocs.emplace_back(r.offset - q.value, r.r_type);
  }
  EXPECT_EQ(relocs, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                        {8, a64_elf::R_AARCH64_ADR_PREL_PG_HI21}, {12, a64_elf::R_AARCH64_ADD_ABS_LO12_NC}}));
  ASSERT_EQ(u.unit.fdes.size(), 1u);
  EXPECT_EQ(u.unit.fdes[0].length, 28u);
  // The function never moves the stack pointer or saves a register, so the initial unwind state
  // holds for all 28 bytes and no unwind operations are needed.
  EXPECT_TRUE(u.unit.fdes[0].ops.empty());
}

}  // namespace
}  // namespace arm32_to_a64::registry
