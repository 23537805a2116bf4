// Guest flags left in host NZCV by the framed walk, read back through
// llvm-mc: conditional accesses that need no park before their skip branch,
// logical setters whose N and Z stay in NZCV beside the parked C and V,
// setters whose flags nobody reads, VFP results kept in host registers and
// compares whose old flags are dead. Outcomes: the lazy_flags corpus file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arm32_to_a64/ir/ir_builder_test.hpp"
#include "tests/support/framed_text.hpp"
#include "tests/support/text_sections.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::count_containing;
using emit_context::index_of;

std::vector<std::string> text_of(const std::vector<std::string>& lines, std::uint8_t vfp_mode = 2) {
  return emit_context::framed_text(ir_builder::leaf_block(lines), {.vfp_mode = vfp_mode});
}

// Conditional loads and stores whose code keeps NZCV branch over it on the
// compare's own flags: nothing is parked for the skip branch.
TEST(LazyFlags, ConditionalAccessesKeepTheFlagsUnparked) {
  const struct {
    const char* what;
    std::vector<std::string> text;
  } cases[] = {
      {"a word load", {"cmp r0, r1", "ldrgt r2, [r3]", "movle r4, #1"}},
      {"a byte store", {"cmp r0, r1", "strbne r2, [r3, #5]", "addeq r4, r4, r2"}},
      {"a halfword load", {"cmp r0, r1", "ldrhcs r2, [r3, #2]", "movcc r4, #1"}},
      {"a register offset", {"cmp r0, r1", "ldrmi r2, [r3, r5, lsl #2]", "movpl r4, #1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = text_of(c.text);
    const std::size_t test = index_of(text, "cmp w");
    const std::size_t skip = index_of(text, "b.", test);
    ASSERT_LT(skip, text.size());
    EXPECT_EQ(count_containing(text, test, skip, "mrs x24, NZCV"), 0u);
  }
}

// A load that may fault or leave through a rotated offset parks first.
TEST(LazyFlags, OtherConditionalAccessesParkBeforeTheSkip) {
  for (const auto& line : {"ldrgt r2, [r3, r5, ror #2]", "ldmgt r3, {r4, r5}"}) {
    SCOPED_TRACE(line);
    const auto text = text_of({"cmp r0, r1", line, "movle r4, #1"});
    const std::size_t test = index_of(text, "cmp w");
    const std::size_t skip = index_of(text, "b.", test);
    ASSERT_LT(skip, text.size());
    EXPECT_EQ(count_containing(text, test, skip, "mrs x24, NZCV"), 1u);
  }
}

// ANDS between a flag setter and its readers: N and Z stay in NZCV, with
// the C and V of the ADDS parked once; no merge through a scratch register.
TEST(LazyFlags, LogicalSetterLeavesNAndZInHostBesideParkedCarry) {
  const auto text = text_of({"adds r0, r0, r1", "ands r2, r3, #0xff", "moveq r4, #1", "movcs r5, #2", "cmp r0, r1"});
  EXPECT_EQ(count_containing(text, 0, text.size(), "mrs x13, NZCV"), 0u);
  EXPECT_EQ(count_containing(text, 0, text.size(), "msr NZCV, x13"), 0u);
  const std::size_t adds = index_of(text, "adds w");
  const std::size_t test = index_of(text, "tst w", adds);
  ASSERT_LT(test, text.size());
  EXPECT_EQ(count_containing(text, adds, test, "mrs x24, NZCV"), 1u);
}

// Flags a setter writes that nobody reads are not computed at all.
TEST(LazyFlags, SetterWhoseFlagsAreDeadEmitsNoTest) {
  for (const auto& line : {"ands r2, r3, #1", "orrs r2, r3, r4, lsl #3", "muls r2, r3, r4"}) {
    SCOPED_TRACE(line);
    const auto text = text_of({line, "cmp r0, r1"});
    EXPECT_EQ(count_containing(text, 0, index_of(text, "cmp w"), "tst"), 0u);
  }
}

// A VMOV whose register the next VFP word reads leaves it in a host S
// register: the reader does not load it from the state block again (S0,
// which a double store touches, is not pinned).
TEST(LazyFlags, KeptVfpResultIsNotReloaded) {
  const auto text = text_of({"vmov s0, r1", "vadd.f32 s2, s0, s1", "vstr d0, [r0]"});
  const std::size_t keep = index_of(text, "fmov s0, w");
  ASSERT_LT(keep, text.size());
  EXPECT_EQ(text[keep + 1], "str s0, [x23, #76]");
  EXPECT_EQ(count_containing(text, keep + 2, index_of(text, "fadd s2, s0"), "[x23, #76]"), 0u);
}

// VCMP+VMRS whose old flags and FPSCR copy nobody reads (the next compare
// redefines the copy): nothing parked before the compare, no FPSCR update
// behind it.
TEST(LazyFlags, FusedCompareDropsDeadOldFlags) {
  const auto text = text_of({"cmp r0, r1", "vcmp.f32 s0, s1", "vmrs APSR_nzcv, fpscr", "movgt r2, #1",
                             "vcmp.f32 s2, s3"});
  const std::size_t fcmp = index_of(text, "fcmp");
  const std::size_t select = index_of(text, "csinc", fcmp);
  ASSERT_LT(select, text.size());
  EXPECT_EQ(count_containing(text, 0, fcmp, "mrs x24, NZCV"), 0u);
  EXPECT_EQ(count_containing(text, fcmp, select, "[x23, #68]"), 0u);
}

// The first function of a program compiled framed, beside the others.
std::vector<std::string> caller_text(const std::vector<ir::IrFunction>& fns) {
  emit_context::Program program(fns);
  emit_context::Emission e(program, {.frameless = shard::FramelessForm::Off});
  emit_function_with_retry(program.functions[0], e.config, e.builder, e.scratch);
  e.scratch.helpers.emit_all(e.builder, 0, false);
  return emit_context::text_sections(e);
}

// A conditional call whose return address sets the flags again, to a callee
// that reads none: the skip branch tests the compare's own flags and neither
// path parks them. A call whose return address reads them parks them first.
// Outcomes: the dead_flag_ends corpus file.
TEST(LazyFlags, ConditionalCallWithDeadFlagsParksNothing) {
  using namespace ir_builder;
  const auto callee = function(0x2000, {{0x2000, {"add r0, r0, r0", "bx lr"}, {ret()}}});
  const struct {
    const char* what;
    const char* after;  // the first word at the return address
    std::size_t parks;
  } cases[] = {{"flags set again", "cmp r0, #5", 0}, {"flags read", "addlo r0, r0, #1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto caller = function(0x1000, {{0x1000, {"cmp r0, #3", "blhi @0x2000"}, {call(0x2000), fall(0x1008)}},
                                          {0x1008, {c.after, "movlo r1, #2", "bx lr"}, {ret()}}});
    const auto text = caller_text({caller, callee});
    const std::size_t test = index_of(text, "cmp w");
    const std::size_t skip = index_of(text, "b.ls", test);
    ASSERT_LT(skip, text.size());
    EXPECT_EQ(count_containing(text, test, skip, "mrs x24, NZCV"), c.parks);
    EXPECT_EQ(count_containing(text, skip, index_of(text, "bl #", skip), "mrs x24, NZCV"), 0u);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter
