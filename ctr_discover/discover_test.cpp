// Discovery driver tests: failures and digests, edge classification and
// function closure on small llvm-mc images, and whole discovery on the sample
// title built from C, checked against the ELF's own symbol table.
#include "ctr_discover/discover.hpp"

#include "arm32/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "ctr_discover/flow.hpp"
#include "ctr_discover/test_assembler.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace ctr_discover::discover {
namespace {

using testing::assemble;
using testing::Assembled;

// The one load address for these images. Expected values below spell it out (the profile row, the
// name direct_target_00100AC0, the four address bytes of a block digest), so changing it means
// changing those literals too.
constexpr std::uint32_t kBase = 0x100000;

// Writes v in little-endian order whatever the host's byte order. The vector has to hold at + 4
// bytes already, since nothing is grown or checked here.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 64-byte system control block: text, ro and data segments.
std::vector<std::uint8_t> exheader(std::uint32_t text_size, std::uint32_t ro_size = 0,
                                   std::uint32_t data_size = 0) {
  // 64 bytes is the smallest header that discovery accepts; the failure test cuts one byte off
  // this one to get the size error.
  std::vector<std::uint8_t> h(64, 0);
  // Rounds up to whole 4096-byte pages: 0 bytes give 0 pages, 40 bytes give 1, 4096 give 1 and
  // 4097 give 2.
  const std::uint32_t text_pages = (text_size + 4095) / 4096;
  const std::uint32_t ro_pages = (ro_size + 4095) / 4096;
  put32(h, 0x10, kBase);
  put32(h, 0x14, text_pages);
  put32(h, 0x18, text_size);
  // Segments are laid out page by page, so with a text of up to one page the read-only segment
  // starts at 0x101000. An image that carries read-only data must be padded to the same boundary,
  // or the header points at the wrong bytes.
  put32(h, 0x20, kBase + text_pages * 4096);
  put32(h, 0x24, ro_pages);
  put32(h, 0x28, ro_size);
  put32(h, 0x30, kBase + (text_pages + ro_pages) * 4096);
  put32(h, 0x38, data_size);
  return h;
}

// Takes the expected digest from the sha256sum command instead of the project's own SHA-256, so
// that an error in that code can't appear on both sides of a comparison. The text goes through a
// scratch file, which keeps its CR LF line ends and zero bytes out of the shell command.
std::string sha256sum_of(const std::string& text) {
  const auto path = test_support::scratch_dir("sum") / "text";
  EXPECT_TRUE(platform::write_file(path, std::string_view(text)).ok());
  // The command prints 64 hex digits and then the file name; only the digits are kept.
  return test_support::oracle("sha256sum '" + path.string() + "'").substr(0, 64);
}

// A text_size of 0 stands for the whole image. A smaller one leaves the tail of the image in the
// code bytes but outside the text segment, which is how a call out of the text is built below.
DiscoveredProgram discover_text(const Assembled& a, std::uint32_t text_size = 0) {
  const std::uint32_t size = text_size ? text_size : static_cast<std::uint32_t>(a.bytes.size());
  auto r = discover_program(a.bytes, exheader(size), "ctr");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // A function that returns a value can't use ASSERT, so a failure is recorded by EXPECT and an
  // empty program is handed back. Callers look their functions up and meet null pointers, which
  // they check before use.
  return r.ok() ? std::move(r).value() : DiscoveredProgram{};
}

// Finds a block by the address of its last instruction: end is exclusive, so a block whose last
// word is at 0x100004 ends at 0x100008. An instruction in the middle of a block gives null, which
// one test uses to show that a word does not end its block. The pointer goes into p.blocks and
// lives only as long as p.
const AotBlock* block_ending_at(const DiscoveredProgram& p, std::uint32_t site) {
  for (const AotBlock& b : p.blocks)
    if (b.end == site + 4) return &b;
  return nullptr;
}

// Null means that the address is no function entry, even when some block covers it; many tests
// check for exactly that. The pointer goes into p.functions, so p must outlive it.
const AotFunction* function_at(const DiscoveredProgram& p, std::uint32_t entry) {
  for (const AotFunction& f : p.functions)
    if (f.entry == entry) return &f;
  return nullptr;
}

// Edges as "kind[cond]->target" texts, for compact comparison.
std::vector<std::string> edge_texts(const AotBlock* b) {
  std::vector<std::string> out;
  // A null block gives an empty list, the same result as a block that has no edges.
  if (!b) return out;
  for (const AotEdge& e : b->edges) {
    // The parts are joined in a fixed order, as in "direct_call[eq]->100030" or "svc#61". The list
    // keeps the order of the block's edges, so comparing it also pins down that order.
    std::string t = e.kind;
    if (e.cond) t += "[" + *e.cond + "]";
    if (e.target) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "->%X", *e.target);
      t += buf;
    }
    if (e.aux) t += "#" + std::to_string(*e.aux);
    out.push_back(t);
  }
  return out;
}

// Must print the address just as edge_texts does, in upper-case hex without leading zeros, or none
// of the edge comparisons can match.
std::string to(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "->%X", a);
  return buf;
}

TEST(DiscoverProgram, Failures) {
  const std::vector<std::uint8_t> code(4096, 0);
  // One byte under the smallest header, to hit the limit itself. The message carries the actual
  // size.
  auto short_header = exheader(4096);
  short_header.resize(63);
  auto r = discover_program(code, short_header, "ctr");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "exheader too small (63 bytes)");
  // An empty text is refused with the same message as one that is larger than the image.
  r = discover_program(code, exheader(0), "ctr");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "executable size is outside code image");
  // The header asks for 4096 bytes and the image has 4095. The last check of the test is the other
  // side of this limit, where both are 4096.
  r = discover_program(std::vector<std::uint8_t>(4095, 0), exheader(4096), "ctr");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "executable size is outside code image");
  EXPECT_TRUE(discover_program(code, exheader(4096), "ctr").ok());
}

// A text placed at the top of the address space keeps only the words whose
// end address fits in 32 bits; every block ends after it starts.
TEST(DiscoverProgram, TextAtTheTopOfTheAddressSpace) {
  // Five words are placed at 0xFFFFFFF0. The first three end at 0xFFFFFFF4, 0xFFFFFFF8 and
  // 0xFFFFFFFC. The fourth would end at 0x100000000, which wraps to 0 in 32 bits, and a block with
  // that end would lie before its own start. So the SVC and the branch have to be left out.
  const Assembled a = assemble("mov r0, #1\nmov r0, #2\nmov r0, #3\nsvc #3\nb .\n");
  auto header = exheader(static_cast<std::uint32_t>(a.bytes.size()));
  put32(header, 0x10, 0xFFFFFFF0u);
  auto r = discover_program(a.bytes, header, "ctr");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->blocks.empty());
  for (const auto& b : r->blocks) {
    EXPECT_LT(b.start, b.end);
    EXPECT_LE(b.end, 0xFFFFFFFCu);
  }
}

