// Tail calls of framed bodies: into a fast entry straight from the body, to
// any other target through the runtime with code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/emitter/framed/framed.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"
#include "tests/support/emit_context.hpp"

namespace arm32_to_a64::emitter {
namespace {

using emit_context::block_of;

// 0x1000: add r0, r0, #1; b 0x2000 (another function) / 0x2000: bx lr
std::vector<ir::IrFunction> caller_and_callee() {
  ir::IrFunction f;
  f.name = f.symbol = "caller";
  f.entry = 0x1000;
  f.blocks.push_back(block_of(0x1000, {0xE2800001, 0xEA0003FD}, {{0x2000, 0, false, ir::EdgeKind::branch}}));
  ir::IrFunction g;
  g.name = g.symbol = "callee";
  g.entry = 0x2000;
  g.blocks.push_back(block_of(0x2000, {0xE12FFF1E}, {}));
  return {f, g};
}

TEST(FramedTails, FastEntryTargetsAreEnteredDirectly) {
  struct Case {
    const char* name;
    bool fast, reads_w0;
    bool direct, w0_cleared;
  } cases[] = {
      {"fast entry", true, false, true, false},
      {"fast entry that reads w0", true, true, true, true},
      {"no fast entry: continue exit at the callee", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emit_context::Program program(caller_and_callee(), false);
    program.info.status_return_entries.insert(0x1000);
    if (c.fast) program.info.fast_entries.insert(0x2000);
    if (c.reads_w0) program.info.w0_entries.insert(0x2000);
    emit_context::Emission e(program);
    FramedBody body(program.functions[0], e.config, e.builder, e.scratch, 0);
    body.emit_body();
    const auto callee = e.scratch.intern_sym(e.builder, runtime_abi::sym::fast_entry(0x2000));
    std::vector<std::uint32_t> words;
    std::vector<std::size_t> jumps;  // words before each jump into the callee
    for (const auto& op : body.cold().ops()) {
      if (op.kind == ColdKind::InsnWord) words.push_back(op.a);
      if (op.kind == ColdKind::BSym && op.a == callee.index) jumps.push_back(words.size());
    }
    const auto cold = a64_elf::testing::disassemble(words);
    ASSERT_EQ(jumps.size(), c.direct ? 1u : 0u);
    EXPECT_EQ(std::count(cold.begin(), cold.end(), "add x0, x0, #1") > 0, !c.direct);
    if (!c.direct) continue;
    // No frame to give back: r0 stored, w0 cleared where the callee reads it, the jump.
    EXPECT_EQ(body.frame().kind, FrameKind::none);
    std::vector<std::string> want = {"str w8, [x21]"};
    if (c.w0_cleared) want.push_back("mov w0, wzr");
    ASSERT_GE(jumps[0], want.size());
    EXPECT_EQ(std::vector<std::string>(cold.begin() + static_cast<std::ptrdiff_t>(jumps[0] - want.size()),
                                       cold.begin() + static_cast<std::ptrdiff_t>(jumps[0])),
              want);
  }
}

}  // namespace
}  // namespace arm32_to_a64::emitter
