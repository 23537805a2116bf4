// Target scans on small images assembled by llvm-mc: one case per rule that
// decides whether a computed jump or a table is resolved.
#include "ctr_discover/target_scans.hpp"

#include <gtest/gtest.h>

#include "ctr_discover/test_assembler.hpp"

namespace ctr_discover::flow {
namespace {

using testing::assemble;
using testing::Assembled;

// The expected addresses build on this value: the .org 0x48 target in the constant cases lies at
// 0x100048, which is also the literal written out there.
constexpr std::uint32_t kBase = 0x100000;

// Used as reached or accept, this switches that filter off, so the instructions alone decide the
// outcome.
Bitmap all_set(const CodeImage& image) { return Bitmap(image.text_words(), 1); }

TEST(WrittenRegisters, AssembledForms) {
  struct Row {
    const char* text;
    std::optional<RegMask> plain;
    std::optional<RegMask> with_multiplies;
  };
  // Stands for unknown writes, which the rows keep apart from 0x0, no register written. The MUL
  // row shows the difference between the two functions: unknown for the plain one, 0x1 for the
  // other.
  const std::optional<RegMask> none;
  // Expected masks have bit r set for register r: pop {r0} writes r0 and SP, so 0x1 | 0x2000 =
  // 0x2001. The rows are assembled as one source, so a directive stays in force for later rows;
  // that is why the MOVT row switches back to armv6k after itself.
  const Row rows[] = {
      {"ldr r0, [r1], #4", 0x3, 0x3},
      {"ldr r5, [r6, #8]", 0x20, 0x20},
      {"str r0, [r1, #4]!", 0x2, 0x2},
      {"str r0, [r1, #4]", 0x0, 0x0},
      {"ldm r0!, {r1, r2}", 0x7, 0x7},
      {"stmdb sp!, {r4, lr}", 0x2000, 0x2000},
      {"pop {r0}", 0x2001, 0x2001},
      {"ldrd r2, r3, [r4]", 0xC, 0xC},
      {"ldrh r0, [r1], #2", 0x3, 0x3},
      {"strh r0, [r1]", 0x0, 0x0},
      {"cmp r0, #1", 0x0, 0x0},
      {"tst r0, r1", 0x0, 0x0},
      {"add r3, r4, #1", 0x8, 0x8},
      {"and r3, r4, r5, lsl #2", 0x8, 0x8},
      {".arch armv7-a\nmovw r0, #1", none, none},
      {"movt r0, #1\n.arch armv6k\n.fpu vfpv2", none, none},
      {"mul r0, r1, r2", none, 0x1},
      {"mla r4, r1, r2, r3", none, 0x10},
      {"umull r0, r1, r2, r3", none, 0x3},
      {"umaal r5, r6, r2, r3", none, 0x60},
      {".fpu vfpv2\nvmov r0, s0", none, none},
      {"bl #8", none, none},
  };
  std::string src;
  for (const Row& r : rows) src += std::string(r.text) + "\n";
  const Assembled a = assemble(src);
  // Row i is compared with decoded[i], which holds only if each row assembles to exactly one word.
  // Directives emit no bytes, so they do not shift the rows.
  ASSERT_EQ(a.bytes.size(), 4 * std::size(rows));
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    EXPECT_EQ(written_registers(image.decoded[i]), rows[i].plain);
    EXPECT_EQ(written_registers_with_multiplies(image.decoded[i]), rows[i].with_multiplies);
  }
}

TEST(ResolveRegisterValue, LiteralOnlyWhenAllowed) {
  // The LDR at 0x100000 reads PC as 0x100008, which is where lit stands, so its offset is 0 and
  // the word there is the expected value.
  const Assembled a = assemble("ldr r3, lit\nsite: bx r3\nlit: .word 0x12345678\n");
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  const Bitmap all = all_set(image);
  EXPECT_EQ(resolve_register_value(image, all, nullptr, a.at("site"), 3, true), 0x12345678u);
  EXPECT_EQ(resolve_register_value(image, all, nullptr, a.at("site"), 3, false), std::nullopt);
  Bitmap blocked(image.text_words(), 0);
  // Word 0 is the LDR itself. Blocking it stops the search before the load is examined, even
  // though literals are allowed in this call.
  blocked[0] = 1;
  EXPECT_EQ(resolve_register_value(image, all, &blocked, a.at("site"), 3, true), std::nullopt);
}

TEST(ConstantPcTargets, Cases) {
  struct Case {
    const char* name;
    const char* body;  // code before the jump; "site" labels the jump
    bool resolved;
  };
  // The target is fixed at offset 0x48 because mov r3, pc in the first word yields base + 8, and
  // adding 0x40 gives base + 0x48.
  const char* tail = "\n.org 0x48\ntarget: nop\nnop\n";
  // The failing cases each break one rule of the backward search: a setter that may not execute, a
  // MOVW whose writes are unknown even though it names r4, and a literal load. The literal is the
  // address of target itself, so an empty result shows that the load was not followed.
  const Case cases[] = {
      {"mov pc then add then bx", "mov r3, pc\nadd r3, r3, #0x40\nsite: bx r3", true},
      {"mov pc then add then mov pc", "mov r3, pc\nadd r3, r3, #0x40\nsite: mov pc, r3", true},
      {"register copy", "mov r2, pc\nadd r2, r2, #0x40\nmov r3, r2\nsite: bx r3", true},
      {"conditional setter", "moveq r3, pc\nadd r3, r3, #0x40\nsite: bx r3", false},
      {"unknown writer between", ".arch armv7-a\nmov r3, pc\nmovw r4, #1\nadd r3, r3, #0x3c\nsite: bx r3", false},
      {"literal load", "ldr r3, =0x100048\nsite: bx r3\n.ltorg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Assembled a = assemble(std::string(c.body) + tail);
    const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
    // Both bitmaps are full, so a missing entry can only come from the instructions themselves.
    const auto got = constant_pc_targets(image, all_set(image), all_set(image));
    if (c.resolved) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->first, a.at("site"));
      EXPECT_EQ(got.begin()->second, a.at("target"));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(ConstantPcTargets, TargetMustBeAcceptedAndPlausible) {
  // MOV gives 0x100008 and ADD makes it 0x10000C, the SVC. The value resolves and lies in the
  // text, but an SVC is not a plausible target.
  const Assembled a = assemble("mov r3, pc\nadd r3, r3, #4\nsite: bx r3\ntarget: svc #0\nnop\n");
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  EXPECT_TRUE(constant_pc_targets(image, all_set(image), all_set(image)).empty());
  // The same code with a NOP as target resolves, which shows that the SVC alone caused the empty
  // result above.
  const Assembled b = assemble("mov r3, pc\nadd r3, r3, #4\nsite: bx r3\ntarget: nop\nnop\n");
  const CodeImage ib(b.bytes, kBase, static_cast<std::uint32_t>(b.bytes.size()));
  Bitmap accept = all_set(ib);
  EXPECT_EQ(constant_pc_targets(ib, all_set(ib), accept).size(), 1u);
  // Clearing the one bit of the target, index 0xC / 4 = 3, must drop the site although the jump
  // and its setters are still reached.
  accept[(b.at("target") - kBase) / 4] = 0;
  EXPECT_TRUE(constant_pc_targets(ib, all_set(ib), accept).empty());
}

// The one table at label "site": entries entries, stride bytes apart from
// site + 8; none when entries is 0.
void expect_table_at_site(const Assembled& a, std::size_t entries, std::uint32_t stride) {
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  // The whole image counts as reached, so an expected empty map comes from the form of the code
  // around the site.
  const auto got = add_pc_branch_tables(image, all_set(image));
  if (entries == 0) {
    EXPECT_TRUE(got.empty());
    return;
  }
  ASSERT_EQ(got.size(), 1u);
  const std::uint32_t site = a.at("site");
  ASSERT_EQ(got.begin()->first, site);
  ASSERT_EQ(got.begin()->second.size(), entries);
  // Entries are checked in index order, starting at site + 8, the value PC reads at the jump. The
  // stride is 4 for tables of single words and 12 for three-word steps.
  for (std::size_t j = 0; j < entries; ++j) EXPECT_EQ(got.begin()->second[j], site + 8 + stride * j);
}

TEST(AddPcBranchTables, BoundedForm) {
  struct Case {
    const char* name;
    const char* head;  // before the ADD PC
    const char* add;
    std::size_t entries;  // 0: no table
  };
  // LS turns bound k into k + 1 entries and CC into k. Bound 0 therefore gives 1 or 0 entries,
  // both below the minimum of 2, while LS with 255 gives exactly 256 and with 256 one too many.
  // The other rows put an instruction between compare and jump that either may be passed or ends
  // the search.
  const Case cases[] = {
      {"ls bound 3", "cmp r0, #3", "addls pc, pc, r0, lsl #2", 4},
      {"cc bound 3", "cmp r0, #3", "addcc pc, pc, r0, lsl #2", 3},
      {"cc bound 0", "cmp r0, #0", "addcc pc, pc, r0, lsl #2", 0},
      {"ls bound 0", "cmp r0, #0", "addls pc, pc, r0, lsl #2", 0},
      {"ls bound 255", "cmp r0, #255", "addls pc, pc, r0, lsl #2", 256},
      {"ls bound 256", "cmp r0, #256", "addls pc, pc, r0, lsl #2", 0},
      {"bl between", "cmp r0, #3\nbl #64", "addls pc, pc, r0, lsl #2", 0},
      {"index written between", "cmp r0, #3\nmov r0, r5", "addls pc, pc, r0, lsl #2", 0},
      {"other register written", "cmp r0, #3\nmov r1, r5\nldr r2, [sp, #4]", "addls pc, pc, r0, lsl #2", 4},
      {"other flag setter", "cmp r0, #3\ntst r1, #1", "addls pc, pc, r0, lsl #2", 0},
      {"compare of another register", "cmp r1, #3", "addls pc, pc, r0, lsl #2", 0},
      {"conditional branch passed", "cmp r0, #3\nbeq #64", "addls pc, pc, r0, lsl #2", 4},
      {"unconditional branch stops", "cmp r0, #3\nb #64", "addls pc, pc, r0, lsl #2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 300 branches after the jump supply more candidates than the cap of 256, so the size
    // limit decides the large cases and not the end of the code.
    expect_table_at_site(assemble(std::string(c.head) + "\nsite: " + c.add + "\n.rept 300\nb .\n.endr\n"), c.entries, 4);
  }
}

TEST(AddPcBranchTables, EntryThatIsNotCodeAbandonsTable) {
  const Assembled a = assemble("cmp r0, #2\nadd pc, pc, r0, lsl #2\naddls pc, pc, r0, lsl #2\nb .\nbkpt #0\nb .\nb .\n");
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  EXPECT_TRUE(add_pc_branch_tables(image, all_set(image)).empty());
}

TEST(AddPcBranchTables, BranchListForm) {
  struct Case {
    const char* name;
    const char* body;
    std::size_t entries;
  };
  // Without a compare, the run of B instructions sets the length. The third row gains a fourth
  // entry because its last B leads to the next word. In the capped row the 256th B leads to done,
  // well past the word after it, so nothing is added.
  const Case cases[] = {
      {"three branches", "site: add pc, pc, r0, lsl #2\nnop\nb l0\nb l1\nb done\nl0: nop\nl1: nop\ndone: nop", 3},
      {"mov nop", "site: add pc, pc, r0, lsl #2\nmov r0, r0\nb l0\nb done\nl0: nop\ndone: nop", 2},
      {"last branch to the next word", "site: add pc, pc, r0, lsl #2\nnop\nb l0\nb l1\nb after\nafter: nop\nl0: nop\nl1: nop", 4},
      {"no nop", "site: add pc, pc, r0, lsl #2\nb l0\nb l1\nb done\nl0: nop\nl1: nop\ndone: nop", 0},
      {"one branch", "site: add pc, pc, r0, lsl #2\nnop\nb done\ndone: nop\nnop", 0},
      {"capped at 256", "site: add pc, pc, r0, lsl #2\nnop\n.rept 300\nb done\n.endr\ndone: nop", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_table_at_site(assemble(c.body), c.entries, 4);
  }
}

// A division routine's jump into its unrolled steps: the index, bounded by the
// RSBS immediate and scaled by 3, picks one of 32 three-word steps.
TEST(AddPcBranchTables, UnrolledStepsForm) {
  std::string steps;
  // Shifts run from 31 down to 0, giving 32 steps of three words. The step for 0 is written
  // without a shift.
  for (int k = 31; k >= 0; --k) {
    const std::string shift = k ? ", lsl #" + std::to_string(k) : "";
    steps += "cmp r0, r1" + shift + "\nadc r2, r2, r2\nsubhs r0, r0, r1" + shift + "\n";
  }
  steps += "mov r0, r2\nbx lr\n";
  struct Case {
    const char* name;
    const char* head;  // up to the jump
    std::size_t entries;
  };
  // An RSB immediate k gives k + 1 steps, so 31 yields 32 and 7 yields 8. With 40, step 33 would
  // start beyond the closing BKPT, outside the image, and the table is rejected. In the
  // unconditional row the branch-list form is tried first and fails, since the words after the
  // padding are not branches.
  const Case cases[] = {
      {"division body",
       "clz r3, r0\nclz r2, r1\nsub r3, r2, r3\nrsbs r3, r3, #31\naddne r3, r3, r3, lsl #1\nmov r2, #0\n"
       "site: addne pc, pc, r3, lsl #2", 32},
      {"unconditional", "rsb r3, r3, #7\nadd r3, r3, r3, lsl #1\nsite: add pc, pc, r3, lsl #2", 8},
      {"bound 0", "rsbs r3, r3, #0\naddne r3, r3, r3, lsl #1\nsite: addne pc, pc, r3, lsl #2", 0},
      {"bound past the steps", "rsbs r3, r3, #40\naddne r3, r3, r3, lsl #1\nsite: addne pc, pc, r3, lsl #2", 0},
      {"not scaled", "rsbs r3, r3, #31\nsite: addne pc, pc, r3, lsl #2", 0},
      {"scaled under another condition", "rsbs r3, r3, #31\naddeq r3, r3, r3, lsl #1\nsite: addne pc, pc, r3, lsl #2", 0},
      {"index written after the scale",
       "rsbs r3, r3, #31\naddne r3, r3, r3, lsl #1\nmov r3, r5\nsite: addne pc, pc, r3, lsl #2", 0},
      {"flags set after the bound",
       "rsbs r3, r3, #31\naddne r3, r3, r3, lsl #1\ntst r2, #1\nsite: addne pc, pc, r3, lsl #2", 0},
      {"no bound", "mov r3, r5\naddne r3, r3, r3, lsl #1\nsite: addne pc, pc, r3, lsl #2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The MOV r0, r0 fills the word at site + 4, so that the first step begins at site + 8, where
    // index 0 lands.
    expect_table_at_site(assemble(std::string(c.head) + "\nmov r0, r0\n" + steps + "bkpt #0\n"), c.entries, 12);
  }
}

TEST(BaseRelativeSwitchTables, Cases) {
  struct Case {
    const char* name;
    const char* words;  // table words
    std::size_t entries;
  };
  // The first row keeps the zero between its two offsets and loses the two at the end, leaving 3
  // of 5 words. In the third row the word 8 stands at offset 8 and so points at itself, which ends
  // the table after 2 entries.
  const Case cases[] = {
      {"two cases and trailing zeros", ".word c0 - table\n.word 0\n.word c1 - table\n.word 0\n.word 0", 3},
      {"one non-zero entry", ".word c0 - table\n.word 0\n.word 0", 0},
      {"self-pointing entry ends the table", ".word c0 - table\n.word c1 - table\n.word 8\n.word c2 - table", 2},
      {"entry pointing outside ends the table", ".word c0 - table\n.word c1 - table\n.word 0x7000000\n.word c2 - table", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three instructions precede the table, so it starts at 0x10000C. The ADR at 0x100000 computes
    // that address as PC + 4, and the scan has to recover it from there.
    const Assembled a = assemble(std::string("adr r1, table\nldr r2, [r1, r0, lsl #2]\nsite: add pc, r1, r2\n") +
                                 "table:\n" + c.words + "\ntable_end:\nc0: nop\nc1: nop\nc2: nop\nb .\n");
    const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
    Bitmap reached = all_set(image);
    // Table words must be marked as not reached, because the scan ends a table at the first
    // reached word; with a full bitmap no entry would be found.
    for (std::uint32_t x = a.at("table"); x < a.at("table_end"); x += 4) reached[(x - kBase) / 4] = 0;
    const auto got = base_relative_switch_tables(image, reached, all_set(image));
    if (c.entries == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, a.at("site"));
    EXPECT_EQ(got.begin()->second.table_base, a.at("table"));
    ASSERT_EQ(got.begin()->second.entries.size(), c.entries);
    for (std::size_t j = 0; j < c.entries; ++j) EXPECT_EQ(got.begin()->second.entries[j], a.at("table") + 4 * j);
  }
}

TEST(BaseRelativeSwitchTables, IndexRegisterClobberedBeforeJump) {
  // The MOV overwrites r2 after the load, so the jump no longer uses the loaded offset. The table
  // itself has two valid entries, which leaves the overwritten register as the reason for the
  // empty result.
  const Assembled a = assemble(
      "adr r1, table\nldr r2, [r1, r0, lsl #2]\nmov r2, #0\nsite: add pc, r1, r2\n"
      "table:\n.word c0 - table\n.word c1 - table\ntable_end:\nc0: nop\nc1: nop\n");
  const CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  Bitmap reached = all_set(image);
  for (std::uint32_t x = a.at("table"); x < a.at("table_end"); x += 4) reached[(x - kBase) / 4] = 0;
  EXPECT_TRUE(base_relative_switch_tables(image, reached, all_set(image)).empty());
}

}  // namespace
}  // namespace ctr_discover::flow
