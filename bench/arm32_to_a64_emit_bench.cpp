// Cost per emitted word on the hot paths of function emission: the emitter sink's
// push (flag-park test and cache upkeep), bitmask-immediate encoding, and lowering a
// full main stream into the object builder.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/encode.hpp"
#include "arm32_to_a64/code/emit_ops.hpp"

namespace {

using namespace arm32_to_a64;

// A mix of the words translators push: guest-file loads and stores, ALU, compares.
std::vector<uint32_t> word_mix() {
  std::vector<uint32_t> w;
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) {
    const uint32_t r = rng() % 15, h = rng() % 16;
    switch (i % 5) {
      case 0: w.push_back(0xB94002A0 | r << 10 | h); break;             // LDR Wh, [x21, #4r]
      case 1: w.push_back(0x0B000000 | h << 16 | 9 << 5 | 9); break;     // ADD W9, W9, Wh
      case 2: w.push_back(0x7100001F | h << 5); break;                   // CMP Wh, #0
      case 3: w.push_back(0xB90002A0 | r << 10 | h); break;              // STR Wh, [x21, #4r]
      case 4: w.push_back(0x2A0003E0 | h << 16 | 12); break;             // MOV W12, Wh
    }
  }
  return w;
}

void BM_EmitListPush(benchmark::State& state) {
  const auto words = word_mix();
  ColdBuf stream(4096);
  bool in_nzcv = false, nz = false, pending = false, used = false;
  std::optional<CondCache> cc;
  GprCache gpr;
  VfpCache vfp;
  gpr.fill(kNoHost);
  vfp.fill(kNoHost);
  for (auto _ : state) {
    stream.clear();
    EmitSink sink{stream, in_nzcv, nz, pending, cc, used, gpr, vfp};
    for (uint32_t w : words) {
      sink.emit_list_push(w);
      in_nzcv = pending = (w & 0x7F000000) == 0x71000000;  // a compare leaves flags to park
    }
    benchmark::DoNotOptimize(stream.size());
  }
  state.SetItemsProcessed(state.iterations() * words.size());
}
BENCHMARK(BM_EmitListPush);

void BM_EncodeLogicalImm(benchmark::State& state) {
  std::vector<uint64_t> values;
  std::mt19937_64 rng(2);
  for (int i = 0; i < 4096; ++i) values.push_back(i % 2 ? rng() : (0xFFull << (i % 56)));
  for (auto _ : state) {
    for (uint64_t v : values) benchmark::DoNotOptimize(a64_elf::encode::encode_logical_imm(v, true));
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_EncodeLogicalImm);

void BM_FlushIntoBuilder(benchmark::State& state) {
  a64_elf::A64ObjectBuilder labels;
  ColdBuf stream(4096);
  for (uint32_t i = 0; i < 4096; ++i) {
    if (i % 8 == 7) {
      stream.push({ColdKind::BCondLabel, 1, i % 64});
    } else {
      stream.emit_word(0x0B000000 | (i & 31));
    }
  }
  for (auto _ : state) {
    a64_elf::A64ObjectBuilder b;
    for (int i = 0; i < 64; ++i) b.new_label();
    stream.flush_into(b);
    benchmark::DoNotOptimize(b.current_offset());
  }
  state.SetItemsProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_FlushIntoBuilder);

}  // namespace