TEST(DiscoverProgram, DigestsAgainstSha256sum) {
  const Assembled a = assemble("_start: mov r0, #1\nsvc #3\nb _start\n");
  const DiscoveredProgram p = discover_text(a);
  // The end column is inclusive: 0x00100000 + 40 - 1 = 0x00100027. The function's known_end,
  // checked further down, is exclusive and therefore kBase + 40. The rows end in CR LF, which are
  // part of the digest.
  EXPECT_EQ(p.profile_sha256, sha256sum_of("profile,entry,end,size,name,status\r\n"
                                           "ctr,0x00100000,0x00100027,40,ctr_entry,seed\r\n"));
  // With no inventory rows the digest covers the header row alone.
  EXPECT_EQ(p.inventory_sha256,
            sha256sum_of("entry,size,name,boundary_kind,body_status,abi_status,classification,evidence,notes\r\n"));
  EXPECT_EQ(p.code_sha256, sha256sum_of(std::string(a.bytes.begin(), a.bytes.end())));
  ASSERT_EQ(p.functions.size(), 1u);
  EXPECT_EQ(p.functions[0].name, "ctr_entry");
  EXPECT_EQ(p.functions[0].evidence, "inventory");
  EXPECT_EQ(p.functions[0].known_end, kBase + 40);
  // Block digest: start address (4 LE bytes) and the code bytes.
  ASSERT_EQ(p.blocks.size(), 2u);
  // The length 4 is needed because the address bytes contain zeros; without it the string would
  // end before its first byte. The eight code bytes after it are the MOV and the SVC: the SVC ends
  // the first block, and the branch back to _start forms the second.
  std::string block0 = std::string("\x00\x00\x10\x00", 4) + std::string(a.bytes.begin(), a.bytes.begin() + 8);
  EXPECT_EQ(sha256::hex_digest(p.blocks[0].digest), sha256sum_of(block0));
  // Without any pointer evidence the walk runs once.
  const flow::CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  // The expected count comes from a flow seeded with the entry alone, not from a fixed number, so
  // the check stays right if a single flow itself needs several passes.
  EXPECT_EQ(p.walk_passes, flow::address_aware_flow(image, {kBase}).passes);
  EXPECT_EQ(p.pointer_count, 0u);
}

TEST(DiscoverProgram, UpperCaseHexInNames) {
  // Puts fabc at an address that has letters in it: 8 bytes of code, aligned to 16, plus 0xAB0
  // give 0x100AC0. Lower-case digits would show up in the name.
  const Assembled a = assemble("_start: bl fabc\nsvc #3\n.balign 16\n.space 0xab0\nfabc: bx lr\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* f = function_at(p, a.at("fabc"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name, "direct_target_00100AC0");
  EXPECT_EQ(f->evidence, "direct_target");
}

TEST(DiscoverProgram, CallEdges) {
  // The word after "call" and the one after "ccall" are both read by a PC-relative load, so they
  // are data at the very place where the call would return to. f calls g and h, which makes all
  // three entries that the walk reaches.
  const Assembled a = assemble(
      "_start: ldr r0, lit\n"
      "call: bl f\n"
      "lit: .word 0x12345678\n"
      "g: ldr r0, lit2\n"
      "ccall: bleq f\n"
      "lit2: .word 0x12345678\n"
      "h: blx thumbfn\n"
      "after_blx: mov r0, r0\n"
      "bx lr\n"
      "f: push {r4, lr}\n"
      "bl g\n"
      "bl h\n"
      "pop {r4, pc}\n"
      ".thumb\n.type thumbfn, %function\nthumbfn: bx lr\n.arm\n.balign 4\n");
  const DiscoveredProgram p = discover_text(a);
  // The BL at 0x100004 would return to the literal at 0x100008, so the edge list holds the call
  // and no resume edge.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("call"))), std::vector<std::string>{"direct_call" + to(a.at("f"))});
  // Under a condition the next word is also where control goes when the call is not made, so here
  // the resume edge is kept even though it leads to data. That edge is what leaves g incomplete
  // below.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("ccall"))),
            (std::vector<std::string>{"direct_call[eq]" + to(a.at("f")), "resume[eq]" + to(a.at("lit2"))}));
  // A BLX to Thumb code gives no direct_call edge, only the ARM address where the caller goes on.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("h"))), std::vector<std::string>{"resume" + to(a.at("after_blx"))});
  const AotFunction* entry = function_at(p, kBase);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->complete);
  // Calls are pairs of the site and the target, in that order, like the tail calls in later tests.
  EXPECT_EQ(entry->calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("call"), a.at("f")}}));
  const AotFunction* g = function_at(p, a.at("g"));
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->complete);  // the conditional call resumes on a data word
  ASSERT_EQ(g->unresolved.size(), 1u);
  EXPECT_EQ(g->unresolved[0].kind, "resume");
}

TEST(DiscoverProgram, ReturnAndIndirectForms) {
  // Each form sits in a function of its own that _start calls, so the blocks of one can't run into
  // those of the next. The edge kind depends on the instruction's form, and near neighbours come
  // out differently.
  const Assembled a = assemble(
      "_start: bl f1\nbl f2\nbl f3\nbl f4\nbl f5\nsvc #3\n"
      "f1: cmp r0, #0\ncret: bxeq lr\nmov r0, #1\nbx lr\n"
      "f2: push {lr}\npopone: ldr pc, [sp], #4\n"
      "f3: push {r4, lr}\npopmany: pop {r4, pc}\n"
      "f4: ldrslot: ldr pc, [sp, #4]\n"
      "f5: cmp r0, #0\nbxeq lr\nbxr3: bx r3\n");
  const DiscoveredProgram p = discover_text(a);
  const std::string e_after_cret = to(a.at("cret") + 4);
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("cret"))),
            (std::vector<std::string>{"return[eq]", "fallthrough[eq]" + e_after_cret}));
  // The post-indexed load from the stack counts as an indirect branch, whereas the POP of several
  // registers and the load at a fixed offset from sp in the next two checks count as returns.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("popone"))), std::vector<std::string>{"indirect_branch"});
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("popmany"))), std::vector<std::string>{"return"});
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("ldrslot"))), std::vector<std::string>{"return"});
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("bxr3"))), std::vector<std::string>{"indirect_branch"});
  const AotFunction* f5 = function_at(p, a.at("f5"));
  ASSERT_NE(f5, nullptr);
  // An indirect branch doesn't make the function incomplete: it is listed among the special sites
  // and not among the unresolved ones.
  EXPECT_TRUE(f5->complete);
  EXPECT_EQ(f5->special_sites,
            (std::vector<std::pair<std::uint32_t, std::string>>{{a.at("bxr3"), "indirect_branch"}}));
}

TEST(DiscoverProgram, CallThroughRegisterAfterMovLrPc) {
  // In ARM state pc reads as the instruction's address plus 8, so the MOV at 0x100000 puts
  // 0x100008 into lr, which is the label "back". That makes the BX behind it a call that returns
  // to the next word, not a jump that leaves the function.
  const Assembled a = assemble("_start: mov lr, pc\ncall: bx r3\nback: mov r0, #0\nsvc #3\nb _start\n");
  const DiscoveredProgram p = discover_text(a);
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("call"))),
            (std::vector<std::string>{"indirect_call", "resume" + to(a.at("back"))}));
  EXPECT_TRUE(p.functions.at(0).complete);
}

TEST(DiscoverProgram, SvcEdges) {
  // An SVC ends its block, so the two in a row give two blocks, the second one a single
  // instruction long. The number in the edge text is decimal: 0x3d appears as 61.
  const Assembled a = assemble("_start: mov r0, #0\nsite: svc #0x3d\nsvcne #3\nb _start\n");
  const DiscoveredProgram p = discover_text(a);
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("site"))),
            (std::vector<std::string>{"svc#61", "resume" + to(a.at("site") + 4)}));
  // One resume edge serves both outcomes, since control goes to the next word whether or not the
  // conditional SVC is carried out.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("site") + 4)),
            (std::vector<std::string>{"svc[ne]#3", "resume[ne]" + to(a.at("site") + 8)}));
}

