// Helper stubs on the host: the request table (labels, base kinds, high-half
// entries), the symbols and order emit_all writes, and the words of every
// stub family against llvm-mc assembling the stub's listing. What the stubs do
// when they run is tested under qemu-aarch64 by tests/aot_runtime.
#include "arm32_to_a64/runtime/helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "a64_elf/et_dyn.hpp"
#include "a64_elf/oracle_test_util.hpp"

namespace {

using a64_elf::A64ObjectBuilder;
using arm32_to_a64::helpers::HelperKind;
using arm32_to_a64::helpers::ShardHelperTable;
namespace fs = std::filesystem;

// Encoding of the A64 nop, which the high-half entry test expects in the slot of a branch whose
// target is the very next word.
constexpr std::uint32_t kNop = 0xD503201F;

// Section 0 is taken to be .text. Its bytes are joined low byte first, since A64 instruction words
// are little-endian whatever the host is, so 1F 20 03 D5 becomes 0xD503201F.
std::vector<std::uint32_t> text_words(const a64_elf::CompiledObjectUnit& unit) {
  std::vector<std::uint32_t> words;
  const auto& data = unit.sections.at(0).data;
  // Comparing i + 4 with the size keeps an empty section from wrapping around and drops a tail of
  // one to three bytes.
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    words.push_back(std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 | std::uint32_t{data[i + 2]} << 16 |
                    std::uint32_t{data[i + 3]} << 24);
  }
  return words;
}

// Consumes the builder, so labels and offsets have to be read from it beforehand. A failed build
// is recorded as a non-fatal failure and yields an empty unit, which leaves the caller running;
// the error text is only evaluated when the check fails.
a64_elf::CompiledObjectUnit finish(A64ObjectBuilder& b) {
  auto unit = std::move(b).into_compiled_unit();
  EXPECT_TRUE(unit.ok()) << unit.error();
  return unit.ok() ? std::move(*unit) : a64_elf::CompiledObjectUnit{};
}

// The .text words llvm-mc makes of an assembly listing.
std::vector<std::uint32_t> assemble(const std::string& listing) {
  // The directory holds the source and the object for one call and is removed once the dump has
  // been read into a string.
  const fs::path dir = a64_elf::testing::scratch_dir("helpers");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // llvm-mc opens the file.
  std::ofstream(dir / "stub.s") << listing << "\n";
  a64_elf::testing::oracle("llvm-mc -triple=aarch64 -filetype=obj -o " + (dir / "stub.o").string() + " " +
                           (dir / "stub.s").string());
  const std::string dump = a64_elf::testing::oracle("llvm-readelf -x .text " + (dir / "stub.o").string());
  fs::remove_all(dir);
  std::vector<std::uint32_t> words;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    // Only the data rows of the hex dump start with an address; the section title and blank lines
    // are skipped.
    if (line.rfind("0x", 0) != 0) continue;
    // A row is "0x00000000 " (11 characters), then up to four groups of eight hex digits with a
    // space between them (4 * 8 + 3 = 35 characters), then an ASCII column. Cutting at 35 keeps
    // that column from being parsed as more words.
    std::istringstream fields(line.substr(11, 35));
    for (std::string hex; fields >> hex;) {
      // The dump prints bytes in memory order, so a nop shows as 1f2003d5 and parses as
      // 0x1F2003D5. The byte swap turns it into 0xD503201F, the form text_words produces.
      const std::uint32_t be = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
      words.push_back(__builtin_bswap32(be));
    }
  }
  return words;
}

// A label is allocated on the first request for a kind and handed out again on later ones, so all
// calls in a shard reach one copy of the stub. The try stub branches to its base stub on the slow
// path, which is why one request leaves two kinds in the table.
TEST(ShardHelperTable, RequestsShareLabelsAndPullInTheirBaseStub) {
  A64ObjectBuilder b;
  ShardHelperTable t;
  const auto try16 = t.get_or_alloc(b, HelperKind::TryRd16f);
  EXPECT_EQ(t.get_or_alloc(b, HelperKind::TryRd16f), try16);
  ASSERT_EQ(t.by_kind().size(), 2u);
  // The map is ordered by kind, and the try kind sorts before its base. Emission follows this
  // order, and the listings below rely on it by placing the base stub right behind the try stub.
  EXPECT_EQ(t.by_kind().begin()->first, HelperKind::TryRd16f);
  EXPECT_EQ(t.by_kind().rbegin()->first, HelperKind::Rd16);
  // High-half entries are keyed by kind and high half together: 0x10 twice gives one label, 0x11 a
  // second. Both lead into the same plain Blim stub, so that kind is registered once.
  const auto hi = t.get_or_alloc_hi16(b, HelperKind::Blim, 0x10);
  EXPECT_EQ(t.get_or_alloc_hi16(b, HelperKind::Blim, 0x10), hi);
  EXPECT_NE(t.get_or_alloc_hi16(b, HelperKind::Blim, 0x11), hi);
  EXPECT_EQ(t.by_kind().count(HelperKind::Blim), 1u);
  EXPECT_EQ(t.by_kind_hi16().size(), 2u);
}

