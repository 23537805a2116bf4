// The dispatch routines run under qemu-aarch64: a plugin of three functions
// whose bodies report how they were entered and return scripted exit pairs,
// two exported trampolines into the indirect routines, the routines of shard
// 0 and the data unit, loaded by a static harness that plays the runtime
// (entry records from the dispatch rows, a counted external call, prepared
// fast entry cache slots). Each case's line is checked whole.
#include <gtest/gtest.h>

#include <fstream>

#include "a64_elf/et_dyn.hpp"
#include "a64_elf/oracle_test_util.hpp"
#include "arm32_to_a64/plugin/fast_dispatch.hpp"
#include "arm32_to_a64/plugin/registry.hpp"
#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::helpers {
namespace {

// Test function body: stp x29, x30, [sp, #-16]!; bl ko2vr_test_body;
// ldr w4, [x20, #0x4c]; ldp x29, x30, [sp], #16; ret.
constexpr std::uint32_t kBodyHead[] = {0xA9BF7BFD};
constexpr std::uint32_t kBodyTail[] = {0xB9404E84, 0xA8C17BFD, 0xD65F03C0};
// Trampoline (x0 context, w1 target, x2 state, x3 frame record): sets the
// fixed registers as compiled code has them and calls the routine.
constexpr std::uint32_t kTrampolineHead[] = {
    0xA9BC7BFD,  // stp x29, x30, [sp, #-64]!
    0x910003FD,  // mov x29, sp
    0xA90153F3,  // stp x19, x20, [sp, #16]
    0xA9025BF5,  // stp x21, x22, [sp, #32]
    0xF9001BF7,  // str x23, [sp, #48]
    0xAA0003F4,  // mov x20, x0
    0xAA0203F5,  // mov x21, x2
    0xF9400077,  // ldr x23, [x3]
    0x2A0103E3,  // mov w3, w1
    0xF9400289,  // ldr x9, [x20]
    0xF9402933,  // ldr x19, [x9, #80]
    0x91016136,  // add x22, x9, #88
    0xB9404E84,  // ldr w4, [x20, #76]
};
constexpr std::uint32_t kTrampolineTail[] = {
    0xB9004E84,  // str w4, [x20, #76]
    0xF9401BF7,  // ldr x23, [sp, #48]
    0xA9425BF5,  // ldp x21, x22, [sp, #32]
    0xA94153F3,  // ldp x19, x20, [sp, #16]
    0xA8C47BFD,  // ldp x29, x30, [sp], #64
    0xD65F03C0,  // ret
};

constexpr std::uint32_t kF1 = 0x100000, kB1 = 0x100010, kF2 = 0x100100, kF3 = 0x101000;

std::vector<ir::IrFunction> functions() {
  std::vector<ir::IrFunction> fns(3);
  fns[0].entry = kF1;
  fns[0].block_starts = {kB1};
  fns[1].entry = kF2;
  fns[2].entry = kF3;
  return fns;
}

std::filesystem::path build_plugin(const std::filesystem::path& dir, bool sampling) {
  a64_elf::A64ObjectBuilder b;
  const a64_elf::SymId body = b.intern_sym("ko2vr_test_body");
  for (const auto& f : functions()) {
    b.define_func_sym(runtime_abi::sym::fast_entry(f.entry), true);
    for (std::uint32_t w : kBodyHead) b.emit_instruction_word(w);
    b.emit_bl_sym(body);
    for (std::uint32_t w : kBodyTail) b.emit_instruction_word(w);
  }
  for (const auto& [name, target] : {std::pair{"test_indirect", "ko2vr_afast_indirect"},
                                     std::pair{"test_tail_indirect", "ko2vr_afast_tail_indirect"}}) {
    b.define_func_sym(name, false);
    for (std::uint32_t w : kTrampolineHead) b.emit_instruction_word(w);
    b.emit_bl_sym(b.intern_sym(target));
    for (std::uint32_t w : kTrampolineTail) b.emit_instruction_word(w);
  }
  emit_fast_dispatch_helpers(b, sampling);
  auto shard = std::move(b).into_compiled_unit();
  EXPECT_TRUE(shard.ok()) << shard.error();
  const auto fns = functions();
  auto data = registry::build_plugin_data_unit(registry::build_dispatch_table_data_with_reject(fns, {}), fns, 2,
                                               sampling);
  EXPECT_TRUE(data.ok()) << data.error();
  std::vector<a64_elf::CompiledObjectUnit> units;
  units.push_back(std::move(shard).value());
  units.push_back(std::move(data).value());
  auto linked = a64_elf::et_dyn::link_aarch64_et_dyn(units);
  EXPECT_TRUE(linked.ok()) << linked.error();
  const auto path = dir / (sampling ? "sampled.so" : "plain.so");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(linked->bytes.data()), std::streamsize(linked->bytes.size()));
  return path;
}