TEST(DiscoverProgram, UndecodableWordMakesFunctionIncomplete) {
  // The BKPT stands in for a word that discovery can't classify. It is recorded both as a special
  // site and as an unresolved one, and it is the second record that goes with an incomplete
  // function.
  const Assembled a = assemble("_start: bl f\nsvc #3\nf: mov r0, #1\nbad: bkpt #0\nbx lr\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* f = function_at(p, a.at("f"));
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->complete);
  EXPECT_EQ(f->special_sites, (std::vector<std::pair<std::uint32_t, std::string>>{{a.at("bad"), "unknown"}}));
  ASSERT_EQ(f->unresolved.size(), 1u);
  EXPECT_EQ(f->unresolved[0].kind, "unknown");
  EXPECT_EQ(f->unresolved[0].site, a.at("bad"));
}

TEST(DiscoverProgram, CallOutsideTheTextIsUnresolvedButListed) {
  const Assembled a = assemble("_start: call: bl outside\nsvc #3\nb _start\ntext_end:\noutside: bx lr\n");
  // The text is cut to the three words of _start, so it ends at 0x10000C, which is also the
  // address of "outside". The call's target is thus the first address past the end, the closest
  // one that must be refused.
  const DiscoveredProgram p = discover_text(a, a.at("text_end") - kBase);
  ASSERT_FALSE(p.functions.empty());
  const AotFunction& f = p.functions[0];
  EXPECT_FALSE(f.complete);
  // The call stays in the list although its target is no function here; the unresolved entry
  // beside it marks the function as incomplete.
  EXPECT_EQ(f.calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("call"), a.at("outside")}}));
  ASSERT_EQ(f.unresolved.size(), 1u);
  EXPECT_EQ(f.unresolved[0].kind, "direct_call");
}

TEST(DiscoverProgram, TailCallsAndSharedFallthrough) {
  // f leaves by a branch to g, and k simply runs into it. g is called directly as well, which
  // makes it an entry, and a closure stops at entries however it gets there.
  const Assembled a = assemble(
      "_start: bl f\nbl g\nbl k\nsvc #3\n"
      "f: mov r0, #1\ntail: b g\n"
      "k: mov r0, #3\n"
      "g: mov r0, #2\nbx lr\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* f = function_at(p, a.at("f"));
  const AotFunction* g = function_at(p, a.at("g"));
  const AotFunction* k = function_at(p, a.at("k"));
  ASSERT_TRUE(f && g && k);
  EXPECT_EQ(f->tail_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("tail"), a.at("g")}}));
  EXPECT_EQ(f->blocks.size(), 1u);
  // k falls through into g's entry: a tail edge, g's block stays g's alone.
  ASSERT_EQ(g->blocks.size(), 1u);
  EXPECT_EQ(std::find(k->blocks.begin(), k->blocks.end(), g->blocks[0]), k->blocks.end());
  // A tail edge by fallthrough has no branch instruction to name. Its site is the last instruction
  // before the other entry, which here is k's only one.
  EXPECT_EQ(k->tail_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("k"), a.at("g")}}));
  EXPECT_TRUE(f->complete && g->complete && k->complete);
}

TEST(DiscoverProgram, FoldingLeavesResidue) {
  // After the BNE is not taken the Z flag is set, and MOVEQ doesn't change the flags, so the BEQ
  // at fb is certain to be taken. It therefore counts as a plain branch to done with no
  // fallthrough edge, and no path of f leads to "behind" any more. That block still has to belong
  // to a function, so it becomes a residue of its own.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\n"
      "f: cmp r0, #0\nbne other\n"
      "folded: moveq r0, #1\nfb: beq done\n"
      "behind: mov r0, #2\nbx lr\n"
      "other: mov r0, #3\n"
      "done: bx lr\n");
  const DiscoveredProgram p = discover_text(a);
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("fb"))), std::vector<std::string>{"branch" + to(a.at("done"))});
  const AotFunction* residue = function_at(p, a.at("behind"));
  ASSERT_NE(residue, nullptr);
  // The name ends in the address as eight upper-case digits with leading zeros. "behind" is the
  // seventh word of the image, so it is cfg_residue_00100018.
  EXPECT_EQ(residue->name, "cfg_residue_" + std::string([&] {
                             char b[9];
                             std::snprintf(b, sizeof b, "%08X", a.at("behind"));
                             return std::string(b);
                           }()));
  EXPECT_EQ(residue->evidence, "cfg_residue");
  EXPECT_TRUE(residue->complete);
}

TEST(DiscoverProgram, ResiduesInAscendingOrder) {
  // Both f and o1 end in a BEQ that is certain to be taken, which leaves one residue behind each:
  // low at the lower address, and high, which branches back to low.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\nb _start\n"
      "f: cmp r0, #0\nbne o1\nmoveq r0, #1\nbeq done\n"
      "low: mov r0, #2\nbx lr\n"
      "o1: cmp r1, #0\nbne done\nmoveq r0, #3\nbeq done\n"
      "high: mov r0, #4\nto_low: b low\n"
      "done: bx lr\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* low = function_at(p, a.at("low"));
  const AotFunction* high = function_at(p, a.at("high"));
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->evidence, "cfg_residue");
  EXPECT_EQ(high->evidence, "cfg_residue");
  // The branch counts as a tail call only if low is already an entry when high's closure is built.
  // Taken in the other order, high would take in low's block and hold two blocks instead of one.
  EXPECT_EQ(high->tail_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("to_low"), a.at("low")}}));
  EXPECT_EQ(high->blocks.size(), 1u);
  // Residues are not simply appended: the finished list is in order of entry address for all kinds
  // of evidence.
  EXPECT_TRUE(std::is_sorted(p.functions.begin(), p.functions.end(),
                             [](const AotFunction& x, const AotFunction& y) { return x.entry < y.entry; }));
}

TEST(DiscoverProgram, PcRelativePointerToDataIsDropped) {
  // The ADR points at a literal the walk marks as data: no seed, no entry.
  const Assembled a = assemble("_start: adr r1, lit\nldr r0, lit\nb .\nlit: push {r4, lr}\n");
  const DiscoveredProgram p = discover_text(a);
  EXPECT_EQ(function_at(p, a.at("lit")), nullptr);
  // The pointer is still counted although it gives no seed. The equal pass count below shows that
  // no further walk was made for it.
  EXPECT_EQ(p.pointer_count, 1u);
  const flow::CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  EXPECT_EQ(p.walk_passes, flow::address_aware_flow(image, {kBase}).passes);
}