// The plain and the "f" try kinds of one width share a base. They differ in where the fast path
// finds its page table, while the slow path is the same runtime call.
TEST(ShardHelperTable, BaseKindsOfTheTryKinds) {
  const struct {
    HelperKind kind, base;
  } cases[] = {{HelperKind::TryRd8, HelperKind::Rd8},    {HelperKind::TryRd16, HelperKind::Rd16},
               {HelperKind::TryRd32, HelperKind::Rd32},  {HelperKind::TryRd8f, HelperKind::Rd8},
               {HelperKind::TryRd16f, HelperKind::Rd16}, {HelperKind::TryRd32f, HelperKind::Rd32},
               {HelperKind::TryWr8, HelperKind::Wr8},    {HelperKind::TryWr16, HelperKind::Wr16},
               {HelperKind::TryWr32, HelperKind::Wr32}};
  for (const auto& c : cases) EXPECT_EQ(arm32_to_a64::helpers::helper_base_kind(c.kind), c.base);
  // No base is reported for a kind that is itself a base, nor for the RcRd kinds: their listings
  // return w12 = 1 on a miss instead of branching to a runtime stub.
  EXPECT_FALSE(arm32_to_a64::helpers::helper_base_kind(HelperKind::Rd8));
  EXPECT_FALSE(arm32_to_a64::helpers::helper_base_kind(HelperKind::RcRd8));
  EXPECT_EQ(arm32_to_a64::helpers::helper_kind_name(HelperKind::WtlbSt), "wtlb_st");
  EXPECT_EQ(arm32_to_a64::helpers::helper_kind_name(HelperKind::RcRd64f), "rc_rd64f");
  EXPECT_EQ(arm32_to_a64::helpers::helper_kind_name(HelperKind::Vfp2), "vfp2");
}

TEST(ShardHelperTable, NothingRequestedEmitsNothing) {
  A64ObjectBuilder b;
  // Two bytes put the offset off any word boundary, so even alignment padding from emit_all would
  // move it and show up below. Sampling is switched on so that this mode is covered too.
  b.emit_bytes(std::vector<std::uint8_t>{1, 2});  // an unaligned end stays unaligned
  ShardHelperTable t;
  t.emit_all(b, 0, true);
  EXPECT_EQ(b.current_offset(), 2u);
  const auto unit = finish(b);
  // rfind with position 0 only matches at the start of the name, so npos means the symbol lacks
  // the helper prefix.
  for (const auto& s : unit.symbols) EXPECT_EQ(s.name.rfind("ko2vr_hlp_", 0), std::string::npos) << s.name;
  EXPECT_TRUE(unit.fdes.empty());
}

TEST(ShardHelperTable, SymbolsInKindOrderWithHighHalfEntriesFirst) {
  A64ObjectBuilder b;
  ShardHelperTable t;
  // Requested in the reverse of the expected output order, so the names below can only come out
  // right if emission goes by kind and not by request.
  t.get_or_alloc_hi16(b, HelperKind::Blim, 0x0010);
  t.get_or_alloc(b, HelperKind::TryRd16f);
  t.emit_all(b, 3, false);
  const auto unit = finish(b);
  std::vector<std::string> names;
  for (const auto& s : unit.symbols) {
    if (s.name.rfind("ko2vr_hlp_", 0) != 0) continue;
    names.push_back(s.name);
    EXPECT_FALSE(s.global) << s.name;
    EXPECT_EQ(s.kind, a64_elf::STT_FUNC) << s.name;
    EXPECT_GT(s.size, 0u) << s.name;
  }
  // The shard number 3 appears as s03 in each name, and the high half as four hex digits. Only
  // Blim's high half and TryRd16f were requested; the plain blim and rd16 come in as their
  // dependencies.
  EXPECT_EQ(names, (std::vector<std::string>{"ko2vr_hlp_s03_try_rd16f", "ko2vr_hlp_s03_rd16",
                                             "ko2vr_hlp_s03_blim_hi0010", "ko2vr_hlp_s03_blim"}));
  std::uint64_t hi = 0, blim = 0;
  for (const auto& s : unit.symbols) {
    if (s.name == "ko2vr_hlp_s03_blim_hi0010") hi = s.value;
    if (s.name == "ko2vr_hlp_s03_blim") blim = s.value;
  }
  // The entry is two words long, a movk for the upper half of w3 and a branch to the plain stub.
  // With a single high half the plain stub starts directly after it.
  EXPECT_EQ(blim, hi + 8);
  const auto words = text_words(unit);
  EXPECT_EQ(words.at(hi / 4), 0x72A00203u);  // movk w3, #0x10, lsl #16
  EXPECT_EQ(words.at(hi / 4 + 1), kNop);     // the branch to the next word
  // One call-frame record per plain stub, none for the high-half entry.
  EXPECT_EQ(unit.fdes.size(), 3u);
}

// A call puts the low half of its argument in w3 and links to the plain stub,
// or for an argument of 0x10000 and more to the entry of its high half.
TEST(ShardHelperTable, CallsCarryTheArgumentInW3) {
  A64ObjectBuilder b;
  ShardHelperTable t;
  arm32_to_a64::ColdBuf s;
  // Both arguments have the low half 0x1234, so the two calls load w3 with the same movz. The
  // second argument, 0x00101234, has the high half 0x0010, and only its branch target differs: the
  // entry there adds the upper half before the plain stub runs.
  arm32_to_a64::helpers::emit_helper_call(s, t, b, HelperKind::Rd32, 0x1234);
  arm32_to_a64::helpers::emit_helper_call(s, t, b, HelperKind::Rd32, 0x00101234);
  ASSERT_EQ(s.size(), 4u);
  const auto ops = s.ops();
  EXPECT_EQ(ops[0].kind, arm32_to_a64::ColdKind::InsnWord);
  EXPECT_EQ(ops[0].a, 0x52824683u);  // movz w3, #0x1234
  EXPECT_EQ(ops[1].kind, arm32_to_a64::ColdKind::BlLabel);
  // Asking the table again returns the label the call already allocated, so the index can be
  // compared without knowing its number.
  EXPECT_EQ(ops[1].a, t.get_or_alloc(b, HelperKind::Rd32).index);
  EXPECT_EQ(ops[2].a, 0x52824683u);
  EXPECT_EQ(ops[3].a, t.get_or_alloc_hi16(b, HelperKind::Rd32, 0x0010).index);
}

