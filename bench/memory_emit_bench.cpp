// Emission of every guest load, store and block transfer of the large generated
// title through the memory emitter, one emission context per function as a
// shard worker builds it. Counters: the memory instructions, and the A64 words
// per instruction on the fast path (main stream) and on the slow path (cold stream).
#include <benchmark/benchmark.h>

#include <vector>

#include "arm32_to_a64/emitter/memory/memory.hpp"
#include "bench/large_title_program.hpp"

namespace {

using namespace arm32_to_a64;


enum class Form { None, Single, Extra, Block };

Form form_of(std::uint32_t w) {
  if ((w >> 28) == 0xF) return Form::None;
  if ((w & 0x0C000000) == 0x04000000 && (w & 0x02000010) != 0x02000010) return Form::Single;
  if ((w & 0x0E000090) == 0x00000090 && (w & 0x60) != 0 && ((w >> 20) & 1 || (w & 0x40))) return Form::Extra;
  if ((w & 0x0E000000) == 0x08000000) return Form::Block;
  return Form::None;
}

void BM_EmitEveryMemoryInstruction(benchmark::State& state) {
  const auto& p = bench_support::large_title_program();
  std::size_t insns = 0, hot = 0, cold = 0;
  for (auto _ : state) {
    insns = hot = cold = 0;
    emit_context::Emission em(p);
    for (const auto& f : p.functions) {
      auto e = em.context(f);
      emitter::MemoryEmitter m(e);
      for (const auto& b : f.blocks)
        for (const auto& insn : b.insns) {
          const Form form = form_of(insn.word);
          if (form == Form::None) continue;
          if (form == Form::Single) m.emit_single_memory(insn.word, insn.address, 3);
          if (form == Form::Extra) m.emit_extra_memory(insn.word, insn.address);
          if (form == Form::Block) m.emit_block_transfer_with_sp_adj(insn.word, insn.address, 0, 0);
          ++insns;
          for (const auto& op : e.main_stream().ops()) hot += op.kind == ColdKind::InsnWord ? 1 : 0;
          for (const auto& op : e.cold_stream().ops()) cold += op.kind == ColdKind::InsnWord ? 1 : 0;
          e.main_stream().clear();
          e.cold_stream().clear();
        }
    }
    benchmark::DoNotOptimize(insns);
  }
  state.counters["memory_insns"] = double(insns);
  state.counters["hot_words_per_insn"] = insns ? double(hot) / double(insns) : 0;
  state.counters["cold_words_per_insn"] = insns ? double(cold) / double(insns) : 0;
  state.counters["insns_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmitEveryMemoryInstruction)->Unit(benchmark::kMillisecond);

}  // namespace
