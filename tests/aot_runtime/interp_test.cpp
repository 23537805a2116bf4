// The interpreter built for the host: what the instruction corpus cannot
// show because qemu-arm would not survive it. Stops (faults, undefined
// encodings, BKPT, SVC) leave the state as the interface promises, on ARM
// and Thumb, with faults in the middle of multi-word transfers; single words
// run through interp_exec_word; and the state block conversions put every
// field at the offsets compiled code uses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arm32_to_a64/runtime/runtime_abi.hpp"

extern "C" {
#include "interp.h"
}

namespace {

namespace abi = arm32_to_a64::runtime_abi;

// Code page at 0x10000 (read-only), data page at 0x20000 (writable); the
// pages around them are unmapped.
struct Memory {
  // Both pages start as zeros, so a store that should not have happened shows up as a nonzero byte
  // in the data page.
  std::vector<uint8_t> code = std::vector<uint8_t>(0x1000), data = std::vector<uint8_t>(0x1000);
  // The whole access must fit in one page: 4 bytes at 0x20ffe would end at 0x21002, past 0x21000,
  // so neither range matches and the result is null. The write flag only shuts off the code page;
  // a null result becomes the -1 that the interpreter sees as a fault.
  uint8_t* at(uint32_t addr, unsigned size, bool write) {
    if (addr >= 0x20000 && addr + size <= 0x21000) return &data[addr - 0x20000];
    if (!write && addr >= 0x10000 && addr + size <= 0x11000) return &code[addr - 0x10000];
    return nullptr;
  }
  static int read(void* ctx, uint32_t addr, unsigned size, uint32_t* value) {
    const uint8_t* p = static_cast<Memory*>(ctx)->at(addr, size, false);
    if (!p) return -1;
    *value = 0;
    // The first byte becomes the low one, whatever the host's byte order, as struct arm_mem asks.
    for (unsigned i = 0; i < size; ++i) *value |= uint32_t(p[i]) << 8 * i;
    return 0;
  }
  static int write(void* ctx, uint32_t addr, unsigned size, uint32_t value) {
    uint8_t* p = static_cast<Memory*>(ctx)->at(addr, size, true);
    if (!p) return -1;
    for (unsigned i = 0; i < size; ++i) p[i] = uint8_t(value >> 8 * i);
    return 0;
  }
  // Nothing in write() moves this count, unlike in the runtime, so a test decides by hand when the
  // monitor sees an intervening store.
  static uint64_t stamp(void* ctx) { return static_cast<Memory*>(ctx)->generation; }
  // The result keeps a pointer to this object as its ctx, so the Memory must stay in place for as
  // long as the arm_mem is used.
  arm_mem mem() { return {this, read, write, stamp}; }
  // Not zero, so that a stamp recorded by a load-exclusive differs from the zeroed monitor of
  // initial_cpu.
  uint64_t generation = 7;
  // Asks at() for read access because the code page is refused for writes. The address must lie in
  // a page, as the pointer is not checked.
  void put32(uint32_t addr, uint32_t w) { std::memcpy(at(addr, 4, false), &w, 4); }
  void put16(uint32_t addr, uint16_t h) { std::memcpy(at(addr, 2, false), &h, 2); }
};

// Register values differ from one another, so a result that lands in the wrong register cannot go
// unnoticed when states are compared.
arm_cpu initial_cpu(bool thumb) {
  arm_cpu cpu{};
  for (unsigned i = 0; i < 15; ++i) cpu.r[i] = 0x1000 * i + 0x11;
  cpu.r[1] = 0x20ff8;  // LDM/VLDM of 16 bytes cross the end of the data page
  cpu.r[2] = 0x30000;  // unmapped
  cpu.r[3] = 0x10000;  // read-only
  // The last word of the data page: a two-word pop loads the first word and faults on the second
  // at 0x21000.
  cpu.r[13] = 0x20ffc;
  cpu.r[15] = 0x10000;
  cpu.cpsr = ARM_N | ARM_C | 0x00050000u | (thumb ? ARM_T : 0);
  cpu.fpscr = 0x03000010u;
  for (unsigned i = 0; i < 32; ++i) cpu.s[i] = 0x3f800000u + i;
  return cpu;
}

// One instruction that must stop. fault_addr is the first address that fails, not the start of the
// transfer, and 0 for stops that are not faults. For "ldm r1!, {r4-r7}" the words at 0x20ff8 and
// 0x20ffc are readable and the third, at 0x21000, is not.
struct StopCase {
  const char* what;
  bool thumb;
  uint32_t word;
  interp_stop why;
  uint32_t fault_addr;
};

// Encodings checked with llvm-mc --triple=armv6k / thumbv6k.
const StopCase kStops[] = {
    {"ldr r0, [r2]", false, 0xe5920000u, INTERP_FAULT, 0x30000},
    {"str r0, [r3]", false, 0xe5830000u, INTERP_FAULT, 0x10000},
    {"ldm r1!, {r4-r7}", false, 0xe8b100f0u, INTERP_FAULT, 0x21000},
    {"pop {r4, pc}", false, 0xe8bd8010u, INTERP_FAULT, 0x21000},
    {"ldrd r4, r5, [r1, #4]", false, 0xe1c140d4u, INTERP_FAULT, 0x21000},
    {"vldmia r1!, {d0-d1}", false, 0xecb10b04u, INTERP_FAULT, 0x21000},
    {"vldr d0, [r1, #8]", false, 0xed910b02u, INTERP_FAULT, 0x21000},
    // Stores that reach past the data page write nothing, not even their first words.
    {"stm r1!, {r4-r7}", false, 0xe8a100f0u, INTERP_FAULT, 0x21000},
    {"strd r4, r5, [r1, #4]", false, 0xe1c140f4u, INTERP_FAULT, 0x21000},
    {"str r0, [sp, #2] (unaligned)", false, 0xe58d0002u, INTERP_FAULT, 0x21000},
    {"strh r0, [sp, #3] (unaligned)", false, 0xe1cd00b3u, INTERP_FAULT, 0x21000},
    {"vstmia r1!, {d0-d1}", false, 0xeca10b04u, INTERP_FAULT, 0x21000},
    {"udf #0", false, 0xe7f000f0u, INTERP_UNDEFINED, 0},
    {"movw r0, #1 (not ARMv6K)", false, 0xe3000001u, INTERP_UNDEFINED, 0},
    {"ldm with the user-bank bit", false, 0xe8d10003u, INTERP_UNDEFINED, 0},
    {"mrs r0, spsr", false, 0xe14f0000u, INTERP_UNDEFINED, 0},
    {"movs pc, lr", false, 0xe1b0f00eu, INTERP_UNDEFINED, 0},
    {"vadd.f64 d16, d0, d1 (no D16 in VFPv2)", false, 0xee700b01u, INTERP_UNDEFINED, 0},
    {"bkpt #1", false, 0xe1200071u, INTERP_BKPT, 0},
    {"ldr r0, [r2] (thumb)", true, 0x6810u, INTERP_FAULT, 0x30000},
    {"pop {r0, r1} (thumb)", true, 0xbc03u, INTERP_FAULT, 0x21000},
    {"udf #0 (thumb)", true, 0xde00u, INTERP_UNDEFINED, 0},
    {"cbz r0 (not ARMv6K)", true, 0xb100u, INTERP_UNDEFINED, 0},
    {"it eq (not ARMv6K)", true, 0xbf08u, INTERP_UNDEFINED, 0},
    {"bkpt #2 (thumb)", true, 0xbe02u, INTERP_BKPT, 0},
};

TEST(Interp, StopsLeaveTheStateUnchanged) {
  for (const StopCase& c : kStops) {
    SCOPED_TRACE(c.what);
    Memory m;
    if (c.thumb) m.put16(0x10000, uint16_t(c.word));
    else m.put32(0x10000, c.word);
    const arm_mem mem = m.mem();
    arm_cpu cpu = initial_cpu(c.thumb);
    const arm_cpu before = cpu;
    // Taken before the step, to catch a store that writes its leading bytes before it faults: the
    // unaligned str at 0x20ffe has two bytes inside the page.
    const std::vector<uint8_t> data = m.data;
    interp_event ev{};
    EXPECT_EQ(interp_step(&cpu, &mem, &ev), c.why);
    EXPECT_EQ(ev.why, c.why);
    EXPECT_EQ(ev.pc, 0x10000u);
    EXPECT_EQ(ev.word, c.word);
    EXPECT_EQ(ev.fault_addr, c.fault_addr);
    // Covers r[15], the flags and the monitor too, as well as a base register with writeback.
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
    EXPECT_EQ(m.data, data);
  }
}

TEST(Interp, UnalignedExclusiveFaults) {
  Memory m;
  m.put32(0x10000, 0xe1910f9fu);  // ldrex r0, [r1]
  const arm_mem mem = m.mem();
  arm_cpu cpu = initial_cpu(false);
  // Mapped and writable but not word-aligned, so the alignment alone causes the fault; the plain
  // unaligned stores above fault only at the page end.
  cpu.r[1] = 0x20002;
  const arm_cpu before = cpu;
  interp_event ev{};
  EXPECT_EQ(interp_step(&cpu, &mem, &ev), INTERP_FAULT);
  EXPECT_EQ(ev.fault_addr, 0x20002u);
  EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
}

// The monitor as compiled code keeps it: armed = 0x100 | size with the
// write stamp of the load; a store-exclusive fails once the stamp moved, on
// another address or size, and disarms either way.
TEST(Interp, ExclusivesFollowTheWriteStamp) {
  const uint32_t ldrex = 0xe1910f9fu, strex = 0xe1812f93u, strexb = 0xe1c12f93u;  // r0 / r2 status, r3 value, [r1]
  struct {
    const char* what;
    uint32_t store;
    uint64_t stamp_moves;
    // Added to r1 between the load and the store.
    uint32_t other_addr;
    uint32_t status;
  } const cases[] = {
      {"untouched", strex, 0, 0, 0},
      {"a write in between", strex, 1, 0, 1},
      {"another address", strex, 0, 4, 1},
      {"another size", strexb, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Memory m;
    const arm_mem mem = m.mem();
    arm_cpu cpu = initial_cpu(false);
    cpu.r[1] = 0x20100;
    cpu.r[3] = 0xabcdef01u;
    // The word is passed in directly, so the code page stays empty, and the event pointer may be
    // null.
    ASSERT_EQ(interp_exec_word(&cpu, &mem, ldrex, 0x10000, nullptr), INTERP_OK);
    EXPECT_EQ(cpu.excl_state, 0x104);
    EXPECT_EQ(cpu.excl_addr, 0x20100u);
    EXPECT_EQ(cpu.excl_value, 7u);
    // Stands in for a guest store made between the two exclusives.
    m.generation += c.stamp_moves;
    cpu.r[1] += c.other_addr;
    ASSERT_EQ(interp_exec_word(&cpu, &mem, c.store, 0x10004, nullptr), INTERP_OK);
    // r2 held 0x30000 before, so either status value proves that the store-exclusive wrote it.
    EXPECT_EQ(cpu.r[2], c.status);
    EXPECT_EQ(cpu.excl_state, 0);
    uint32_t word;
    Memory::read(&m, cpu.r[1], 4, &word);
    // The data page was zero, so the value is found there only if the store went through; a failed
    // one must report 1 and write nothing.
    EXPECT_EQ(word == 0xabcdef01u, c.status == 0);
  }
}

TEST(Interp, FetchFaults) {
  for (bool thumb : {false, true}) {
    Memory m;
    const arm_mem mem = m.mem();
    arm_cpu cpu = initial_cpu(thumb);
    // Outside both pages, so reading the instruction itself fails.
    cpu.r[15] = 0x40000;
    interp_event ev{};
    EXPECT_EQ(interp_step(&cpu, &mem, &ev), INTERP_FAULT);
    EXPECT_EQ(ev.fault_addr, 0x40000u);
    EXPECT_EQ(cpu.r[15], 0x40000u);
  }
}

TEST(Interp, SvcStepsPastItself) {
  struct {
    bool thumb;
    uint32_t word, svc, next;
  } const cases[] = {{false, 0xef000003u, 3, 0x10004}, {false, 0xef123456u, 0x123456, 0x10004},
                     {true, 0xdf03u, 3, 0x10002}, {true, 0xdfffu, 0xff, 0x10002}};
  for (const auto& c : cases) {
    Memory m;
    if (c.thumb) m.put16(0x10000, uint16_t(c.word));
    else m.put32(0x10000, c.word);
    const arm_mem mem = m.mem();
    arm_cpu cpu = initial_cpu(c.thumb);
    interp_event ev{};
    EXPECT_EQ(interp_step(&cpu, &mem, &ev), INTERP_SVC);
    EXPECT_EQ(ev.svc, c.svc);
    EXPECT_EQ(ev.pc, 0x10000u);
    // Unlike the other stops, r[15] moves on by the instruction's size, 4 for ARM and 2 for Thumb.
    EXPECT_EQ(cpu.r[15], c.next);
  }
}

TEST(Interp, ExecWordRunsOneWordAtAGivenPc) {
  Memory m;
  const arm_mem mem = m.mem();
  struct {
    const char* what;
    // The pc reads as the instruction's address plus 8: the add gives 0x8000 + 8 + 4 = 0x800c, and
    // the branch field 0x3e gives 0x8000 + 8 + 0xf8 = 0x8100.
    uint32_t word, pc, next, cpsr_t, r0;
  } const cases[] = {
      {"add r0, pc, #4", 0xe28f0004u, 0x8000, 0x8004, 0, 0x800c},
      {"b .+0x100", 0xea00003eu, 0x8000, 0x8100, 0, 0x11},
      {"bx r5 (Thumb target)", 0xe12fff15u, 0x8000, 0x5010, ARM_T, 0x11},
      {"movne r0, #1 (condition fails)", 0x13a00001u, 0x8000, 0x8004, 0, 0x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arm_cpu cpu = initial_cpu(false);
    // Z makes the NE condition fail; the other words execute regardless of flags.
    cpu.cpsr |= ARM_Z;
    // Bit 0 selects Thumb and is dropped from the target, leaving 0x5010.
    cpu.r[5] = 0x5011;
    // r[15] still holds 0x10000 here, so the expected results depend on the pc argument being used
    // instead.
    EXPECT_EQ(interp_exec_word(&cpu, &mem, c.word, c.pc, nullptr), INTERP_OK);
    EXPECT_EQ(cpu.r[15], c.next);
    EXPECT_EQ(cpu.cpsr & ARM_T, c.cpsr_t);
    EXPECT_EQ(cpu.r[0], c.r0);
  }
}

TEST(Interp, BlocksHoldEveryFieldAtTheCompiledCodeOffsets) {
  arm_cpu cpu = initial_cpu(false);
  // Neighbouring flags differ, so swapped flag bytes would be noticed.
  cpu.cpsr = ARM_Z | ARM_V | ARM_Q | 0x000a0000u | ARM_E | ARM_T;
  cpu.tpidruro = 0x5eed7150u;
  cpu.excl_addr = 0x20010;
  cpu.excl_value = 0x1122334455667788ull;
  cpu.excl_state = 4;
  uint8_t state[0x100], vfp[0x100];
  // A nonzero fill keeps a field that was never written from passing as 0.
  std::memset(state, 0xee, sizeof state);
  std::memset(vfp, 0xee, sizeof vfp);
  interp_to_blocks(&cpu, state, vfp);
  auto u32 = [](const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; };
  // The offsets come from the runtime's ABI header, not from numbers repeated here, which ties the
  // interpreter to the layout compiled code uses.
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(u32(state + abi::state::gpr(i)), cpu.r[i]);
  EXPECT_EQ(state[abi::state::kFlagN], 0);
  EXPECT_EQ(state[abi::state::kFlagZ], 1);
  EXPECT_EQ(state[abi::state::kFlagC], 0);
  EXPECT_EQ(state[abi::state::kFlagV], 1);
  EXPECT_TRUE(u32(state + abi::state::kStatus) >> abi::state::kStatusQBit & 1);
  EXPECT_EQ(u32(vfp + abi::vfp::kFpscr), cpu.fpscr);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(u32(vfp + abi::vfp::sreg(i)), cpu.s[i]);
  EXPECT_EQ(u32(vfp + abi::vfp::kExclusiveAddress), cpu.excl_addr);
  uint64_t value;
  std::memcpy(&value, vfp + abi::vfp::kExclusiveValue, 8);
  EXPECT_EQ(value, cpu.excl_value);
  uint16_t monitor;
  std::memcpy(&monitor, vfp + abi::vfp::kExclusiveState, 2);
  EXPECT_EQ(monitor, 4);
  arm_cpu back{};
  interp_from_blocks(&back, state, vfp);
  // Neither block holds the pc, so it is carried over by hand before the whole structs are
  // compared.
  back.r[15] = cpu.r[15];
  // Also checks the fields not looked up one by one above: GE, E, T and the thread ID.
  EXPECT_EQ(std::memcmp(&back, &cpu, sizeof cpu), 0);
}

}  // namespace