// Shared pieces of the listings.
const std::string kFrame32 = "stp x29, x30, [sp, #-32]!\n mov x29, sp\n";
// Tail of a failed access. It expects w1 to hold the call's argument and w2 the faulting address.
// It bumps a 64-bit counter, packs code 4 with the argument in the upper half of x0 (an argument
// of 0x1234 gives 0x0000123400000004), then moves the address to w1 and sets w12 = 1. The orr has
// to come before the move, which overwrites w1. The exit label is a parameter because the stubs
// name their epilogue differently.
const std::string kFault(const std::string& exit) {
  return " ldr x9, [x20, #0x10]\n ldr x10, [x9, #0x38]\n add x10, x10, #1\n str x10, [x9, #0x38]\n mov x0, #4\n"
         " orr x0, x0, x1, lsl #32\n mov w1, w2\n mov w12, #1\n b " + exit + "\n";
}
// x3 carries the argument into a stub but this loaded value out of it, so the argument has to be
// saved or used before this point. The fault tail skips the reload.
const std::string kReload = " ldr x9, [x20]\n ldr x3, [x9, #0x38]\n";
// Read through the runtime. Bit 32 of x0 signals success, with the value in w0. The frame holds
// w14, w4, w1 and w3 at 0x10, 0x14, 0x18 and 0x1c. On failure the ldp loads the last two
// crosswise, so w2 gets the address and w1 the argument, as the fault tail wants them. w16 and w17
// may be clobbered by the call, so they are set to 0x2000 after it. The numeric labels are local
// and may be repeated within a listing.
const std::string kRuntimeRead(const std::string& import) {
  return " " + kFrame32 + " stp w14, w4, [sp, #0x10]\n stp w1, w3, [sp, #0x18]\n ldr x0, [x20]\n bl " + import +
         "\n tbnz x0, #32, 1f\n ldr w4, [sp, #0x14]\n str w4, [x20, #0x4c]\n ldp w2, w1, [sp, #0x18]\n" + kFault("2f") +
         "1: ldp w14, w4, [sp, #0x10]\n" + kReload +
         " mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\n2: ldp x29, x30, [sp], #32\n ret\n";
}
// Same frame and fault tail as the read, but success is a non-zero w0, since there is no value to
// return. The success path also leaves x11 zero.
const std::string kRuntimeWrite(const std::string& import) {
  return " " + kFrame32 + " stp w14, w4, [sp, #0x10]\n stp w1, w3, [sp, #0x18]\n ldr x0, [x20]\n bl " + import +
         "\n cbnz w0, 1f\n ldr w4, [sp, #0x14]\n str w4, [x20, #0x4c]\n ldp w2, w1, [sp, #0x18]\n" + kFault("2f") +
         "1: ldp w14, w4, [sp, #0x10]\n" + kReload +
         " mov x11, xzr\n mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\n2: ldp x29, x30, [sp], #32\n ret\n";
}
// Runtime path of the block transfers, entered at L0 when the inline path gives up. w3 and w4 are
// saved before the calls because both get reused: the load passes x21 in x3, the store passes w3 +
// 8 and x21 in x4. If bit 32 of x0 is clear, w0 is the faulting address. The labels end in r
// because the store listing also contains kStamps, which defines L4 to L6.
const std::string kBlockRuntime(bool store) {
  return "L0: " + kFrame32 + " stp w14, w3, [sp, #0x10]\n str w4, [sp, #0x18]\n ldr x0, [x20]\n" +
         (store ? " add w3, w3, #8\n mov x4, x21\n bl ko2vr_asm_stm\n" : " mov x3, x21\n bl ko2vr_asm_ldm\n") +
         " tbnz x0, #32, L4r\n mov w2, w0\n ldr w4, [sp, #0x18]\n str w4, [x20, #0x4c]\n ldr w1, [sp, #0x14]\n" +
         kFault("L5r") + "L4r: ldr w14, [sp, #0x10]\n ldr w4, [sp, #0x18]\n" + kReload +
         " mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\nL5r: ldp x29, x30, [sp], #32\n ret\n";
}
// Shared ending of the inline block stores. It advances the counter at [x22, #-0x20] by the words
// written to each page and stamps each page entry with the value reached. With a counter of 100,
// three words in the first page (x0) and two in the second (w10), the stamps are 103 and 105 and
// the counter ends at 105. When the 64-bit add carries, the byte at [x22, #-0x10] is cleared as
// well. A second page without words gets no stamp.
const std::string kStamps =
    " ldur x3, [x22, #-0x20]\n adds x3, x3, x0\n b.hs L5\n str x3, [x12, #0x10]\n cbz w10, L4\n adds x3, x3, x10\n"
    " b.hs L6\n str x3, [x15, #0x10]\nL4: stur x3, [x22, #-0x20]\n mov w12, wzr\n mov w16, #0x2000\n ret\n"
    "L5: str x3, [x12, #0x10]\n sturb wzr, [x22, #-0x10]\n cbz w10, L4\n add x3, x3, x10\n str x3, [x15, #0x10]\n"
    " b L4\nL6: str x3, [x15, #0x10]\n sturb wzr, [x22, #-0x10]\n b L4\n";
