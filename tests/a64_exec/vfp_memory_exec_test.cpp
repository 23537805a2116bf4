// VFP loads, stores and block transfers executed under qemu-aarch64 over the
// memory rig: one S or D register and lists of every shape, inside a direct
// page, across a page end, on pages only the runtime reaches, on the read-only
// page and on the unmapped one, with and without pinned S and core registers.
// A single access that cannot complete leaves through the fault exit with its
// address; a list the stub refuses goes to the VFP runtime entry (a recorder
// here) with nothing moved and nothing written back. Literals of the code
// image become constants.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "arm32_to_a64/code/emit_ops.hpp"
#include "arm32_to_a64/emitter/vfp/vfp_memory.hpp"
#include "tests/a64_exec/exec_case.hpp"
#include "tests/a64_exec/memory_rig.hpp"
#include "tests/support/a64_mc.hpp"
#include "tests/support/arm_mc.hpp"

namespace arm32_to_a64::emitter {
namespace {

using namespace memory_rig;

constexpr std::size_t kSregs = kVfp + 0x4C;

using Pins = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
// S registers in caller-saved host registers (the runner keeps d8-d15), and
// core registers in registers no access path uses. A list moves a double
// register's pinned half in place like any pinned S register.
const Pins kSPins = {{5, 20}, {8, 21}, {9, 22}, {17, 23}};
const Pins kCorePins = {{3, 19}, {13, 25}};

// The guest's view of one VFP transfer.
struct Transfer {
  bool list = false, load = false, push = false, writeback = false, dbl = false;
  std::uint32_t rn = 0, first = 0, bytes = 0;
  std::int32_t offset = 0;  // VLDR / VSTR
};

Transfer decode(std::uint32_t w) {
  Transfer t;
  t.list = (w & 0x0F200E00) != 0x0D000A00;
  t.load = (w >> 20) & 1;
  t.dbl = (w >> 8) & 1;
  t.rn = (w >> 16) & 15;
  const std::uint32_t vd = (w >> 12) & 15, d = (w >> 22) & 1;
  t.first = t.dbl ? 2 * vd : 2 * vd + d;
  if (!t.list) {
    t.bytes = t.dbl ? 8 : 4;
    t.offset = static_cast<std::int32_t>((w & 0xFF) * 4) * (((w >> 23) & 1) ? 1 : -1);
  } else {
    t.bytes = 4 * (w & 0xFF);
    t.push = !((w >> 23) & 1);
    t.writeback = (w >> 21) & 1;
  }
  return t;
}

// Lowest accessed address minus the base register.
std::int64_t delta(const Transfer& t) { return t.list ? (t.push ? -std::int64_t{t.bytes} : 0) : t.offset; }

struct State {
  std::array<std::uint32_t, 15> r{};
  std::array<std::uint32_t, 32> s{};
  std::vector<std::uint8_t> mem;
};

State state_of(const Case& c, const Pins& core_pins) {
  State st;
  for (int i = 0; i < 15; ++i) st.r[i] = c.u32(kState + 4 * i);
  for (auto [g, h] : core_pins) st.r[g] = static_cast<std::uint32_t>(c.x[h]);
  for (int i = 0; i < 32; ++i) st.s[i] = c.u32(kSregs + 4 * i);
  st.mem.assign(c.mem + kFlat, c.mem + kFlat + kGuestBytes);
  return st;
}

// What the architecture does; `stopped` when the access cannot complete
// (a fault, or for a list the runtime's turn), with the state unchanged.
State model(const Transfer& t, const State& in, bool* stopped, std::uint32_t* addr) {
  State o = in;
  const std::uint32_t base = in.r[t.rn];
  *addr = base + static_cast<std::uint32_t>(delta(t));
  *stopped = !reachable(*addr, t.bytes, !t.load);
  if (*stopped) return o;
  for (std::uint32_t k = 0; k < t.bytes / 4; ++k) {
    std::uint8_t* m = o.mem.data() + (*window_of(*addr + 4 * k) - kFlat);
    if (t.load) {
      std::memcpy(&o.s[t.first + k], m, 4);
    } else {
      std::memcpy(m, &in.s[t.first + k], 4);
    }
  }
  if (t.list && t.writeback) o.r[t.rn] = t.push ? base - t.bytes : base + t.bytes;
  return o;
}

// Each word as one body; the pinned S registers come from the guest file
// before it and go back after it.
void check(const std::vector<std::string>& lines, const Pins& s_pins, const Pins& core_pins) {
  const auto words = arm_mc::assemble(lines);
  ASSERT_EQ(words.size(), lines.size());
  Rig rig;
  std::vector<Case> cases;
  std::vector<std::size_t> word_of;
  for (std::size_t k = 0; k < words.size(); ++k) {
    rig.add([&](FnEmitter& e, MemoryEmitter& m) {
      for (auto [g, h] : core_pins) {
        e.plan.gpr_pins[g] = {true, h};
        e.pinned_host_mask |= 1u << h;
      }
      for (auto [s, h] : s_pins) e.plan.vfp_pins[s] = {true, h};
      emit_ops::spill_guest_sregs(e.main_stream(), e.flush_promoted_vfp_items(~0u), true);
      EXPECT_TRUE(vfp::emit_vfp_memory(e, m, words[k], kPc)) << lines[k];
      emit_ops::spill_guest_sregs(e.main_stream(), e.flush_promoted_vfp_items(~0u), false);
    });
    const Transfer t = decode(words[k]);
    for (bool direct : {true, false})
      for (std::uint32_t target : {0x10F08u, 0x10FF8u, 0x10FFCu, 0x11000u, 0x12010u, 0x13000u}) {
        Case c = memory_case(direct);
        for (std::uint32_t i = 0; i < 15; ++i) {
          const std::uint32_t v = 0x9E3779B9u * (i + 1);
          std::memcpy(c.mem + kState + 4 * i, &v, 4);
        }
        for (std::uint32_t i = 0; i < 32; ++i) {
          const std::uint32_t v = 0x3F800000u + 0x10101u * i;
          std::memcpy(c.mem + kSregs + 4 * i, &v, 4);
        }
        const auto base = static_cast<std::uint32_t>(target - delta(t));
        std::memcpy(c.mem + kState + 4 * t.rn, &base, 4);
        for (auto [g, h] : core_pins) c.x[h] = c.u32(kState + 4 * g);
        c.x[27] = rig.entries.back();
        cases.push_back(c);
        word_of.push_back(k);
      }
  }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::size_t k = word_of[i];
    const Transfer t = decode(words[k]);
    const State before = state_of(cases[i], core_pins), after = state_of(out[i], core_pins);
    bool stopped = false;
    std::uint32_t addr = 0;
    const State want = model(t, before, &stopped, &addr);
    const std::string what = lines[k] + " at " + std::to_string(addr) + (s_pins.empty() ? "" : " pinned") +
                             (cases[i].u64(page_slot(kPt, 0x10)) ? " direct" : " through the runtime");
    if (stopped && !t.list) {
      expect_fault(cases[i], out[i], addr, what);
      continue;
    }
    EXPECT_EQ(out[i].x[0] & 0xFF, 0x77u) << what;
    EXPECT_EQ(after.mem, want.mem) << what;
    EXPECT_EQ(after.s, want.s) << what;
    EXPECT_EQ(after.r, want.r) << what;
    // A refused list asks the runtime once, with its word and address.
    EXPECT_EQ(out[i].u32(kVfpCall + 8), stopped ? 1u : 0u) << what;
    if (stopped) {
      EXPECT_EQ(out[i].u32(kVfpCall), words[k]) << what;
      EXPECT_EQ(out[i].u32(kVfpCall + 4), kPc) << what;
    }
    // A direct store inside one page counts every stored word in the generation.
    const bool in_page = ((addr & 0xFFF) + t.bytes) <= 0x1000;
    if (!t.load && !stopped && in_page && cases[i].u64(page_slot(kPt, 0x10))) {
      EXPECT_EQ(out[i].u64(kGen), kGen0 + (t.list ? t.bytes / 4 : 1)) << what;
    }
  }
}

// s10 and s11 are the pinned ones; no double form names a pinned half.
const std::vector<std::string> kSingles = {
    "vldr s10, [r3, #8]", "vldr s4, [r3, #-4]", "vldr s11, [r3]",       "vldr d2, [r3, #16]",
    "vldr d3, [r3, #-8]", "vldr d0, [r3]",      "vstr s10, [r3, #4]",   "vstr s6, [r3, #-12]",
    "vstr s11, [r3]",     "vstr d2, [r3, #8]",  "vstr d1, [r3, #-1020]", "vstr d4, [r3]",
};
const std::vector<std::string> kLists = {
    "vldmia r3, {s3}",        "vldmia r3, {s4-s6}",      "vldmia r3!, {s0-s15}",   "vldmia r3, {s0-s31}",
    "vldmia r3!, {d0-d7}",    "vldmia r3, {s7-s10}",     "vpop {d8-d9}",           "vpop {s1-s4}",
    "vstmia r3, {s9}",        "vstmia r3, {s5-s9}",      "vstmia r3!, {d1-d4}",    "vstmia r3, {s0-s31}",
    "vstmia r3!, {s16-s27}",  "vpush {d8-d15}",          "vpush {s3}",             "vpush {s8-s10}",
};

TEST(VfpMemoryExec, SingleRegistersOnEveryKindOfPage) {
  check(kSingles, {}, {});
  check(kSingles, {{10, 20}, {11, 21}}, kCorePins);
}

TEST(VfpMemoryExec, ListsMoveOrGoToTheRuntimeWithNothingWritten) {
  check(kLists, {}, {});
  check(kLists, kSPins, kCorePins);
}

// ---- forms left to the runtime ----------------------------------------------------

TEST(VfpMemory, FormsLeftToTheRuntimeEmitNothing) {
  const std::vector<std::uint32_t> words = {
      arm_mc::assemble1("vstr s0, [pc, #4]"),
      arm_mc::assemble1("vldr d16, [r0]", arm_mc::kArmv7),
      arm_mc::assemble1("vstr d17, [r1, #8]", arm_mc::kArmv7),
      arm_mc::assemble1("vldmia r0, {d16-d17}", arm_mc::kArmv7),
      arm_mc::assemble1("vldmdb r3!, {s0-s1}"),
      arm_mc::assemble1("vstmdb r3!, {s0-s1}"),
      0xEC930B05,  // FLDMIAX r3, {d0-d1}
      0xEC8F0A01,  // VSTMIA pc, {s0}
      0xEC930A00,  // VLDMIA r3, {} (no registers)
      0xECD3FA02,  // VLDMIA r3, {s31, s32}: past S31
      0xFD930A00,  // condition 15: not a VFP transfer
  };
  const emit_context::Program prog({emit_context::empty_function()}, false);
  for (std::uint32_t w : words) {
    emit_context::Emission em(prog);
    auto e = em.context(prog.functions[0]);
    e.main_stream().clear();
    e.cold_stream().clear();
    MemoryEmitter m{e};
    EXPECT_FALSE(vfp::emit_vfp_memory(e, m, w, kPc)) << std::hex << w;
    EXPECT_EQ(e.main_stream().size(), 0u) << std::hex << w;
    EXPECT_EQ(e.cold_stream().size(), 0u) << std::hex << w;
  }
}

// ---- literals --------------------------------------------------------------------------

TEST(VfpMemory, Imm8ExpansionMatchesTheAssembler) {
  struct Row {
    float value;
    const char* text;  // the FMOV immediate llvm-mc encodes, or null when none exists
  };
  const Row rows[] = {{1.0f, "1.0"},   {-2.0f, "-2.0"}, {0.125f, "0.125"}, {31.0f, "31.0"}, {-1.9375f, "-1.9375"},
                      {0.1f, nullptr}, {0.0625f, nullptr}, {32.0f, nullptr}, {1.03125f, nullptr}};
  for (const Row& r : rows) {
    std::uint32_t bits;
    std::memcpy(&bits, &r.value, 4);
    if (!r.text) {
      EXPECT_EQ(vfp::vfp_imm8_expand(bits), -1) << r.value;
      continue;
    }
    const std::uint32_t word = a64_mc::assemble({std::string("fmov s0, #") + r.text})[0];
    EXPECT_EQ(vfp::vfp_imm8_expand(bits), static_cast<int>(word >> 13 & 0xFF)) << r.value;
  }
}

bool contains(const ColdBuf& b, std::uint32_t word) {
  for (const ColdOp& op : b.ops())
    if (op.kind == ColdKind::InsnWord && op.a == word) return true;
  return false;
}

// Literal pool at 0x9000: 1.0f, 0.1f, 0.0f, then the doubles 0.0 and 1.5.
TEST(VfpMemoryExec, LiteralsBecomeConstantsAndOthersRealLoads) {
  std::vector<std::uint8_t> image(0x100, 0);
  const std::uint32_t lits[] = {0x3F800000, 0x3DCCCCCD, 0x00000000, 0, 0, 0x00000000, 0x3FF80000};
  std::memcpy(image.data() + 0x10, lits, sizeof lits);
  const shard::CodeImageView view({}, image, 0x9000);
  struct Row {
    const char* text;
    std::uint32_t pc;
    bool keep;
    const char* expect;  // a word the folded form must contain
  };
  // pc + 8 + offset lands on the pool entries 0x9010 ... 0x9024; s5 is pinned
  // (so no double here names d2).
  const Row rows[] = {
      {"vldr s5, [pc, #8]", 0x9000, false, "fmov s20, #1.0"},
      {"vldr s4, [pc, #8]", 0x9000, true, "fmov s0, #1.0"},
      {"vldr s4, [pc, #8]", 0x9000, false, "mov w9, #1065353216"},
      {"vldr s5, [pc, #12]", 0x9000, false, "fmov s20, w9"},
      {"vldr s6, [pc, #12]", 0x9000, true, "str w9, [x23, #100]"},
      {"vldr s5, [pc, #16]", 0x9000, false, "fmov s20, wzr"},
      {"vldr s4, [pc, #16]", 0x9000, true, "fmov s0, wzr"},
      {"vldr s7, [pc, #16]", 0x9000, false, "str wzr, [x23, #104]"},
      {"vldr d0, [pc, #20]", 0x9000, false, "stp wzr, wzr, [x23, #76]"},
      {"vldr d3, [pc, #28]", 0x9000, false, "stp wzr, w10, [x23, #100]"},
      {"vldr s4, [pc, #-16]", 0x901C, false, "str w9, [x23, #92]"},
      {"vldr d1, [pc, #-8]", 0x9024, false, "stp wzr, w10, [x23, #84]"},
      {"vldr s4, [pc, #8]", 0x10F00, false, nullptr},  // 0x10F10 is outside the image: a real load
      {"vldr d0, [pc, #0]", 0x10FF8, false, nullptr},
  };
  Rig rig;
  rig.em.config.code_image = &view;
  std::vector<Case> cases;
  for (const Row& r : rows) {
    const std::uint32_t w = arm_mc::assemble1(r.text);
    rig.add([&](FnEmitter& e, MemoryEmitter& m) {
      e.plan.vfp_pins[5] = {true, 20};
      if (r.keep) e.vfp_state.keep_result_pcs.insert(r.pc);
      emit_ops::spill_guest_sregs(e.main_stream(), e.flush_promoted_vfp_items(~0u), true);
      const std::size_t from = e.main_stream().size();
      EXPECT_TRUE(vfp::emit_vfp_memory(e, m, w, r.pc)) << r.text;
      if (r.expect) {
        EXPECT_TRUE(contains(e.main_stream(), a64_mc::assemble({r.expect})[0])) << r.text << ": " << r.expect;
        EXPECT_EQ(e.cold_stream().size(), 0u) << r.text;
      } else {
        EXPECT_GT(e.main_stream().size(), from + 3) << r.text;
      }
      emit_ops::spill_guest_sregs(e.main_stream(), e.flush_promoted_vfp_items(~0u), false);
    });
    Case c = memory_case(true);
    c.x[27] = rig.entries.back();
    cases.push_back(c);
  }
  const auto out = rig.run(cases);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Row& r = rows[i];
    const Transfer t = decode(arm_mc::assemble1(r.text));
    const std::uint32_t lit = r.pc + 8 + static_cast<std::uint32_t>(t.offset);
    EXPECT_EQ(out[i].x[0] & 0xFF, 0x77u) << r.text;
    for (std::uint32_t k = 0; k < t.bytes / 4; ++k) {
      std::uint32_t want;
      if (lit >= 0x9000 && lit < 0x9100) {
        std::memcpy(&want, image.data() + (lit - 0x9000) + 4 * k, 4);
      } else {
        want = static_cast<std::uint32_t>(guest_bytes(cases[i], lit + 4 * k, 4));
      }
      EXPECT_EQ(out[i].u32(kSregs + 4 * (t.first + k)), want) << r.text << " word " << k;
    }
  }
  EXPECT_EQ(rig.em.scratch.literal_addresses.count(0x9010), 1u);
  EXPECT_EQ(rig.em.scratch.literal_addresses.count(0x10F10), 0u);
}

}  // namespace
}  // namespace arm32_to_a64::emitter
