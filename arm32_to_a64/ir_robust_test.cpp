// What discovery returns for damaged and random titles, through the IR build
// and every analysis: each completes, and the same input gives the same IR
// and the same answers on a second run and on any number of threads.
#include "arm32_to_a64/ir.hpp"

#include <gtest/gtest.h>

#include "arm32_to_a64/interprocedural_flags.hpp"
#include "arm32_to_a64/liveness.hpp"
#include "arm32_to_a64/program_info.hpp"
#include "ctr_discover/discover.hpp"
#include "platform/fs.hpp"
#include "tests/fixtures/fixture_paths.hpp"
#include "tests/support/mutate.hpp"

namespace arm32_to_a64 {
namespace {

using ir::AddressSet;
using ir::IrFunction;
using mutate::Bytes;

Bytes load(std::string_view rel) {
  auto b = platform::read_file(ko2vr_fixtures::sample(rel));
  EXPECT_TRUE(b.ok()) << rel << " missing: build ko2vr_fixtures";
  return b.ok() ? *b : Bytes{};
}

struct Analyses {
  liveness::InterproceduralFlags flags;
  program_info::AsmProgramInfo info;
  std::vector<liveness::FunctionLiveness> live;
  bool operator==(const Analyses&) const = default;
};

// As the compile driver calls them: call targets outside the compiled
// functions are extra entries, every function is a fast-dispatch entry.
Analyses analyse(const std::vector<IrFunction>& fns) {
  AddressSet entries, extra;
  for (const auto& f : fns) entries.insert(f.entry);
  for (const auto& f : fns)
    for (auto [site, target] : f.calls)
      if (!entries.count(target)) extra.insert(target);
  abi::ExternalAccessMap ext;
  Analyses a;
  a.flags = liveness::compute_interprocedural_flags_with_ext(fns, extra, ext, false);
  a.info = program_info::compute_asm_program_info_ex(fns, extra, ext, entries, true);
  for (const auto& f : fns) a.live.push_back(liveness::analyze_function_liveness(f, &a.flags, true));
  return a;
}

void build_and_analyse_twice(const Bytes& code, const Bytes& exheader, const std::string& label) {
  auto program = ctr_discover::discover::discover_program(code, exheader, "ctr");
  if (!program.ok()) return;  // discovery's own messages are checked beside it
  const auto one = ir::build_ir_from_program(*program, code, std::nullopt, {}, 1);
  EXPECT_TRUE(ir::build_ir_from_program(*program, code, std::nullopt, {}, 8) == one) << label;
  const Analyses first = analyse(one);
  EXPECT_TRUE(analyse(one) == first) << label;
}

TEST(IrRobust, DamagedTitles) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  build_and_analyse_twice(code, exheader, "undamaged");
  mutate::Rng rng(91);
  for (int i = 0; i < 30; ++i) {
    Bytes bad = code;
    for (int k = 0; k < 16; ++k) bad = mutate::damage(bad, rng);
    build_and_analyse_twice(bad, exheader, "code damage #" + std::to_string(i));
  }
  constexpr std::size_t kFields[] = {0x10, 0x14, 0x18, 0x20, 0x24, 0x28, 0x30, 0x34, 0x38, 0x3C};
  for (int i = 0; i < 20; ++i)
    build_and_analyse_twice(code, mutate::damage(exheader, rng, kFields), "exheader damage #" + std::to_string(i));
}

TEST(IrRobust, RandomTitles) {
  const Bytes exheader = load("title/exheader.bin");
  ASSERT_FALSE(exheader.empty());
  mutate::Rng rng(92);
  for (int i = 0; i < 10; ++i) {
    const Bytes code = mutate::random_bytes(rng, 4096 + 4 * rng.below(1024));
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x18, static_cast<std::uint32_t>(code.size()));
    build_and_analyse_twice(code, exh, "random image #" + std::to_string(i));
  }
}

// The title's code placed where addresses wrap or end at the top of the
// 32-bit space: branch targets and pointers computed from it must not wrap
// into the image.
TEST(IrRobust, CodeAtTheTopOfTheAddressSpace) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  const std::uint32_t top = static_cast<std::uint32_t>(0x100000000ull - code.size()) & ~0xFFFu;
  for (std::uint32_t base : {0u, 0x1000u, 0x80000000u, 0xFFFF0000u, top, top + 0x1000u, 0xFFFFF000u}) {
    Bytes exh = exheader;
    mutate::put_le32(exh, 0x10, base);
    build_and_analyse_twice(code, exh, "text at " + std::to_string(base));
  }
}

// The title's own instructions in random order with random branches, calls,
// returns and pointers: many functions with tangled control flow.
TEST(IrRobust, ShuffledTitles) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  const std::uint32_t base = 0x00100000;
  const std::size_t text = std::size_t{exheader[0x18]} | std::size_t{exheader[0x19]} << 8 | std::size_t{exheader[0x1A]} << 16;
  ASSERT_GT(text, 0u);
  Bytes exh = exheader;
  mutate::put_le32(exh, 0x10, base);
  mutate::Rng rng(93);
  for (int i = 0; i < 60; ++i)
    build_and_analyse_twice(mutate::shuffled_code(code, text, base, rng), exh, "shuffled title #" + std::to_string(i));
}

// A 64 KiB text of shuffled instructions, ro and data pages after it.
TEST(IrRobust, LargeShuffledTitles) {
  const Bytes code = load("title/code.bin"), exheader = load("title/exheader.bin");
  ASSERT_FALSE(code.empty() || exheader.empty());
  constexpr std::uint32_t base = 0x00100000, text = 0x10000;
  Bytes exh = exheader;
  const std::uint32_t words[] = {base, text / 0x1000, text, 0, base + text, 1, 0x1000, 0, base + text + 0x1000, 1, 0x1000, 0x1000};
  for (std::size_t k = 0; k < std::size(words); ++k) mutate::put_le32(exh, 0x10 + 4 * k, words[k]);
  const Bytes big = mutate::tile(code, 0x638, text + 0x2000);
  mutate::Rng rng(94);
  for (int i = 0; i < 6; ++i)
    build_and_analyse_twice(mutate::shuffled_code(big, text, base, rng), exh, "large shuffled title #" + std::to_string(i));
}

}  // namespace
}  // namespace arm32_to_a64