// Finds both pages a block store may touch; a missing table or page goes to L0 before any word is
// stored. It needs a word-aligned address in w1 and the following page's number in w11. For w1 =
// 0x12345FF8 the table index is 0x123, the entry 0x45 (32 bytes each) and the offset 0xFF8, so w11
// ends as (0x1000 - 0xFF8) / 4 = 2 words left in the first page. Both pages must be present even
// if the block fits in one.
const std::string kWritePages =
    " lsr w9, w1, #20\n ldr x12, [x22, x9, lsl #3]\n cbz x12, L0\n ubfx x9, x1, #12, #8\n add x12, x12, x9, lsl #5\n"
    " ldr x13, [x12, #8]\n cbz x13, L0\n lsr w9, w11, #8\n ldr x15, [x22, x9, lsl #3]\n cbz x15, L0\n"
    " and w9, w11, #0xff\n add x15, x15, x9, lsl #5\n ldr x16, [x15, #8]\n cbz x16, L0\n and w9, w1, #0xfff\n"
    " add x13, x13, w9, uxtw\n mov w11, #0x1000\n sub w11, w11, w9\n lsr w11, w11, #2\n";
// Common ending of the Za stubs, which differ only in the tests before it: L0 returns w10 = 0 and
// L1 returns w10 = 1.
const std::string kZaEnd = "L0: mov w10, wzr\n ret\nL1: mov w10, #1\n ret\n";

// The kinds to request and the assembly expected for the whole .text, including base stubs pulled
// in by a request. kinds must not be empty, since failure messages name the first one.
struct ListingCase {
  std::vector<HelperKind> kinds;
  std::string listing;
};