TEST(DiscoverProgram, WordTableSwitch) {
  // The compare lets r1 be 0, 1 or 2, so the table has three entries. At "site" (0x10000C) pc
  // reads as 0x100014, the word after the branch to deflt, so the table has to follow that branch
  // directly.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\n"
      "f: cmp r1, #2\nsite: ldrls pc, [pc, r1, lsl #2]\nb deflt\n"
      "table: .word c0\n.word c1\n.word c2\n"
      "c0: mov r0, #0\nbx lr\nc1: mov r0, #1\nbx lr\nc2: mov r0, #2\nbx lr\ndeflt: mvn r0, #0\nbx lr\n");
  const DiscoveredProgram p = discover_text(a);
  // The case edges come in table order, before the fallthrough that is taken when the index is out
  // of range.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("site"))),
            (std::vector<std::string>{"switch_case[ls]" + to(a.at("c0")), "switch_case[ls]" + to(a.at("c1")),
                                      "switch_case[ls]" + to(a.at("c2")),
                                      "fallthrough[ls]" + to(a.at("site") + 4)}));
  const AotFunction* f = function_at(p, a.at("f"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->complete);
  EXPECT_EQ(p.data_word_count, 3u);
  // Overlap test on half-open ranges: no block may touch a word from "table" up to, but not
  // including, c0.
  for (const AotBlock& b : p.blocks) EXPECT_FALSE(b.start < a.at("c0") && b.end > a.at("table"));
}

TEST(DiscoverProgram, PcRelativePointerSeedsSecondWalk) {
  // Nothing calls cb; only the ADR names it. The SVC runs on into f, which returns, so the first
  // walk doesn't get to cb. Its address is used as a seed, and the larger pass count checked at
  // the end shows that further walking was done for it.
  const Assembled a = assemble(
      "_start: adr r0, cb\nbl f\nsvc #3\n"
      "f: bx lr\n"
      "cb: push {r4, lr}\nmov r0, #1\npop {r4, pc}\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* cb = function_at(p, a.at("cb"));
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->evidence, "pc_relative");
  EXPECT_TRUE(cb->complete);
  const flow::CodeImage image(a.bytes, kBase, static_cast<std::uint32_t>(a.bytes.size()));
  EXPECT_GT(p.walk_passes, flow::address_aware_flow(image, {kBase}).passes);
}

TEST(DiscoverProgram, DataPointerInReadOnlySegment) {
  // The text is five words and ends at 0x100014; the padding puts the read-only words at 0x101000,
  // where the header's page count places that segment. Of the three words there only the first can
  // be a code pointer: the second is not word-aligned, and the third is the address just past the
  // text.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\nf: bx lr\nptr_target: push {r4, lr}\npop {r4, pc}\n"
      "text_end: .balign 4096, 0\nro: .word ptr_target\n.word ptr_target + 2\n.word text_end\n");
  const std::uint32_t text_size = a.at("text_end") - kBase;
  auto r = discover_program(a.bytes, exheader(text_size, 12), "ctr");
  ASSERT_TRUE(r.ok());
  const AotFunction* f = function_at(*r, a.at("ptr_target"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->evidence, "address_taken");  // unreached: a stored pointer
  EXPECT_EQ(r->pointer_count, 1u);
  // The same result from the pointer scan alone, without any walk, so a failure can be placed
  // either in the scan or in what discovery does with it.
  EXPECT_EQ(data_code_pointers(a.bytes, segment_layout_from_exheader(exheader(text_size, 12))),
            AddressSet{a.at("ptr_target")});
}

TEST(DiscoverProgram, CallTableInTheTextMakesItsTargetsEnterable) {
  // f is called directly and through a table kept after the code (indexed,
  // so not a stored pointer of its own); g, which runs into f, only directly.
  const Assembled a = assemble(
      "_start: bl f\nbl g\nldr r3, =table\nldr r3, [r3, r0, lsl #2]\nblx r3\nsvc #3\n"
      "g: add r0, r0, #1\nf: bx lr\n.ltorg\ntable: .word f\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* f = function_at(p, a.at("f"));
  const AotFunction* g = function_at(p, a.at("g"));
  ASSERT_TRUE(f && g);
  // f has both kinds of evidence, and the table entry is the one that gets reported. g lies
  // directly before f and runs into it, yet gets nothing from f's pointer.
  EXPECT_EQ(f->evidence, "data_pointer");
  EXPECT_EQ(g->evidence, "direct_target");
}

TEST(DiscoverProgram, ThumbRoundsStopAfterEight) {
  // _start -> t0 -> f1 -> t1 -> f2 ...: each round finds one more ARM function.
  std::string src = "_start: blx t0\nsvc #3\nb _start\n";
  // Ten ARM functions, two more than the limit on rounds, so that the test sees where the search
  // stops as well as how far it gets.
  for (int k = 1; k <= 10; ++k)
    src += "f" + std::to_string(k) + ": push {r4, lr}\nblx t" + std::to_string(k) + "\npop {r4, pc}\n";
  src += ".thumb\n";
  // Each Thumb routine calls the next ARM function, so f1 becomes known only once t0 has been
  // looked at, f2 only after f1 and t1, and so on. The last routine has no successor and calls f10
  // again, which keeps its target inside the image.
  for (int k = 0; k <= 10; ++k)
    src += ".type t" + std::to_string(k) + ", %function\nt" + std::to_string(k) + ": blx f" +
           std::to_string(k + 1 > 10 ? 10 : k + 1) + "\nbx lr\n.space 40\n";
  src += ".arm\n.balign 4\n";
  const Assembled a = assemble(src);
  const DiscoveredProgram p = discover_text(a);
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    const AotFunction* f = function_at(p, a.at("f" + std::to_string(k)));
    // f9 and f10 are really called in the image, but they would take a ninth and a tenth round.
    // Null for them is the expected result of the limit.
    if (k <= 8) {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->evidence, "thumb_call");
      EXPECT_EQ(f->name.substr(0, 13), "thumb_called_");
    } else {
      EXPECT_EQ(f, nullptr);
    }
  }
}

TEST(DiscoverProgram, SameResultOnEveryRun) {
  // The image mixes a branch table with a literal pool, so that the comparison covers data words
  // and switch edges as well as plain code.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\nf: cmp r1, #2\nldrls pc, [pc, r1, lsl #2]\nb d\n.word c0\n.word c1\n.word c2\n"
      "c0: bx lr\nc1: bx lr\nc2: bx lr\nd: ldr r0, =0x12345678\nbx lr\n.ltorg\n");
  const DiscoveredProgram first = discover_text(a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(discover_text(a), first);
}

// Counts a block once for each function that holds it. When the sum equals the number of blocks
// and each block has an owner, no block is shared.
std::size_t memberships(const DiscoveredProgram& p) {
  std::size_t n = 0;
  for (const AotFunction& f : p.functions) n += f.blocks.size();
  return n;
}

// A function stores indices into the program's block list, not addresses, so f must come from the
// same p.
bool holds_block_at(const DiscoveredProgram& p, const AotFunction& f, std::uint32_t start) {
  for (std::uint64_t idx : f.blocks)
    if (p.blocks[idx].start == start) return true;
  return false;
}

// True for an address inside a block as well, not only at its start, because the range is tested
// from start up to the exclusive end.
bool covered(const DiscoveredProgram& p, std::uint32_t address) {
  for (const AotBlock& b : p.blocks)
    if (b.start <= address && address < b.end) return true;
  return false;
}

