// Evidence scans on llvm-mc images: absolute and PC-relative code pointers,
// self-relative tables, the unwinder's index and ARM functions called from
// Thumb code.
#include "ctr_discover/evidence.hpp"

#include <gtest/gtest.h>

#include "ctr_discover/test_assembler.hpp"

namespace ctr_discover::discover {
namespace {

using testing::assemble;
using testing::Assembled;

// Load address of the assembled images; subtracting it from a symbol gives the image offset.
constexpr std::uint32_t kBase = 0x100000;

// Text up to "text_end", read-only data from the next page ("ro" .. "ro_end").
struct Image {
  Assembled a;
  SegmentLayout layout;
  std::uint32_t text_size = 0;
  explicit Image(const std::string& src) : a(assemble(src)) {
    // Without a text_end label the whole image is text, literals included. Without an ro label
    // that span keeps size 0, as the data span does in every image, and the scans find no words in
    // it.
    text_size = a.symbols.count("text_end") ? a.at("text_end") - kBase : static_cast<std::uint32_t>(a.bytes.size());
    layout.text = {0, text_size, kBase};
    if (a.symbols.count("ro")) layout.ro = {a.at("ro") - kBase, a.at("ro_end") - a.at("ro"), a.at("ro")};
  }
  flow::CodeImage code_image() const { return flow::CodeImage(a.bytes, kBase, text_size); }
};

AddressSet addresses(const Image& img, std::initializer_list<const char*> labels) {
  AddressSet out;
  for (const char* l : labels) out.insert(img.a.at(l));
  return out;
}

TEST(DataCodePointers, OnlyAlignedTextAddresses) {
  // Only g qualifies: g + 2 is not aligned, text_end is the first address past the text, and f - 4
  // lies below it.
  const Image img("f: bx lr\ng: bx lr\ntext_end:\n.balign 4096, 0\n"
                  "ro: .word g\n.word g + 2\n.word text_end\n.word f - 4\nro_end:\n");
  EXPECT_EQ(data_code_pointers(img.a.bytes, img.layout), addresses(img, {"g"}));
  // A span that reaches past the image is clipped to whole words inside it.
  SegmentLayout clipped = img.layout;
  clipped.ro.size = 0x10000;
  EXPECT_EQ(data_code_pointers(img.a.bytes, clipped), addresses(img, {"g"}));
}

TEST(PcRelativeCodePointers, LiteralPlusPc) {
  struct Case {
    const char* name;
    const char* use;  // after "site: add rX, pc, r3"
    const char* dest;
    bool found;
  };
  // Each row changes only what happens to the sum after the ADD. In the compared and overwritten
  // rows a later bx r0 would count, but the instruction before it settles the search first.
  const Case cases[] = {
      {"branch through it", "bx r0", "r0", true},
      {"moved into pc", "mov pc, r0", "r0", true},
      {"stored", "str r0, [sp]", "r0", true},
      {"loaded through", "ldr r1, [r0]", "r0", false},
      {"argument of a call", "bl g", "r0", true},
      {"not an argument register", "bl g", "r4", false},
      {"compared", "cmp r1, r0\nbx r0", "r0", false},
      {"overwritten", "mov r0, #1\nbx r0", "r0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The site is at 0x100004, so PC reads as 0x10000C. The target is at 0x100014 and the literal
    // is 8, which adds up to the target again.
    const Image img(std::string("ldr r3, lit\nsite: add ") + c.dest + ", pc, r3\n" + c.use +
                    "\nb .\ng: bx lr\ntarget: push {r4, lr}\npop {r4, pc}\nlit: .word target - (site + 8)\n");
    const AddressSet got = pc_relative_code_pointers(img.a.bytes, img.layout);
    EXPECT_EQ(got, c.found ? addresses(img, {"target"}) : AddressSet{});
  }
  // The branch goes to the very next instruction, yet it empties the register slots, so the ADD
  // finds no literal for r3.
  const Image forgotten("ldr r3, lit\nb next\nnext: add r0, pc, r3\nbx r0\n"
                        "target: bx lr\nlit: .word target - (next + 8)\n");
  EXPECT_TRUE(pc_relative_code_pointers(forgotten.a.bytes, forgotten.layout).empty());
}

TEST(PcRelativeCodePointers, AdrToPushOfLr) {
  const Image direct("adr r1, f\nb .\nf: push {r4, lr}\npop {r4, pc}\ng: mov r0, #0\nbx lr\n");
  EXPECT_EQ(pc_relative_code_pointers(direct.a.bytes, direct.layout), addresses(direct, {"f"}));
  const Image not_push("adr r1, g\nb .\nf: push {r4, lr}\npop {r4, pc}\ng: mov r0, #0\nbx lr\n");
  EXPECT_TRUE(pc_relative_code_pointers(not_push.a.bytes, not_push.layout).empty());
  // ADR yields g at 0x100014, which is a pop and is rejected; subtracting 4 gives f at 0x100010, a
  // push of LR. This checks that the adjusted value is tried as well.
  const Image adjusted("adr r1, g\nsub r1, r1, #4\nb .\nnop\nf: push {r4, lr}\ng: pop {r4, pc}\n");
  EXPECT_EQ(pc_relative_code_pointers(adjusted.a.bytes, adjusted.layout), addresses(adjusted, {"f"}));
}

// n self-relative words in read-only data, to ARM code or (odd) Thumb code.
std::string table_source(const std::string& kinds) {
  std::string s = "b .\n";
  for (std::size_t k = 0; k < kinds.size(); ++k) s += "a" + std::to_string(k) + ": mov r0, #" + std::to_string(k) + "\nbx lr\n";
  s += ".thumb\n";
  // The .type directive marks the label as a Thumb function, so a word that refers to it comes out
  // odd. The ARM functions are plain labels and give even targets.
  for (std::size_t k = 0; k < kinds.size(); ++k)
    s += ".type t" + std::to_string(k) + ", %function\nt" + std::to_string(k) + ": push {r4, lr}\npop {r4, pc}\n";
  s += ".arm\n.balign 4\ntext_end:\n.balign 4096, 0\nro:\n";
  for (std::size_t k = 0; k < kinds.size(); ++k)
    s += kinds[k] == 'a' ? ".word a" + std::to_string(k) + " - .\n" : ".word t" + std::to_string(k) + " - .\n";
  s += "ro_end:\n";
  return s;
}

TEST(DataRelativePointers, RunsOfEight) {
  // Seven words are too few for either scan. In the third table the Thumb words cut the ARM run
  // into two and four, while the Thumb scan sees one run of eight. In the last, eight ARM words
  // come first, so both scans succeed.
  for (const std::string kinds : {"aaaaaaa", "aaaaaaaa", "aattaaaa", "aaaaaaaatt"}) {
    SCOPED_TRACE(kinds);
    const Image img(table_source(kinds));
    const flow::CodeImage image = img.code_image();
    AddressSet arm, thumb;
    std::size_t run = 0, longest = 0;
    for (char k : kinds) {
      run = k == 'a' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    // Both letters keep the Thumb scan's run going, so the table's length alone decides; the ARM
    // scan needs eight consecutive a's.
    if (kinds.size() >= 8) {
      for (std::size_t k = 0; k < kinds.size(); ++k)
        if (kinds[k] == 't') thumb.insert(img.a.at("t" + std::to_string(k)));
    }
    if (longest >= 8) {
      for (std::size_t k = 0; k < kinds.size(); ++k)
        if (kinds[k] == 'a') arm.insert(img.a.at("a" + std::to_string(k)));
    }
    EXPECT_EQ(data_relative_code_pointers(img.a.bytes, img.layout, image), arm);
    EXPECT_EQ(data_relative_thumb_pointers(img.a.bytes, img.layout, image), thumb);
  }
}

// Functions f0..f(n-1), a personality routine and a Thumb function in the
// text; in read-only data an unwind table entry naming the personality and an
// index of the given functions in the given order (f1 refers to the table
// entry, "t" is the Thumb function, the others cannot unwind).
std::string unwind_source(const std::vector<std::string>& order) {
  std::string s;
  for (int k = 0; k < 9; ++k) s += "f" + std::to_string(k) + ": push {r4, lr}\npop {r4, pc}\n";
  // The nop pads the two-byte Thumb function to a whole word before the assembler returns to ARM
  // code.
  s += "personality: bx lr\n.thumb\nt: bx lr\nnop\n.arm\ntext_end:\n.balign 4096, 0\n";
  s += "ro: extab: .word (personality - .) & 0x7fffffff\n.word 0\n";
  for (const std::string& f : order) {
    const std::string target = f == "t" ? "t + 1" : f;
    // The mask clears bit 31 and leaves a 31-bit offset, as an index entry needs. The offset
    // -0xFB8, for instance, is stored as 0x7FFFF048.
    s += ".word (" + target + " - .) & 0x7fffffff\n";
    s += f == "f1" ? ".word (extab - .) & 0x7fffffff\n" : ".word 1\n";
  }
  return s + "ro_end:\n";
}

TEST(UnwindIndexPointers, AscendingRunsOfEight) {
  // The Thumb function is the eighth entry: it completes the run but is missing from the expected
  // set. The personality routine is there because f1 refers to the table entry.
  const std::vector<std::string> eight{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "t"};
  const std::vector<std::string> seven{"f0", "f1", "f2", "f3", "f4", "f5", "f6"};
  // With f4 after f5 the index splits into runs of five and three, neither long enough.
  const std::vector<std::string> unsorted{"f0", "f1", "f2", "f3", "f5", "f4", "f6", "f7"};
  {
    const Image img(unwind_source(eight));
    // The table entry in front of the index also reads as one entry, for the personality routine.
    // f0 has a lower address, so that run ends at length one and the scan steps on by words to the
    // real index.
    EXPECT_EQ(unwind_index_code_pointers(img.a.bytes, img.layout, img.code_image()),
              addresses(img, {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "personality"}));
  }
  for (const auto& order : {seven, unsorted}) {
    const Image img(unwind_source(order));
    EXPECT_TRUE(unwind_index_code_pointers(img.a.bytes, img.layout, img.code_image()).empty());
  }
  // The index cut off by the image's end gives no entry past it.
  const Image img(unwind_source(eight));
  // The last 8 bytes are the eighth entry. The layout still claims the full size, so the scan must
  // stop at the image's end, and seven entries remain.
  const std::vector<std::uint8_t> cut(img.a.bytes.begin(), img.a.bytes.end() - 8);
  EXPECT_TRUE(unwind_index_code_pointers(cut, img.layout, flow::CodeImage(cut, kBase, img.text_size)).empty());
}

TEST(ThumbCalledArmFunctions, BlxFromThumb) {
  // The first BLX sits at 0x10000E and the nop moves the second to 0x100014, so both alignments of
  // the call are decoded. arm_c is found only if the walk also follows the BL into th2.
  const Image img(
      "b .\n"
      "arm_a: bx lr\n"
      "arm_b: bx lr\n"
      ".thumb\n.type th, %function\n"
      "th: push {r4, lr}\n"
      "blx arm_a\n"
      "nop\n"
      "blx arm_b\n"
      "bl th2\n"
      "pop {r4, pc}\n"
      ".type th2, %function\nth2: blx arm_c\nbx lr\n"
      ".arm\n.balign 4\narm_c: bx lr\ntext_end:\n");
  const std::uint32_t th = img.a.at("th");
  const AddressSet got = thumb_called_arm_functions(img.a.bytes, img.layout, {{kBase, th | 1}}, {}, {});
  EXPECT_EQ(got, addresses(img, {"arm_a", "arm_b", "arm_c"}));
}

TEST(ThumbCalledArmFunctions, FunctionAfterThumbReturn) {
  // No call leads to next; it begins in the halfword right after the pop that ends th.
  const Image img(
      "b .\narm_a: bx lr\narm_b: bx lr\n"
      ".thumb\n.type th, %function\n"
      "th: push {r4, lr}\nblx arm_a\npop {r4, pc}\n"
      ".type next, %function\nnext: push {r4, lr}\nblx arm_b\npop {r4, pc}\n"
      ".arm\n.balign 4\ntext_end:\n");
  const std::vector<ThumbCall> pairs{{kBase, img.a.at("th") | 1}};
  // With an empty predicate the search behind returns is skipped, so arm_b stays unfound.
  EXPECT_EQ(thumb_called_arm_functions(img.a.bytes, img.layout, pairs, {}, {}), addresses(img, {"arm_a"}));
  const std::function<bool(std::uint32_t)> none_reached = [](std::uint32_t) { return false; };
  EXPECT_EQ(thumb_called_arm_functions(img.a.bytes, img.layout, pairs, {}, none_reached),
            addresses(img, {"arm_a", "arm_b"}));
  // When the ARM walk is said to cover every word, the push at next is taken for ARM code and not
  // walked.
  const std::function<bool(std::uint32_t)> all_reached = [](std::uint32_t) { return true; };
  EXPECT_EQ(thumb_called_arm_functions(img.a.bytes, img.layout, pairs, {}, all_reached), addresses(img, {"arm_a"}));
}

TEST(ThumbCalledArmFunctions, TargetOutsideTheText) {
  // The label far is in the image but exactly at text_end, the first address outside the text, so
  // the decoded BLX target is dropped.
  const Image img(".thumb\n.type th, %function\nth: blx far\nbx lr\n.arm\n.balign 4\ntext_end:\nfar: bx lr\n");
  EXPECT_TRUE(thumb_called_arm_functions(img.a.bytes, img.layout, {{kBase, img.a.at("th") | 1}}, {}, {}).empty());
}

}  // namespace
}  // namespace ctr_discover::discover