// Built at start-up from the strings above, so those must stay defined earlier in the file. The
// multi-byte reads fold two checks into one branch: for a halfword, cmp tests the page offset
// against 0xffe, and ccmp then tests the page pointer for null, or forces "equal" if the offset
// was too high. Offset 0xfff would cross the page and takes b.eq even with a valid pointer. The
// reads index with the full address in w1, so read-table entries are offset by the page's address,
// while the write path adds only the page offset.
const ListingCase kListings[] = {
    {{HelperKind::RcRd16},
     " ldr x9, [x20]\n lsr w10, w1, #12\n ldr x9, [x9, #0x50]\n and w12, w1, #0xfff\n ldr x11, [x9, x10, lsl #3]\n"
     " cmp w12, #0xffe\n ccmp x11, #0, #4, ls\n b.eq L0\n ldrh w0, [x11, w1, uxtw]\n mov w12, wzr\n ret\n"
     "L0: mov w12, #1\n ret\n"},
    {{HelperKind::RcRd8f},
     " lsr w10, w1, #12\n ldr x11, [x19, x10, lsl #3]\n cbz x11, L0\n ldrb w0, [x11, w1, uxtw]\n mov w12, wzr\n"
     " ret\nL0: mov w12, #1\n ret\n"},
    {{HelperKind::RcRd64f},
     " lsr w10, w1, #12\n and w12, w1, #0xfff\n ldr x11, [x19, x10, lsl #3]\n cmp w12, #0xff8\n"
     " ccmp x11, #0, #4, ls\n b.eq L0\n ldr x0, [x11, w1, uxtw]\n mov w12, wzr\n ret\nL0: mov w12, #1\n ret\n"},
    {{HelperKind::TryRd16f},
     " lsr w10, w1, #12\n and w12, w1, #0xfff\n ldr x11, [x19, x10, lsl #3]\n cmp w12, #0xffe\n"
     " ccmp x11, #0, #4, ls\n b.eq rd16\n ldrh w0, [x11, w1, uxtw]\n ldur x3, [x22, #-0x20]\n mov w12, wzr\n"
     " mov w16, #0x2000\n ret\nrd16:" + kRuntimeRead("ko2vr_asm_read16")},
    {{HelperKind::TryRd32},
     " ldr x13, [x20]\n lsr w10, w1, #12\n ldr x9, [x13, #0x50]\n and w12, w1, #0xfff\n ldr x11, [x9, x10, lsl #3]\n"
     " cmp w12, #0xffc\n ccmp x11, #0, #4, ls\n b.eq rd32\n ldr w0, [x11, w1, uxtw]\n ldr x3, [x13, #0x38]\n"
     " mov w12, wzr\n mov w16, #0x2000\n ret\nrd32:" + kRuntimeRead("ko2vr_asm_read32")},
    {{HelperKind::TryWr8},
     " lsr w11, w1, #20\n ldr x0, [x22, x11, lsl #3]\n and w10, w1, #0xfff\n cbz x0, wr8\n ubfx x11, x1, #12, #8\n"
     " add x0, x0, x11, lsl #5\n ldr x11, [x0, #8]\n cbz x11, wr8\n strb w2, [x11, w10, uxtw]\n"
     " ldur x3, [x22, #-0x20]\n add x3, x3, #1\n stur x3, [x22, #-0x20]\n str x3, [x0, #0x10]\n cbz x3, L0\n"
     " mov w12, wzr\n ret\nL0: sturb wzr, [x22, #-0x10]\n mov w12, wzr\n ret\nwr8:" + kRuntimeWrite("ko2vr_asm_write8")},
    {{HelperKind::TryWr32},
     " lsr w11, w1, #20\n ldr x0, [x22, x11, lsl #3]\n and w10, w1, #0xfff\n cmp w10, #0xffc\n"
     " ccmp x0, #0, #4, ls\n b.eq wr32\n ubfx x11, x1, #12, #8\n"
     " add x0, x0, x11, lsl #5\n ldr x11, [x0, #8]\n cbz x11, wr32\n str w2, [x11, w10, uxtw]\n"
     " ldur x3, [x22, #-0x20]\n add x3, x3, #1\n stur x3, [x22, #-0x20]\n str x3, [x0, #0x10]\n cbz x3, L0\n"
     " mov w12, wzr\n ret\nL0: sturb wzr, [x22, #-0x10]\n mov w12, wzr\n ret\nwr32:" +
         kRuntimeWrite("ko2vr_asm_write32")},
    {{HelperKind::Rd64},
     " " + kFrame32 + " stp w14, w3, [sp, #0x10]\n str w4, [sp, #0x18]\n ldr x0, [x20]\n bl ko2vr_asm_read64\n"
     " cbnz w1, 1f\n lsr x2, x1, #32\n ldr w4, [sp, #0x18]\n str w4, [x20, #0x4c]\n ldr w1, [sp, #0x14]\n" +
         kFault("2f") + "1: ldr w14, [sp, #0x10]\n ldr w4, [sp, #0x18]\n" + kReload +
         " mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\n2: ldp x29, x30, [sp], #32\n ret\n"},
    {{HelperKind::Wr64},
     " " + kFrame32 + " stp w14, w3, [sp, #0x10]\n str w4, [sp, #0x18]\n ldr x0, [x20]\n bl ko2vr_asm_write64\n"
     " tbnz x0, #32, 1f\n mov w2, w0\n ldr w4, [sp, #0x18]\n str w4, [x20, #0x4c]\n ldr w1, [sp, #0x14]\n" +
         kFault("2f") + "1: ldr w14, [sp, #0x10]\n ldr w4, [sp, #0x18]\n" + kReload +
         " mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\n2: ldp x29, x30, [sp], #32\n ret\n"},
    {{HelperKind::Ldm},
     " tst w1, #3\n b.ne L0\n cbz w2, L0\n lsr w10, w1, #12\n add w11, w10, #1\n tbnz w11, #20, L0\n ldr x9, [x20]\n"
     " ldr x9, [x9, #0x50]\n ldr x12, [x9, x10, lsl #3]\n cbz x12, L0\n ldr x13, [x9, x11, lsl #3]\n cbz x13, L0\n"
     " lsl w11, w11, #12\n mov w15, w1\n mov w16, w2\n mov w0, wzr\n"
     "L1: cmp w15, w11\n csel x9, x12, x13, lo\n ldr w10, [x9, w15, uxtw]\n rbit w9, w16\n clz w9, w9\n"
     " cmp w9, #15\n b.eq L2\n str w10, [x21, w9, uxtw #2]\n b L3\nL2: mov w0, w10\nL3: add w15, w15, #4\n"
     " sub w9, w16, #1\n and w16, w16, w9\n cbnz w16, L1\n" + kReload + " mov w12, wzr\n mov w16, #0x2000\n ret\n" +
         kBlockRuntime(false)},
    {{HelperKind::Stm},
     " tst w1, #3\n b.ne L0\n cbz w2, L0\n tbnz w2, #15, L0\n lsr w10, w1, #12\n add w11, w10, #1\n"
     " tbnz w11, #20, L0\n" + kWritePages + " mov w0, wzr\n mov w10, wzr\n"
     "L1: rbit w9, w2\n clz w9, w9\n ldr w9, [x21, w9, uxtw #2]\n cbz w11, L2\n str w9, [x13]\n add x13, x13, #4\n"
     " sub w11, w11, #1\n add w0, w0, #1\n b L3\nL2: str w9, [x16]\n add x16, x16, #4\n add w10, w10, #1\n"
     "L3: sub w9, w2, #1\n and w2, w2, w9\n cbnz w2, L1\n" + kStamps + kBlockRuntime(true)},
    {{HelperKind::Vldm},
     " tst w1, #3\n b.ne L0\n lsr w9, w1, #12\n add w11, w9, #1\n tbnz w11, #20, L0\n ldr x15, [x20]\n"
     " ldr x16, [x15, #0x50]\n ldr x12, [x16, x9, lsl #3]\n cbz x12, L0\n ldr x13, [x16, x11, lsl #3]\n cbz x13, L0\n"
     " lsl w11, w11, #12\n add x16, x23, w10, uxtw\n mov w10, w1\nL1: cmp w10, w11\n csel x9, x12, x13, lo\n"
     " ldr w0, [x9, w10, uxtw]\n str w0, [x16]\n add x16, x16, #4\n add w10, w10, #4\n subs w2, w2, #1\n b.ne L1\n"
     " mov w12, wzr\n mov w16, #0x2000\n ret\nL0: mov w12, #1\n mov w16, #0x2000\n ret\n"},
    {{HelperKind::Vstm},
     " tst w1, #3\n b.ne L0\n lsr w9, w1, #12\n add w11, w9, #1\n tbnz w11, #20, L0\n" + kWritePages +
         " add x1, x23, w10, uxtw\n mov w0, wzr\n mov w10, wzr\n"
         "L1: ldr w9, [x1]\n add x1, x1, #4\n cbz w11, L2\n str w9, [x13]\n add x13, x13, #4\n sub w11, w11, #1\n"
         " add w0, w0, #1\n b L3\nL2: str w9, [x16]\n add x16, x16, #4\n add w10, w10, #1\nL3: subs w2, w2, #1\n"
         " b.ne L1\n" + kStamps + "L0: mov w12, #1\n mov w16, #0x2000\n ret\n"},
    {{HelperKind::ZaMul},
     " tst w9, #0x7fffffff\n b.ne L1\n ands w10, w10, #0x7fffffff\n and w11, w11, #0x7fffffff\n"
     " ccmp w11, #0, #4, ne\n b.ne L1\n orr w12, w10, w11\n cbz w12, L0\n tst w12, #0x7f800000\n b.eq L1\n" + kZaEnd},
    {{HelperKind::ZaDiv},
     " tst w9, #0x7fffffff\n b.ne L1\n and w10, w10, #0x7fffffff\n and w11, w11, #0x7fffffff\n cbnz w10, L2\n"
     " cmp w11, #0x800, lsl #12\n b.lo L1\n b L0\nL2: mov w12, #0x7f800000\n cmp w11, w12\n b.ne L1\n"
     " tst w10, #0x7f800000\n b.eq L1\n" + kZaEnd},
    {{HelperKind::ZaAdd},
     " tst w9, #0x7fffffff\n b.ne L1\n eor w12, w10, w11\n eor w12, w12, #0x80000000\n cbz w12, L2\n"
     " orr w12, w10, w11\n tst w12, #0x7fffffff\n b.ne L1\n b L0\nL2: and w12, w10, #0x7fffffff\n cbz w12, L0\n"
     " tst w12, #0x7f800000\n b.eq L1\n" + kZaEnd},
    {{HelperKind::ZaVmls},
     " tst w9, #0x7fffffff\n b.ne L1\n orr w9, w10, w11\n tst w9, #0x7fffffff\n b.ne L2\n"
     " ands w12, w12, #0x7fffffff\n and w13, w13, #0x7fffffff\n ccmp w13, #0, #4, ne\n b.ne L1\n orr w9, w12, w13\n"
     " cbz w9, L0\n tst w9, #0x7f800000\n b.eq L1\n b L0\nL2: eor w9, w10, w11\n cbnz w9, L1\n"
     " tst w10, #0x7f800000\n b.eq L1\n" + kZaEnd},
    {{HelperKind::Vfp1},
     " stp x29, x30, [sp, #-0x60]!\n mov x29, sp\n stp x5, x6, [sp, #0x20]\n stp x7, x8, [sp, #0x30]\n"
     " stp x15, x16, [sp, #0x40]\n stp x17, x0, [sp, #0x50]\n str x23, [sp, #0x10]\n add x2, sp, #0x10\n"
     " str w4, [x20, #0x4c]\n mov x3, x20\n mov x4, x21\n mov w5, #1\n bl ko2vr_asm_exec_vfp\n"
     " and x0, x0, #0xffffffff000000ff\n" + kReload +
         " ldp x5, x6, [sp, #0x20]\n ldp x7, x8, [sp, #0x30]\n ldp x15, x16, [sp, #0x40]\n ldp x17, x9, [sp, #0x50]\n"
         " mov w10, #0xe10\n movk w10, #0xf00, lsl #16\n and w10, w9, w10\n mov w11, #0xa00\n"
         " movk w11, #0xe00, lsl #16\n cmp w10, w11\n b.ne L0\n lsr w10, w9, #28\n cmp w10, #15\n b.ne L1\n"
         "L0: mov w16, #0x2000\n mov w17, #0x2000\nL1: ldp x29, x30, [sp], #0x60\n ret\n"},
    {{HelperKind::Vfp0},
     " stp x29, x30, [sp, #-0x60]!\n mov x29, sp\n stp x5, x6, [sp, #0x20]\n stp x7, x8, [sp, #0x30]\n"
     " stp x15, x16, [sp, #0x40]\n stp x17, x0, [sp, #0x50]\n str x23, [sp, #0x10]\n add x2, sp, #0x10\n"
     " str w4, [x20, #0x4c]\n mov x3, x20\n mov x4, x21\n mov w5, wzr\n bl ko2vr_asm_exec_vfp\n"
     " and x0, x0, #0xffffffff000000ff\n" + kReload +
         " ldp x5, x6, [sp, #0x20]\n ldp x7, x8, [sp, #0x30]\n ldp x15, x16, [sp, #0x40]\n ldp x17, x9, [sp, #0x50]\n"
         " mov w10, #0xe10\n movk w10, #0xf00, lsl #16\n and w10, w9, w10\n mov w11, #0xa00\n"
         " movk w11, #0xe00, lsl #16\n cmp w10, w11\n b.ne L0\n lsr w10, w9, #28\n cmp w10, #15\n b.ne L1\n"
         "L0: mov w16, #0x2000\n mov w17, #0x2000\nL1: ldp x29, x30, [sp], #0x60\n ret\n"},
    {{HelperKind::Blim},
     " str wzr, [x20, #0x4c]\n ldr x9, [x20, #0x10]\n ldr x10, [x9, #0x30]\n add x10, x10, #1\n"
     " str x10, [x9, #0x30]\n mov x0, #3\n orr x0, x0, x3, lsl #32\n mov x1, xzr\n ret\n"},
    {{HelperKind::WtlbSt},
     " lsr w11, w13, #20\n ldr x0, [x22, x11, lsl #3]\n and w10, w13, #0xfff\n cbz x0, L0\n ubfx x11, x13, #12, #8\n"
     " add x0, x0, x11, lsl #5\n ldr x12, [x0, #8]\n cbz x12, L0\n ldur x3, [x22, #-0x20]\n add x3, x3, #1\n"
     " stur x3, [x22, #-0x20]\n str x3, [x0, #0x10]\n lsr w11, w13, #12\n ret\nL0: mov x12, xzr\n ret\n"},
    {{HelperKind::Wtlb},
     " lsr w11, w13, #20\n ldr x0, [x22, x11, lsl #3]\n and w10, w13, #0xfff\n cbz x0, L0\n ubfx x11, x13, #12, #8\n"
     " add x0, x0, x11, lsl #5\n ldr x12, [x0, #8]\n lsr w11, w13, #12\n ret\nL0: mov x12, xzr\n ret\n"},
};