TEST(DiscoverProgram, TrapEndsBlockWithoutSuccessor) {
  // The word at lit would decode as a BL if the walk ran past the trap, which would give f a false
  // call and a false target. In g the trap lies right before h, so running on would tie the two
  // functions together.
  const Assembled a = assemble(
      "_start: bl f\nbl g\nbl h\nbl k\nsvc #3\n"
      "f: cmp r0, #0\nbeq trap\nldr r0, lit\nbx lr\ntrap: udf #0\nlit: .word 0xeb000000\n"
      "g: ldr r0, [r1]\ntrap2: udf #0\n"
      "h: mov r0, #1\nbx lr\n"
      "k: cond_udf: .word 0x07f000f0\nbx lr\n");
  const DiscoveredProgram p = discover_text(a);
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("trap"))), std::vector<std::string>{});
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("trap2"))), std::vector<std::string>{});
  EXPECT_FALSE(covered(p, a.at("lit")));  // the pool behind the trap is not walked
  for (const char* name : {"f", "g", "h", "k"}) {
    const AotFunction* fn = function_at(p, a.at(name));
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_TRUE(fn->complete) << name;
    // A trap must not turn into a fallthrough edge: that would show here as a tail call from g
    // into h.
    EXPECT_TRUE(fn->tail_calls.empty()) << name;
  }
  EXPECT_FALSE(holds_block_at(p, *function_at(p, a.at("g")), a.at("h")));
  // UDF under a condition other than AL is no trap: the block runs on.
  EXPECT_EQ(block_ending_at(p, a.at("cond_udf")), nullptr);
  // The condition field of 0x07f000f0 is 0, which is EQ, while the trap proper has AL and is
  // 0xe7f000f0. The block thus goes on to the BX and has only that return edge.
  EXPECT_EQ(edge_texts(block_ending_at(p, a.at("cond_udf") + 4)), std::vector<std::string>{"return"});
}

TEST(DiscoverProgram, MovesBetweenCoreRegistersAndHalvesOfD) {
  // One VMOV for a register pair and two for single halves of d0, in both directions. An
  // instruction that is not recognised would be listed as a special site, so the empty list is the
  // real check.
  const Assembled a = assemble(
      "_start: bl f\nsvc #3\n"
      "f: vmov d0, r0, r1\nvmov.32 r0, d0[1]\nvmov.32 d0[0], r2\nbx lr\n");
  const DiscoveredProgram p = discover_text(a);
  const AotFunction* f = function_at(p, a.at("f"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->complete);
  EXPECT_TRUE(f->special_sites.empty());
}

// Case bodies c0..c<n-1>, each two words, and the word table entries for them.
std::string case_table(int n) {
  std::string src;
  // The table has to come first: the dispatch code ends in the load of pc and one branch, and pc
  // reads as the word behind that branch.
  for (int k = 0; k < n; ++k) src += ".word c" + std::to_string(k) + "\n";
  src += "deflt: mvn r0, #0\nbx lr\n";
  // The remainder keeps the value within 0 to 255, which a MOV immediate can hold; 257, for one,
  // has no such encoding. Case 256 therefore moves 0 and case 299 moves 43. The bodies still have
  // different addresses, which is what gets counted.
  for (int k = 0; k < n; ++k) src += "c" + std::to_string(k) + ": mov r0, #" + std::to_string(k % 256) + "\nbx lr\n";
  return src;
}

TEST(DiscoverProgram, LargeWordTableSwitches) {
  struct Case {
    const char* name;
    const char* dispatch;  // ends at "site" with the table jump
    int cases;
  };
  // The condition decides how the bound turns into a count: LS includes it, so 256 gives 257 cases
  // and 299 gives 300, while CC leaves it out, so 300 gives 300. The variant with a literal jumps
  // over its own bound word, so that the word is not run as code.
  const Case cases[] = {
      {"257 cases, immediate bound", "cmp r0, #256\nsite: ldrls pc, [pc, r0, lsl #2]\nb deflt\n", 257},
      {"300 cases, literal bound", "b load\nbound: .word 299\nload: ldr r3, bound\ncmp r0, r3\n"
                                   "site: ldrls pc, [pc, r0, lsl #2]\nb deflt\n", 300},
      {"300 cases, MOV bound", "mov r3, #300\ncmp r0, r3\nsite: ldrcc pc, [pc, r0, lsl #2]\nb deflt\n", 300},
      // MOVW r3, #299 (ARMv6T2 and later)
      {"300 cases, MOVW bound", ".word 0xe300312b\ncmp r0, r3\nsite: ldrls pc, [pc, r0, lsl #2]\nb deflt\n", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Assembled a = assemble("_start: bl sw\nsvc #3\nsw: " + std::string(c.dispatch) + case_table(c.cases));
    const DiscoveredProgram p = discover_text(a);
    const AotBlock* jump = block_ending_at(p, a.at("site"));
    ASSERT_NE(jump, nullptr);
    // A set, so that a target named by two edges counts once. As the bodies are all different, its
    // size must equal the number of cases exactly; a table read short or too far would change it.
    std::set<std::uint32_t> targets;
    for (const AotEdge& e : jump->edges)
      if (e.kind == "switch_case") targets.insert(*e.target);
    EXPECT_EQ(targets.size(), static_cast<std::size_t>(c.cases));
    const AotFunction* sw = function_at(p, a.at("sw"));
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(sw->complete);
    EXPECT_EQ(p.functions.size(), 2u);  // _start and sw: no case label is an entry
    // A lower bound only, because the variant that loads its bound from a literal has one data
    // word more than its table.
    EXPECT_GE(p.data_word_count, static_cast<std::uint64_t>(c.cases));
  }
}

TEST(DiscoverProgram, PointerOnlyFunctionsAfterCallsThatDoNotReturn) {
  // The literal pool holds the addresses of cb and leaf, and each of the two lies right behind a
  // call to die, which loops forever. Seen from the call alone, both look like the place where the
  // caller goes on.
  const Assembled a = assemble(
      "_start: ldr r0, =cb\nbl keep\nldr r0, =leaf\nbl keep\nbl give_up\nbl quit\nsvc #3\n.ltorg\n"
      "keep: bx lr\n"
      "give_up: push {r4, lr}\nnoret: bl die\n"
      "cb: push {r4, lr}\nmov r0, #1\npop {r4, pc}\n"
      "quit: push {r4, lr}\nbl die\n"
      "leaf: mov r0, #2\nbx lr\n"
      "stop: push {r4, lr}\nbl die\n"
      "return_site: mov r0, #3\nbx lr\n"
      "die: b die\n");
  const DiscoveredProgram p = discover_text(a);
  // The walk can also reach both by way of the resume edges, but the stored address is what makes
  // them functions of their own.
  for (const char* name : {"cb", "leaf"}) {
    const AotFunction* f = function_at(p, a.at(name));
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->evidence, "address_taken") << name;
    EXPECT_TRUE(f->complete) << name;
  }
  const AotFunction* give_up = function_at(p, a.at("give_up"));
  ASSERT_NE(give_up, nullptr);
  EXPECT_FALSE(holds_block_at(p, *give_up, a.at("cb")));
  // Discovery doesn't need to know that die never returns: the way on from the call at noret is
  // kept, but as it leads to another entry it counts as a tail edge, and cb's block stays out of
  // give_up.
  EXPECT_EQ(give_up->tail_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{a.at("noret"), a.at("cb")}}));
  // A return site that nothing points at is no entry of its own.
  EXPECT_EQ(function_at(p, a.at("return_site")), nullptr);
}