// Per case: the exit pair (x1 where the routine defines it) | "pc/w0" of
// every function entry and "ext pc b=budget" of every external call | the
// lookups, external calls and the budget copy afterwards. With sampling on,
// the helper counts of the four counted events and the cleared sample pc.
constexpr const char* kExpected = R"(indirect miss: 0010000000000002 x1=21 | 100000/0 | find=1 ext=0 budget=4294967295
indirect block start: 0010001000000001 | | find=1 ext=0 budget=4294967295
indirect unknown: 0020000400000001 | ext 200000 b=77 | find=1 ext=1 budget=1234
indirect external status: 0020000400000009 x1=99 | ext 200000 b=4294967295 | find=1 ext=1 budget=4294967295
indirect cache hit: 0010010000000002 x1=22 | 100100/0 | find=0 ext=0 budget=4294967295
indirect cache odd: 0010010000000001 | | find=0 ext=0 budget=4294967295
indirect cache offset 0: 0010100000000001 | ext 100100 b=4294967295 | find=0 ext=1 budget=4294967295
indirect slot 1: 0010010000000002 x1=23 | 100100/0 | find=0 ext=0 budget=4294967295
indirect other pcs in the bucket: 0010010000000002 x1=24 | 100100/0 | find=1 ext=0 budget=4294967295
tail miss: 0010000000000002 x1=31 | 100000/0 | find=1 ext=0 budget=4294967295
tail unknown: 0020000000000001 | | find=1 ext=0 budget=4294967295
tail cache offset 0: 0010010000000001 | | find=0 ext=0 budget=4294967295
tail cache odd: 0010010000000001 | | find=0 ext=0 budget=4294967295
tail block start: 0010001000000001 | | find=1 ext=0 budget=4294967295
loop chain: 0010100000000002 x1=33 | 100000/0 100100/0 100010/1 | find=2 ext=0 budget=4294967295
loop return to lr: 0010010000000003 x1=44 | 100000/0 100100/0 | find=1 ext=0 budget=4294967295
loop budget used up: 0010010000000001 x1=0 | 100000/0 | find=0 ext=0 budget=0
loop budget 0 at entry: 0010010000000001 x1=0 | 100000/0 | find=0 ext=0 budget=0
loop stop pc: 0010010000000001 x1=0 | 100000/0 | find=0 ext=0 budget=4294967295
loop no entry: 0020000000000001 x1=0 | 100000/0 | find=1 ext=0 budget=4294967295
loop cache odd: 0010010000000002 x1=5a | 100000/0 100100/1 | find=0 ext=0 budget=4294967295
loop cache hit: 0010010000000002 x1=5c | 100000/0 100100/0 | find=0 ext=0 budget=4294967295
loop cache offset 0: 0010010000000001 x1=0 | 100000/0 | find=0 ext=0 budget=4294967295
loop at a block start: 0010100000000004 x1=5e | 100010/1 | find=0 ext=0 budget=4294967295
one plain return: 0010100000000000 x1=0 | 100000/0 | find=0 ext=0 budget=4294967295
one continue: 0010010000000001 x1=0 | 100000/0 | find=0 ext=0 budget=9
one fault: 0010010000000004 x1=88 | 100000/0 | find=0 ext=0 budget=4294967295
one block start: 0010010000000002 x1=89 | 100010/1 | find=0 ext=0 budget=4294967295
)";

TEST(FastDispatchRun, RoutinesUnderQemu) {
  const auto dir = a64_elf::testing::scratch_dir("dispatch_run");
  const std::string harness = (dir / "harness").string();
  a64_elf::testing::oracle("aarch64-linux-gnu-gcc -static -O1 -Wall -I" KO2VR_SOURCE_DIR " -o " + harness +
                           " " KO2VR_SOURCE_DIR "/arm32_to_a64/plugin/testdata/dispatch_harness.c " KO2VR_SOURCE_DIR
                           "/tests/aot_runtime/loader.c");
  for (const bool sampling : {false, true}) {
    SCOPED_TRACE(sampling ? "sampling" : "plain");
    const std::string out = a64_elf::testing::oracle("qemu-aarch64 " + harness + " " +
                                                     build_plugin(dir, sampling).string());
    EXPECT_EQ(out, std::string(kExpected) +
                       (sampling ? "counts indirect=9 tail=5 external=3 loop=7 sample_pc=0\n" : ""));
  }
}

}  // namespace
}  // namespace arm32_to_a64::helpers