// Calls to the runtime are undefined symbols on both sides, so their bl words have an empty offset
// and the name sits in a relocation. The comparison therefore covers the instructions and local
// branches, not which import is called.
TEST(HelperStubs, WordsMatchTheListingsAssembledByLlvmMc) {
  for (const ListingCase& c : kListings) {
    A64ObjectBuilder b;
    ShardHelperTable t;
    for (HelperKind k : c.kinds) t.get_or_alloc(b, k);
    t.emit_all(b, 0, false);
    const auto ours = text_words(finish(b));
    const auto want = assemble(c.listing);
    // A length mismatch ends the test at once: the loop below indexes both vectors by our length,
    // and after a missing word each later one would differ anyway.
    ASSERT_EQ(ours.size(), want.size()) << arm32_to_a64::helpers::helper_kind_name(c.kinds[0]);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i], want[i]) << arm32_to_a64::helpers::helper_kind_name(c.kinds[0]) << " word " << i << ": "
                                  << a64_elf::testing::disassemble({ours[i]}).at(0) << " / "
                                  << a64_elf::testing::disassemble({want[i]}).at(0);
    }
  }
}

// With sampling: the 48-byte frame, the saved sample pc at [sp + 32], the
// helper count, the slow-path record of the sampled pc and the restore.
TEST(HelperStubs, SamplingSequencesMatchTheListing) {
  // Rd32 counts in the 64-bit slot at byte 16. The adrp and add pairs refer to undefined symbols,
  // so their address fields are left to relocations in both versions.
  const std::string count =
      " adrp x9, gKo2vrAotHelperCounts\n add x9, x9, :lo12:gKo2vrAotHelperCounts\n ldr x10, [x9, #16]\n"
      " add x10, x10, #1\n str x10, [x9, #16]\n";
  // The stub parks the sampled pc in its frame, publishes 0xf0000003 while it runs and puts the pc
  // back at label 2, which the success and fault paths both reach. Bits 2 to 15 of the pc pick a
  // 64-byte slow-path record: 0x8124 gives index 0x2049. The first pc to arrive claims the record;
  // another one with the same index, such as 0x18124, finds a different pc there and skips the
  // count. The extra slot at 32 grows the frame to 48, as sp must stay a multiple of 16.
  const std::string listing =
      " stp x29, x30, [sp, #-48]!\n mov x29, sp\n" + count +
      " adrp x9, gKo2vrAotSamplePc\n add x9, x9, :lo12:gKo2vrAotSamplePc\n ldr w10, [x9]\n str w10, [sp, #32]\n"
      " orr w11, wzr, #0xf0000003\n str w11, [x9]\n ubfx x11, x10, #2, #14\n adrp x9, gKo2vrAotFnSlow\n"
      " add x9, x9, :lo12:gKo2vrAotFnSlow\n add x9, x9, x11, lsl #6\n ldr w11, [x9]\n cbz w11, 3f\n cmp w11, w10\n"
      " b.ne 4f\n3: str w10, [x9]\n ldr x11, [x9, #8]\n add x11, x11, #1\n str x11, [x9, #8]\n"
      "4: stp w14, w4, [sp, #0x10]\n stp w1, w3, [sp, #0x18]\n ldr x0, [x20]\n bl ko2vr_asm_read32\n"
      " tbnz x0, #32, 1f\n ldr w4, [sp, #0x14]\n str w4, [x20, #0x4c]\n ldp w2, w1, [sp, #0x18]\n" + kFault("2f") +
      "1: ldp w14, w4, [sp, #0x10]\n" + kReload + " mov w12, wzr\n mov w16, #0x2000\n mov w17, #0x2000\n"
      "2: adrp x9, gKo2vrAotSamplePc\n add x9, x9, :lo12:gKo2vrAotSamplePc\n ldr w10, [sp, #32]\n str w10, [x9]\n"
      " ldp x29, x30, [sp], #48\n ret\n";
  A64ObjectBuilder b;
  ShardHelperTable t;
  t.get_or_alloc(b, HelperKind::Rd32);
  t.emit_all(b, 0, true);
  const auto ours = text_words(finish(b));
  const auto want = assemble(listing);
  ASSERT_EQ(ours.size(), want.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], want[i]) << "word " << i << ": " << a64_elf::testing::disassemble({ours[i]}).at(0) << " / "
                                << a64_elf::testing::disassemble({want[i]}).at(0);
  }
}