TEST(DiscoverProgram, ConstantsAddressedByAdrAfterCallsThatDoNotReturn) {
  // LDRD, LDM and VLDR through the ADR's register; each constant lies behind a
  // BL to a function that never returns and would decode as a BL into nowhere.
  const Assembled a = assemble(
      "_start: bl f\nbl g\nbl h\nsvc #3\n"
      "f: cmp r0, r1\nbcs f_fail\nadr r1, f_const\nldrd r0, r1, [r1]\nbx lr\n"
      "f_fail: push {r4, lr}\nbl die\n.balign 8\nf_const: .word 0xeb7fffff\n.word 0x01234567\n"
      "g: adr r3, g_const\nmov r2, #0\nldm r3, {r0, r1}\ncmp r0, r2\nbxne lr\nbl die\n"
      "g_const: .word 0xebffff00\n.word 0xeb00ff00\n"
      "h: adr r3, h_const\nvldr d0, [r3]\nvmov r0, r1, d0\ncmp r0, #0\nbxne lr\nbl die\n"
      "h_const: .word 0xeb7fff00\n.word 0xeb7fff00\n"
      "die: b die\n");
  // In g a MOV stands between the ADR and the LDM, so the register's value has to be followed
  // across other instructions and not just to the next one.
  const DiscoveredProgram p = discover_text(a);
  for (const char* name : {"f", "g", "h"}) {
    const AotFunction* fn = function_at(p, a.at(name));
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_TRUE(fn->complete) << name;
  }
  for (const char* name : {"f_const", "g_const", "h_const"}) {
    // The constants are eight bytes long and each load reads both words, so the second word must
    // be kept out of the blocks as well as the first.
    EXPECT_FALSE(covered(p, a.at(name))) << name;
    EXPECT_FALSE(covered(p, a.at(name) + 4)) << name;
  }
}

TEST(DiscoverProgram, ClosuresStopAtOtherEntries) {
  // A chain of calls to the next word: every BL target is an entry, and each
  // function holds its own block only.
  std::string chain = "_start: bl f0\nsvc #3\n";
  // Here the call's target and its return address are the same word, the next function. If
  // closures ran on through the return, f0 would hold 65 blocks, f1 64 and so on, 2145 in all.
  for (int k = 0; k < 64; ++k) chain += "f" + std::to_string(k) + ": bl f" + std::to_string(k + 1) + "\n";
  chain += "f64: bx lr\n";
  const DiscoveredProgram p = discover_text(assemble(chain));
  // The sum matches the number of blocks only if the closures stop at the neighbour's entry; the
  // growth for longer chains is then linear and not quadratic.
  EXPECT_EQ(memberships(p), p.blocks.size());
  for (const AotFunction& f : p.functions) EXPECT_TRUE(f.complete) << f.name;
}

TEST(DiscoverProgram, BlockMembershipsAreBounded) {
  // 64 functions branch into one shared chain of 100 blocks that is no entry:
  // copying it into each would take 64 x 101 memberships. Past the bound the
  // closures keep what they have and stay incomplete.
  std::string src;
  for (int k = 0; k < 64; ++k) src += "bl f" + std::to_string(k) + "\n";
  // The calls come first in the text because the image starts at _start; they make f0 to f63
  // entries. The label "common" is only branched to, so it is not an entry and no closure stops
  // there.
  src = "_start: " + src + "svc #3\n";
  for (int k = 0; k < 64; ++k) src += "f" + std::to_string(k) + ": mov r2, #" + std::to_string(k) + "\nb common\n";
  src += "common: ";
  for (int k = 0; k < 100; ++k) src += "subs r1, r1, #1\nbeq done\n";
  src += "done: bx lr\n";
  const Assembled a = assemble(src);
  const DiscoveredProgram p = discover_text(a);
  // There are 230 blocks: 65 in _start, 64 function bodies, 100 in the chain, and done. With 65
  // functions the bound is 4 * 230 + 65 = 985, while full copies for the 64 functions would need
  // 64 * 102 = 6528.
  EXPECT_LE(memberships(p), 4 * p.blocks.size() + p.functions.size());
  const AotFunction* first = function_at(p, a.at("f0"));
  const AotFunction* last = function_at(p, a.at("f63"));
  ASSERT_TRUE(first && last);
  EXPECT_TRUE(first->complete);
  // A full closure has 102 blocks: the function's own, the 100 of the chain, and done. f0 gets all
  // of them, and by f63 the allowance is used up.
  EXPECT_GT(first->blocks.size(), 100u);
  EXPECT_FALSE(last->complete);
  // Where the closures are cut off must not vary between runs either.
  EXPECT_EQ(discover_text(a), p);
}

// ---- The sample title built from C ----

struct Symbol {
  std::uint32_t address;
  std::string mode, name;
};

// Paths are built from the build directory, so the sample titles have to be built before these
// tests can run.
std::string fixture(const std::string& rel) { return std::string(KO2VR_BINARY_DIR) + "/fixtures/" + rel; }

// Reads lines of address, size, mode and name; the size is read only to get past it. A file that
// can't be opened is recorded as a failure and gives an empty list.
std::vector<Symbol> read_symbols(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Symbol> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string addr, size;
    Symbol s;
    f >> addr >> size >> s.mode >> s.name;
    // The address is hexadecimal. std::stoul throws when a line doesn't start with a number, which
    // ends the test instead of adding a symbol at address 0.
    s.address = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
    out.push_back(s);
  }
  return out;
}

// (start, kind) runs of the text mapping.
std::vector<std::pair<std::uint32_t, char>> read_mapping(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<std::uint32_t, char>> out;
  // Finds the keys by plain text search, not with a JSON parser. This relies on "address" coming
  // before "kind" in each object and on the address being a decimal number. Of the kind only the
  // first letter is kept.
  for (std::size_t at = text.find("\"address\""); at != std::string::npos; at = text.find("\"address\"", at + 1)) {
    const std::size_t digits = text.find_first_of("0123456789", at);
    const std::size_t kind = text.find("\"kind\"", at);
    // Starts the search behind the colon, so that the quote found is the one that opens the value
    // and not the one that closes the key.
    const std::size_t quote = text.find('"', text.find(':', kind) + 1);
    if (digits == std::string::npos || quote == std::string::npos) break;
    out.emplace_back(static_cast<std::uint32_t>(std::stoul(text.substr(digits))), text[quote + 1]);
  }
  return out;
}

struct Title {
  platform::Bytes code, exheader;
  std::vector<Symbol> symbols;
  std::vector<std::pair<std::uint32_t, char>> mapping;
};

Title load_title(const std::string& dir) {
  Title t;
  auto code = platform::read_file(fixture(dir + "/code.bin"));
  auto exh = platform::read_file(fixture(dir + "/exheader.bin"));
  EXPECT_TRUE(code.ok() && exh.ok()) << "fixture " << dir << " missing";
  // A value is taken only from a successful read. If a file is missing, the failure is already
  // recorded and the field stays empty.
  if (code.ok()) t.code = std::move(code).value();
  if (exh.ok()) t.exheader = std::move(exh).value();
  t.symbols = read_symbols(fixture(dir + "/symbols.txt"));
  t.mapping = read_mapping(fixture(dir + "/mapping.json"));
  return t;
}

// Data runs of the ELF's mapping symbols that some block covers.
std::vector<std::string> blocks_over_data(const DiscoveredProgram& p, const Title& t) {
  std::vector<std::string> out;
  const std::uint32_t text_end = p.text_address + p.text_size;
  for (std::size_t i = 0; i < t.mapping.size(); ++i) {
    if (t.mapping[i].second != 'd') continue;
    const std::uint32_t start = t.mapping[i].first;
    // The mapping stores only where runs start, so a run ends where the next begins and the last
    // one at the end of the text. This needs the entries in ascending order.
    const std::uint32_t end = i + 1 < t.mapping.size() ? t.mapping[i + 1].first : text_end;
    for (const AotBlock& b : p.blocks)
      if (b.end > start && b.start < end) out.push_back(std::to_string(b.start) + " over " + std::to_string(start));
  }
  return out;
}

