// Link time and output size of a synthetic title plugin: 16 shard units with
// 50,000 framed functions between them (each with unwind records, calls to
// other shards and to runtime imports, local branches) and one data unit
// whose tables reference every function, as the compile driver produces;
// linked on one thread and on eight.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "a64_elf/builder.hpp"
#include "a64_elf/et_dyn.hpp"

namespace {

using namespace a64_elf;

constexpr int kShards = 16;
constexpr int kRuntimeImports = 12;

std::string fn_name(int i) { return "ko2vr_afast_" + std::to_string(0x100000 + 4 * i); }

CompiledObjectUnit build_shard(int shard, int functions) {
  A64ObjectBuilder b;
  for (int i = shard; i < functions; i += kShards) {
    b.align(16);
    SymId f = b.define_func_sym(fn_name(i), true);
    b.cfi_startproc();
    b.emit_instruction_word(0xA9BF7BFD);  // stp x29, x30, [sp, #-16]!
    b.cfi_def_cfa_offset(16);
    b.cfi_offset(29, -16);
    b.cfi_offset(30, -8);
    LabelId loop = b.new_label(), out = b.new_label();
    b.bind_label(loop);
    const int body = 8 + (i * 7919) % 64;
    for (int w = 0; w < body; ++w) b.emit_instruction_word(0x8B020020 + (w & 7));  // add x0, x1, x2 ...
    b.emit_cbz_label(1, 0, out);
    b.emit_bl_sym(b.intern_sym(fn_name((i * 31 + 7) % functions)));
    b.emit_bl_sym(b.intern_sym("ko2vr_asm_runtime_" + std::to_string(i % kRuntimeImports)));
    b.emit_b_cond_label(1, loop);
    b.bind_label(out);
    b.emit_instruction_word(0xA8C17BFD);  // ldp x29, x30, [sp], #16
    b.emit_instruction_word(0xD65F03C0);
    b.cfi_endproc();
    b.set_sym_size(f);
  }
  auto r = std::move(b).into_compiled_unit();
  if (!r.ok()) platform::die(r.error());
  return std::move(r).value();
}

CompiledObjectUnit build_data_unit(int functions) {
  A64ObjectBuilder b;
  b.define_func_sym("ko2vr_title_rust_aot_query", false);
  b.emit_adrp_sym(0, b.intern_sym("gKo2vrRustAotPluginDescriptor"));
  b.emit_add_lo12_sym(0, 0, b.intern_sym("gKo2vrRustAotPluginDescriptor"));
  b.emit_instruction_word(0xD65F03C0);
  b.switch_section(".rodata", SHF_ALLOC, 8);
  b.define_object_sym("ko2vr_dispatch_rows", true);
  for (int i = 0; i < functions; ++i) {
    b.emit_data_u32(0x100000 + 4 * i);
    b.emit_data_u32(0);
    b.add_sym_reloc(b.current_offset() - 4, b.intern_sym(fn_name(i)), R_AARCH64_ABS32, 0);
  }
  b.switch_section(".data.rel.ro", SHF_ALLOC | SHF_WRITE, 8);
  b.define_object_sym("gKo2vrRustAotPluginDescriptor", true);
  for (int i = 0; i < 32; ++i) {
    b.emit_data_u64(0);
    b.add_sym_reloc(b.current_offset() - 8, b.intern_sym("ko2vr_dispatch_rows"), R_AARCH64_ABS64, 8 * i);
  }
  b.switch_bss(64);
  b.emit_zero_bytes(1 << 20);
  auto r = std::move(b).into_compiled_unit();
  if (!r.ok()) platform::die(r.error());
  return std::move(r).value();
}

std::vector<CompiledObjectUnit> build_plugin(int functions) {
  std::vector<CompiledObjectUnit> units;
  for (int s = 0; s < kShards; ++s) units.push_back(build_shard(s, functions));
  units.push_back(build_data_unit(functions));
  return units;
}

// Arguments: functions, link threads.
void BM_LinkPlugin(benchmark::State& state) {
  const int functions = static_cast<int>(state.range(0));
  const auto units = build_plugin(functions);
  et_dyn::EtDynOutput last;
  for (auto _ : state) {
    auto r = et_dyn::link_aarch64_et_dyn(units, static_cast<std::size_t>(state.range(1)));
    if (!r.ok()) platform::die(r.error());
    last = std::move(r).value();
    benchmark::DoNotOptimize(last.bytes.data());
  }
  state.counters["file_bytes"] = static_cast<double>(last.file_size);
  state.counters["rx_bytes"] = static_cast<double>(last.rx_size);
  state.counters["eh_frame_bytes"] = static_cast<double>(last.eh_frame_size);
  state.counters["dyn_relocs"] = static_cast<double>(last.dyn_reloc_count);
  state.counters["functions_per_s"] =
      benchmark::Counter(static_cast<double>(functions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkPlugin)->Args({50000, 1})->Args({100000, 1})->Args({100000, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

// Filling the builders and finishing the units, for comparison with the link.
void BM_BuildUnits(benchmark::State& state) {
  const int functions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto units = build_plugin(functions);
    benchmark::DoNotOptimize(units.data());
  }
}
BENCHMARK(BM_BuildUnits)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