// The unwind rows of stubs that build their frame on the runtime path only
// (ldm) or at once (vfp0), as llvm-dwarfdump reads them from a linked file.
TEST(HelperStubs, CallFrameRowsInTheLinkedObject) {
  // The rows follow the frame size: x29 is saved at the bottom of the frame and x30 eight bytes
  // above, so a 32-byte frame gives -32 and -24. Sampling widens the ldm frame to 48, while vfp0
  // keeps its 96 bytes. The closing +0 marks the point where the frame has been popped.
  const struct {
    HelperKind kind;
    bool sampling;
    std::vector<std::string> rows;
  } cases[] = {
      {HelperKind::Ldm, false,
       {"DW_CFA_def_cfa_offset: +32", "DW_CFA_offset: W29 -32", "DW_CFA_offset: W30 -24", "DW_CFA_def_cfa_offset: +0"}},
      {HelperKind::Ldm, true,
       {"DW_CFA_def_cfa_offset: +48", "DW_CFA_offset: W29 -48", "DW_CFA_offset: W30 -40", "DW_CFA_def_cfa_offset: +0"}},
      {HelperKind::Vfp0, true,
       {"DW_CFA_def_cfa_offset: +96", "DW_CFA_offset: W29 -96", "DW_CFA_offset: W30 -88", "DW_CFA_def_cfa_offset: +0"}},
  };
  for (const auto& c : cases) {
    A64ObjectBuilder b;
    ShardHelperTable t;
    t.get_or_alloc(b, c.kind);
    t.emit_all(b, 0, c.sampling);
    if (c.sampling) {  // the sampling areas the stubs refer to
      b.switch_bss(64);
      // 64 bytes each are enough, because the stubs are linked here but never run.
      for (const char* name : {"gKo2vrAotSamplePc", "gKo2vrAotHelperCounts", "gKo2vrAotFnSlow"}) {
        b.align(64);
        const auto sym = b.define_object_sym(name, true);
        b.emit_zero_bytes(64);
        b.set_sym_size(sym);
      }
    }
    std::vector<a64_elf::CompiledObjectUnit> units;
    units.push_back(finish(b));
    // The runtime functions remain undefined, which a shared object may have; the frame records
    // only need the stubs' final addresses.
    auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
    ASSERT_TRUE(linked.ok()) << linked.error();
    const fs::path dir = a64_elf::testing::scratch_dir("helpers_cfi");
    {
      std::ofstream f(dir / "stub.so", std::ios::binary);
      f.write(reinterpret_cast<const char*>(linked->bytes.data()), std::streamsize(linked->bytes.size()));
    }
    const std::string out = a64_elf::testing::oracle("llvm-dwarfdump --eh-frame " + (dir / "stub.so").string());
    fs::remove_all(dir);
    // Starting at the FDE skips the CIE, whose own initial rows also describe the CFA and could
    // match by accident.
    std::size_t pos = out.find(" FDE ");
    ASSERT_NE(pos, std::string::npos) << out;
    for (const std::string& row : c.rows) {
      const std::size_t at = out.find(row, pos);
      ASSERT_NE(at, std::string::npos) << "missing in order: " << row << "\n" << out;
      // Moving past each match makes the search check order as well as presence. Other rows may
      // still lie in between.
      pos = at + row.size();
    }
  }
}

}  // namespace

