// Control-flow walk on small llvm-mc images: one case per behaviour of the
// reach walk, the fixpoint with the data-word scan and the stored pointers.
#include "ctr_discover/flow.hpp"

#include <gtest/gtest.h>

#include "ctr_discover/test_assembler.hpp"

namespace ctr_discover::flow {
namespace {

using testing::assemble;
using testing::Assembled;

// Label addresses are turned into bitmap indices by subtracting this base, so it must be the
// address the sources are assembled at.
constexpr std::uint32_t kBase = 0x100000;

// The members initialise in declaration order and image is built from a.bytes, so a has to stay
// declared ahead of image.
struct Walked {
  Assembled a;
  CodeImage image;
  FlowResult r;
  // A text_size of 0 makes the whole assembled source text; a smaller value leaves the tail
  // outside text, where words can hold pointers but are not walked. The base is seeded in either
  // case.
  Walked(const std::string& src, std::uint32_t text_size = 0, std::vector<std::string> extra_seeds = {})
      : a(assemble(src)),
        image(a.bytes, kBase, text_size ? text_size : static_cast<std::uint32_t>(a.bytes.size())),
        r() {
    // The order of the seeds does not matter: address_aware_flow sorts them and drops duplicates
    // before the first walk.
    std::vector<std::uint32_t> seeds{kBase};
    for (const auto& s : extra_seeds) seeds.push_back(a.at(s));
    r = address_aware_flow(image, seeds);
  }
  // Bitmaps hold one entry per 4-byte word, so a label at 0x100008 is entry 2. The accessors below
  // use at(), so a label outside text throws instead of reading past the bitmap.
  std::size_t idx(const std::string& label) const { return (a.at(label) - kBase) / 4; }
  bool reached(const std::string& l) const { return r.reached.at(idx(l)); }
  bool leader(const std::string& l) const { return r.leaders.at(idx(l)); }
  bool data(const std::string& l) const { return r.data_words.at(idx(l)); }
};

TEST(ReachWalk, CallThenBranchToSelf) {
  const Walked w("_start: bl f\nafter: b .\nf: bx lr\n");
  EXPECT_TRUE(w.leader("_start") && w.leader("f") && w.leader("after"));
  EXPECT_TRUE(w.reached("after") && w.reached("f"));
  // The first scan finds neither marks nor targets, which equals the empty input of that pass, and
  // fixpoint then reports p + 1.
  EXPECT_EQ(w.r.passes, 2u);  // settles in the first pass
  EXPECT_TRUE(w.r.resume.empty());
}

TEST(ReachWalk, ConditionalAndUnconditionalBranches) {
  const Walked cond("_start: beq x\nnext: mov r0, #1\nb .\nx: mov r0, #2\nb .\n");
  EXPECT_TRUE(cond.reached("next") && cond.reached("x") && cond.leader("next") && cond.leader("x"));
  const Walked uncond("_start: b x\nskipped: mov r0, #1\nx: b .\n");
  // An unconditional B stops the straight-line walk, so only its target is queued; the BEQ above
  // queues its target and also goes on to the next word.
  EXPECT_FALSE(uncond.reached("skipped"));
  EXPECT_TRUE(uncond.r.targets.at(uncond.idx("x")));
}

TEST(ReachWalk, ReturnAddressInLinkRegister) {
  const Walked w("_start: mov lr, pc\ncall: bx r3\nback: mov r0, #0\nb .\n");
  ASSERT_EQ(w.r.resume.count(w.a.at("call")), 1u);
  // PC reads as the instruction's address plus 8, so MOV LR, PC at 0x100000 yields 0x100008, the
  // word after the BX.
  EXPECT_EQ(w.r.resume.at(w.a.at("call")), w.a.at("back"));
  EXPECT_TRUE(w.reached("back") && w.leader("back"));
  const Walked ret("_start: bx lr\nnext: mov r0, #0\n");
  EXPECT_FALSE(ret.reached("next"));
  const Walked add_lr("_start: add lr, pc, #4\ncall: bx r3\nmov r0, #0\nback: b .\n");
  // Here the value is 0x100000 + 8 + 4 = 0x10000C, which skips the MOV behind the jump.
  EXPECT_EQ(add_lr.r.resume.at(add_lr.a.at("call")), add_lr.a.at("back"));
  // An instruction reading LR between the setter and the jump hides the value.
  const Walked read_lr("_start: mov lr, pc\nmov r0, lr\ncall: bx r3\nback: mov r0, #0\n");
  // This is the check that tells: the MOV would give 0x100008, the jump itself, so back stays
  // unreached whether or not the value is hidden.
  EXPECT_TRUE(read_lr.r.resume.empty());
  EXPECT_FALSE(read_lr.reached("back"));
}

TEST(ReachWalk, InlineArgumentAfterCall) {
  // The callee's first instruction loads from LR and advances it by 4, so it returns to the BL's
  // address plus 8. The walk stops at the call and resumes there, never touching the argument
  // word.
  const Walked w("_start: call: bl f\narg: .word 0x12345678\nafter: b .\nf: ldr r0, [lr], #4\nbx lr\n");
  EXPECT_FALSE(w.reached("arg"));
  EXPECT_TRUE(w.reached("after") && w.leader("after"));
  EXPECT_EQ(w.r.resume.at(w.a.at("call")), w.a.at("after"));
}

TEST(ReachWalk, UndecodableWordStopsTheWalk) {
  const Walked w("_start: mov r0, #1\nbad: bkpt #0\nafter: mov r0, #2\n");
  EXPECT_TRUE(w.r.invalid.at(w.idx("bad")));
  // An Unknown word is marked invalid before the reached bit would be set, so the two bitmaps do
  // not overlap.
  EXPECT_FALSE(w.reached("bad") || w.reached("after"));
}

TEST(FlowFixpoint, LiteralBecomesData) {
  const Walked w("_start: site: ldr r0, lit\nmov r1, #1\nlit: add r0, r0, r1\nafter: b .\n");
  EXPECT_TRUE(w.data("lit"));
  EXPECT_FALSE(w.reached("lit") || w.reached("after"));
  EXPECT_EQ(w.r.data_refs.at(w.a.at("lit")), std::vector<std::uint32_t>{w.a.at("site")});
  // The first walk runs straight through lit, as nothing is data yet. The scan marks it, the
  // second walk stops before it, and the marks then repeat in pass 2, giving a count of 3.
  EXPECT_GT(w.r.passes, 2u);
}

TEST(FlowFixpoint, WordTableTargetsAreSeeded) {
  // The condition decides the table length: with CMP #2, LS admits indices 0 to 2 and so three
  // words, LO only 0 and 1. The table starts at site + 8, behind the default branch.
  const char* body =
      "_start: cmp r1, #2\nsite: ldr%s pc, [pc, r1, lsl #2]\nb deflt\n"
      "t0: .word c0\nt1: .word c1\nt2: .word c2\n"
      "c0: b .\nc1: b .\nc2: b .\ndeflt: b .\n";
  char src[512];
  std::snprintf(src, sizeof src, body, "ls");
  const Walked ls(src);
  EXPECT_TRUE(ls.reached("c0") && ls.reached("c1") && ls.reached("c2") && ls.reached("deflt"));
  EXPECT_TRUE(ls.data("t0") && ls.data("t1") && ls.data("t2"));
  std::snprintf(src, sizeof src, body, "lo");
  const Walked cc(src);
  EXPECT_TRUE(cc.reached("c0") && cc.reached("c1"));
  // The third word is outside the table: not data, but a stored code pointer.
  EXPECT_FALSE(cc.data("t2"));
  EXPECT_EQ(cc.r.address_taken, std::set<std::uint32_t>{cc.a.at("c2")});
  EXPECT_TRUE(ls.r.address_taken.empty());
}

TEST(FlowFixpoint, SeedsAndBranchTargetsAreNeverData) {
  // A seed is also a walk target, and fixpoint removes targets from the scan's marks, so the LDR's
  // reference cannot turn lit into data. In the second source the BL gives the same protection.
  const Walked seeded("_start: ldr r0, lit\nb .\nlit: mov r0, r0\nb .\n", 0, {"lit"});
  EXPECT_FALSE(seeded.data("lit"));
  EXPECT_TRUE(seeded.reached("lit"));
  const Walked branched("_start: ldr r0, lit\nbl lit\nb .\nlit: mov r0, r0\nbx lr\n");
  EXPECT_FALSE(branched.data("lit"));
  EXPECT_TRUE(branched.reached("lit"));
}

TEST(AddressTaken, StoredPointers) {
  struct Case {
    const char* name;
    const char* code;
    bool accepted;
  };
  const Case cases[] = {
      {"unreached unconditional", "_start: b .\nf: mov r0, #1\nbx lr\n", true},
      {"unreached conditional", "_start: b .\nf: moveq r0, #1\nbx lr\n", false},
      {"unreached undecodable", "_start: b .\nf: bkpt #0\n", false},
      {"middle of straight-line code", "_start: mov r0, #1\nf: mov r1, #2\nb .\n", false},
      {"after a pop of lr", "_start: pop {r4, lr}\nf: mov r1, #2\nb .\n", true},
      {"after a pop of lr and a nop", "_start: ldr lr, [sp], #4\nnop\nf: mov r1, #2\nb .\n", true},
      {"after an adjust and a nop", "_start: add r0, r0, #4\nmov r0, r0\nf: mov r1, #2\nb .\n", true},
      // Behind a call that may not return: only what starts like a function.
      {"after a call, a push of lr", "_start: bl g\nf: push {r4, lr}\npop {r4, pc}\ng: b .\n", true},
      {"after a call, a leaf", "_start: bl g\nf: mov r0, #1\nbx lr\ng: b .\n", true},
      {"after blx, a leaf", "_start: blx r3\nf: mov r0, #1\nbx lr\n", true},
      {"after a call, a loop", "_start: bl g\nf: mov r0, #1\nb f\ng: b .\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text size must be known before the image is built, so the code is assembled once just to
    // locate text_end. What is appended afterwards does not move the labels.
    const Walked probe(std::string(c.code) + "text_end:\n");
    const std::uint32_t text_size = probe.a.at("text_end") - kBase;
    // The alignment puts the pointer to f at offset 4096, beyond the text size, so it is a stored
    // word outside text.
    const Walked w(std::string(c.code) + "text_end:\n.balign 4096, 0\n.word f\n", text_size);
    // Only address_taken separates the cases behind a call: the walk falls through a BL or BLX, so
    // f is already reached and a leader there, even in the rejected loop.
    EXPECT_EQ(w.r.address_taken.count(w.a.at("f")), c.accepted ? 1u : 0u);
    if (c.accepted) {
      // After the pop of LR, f is first walked as plain straight-line code without being a leader;
      // being taken makes it a seed, and the rerun starts a block at it.
      EXPECT_TRUE(w.reached("f") && w.leader("f"));
    }
  }
}

TEST(AddressTaken, TableWordsMarkedByContentToo) {
  // Eight table words whose values, added to their own addresses, land on AL
  // instructions: the content scan marks them too, with their own address as
  // the site. Their cases are still no stored pointers.
  std::string src = "_start: cmp r0, #7\nsite: ldrls pc, [pc, r0, lsl #2]\nb out\n";
  for (int k = 0; k < 8; ++k) src += ".word c" + std::to_string(k) + "\n";
  for (int k = 0; k < 8; ++k) src += "c" + std::to_string(k) + ": mov r0, #" + std::to_string(k) + "\nbx lr\n";
  // The filler is AL no-ops from 0x1070 to 0x2470. The first table word, at 0x100C, holds 0x102C
  // and the sum 0x2038 falls inside; the last gives 0x1028 + 0x1064 = 0x208C.
  src += "out: bx lr\n.fill 0x500, 4, 0xe1a00000\n";
  // The low base keeps those sums within text; at kBase they would land near 0x200000, far past
  // the image. That is why Walked is not used here.
  constexpr std::uint32_t base = 0x1000;
  const Assembled a = assemble(src, base);
  const CodeImage image(a.bytes, base, static_cast<std::uint32_t>(a.bytes.size()));
  const FlowResult r = address_aware_flow(image, {base});
  const std::uint32_t table = a.at("site") + 8;
  const auto refs = r.data_refs.find(table);
  ASSERT_NE(refs, r.data_refs.end());
  // The dispatch at 0x1004 and the word's own address 0x100C are both expected as sites, in
  // ascending order.
  EXPECT_EQ(refs->second, (std::vector<std::uint32_t>{a.at("site"), table}));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(r.address_taken.count(a.at("c" + std::to_string(k))), 0u) << k;
}

TEST(AddressTaken, TablesBehindUnreachedDispatches) {
  // A word table in code no walk has reached yet: the jump before it shows
  // that its words are case labels, whether the code is found in the same
  // round (through a pointer in unreached text) or never.
  struct Case {
    const char* name;
    const char* start;
    const char* cond;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"nothing reaches it", "_start: b .\n", "ls", {}},
      {"nothing reaches it, one word past the table", "_start: b .\n", "lo", {"c2"}},
      {"a pointer in unreached text", "_start: ldr r0, lit\nb .\nlit: .word f\n", "ls", {"f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked w(std::string(c.start) + "f: cmp r1, #2\nldr" + c.cond +
                   " pc, [pc, r1, lsl #2]\nb deflt\n.word c0\n.word c1\n.word c2\n"
                   "c0: mov r0, #0\nbx lr\nc1: mov r0, #1\nbx lr\nc2: mov r0, #2\nbx lr\ndeflt: bx lr\n");
    std::set<std::uint32_t> taken;
    for (const auto& l : c.taken) taken.insert(w.a.at(l));
    // Whole sets are compared, so a case label wrongly taken as a pointer fails the test just as a
    // missing entry does.
    EXPECT_EQ(w.r.address_taken, taken);
  }
}

TEST(AddressTaken, PointerInUnreachedText) {
  // The branch to itself keeps the walk from falling into lit or f, so f can be reached only
  // through the address stored in lit.
  const Walked w("_start: ldr r0, lit\nb .\nlit: .word f\nf: mov r0, #1\nbx lr\n");
  EXPECT_EQ(w.r.address_taken, std::set<std::uint32_t>{w.a.at("f")});
  EXPECT_TRUE(w.reached("f"));
}

}  // namespace
}  // namespace ctr_discover::flow