// Starts of the blocks that more than one function holds.
std::vector<std::uint32_t> shared_blocks(const DiscoveredProgram& p) {
  // Counts owners by block index. The map is ordered, so the result comes out in index order, and
  // an empty list means that closures did not overlap.
  std::map<std::uint64_t, int> owners;
  for (const AotFunction& f : p.functions)
    for (std::uint64_t idx : f.blocks) ++owners[idx];
  std::vector<std::uint32_t> out;
  for (const auto& [idx, n] : owners)
    if (n > 1) out.push_back(p.blocks[idx].start);
  return out;
}

TEST(DiscoverSampleTitle, FunctionsEvidenceSwitchesAndData) {
  const Title t = load_title("sample/title");
  auto r = discover_program(t.code, t.exheader, "ctr");
  ASSERT_TRUE(r.ok()) << r.error();
  const DiscoveredProgram& p = *r;

  // Why each ARM function of the sample is an entry. apply_op is reached only
  // by the tail branch of dispatch_command, so it is part of that function,
  // not an entry of its own.
  const std::map<std::string, std::string> expected = {
      {"_start", "inventory"},          {"banner_text", "direct_target"},   {"debug_output", "direct_target"},
      {"memcpy", "direct_target"},      {"memset", "direct_target"},
      {"sleep_ticks", "direct_target"}, {"op_add", "data_pointer"},         {"op_sub", "data_pointer"},
      {"op_mul", "data_pointer"},       {"op_xor", "data_pointer"},         {"op_min", "address_taken"},
      {"op_max", "address_taken"},      {"arm_callback", "address_taken"},  {"bump_counter", "direct_target"},
      {"arm_scale", "thumb_call"},      {"dispatch_command", "direct_target"},
      {"state_name", "direct_target"},  {"tree_sum", "direct_target"},      {"fib", "direct_target"},
      {"clamp_unit", "direct_target"},  {"lerp", "direct_target"},          {"compare_float", "direct_target"},
      {"newton_sqrt", "direct_target"}, {"copy_text", "direct_target"},     {"main", "direct_target"},
  };
  std::size_t arm_symbols = 0, found = 0;
  for (const Symbol& s : t.symbols) {
    if (s.mode != "arm") continue;
    ++arm_symbols;
    const AotFunction* f = function_at(p, s.address);
    const auto want = expected.find(s.name);
    // A symbol that is missing from the table must not be an entry. This way a function added to
    // the sample fails one of these checks until it is entered in the table.
    if (want == expected.end()) {
      EXPECT_EQ(f, nullptr) << s.name << " is not reachable";
      continue;
    }
    if (!f) {
      // Notes the failure and goes on, so that one run names all the missing entries.
      ADD_FAILURE() << s.name << " is not an entry";
      continue;
    }
    ++found;
    EXPECT_EQ(f->evidence, want->second) << s.name;
    EXPECT_TRUE(f->complete) << s.name;
  }
  EXPECT_EQ(found, expected.size());
  // The one ARM symbol beyond the table is apply_op, which the next checks look for inside
  // dispatch_command.
  EXPECT_EQ(arm_symbols, expected.size() + 1);
  // No block lies in two functions: closures stop at other entries.
  EXPECT_EQ(shared_blocks(p), std::vector<std::uint32_t>{});
  std::map<std::string, std::uint32_t> by_name;
  for (const Symbol& s : t.symbols) by_name[s.name] = s.address;
  const AotFunction* dispatch = function_at(p, by_name["dispatch_command"]);
  ASSERT_NE(dispatch, nullptr);
  bool holds_apply_op = false;
  for (std::uint64_t idx : dispatch->blocks) holds_apply_op |= p.blocks[idx].start == by_name["apply_op"];
  EXPECT_TRUE(holds_apply_op);

  // The switch functions are complete with their cases.
  const std::map<std::string, std::size_t> switches = {{"dispatch_command", 9}, {"state_name", 6}};
  for (const Symbol& s : t.symbols) {
    const auto sw = switches.find(s.name);
    if (sw == switches.end()) continue;
    const AotFunction* f = function_at(p, s.address);
    ASSERT_NE(f, nullptr);
    std::set<std::uint32_t> cases;
    for (std::uint64_t idx : f->blocks)
      for (const AotEdge& e : p.blocks[idx].edges)
        if (e.kind == "switch_case") cases.insert(*e.target);
    EXPECT_GE(cases.size(), sw->second) << s.name;
    EXPECT_TRUE(f->complete) << s.name;
  }

  // Literal pools, branch tables and the ADR string are data, never code.
  EXPECT_EQ(blocks_over_data(p, t), std::vector<std::string>{});
  EXPECT_EQ(discover_program(t.code, t.exheader, "ctr").value(), p);
}

TEST(DiscoverShapesTitle, EveryReachableFunctionCompleteAndAlone) {
  const Title t = load_title("sample/shapes");
  auto r = discover_program(t.code, t.exheader, "ctr");
  ASSERT_TRUE(r.ok()) << r.error();
  const DiscoveredProgram& p = *r;
  // Nothing calls the hand-written routines of start.S but _start, nor format_core.
  const std::set<std::string> unreachable = {"banner_text", "debug_output", "sleep_ticks", "format_core"};
  std::set<std::uint32_t> arm_starts;
  std::map<std::string, std::uint32_t> by_name;
  for (const Symbol& s : t.symbols) {
    by_name[s.name] = s.address;
    if (s.mode != "arm") continue;
    // Takes in the unreachable functions too: this set serves to prove that each entry found is
    // the start of a real function, while the branch below rejects the unreachable ones.
    arm_starts.insert(s.address);
    const AotFunction* f = function_at(p, s.address);
    if (unreachable.count(s.name)) {
      EXPECT_EQ(f, nullptr) << s.name;
      continue;
    }
    ASSERT_NE(f, nullptr) << s.name << " is not an entry";
    EXPECT_TRUE(f->complete) << s.name;
  }
  // No case label, constant or padding is an entry; no block is in two functions.
  for (const AotFunction& f : p.functions) EXPECT_TRUE(arm_starts.count(f.entry)) << f.name;
  EXPECT_EQ(shared_blocks(p), std::vector<std::uint32_t>{});
  EXPECT_EQ(blocks_over_data(p, t), std::vector<std::string>{});
  // Both large switches dispatch through their whole table.
  for (const char* name : {"switch_257", "switch_300"}) {
    const AotFunction* f = function_at(p, by_name[name]);
    ASSERT_NE(f, nullptr);
    std::size_t cases = 0;
    // Adds up edges and not distinct targets, so several indices that lead to the same body all
    // count.
    for (std::uint64_t idx : f->blocks)
      for (const AotEdge& e : p.blocks[idx].edges) cases += e.kind == "switch_case";
    EXPECT_GE(cases, std::string(name) == "switch_257" ? 257u : 300u) << name;
  }
  // The callback behind give_up's call to fatal is a function of its own.
  const AotFunction* give_up = function_at(p, by_name["give_up"]);
  ASSERT_NE(give_up, nullptr);
  EXPECT_FALSE(holds_block_at(p, *give_up, by_name["on_event"]));
  // The same result on every run and for every number of threads.
  for (std::size_t threads : {1, 2, 3, 8}) EXPECT_EQ(discover_program(t.code, t.exheader, "ctr", threads).value(), p);
}