namespace {

// Whether an instruction (as llvm-mc prints it) writes w14 or x14.
bool writes_r14(const std::string& line) {
  std::istringstream in(line);
  std::string mnemonic, first, second;
  in >> mnemonic >> first >> second;
  // For these mnemonics the first operand is a source, a condition operand or a branch target, so
  // w14 in that place is a read. The "st" prefix covers str, stp and stur alike.
  const bool reads_only = mnemonic.rfind("st", 0) == 0 || mnemonic == "cmp" || mnemonic == "tst" ||
                          mnemonic.rfind("cb", 0) == 0 || mnemonic.rfind("tb", 0) == 0 || mnemonic.rfind("b", 0) == 0 ||
                          mnemonic == "ret" || mnemonic == "ccmp";
  if (reads_only) return false;
  // Splitting at blanks leaves the comma on an operand, hence the forms with and without it. A
  // base register such as [x14] does not match, as it is only read as an address.
  const auto is_r14 = [](const std::string& op) { return op == "w14," || op == "x14," || op == "w14" || op == "x14"; };
  // ldp has two destinations, so "ldp w4, w14, [sp, #16]" counts through its second operand.
  return is_r14(first) || (mnemonic == "ldp" && is_r14(second));
}

}  // namespace

// Block copies keep a writing-back base in w14 across the ldm and stm calls:
// the block-transfer stubs write w14 only to restore it from their frame.
TEST(HelperStubs, BlockTransfersKeepW14) {
  // Ldm and Stm call the runtime, which may clobber w14 under the procedure call standard, so they
  // must save and restore it. Vldm and Vstm have no runtime path in their listings and no reason
  // to touch it.
  for (HelperKind kind : {HelperKind::Ldm, HelperKind::Stm, HelperKind::Vldm, HelperKind::Vstm}) {
    A64ObjectBuilder b;
    ShardHelperTable t;
    t.get_or_alloc(b, kind);
    t.emit_all(b, 0, false);
    const auto text = a64_elf::testing::disassemble(text_words(finish(b)));
    // Lines are scanned in text order, not along branches, so the save has to stand before the
    // restore in the emitted code. A stub that never saves w14 fails on any write to it.
    bool saved = false;
    for (const std::string& line : text) {
      if (line.find("w14, ") != std::string::npos && line.rfind("stp", 0) == 0) saved = true;
      if (line.rfind("str w14", 0) == 0) saved = true;
      if (!writes_r14(line)) continue;
      // A write passes only as a load from the stack after a save; using w14 as scratch fails even
      // if it is restored later.
      EXPECT_TRUE(saved && line.find("[sp") != std::string::npos)
          << arm32_to_a64::helpers::helper_kind_name(kind) << ": " << line;
    }
  }
}