// Every step of the discovery shares its thread count: no more threads run
// beside the calling one than the count leaves, and one thread is the calling
// one alone.
TEST(DiscoverShapesTitle, KeepsToItsThreadCount) {
  const Title t = load_title("sample/shapes");
  for (std::size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    // The peak and the running total belong to the whole process. The peak is reset so that
    // earlier tests don't show in it; the total is compared with its value from before the call.
    platform::reset_most_threads_at_once();
    const std::size_t before = platform::thread_counts().started;
    ASSERT_TRUE(discover_program(t.code, t.exheader, "ctr", threads).ok());
    const platform::ThreadCounts after = platform::thread_counts();
    // The calling thread is one of the allowed ones, so a count of 8 leaves room for 7 more, and a
    // count of 1 for none.
    EXPECT_LE(after.most_at_once, threads - 1);
    if (threads == 1) EXPECT_EQ(after.started, before);
    else EXPECT_GT(after.started, before);
  }
}

// gcc's LDRLS PC tables where the case labels look like stored pointers: in
// token_weight, which only a pointer kept in main's literal pool reaches, and
// in format_core, which nothing reaches.
TEST(DiscoverShapesTitle, CaseLabelsOfLateTablesAreNoEntries) {
  const Title t = load_title("sample/shapes");
  const DiscoveredProgram p = discover_program(t.code, t.exheader, "ctr").value();
  std::map<std::string, Symbol> by_name;
  for (const Symbol& s : t.symbols) by_name[s.name] = s;
  std::uint32_t weight_end = 0, format_end = 0;
  // The pairs carry pointers, so the loop fills in the two variables outside it.
  for (const auto& [name, end] : {std::pair<const char*, std::uint32_t*>{"token_weight", &weight_end},
                                  {"format_core", &format_end}}) {
    // The symbol's end: the next symbol's start.
    *end = 0xFFFFFFFF;
    // Only symbols at a higher address count, so others at the same address don't make the range
    // empty. The smallest of them is the end, whatever the order of the file.
    for (const Symbol& s : t.symbols)
      if (s.address > by_name[name].address) *end = std::min(*end, s.address);
  }
  auto inside = [](std::uint32_t a, std::uint32_t from, std::uint32_t to) { return a >= from && a < to; };
  const std::uint32_t weight = by_name["token_weight"].address, format = by_name["format_core"].address;

  const AotFunction* f = function_at(p, weight);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->complete);
  EXPECT_EQ(f->tail_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{}));
  // Compares the blocks the function holds with the targets of its switch. A label mistaken for an
  // entry would split the function: its block would be missing from "held", and an entry would
  // turn up inside the range.
  std::set<std::uint32_t> held, cases;
  for (std::uint64_t idx : f->blocks) held.insert(p.blocks[idx].start);
  for (std::uint64_t idx : f->blocks)
    for (const AotEdge& e : p.blocks[idx].edges)
      if (e.kind == "switch_case") cases.insert(*e.target);
  EXPECT_EQ(cases.size(), 9u);
  for (std::uint32_t c : cases) {
    EXPECT_TRUE(held.count(c)) << std::hex << c;
    EXPECT_EQ(function_at(p, c), nullptr) << std::hex << c;
  }
  for (const AotFunction& g : p.functions) {
    EXPECT_TRUE(g.entry == weight || !inside(g.entry, weight, weight_end)) << g.name;
    EXPECT_FALSE(inside(g.entry, format, format_end)) << g.name;
  }
  // Stronger than having no entry there: the walk must not have made a single block in code that
  // nothing reaches.
  for (const AotBlock& b : p.blocks) EXPECT_FALSE(inside(b.start, format, format_end)) << std::hex << b.start;
}

// One runner's flows over growing seeds, which go on from its earlier walks
// and scans, against flows worked out from nothing, on real compiler output.
TEST(DiscoverShapesTitle, RepeatedFlowsMatchFreshOnes) {
  const Title t = load_title("sample/shapes");
  const SegmentLayout layout = segment_layout_from_exheader(t.exheader);
  const auto text = static_cast<std::uint32_t>(layout.text.size);
  const flow::CodeImage image(t.code, layout.text.address, text);
  std::vector<std::uint32_t> arm;
  for (const Symbol& s : t.symbols)
    if (s.mode == "arm") arm.push_back(s.address);
  // Makes sure that each of the three growing steps really adds seeds.
  ASSERT_GT(arm.size(), 8u);
  for (std::size_t threads : {1, 4}) {
    // The runner lives across the steps, so from the second step on it has earlier results to
    // build on. The flow it is compared with starts from nothing each time.
    flow::FlowRunner runner(image, threads);
    std::vector<std::uint32_t> seeds{layout.text.address};
    for (std::size_t step = 0; step < 4; ++step) {
      // Every third symbol more each time, then the same seeds again.
      for (std::size_t k = step; step < 3 && k < arm.size(); k += 3) seeds.push_back(arm[k]);
      const flow::FlowResult again = runner.address_aware_flow(seeds);
      // Same seeds and the same number of threads, so that reuse of earlier work is the only
      // difference. The pass count must agree as well, since discovery reports it.
      const flow::FlowResult fresh = flow::address_aware_flow(image, seeds, threads);
      EXPECT_EQ(again.reached, fresh.reached) << step;
      EXPECT_EQ(again.invalid, fresh.invalid) << step;
      EXPECT_EQ(again.targets, fresh.targets) << step;
      EXPECT_EQ(again.leaders, fresh.leaders) << step;
      EXPECT_EQ(again.data_words, fresh.data_words) << step;
      EXPECT_EQ(again.resume, fresh.resume) << step;
      EXPECT_EQ(again.data_refs, fresh.data_refs) << step;
      EXPECT_EQ(again.address_taken, fresh.address_taken) << step;
      EXPECT_EQ(again.passes, fresh.passes) << step;
    }
  }
  // The scan with a memo of other scans, against the scan alone, for reached
  // maps that differ here and there.
  const flow::TextMarks marks = flow::compute_text_marks(image);
  // Kept over all the rounds: the entries left by earlier maps are what could wrongly be used for
  // a later one.
  flow::ScanMemo memo;
  flow::Bitmap reached = flow::address_aware_flow(image, {layout.text.address}).reached;
  for (std::size_t round = 0; round < 6; ++round) {
    // A few words in one place: the other slices come from the memo.
    for (std::size_t i = round * 4099 % reached.size(), k = 0; k < 24 && i + k < reached.size(); ++k)
      reached[i + k] ^= 1;
    // In rounds 2 and 5 the whole map is replaced by that of a flow from all ARM symbols, so the
    // memo also meets a large change and not only the 24 flipped words.
    if (round % 3 == 2) reached = flow::address_aware_flow(image, arm).reached;
    // The reference scan uses one thread and no memo, the other two threads and the memo, so a
    // difference in either respect shows up here.
    const flow::DataScan alone = flow::scan_data_words(image, marks, reached, true, 1);
    const flow::DataScan with = flow::scan_data_words(image, marks, reached, true, 2, &memo);
    EXPECT_EQ(with.data, alone.data) << round;
    EXPECT_EQ(with.targets, alone.targets) << round;
    EXPECT_EQ(flow::data_refs_of(image, with, nullptr), flow::data_refs_of(image, alone, nullptr)) << round;
  }
}

}  // namespace
}  // namespace ctr_discover::discover
