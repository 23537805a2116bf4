// The binary interface between the title plugin and the Switch runtime: the
// record offsets that generated words carry, the fixed host registers of
// compiled code, the exit pair and its codes, the imported entry points and
// the plugin's own data symbols. Everything here is a constant; the generated
// code, the helper stubs, the dispatch routines and any runtime (including the
// test runtime, which is C) must agree on every value, so they live in one
// header and nowhere else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace arm32_to_a64::runtime_abi {

// Context record (`Ko2vrWholeAotContext`, x20).
namespace ctx {
inline constexpr std::uint32_t kMemory = 0x00;    // u64 address of the memory object
inline constexpr std::uint32_t kCounters = 0x10;  // u64 address of the counter block
inline constexpr std::uint32_t kBudget = 0x4c;    // u32 block budget copy
}  // namespace ctx

// Counter block (u64 counters).
namespace counters {
inline constexpr std::uint32_t kBudgetExits = 0x30;  // exits with code 3
inline constexpr std::uint32_t kFaultExits = 0x38;   // exits with code 4
}  // namespace counters

// Architectural state (`Ko2vrAotArchitecturalState`, x21).
namespace state {
inline constexpr std::uint32_t gpr(std::uint32_t n) { return 4 * n; }  // r0-r14, u32
inline constexpr std::uint32_t kLr = 0x38;                             // r14
inline constexpr std::uint32_t kFlagN = 0x3c;                          // one byte each, 0 or 1
inline constexpr std::uint32_t kFlagZ = 0x3d;
inline constexpr std::uint32_t kFlagC = 0x3e;
inline constexpr std::uint32_t kFlagV = 0x3f;
inline constexpr std::uint32_t kStatus = 0x48;  // u32 status word
inline constexpr std::uint32_t kStatusQBit = 27;
}  // namespace state

// Frame record (`Ko2vrWholeAotFrame`): its first u64 is the VFP block address.
namespace frame {
inline constexpr std::uint32_t kVfpBlock = 0x00;
}

// VFP state block (x23).
namespace vfp {
inline constexpr std::uint32_t kFpscr = 0x44;                                 // u32
inline constexpr std::uint32_t kTpidruro = 0x48;                              // u32, CP15 user thread register
inline constexpr std::uint32_t sreg(std::uint32_t n) { return 0x4c + 4 * n; }  // S0-S31, u32
inline constexpr std::uint32_t kExclusiveAddress = 0xcc;                      // u32
inline constexpr std::uint32_t kExclusiveValue = 0xd0;                        // u64
inline constexpr std::uint32_t kExclusiveState = 0xd8;                        // u16, 0 = none
inline constexpr std::uint32_t kExclusiveArmed = 0x100;                       // the state while armed: | access size
}  // namespace vfp

// Memory object (at context +0; x22 holds its address + kRegionTable).
namespace mem {
inline constexpr std::uint32_t kWriteGeneration = 0x38;  // u64
inline constexpr std::uint32_t kStampBias = 0x40;        // u64, exclusive-monitor stamp = generation - this
inline constexpr std::uint32_t kWrapByte = 0x48;         // u8, cleared when the generation wraps
inline constexpr std::uint32_t kPageTable = 0x50;        // u64 address of the guest page table
inline constexpr std::uint32_t kRegionTable = 0x58;      // 4096 x u64, inline
inline constexpr std::uint32_t kRegionCount = 4096;
// The same fields as signed offsets from x22.
inline constexpr std::int32_t kWriteGenerationFromX22 = -0x20;
inline constexpr std::int32_t kWrapByteFromX22 = -0x10;
inline constexpr std::int32_t kPageTableFromX22 = -0x08;
static_assert(kWriteGenerationFromX22 == std::int32_t(kWriteGeneration) - std::int32_t(kRegionTable));
static_assert(kWrapByteFromX22 == std::int32_t(kWrapByte) - std::int32_t(kRegionTable));
static_assert(kPageTableFromX22 == std::int32_t(kPageTable) - std::int32_t(kRegionTable));
}  // namespace mem

// Guest page table (x19): one u64 per 4 KiB page, indexed by address >> 12.
// Entries are biased: entry = host address of the page - guest address of the
// page, so host = entry + guest address; 0 = go through the runtime.
namespace page_table {
inline constexpr std::uint32_t kPageShift = 12;
inline constexpr std::uint32_t kEntryCount = 1u << 20;
}  // namespace page_table

// Region table: one u64 per 1 MiB region (address >> 20) pointing to 256 page
// records (bits 12-19), 0 = no direct writes in the region.
namespace region {
inline constexpr std::uint32_t kRegionShift = 20;
inline constexpr std::uint32_t kRecordsPerRegion = 256;
inline constexpr std::uint32_t kRecordSize = 32;
inline constexpr std::uint32_t kRecordHost = 0x08;        // u64 plain host address of the page, 0 = none
inline constexpr std::uint32_t kRecordGeneration = 0x10;  // u64 generation of the last direct store
}  // namespace region

// Entry record returned by `ko2vr_afast_find_entry`; the word at +0 is not read.
namespace entry_record {
inline constexpr std::uint32_t kOwnerPc = 0x04;    // u32 entry pc of the owning function
inline constexpr std::uint32_t kFastEntry = 0x08;  // u64 host address of its fast entry
}  // namespace entry_record

// Fast entry cache: 2048 buckets of two u64 slots. A slot is
// guest pc << 32 | (u32)(host entry - cache address); offset 0 = no entry,
// bit 0 set = enter with w0 = 1 at the offset with bit 0 cleared.
namespace fast_cache {
inline constexpr std::uint32_t kBuckets = 2048;
inline constexpr std::uint32_t kBytes = kBuckets * 16;
inline constexpr std::uint32_t bucket(std::uint32_t pc) { return ((pc ^ (pc >> 11)) >> 2) & 0x7ff; }
}  // namespace fast_cache

// Sampling areas (plugin data, only with sample profiling).
namespace sampling {
inline constexpr std::uint32_t kHelperCountSlots = 16;
inline constexpr std::uint32_t kSlowRecords = 16384;
inline constexpr std::uint32_t kSlowRecordSize = 64;  // +0 u32 owning pc, +8 + 8c u64 counter c
inline constexpr std::uint32_t kSlowCounterBase = 8;
inline constexpr std::uint32_t kRuntimeCallPcBase = 0xF0000001;  // sample pc = base + slot
inline constexpr std::uint32_t slow_record(std::uint32_t pc) { return (pc >> 2) & 0x3fff; }
// Helper-count slots.
inline constexpr std::uint32_t kSlotVfpExec = 0;
inline constexpr std::uint32_t kSlotZeroCheck = 1;
inline constexpr std::uint32_t kSlotRuntimeRead = 2;
inline constexpr std::uint32_t kSlotRuntimeWrite = 3;
inline constexpr std::uint32_t kSlotReadCheck = 4;
inline constexpr std::uint32_t kSlotBlockLoad = 5;
inline constexpr std::uint32_t kSlotBlockStore = 6;
inline constexpr std::uint32_t kSlotIndirect = 7;
inline constexpr std::uint32_t kSlotTailIndirect = 8;
inline constexpr std::uint32_t kSlotIndirectExternal = 12;
inline constexpr std::uint32_t kSlotRunLoopLookup = 13;
// Slow-path counters of the slots that have one.
inline constexpr std::uint32_t kSlowRuntimeRead = 0;
inline constexpr std::uint32_t kSlowRuntimeWrite = 1;
inline constexpr std::uint32_t kSlowBlockLoad = 2;
inline constexpr std::uint32_t kSlowBlockStore = 3;
inline constexpr std::uint32_t kSlowVfpExec = 4;
inline constexpr std::uint32_t kSlowReadCheck = 5;
}  // namespace sampling

// Fixed host registers of compiled code.
namespace reg {
inline constexpr std::uint32_t kPageTable = 19;
inline constexpr std::uint32_t kContext = 20;
inline constexpr std::uint32_t kState = 21;
inline constexpr std::uint32_t kRegionTable = 22;
inline constexpr std::uint32_t kVfpBlock = 23;
inline constexpr std::uint32_t kParkedFlags = 24;  // guest NZCV in bits 31-28
inline constexpr std::uint32_t kBudget = 4;        // w4
inline constexpr std::uint32_t kWriteGeneration = 3;
inline constexpr std::uint32_t kMemCache0 = 16;  // w16, w17: memory-cache registers
inline constexpr std::uint32_t kMemCache1 = 17;
inline constexpr std::uint32_t kMemCacheReset = 0x2000;
inline constexpr std::uint32_t kStubOutcome = 12;  // w12, 0 = done
// Fast entry of a compiled function: w3 = guest pc, w0 = 0 at its own entry.
inline constexpr std::uint32_t kEntryPc = 3;
inline constexpr std::uint32_t kEntryResume = 0;
}  // namespace reg

// Exit pair: x0 = pc << 32 | code, x1 = argument.
enum class ExitCode : std::uint32_t {
  Return = 0,           // x0 = 0: continue at the guest link register
  Continue = 1,         // continue at pc
  Supervisor = 2,       // x1 = immediate
  BudgetExhausted = 3,  // block budget used up
  MemoryFault = 4,      // x1 = fault detail
  ViaRuntime = 5,       // continue at pc through the runtime
};

inline constexpr std::uint64_t exit_pair(std::uint32_t pc, ExitCode code) {
  return std::uint64_t{pc} << 32 | static_cast<std::uint32_t>(code);
}

// Entry points the runtime provides (imports of the plugin).
namespace import {
inline constexpr const char* kRead8 = "ko2vr_asm_read8";
inline constexpr const char* kRead16 = "ko2vr_asm_read16";
inline constexpr const char* kRead32 = "ko2vr_asm_read32";
inline constexpr const char* kRead64 = "ko2vr_asm_read64";
inline constexpr const char* kWrite8 = "ko2vr_asm_write8";
inline constexpr const char* kWrite16 = "ko2vr_asm_write16";
inline constexpr const char* kWrite32 = "ko2vr_asm_write32";
inline constexpr const char* kWrite64 = "ko2vr_asm_write64";
inline constexpr const char* kLdm = "ko2vr_asm_ldm";
inline constexpr const char* kStm = "ko2vr_asm_stm";
inline constexpr const char* kExecMisc = "ko2vr_asm_exec_misc";
inline constexpr const char* kExecVfp = "ko2vr_asm_exec_vfp";
inline constexpr const char* kCallExternal = "ko2vr_asm_call_external";
inline constexpr const char* kCallIndirect = "ko2vr_asm_call_indirect";
inline constexpr const char* kExecuteIndirect = "Ko2vrNativeGame::GeneratedWholeAot::ExecuteKo2vrWholeAotIndirect";
inline constexpr const char* kExecuteTailIndirect =
    "Ko2vrNativeGame::GeneratedWholeAot::ExecuteKo2vrWholeAotTailIndirect";
inline constexpr const char* kFindEntry = "ko2vr_afast_find_entry";
inline constexpr const char* kRunBlockHook = "ko2vr_asm_run_block_hook";  // never imported by plugin output
}  // namespace import

// Symbols the plugin defines.
namespace sym {
inline constexpr const char* kQuery = "ko2vr_title_rust_aot_query";  // the only exported data entry
inline constexpr const char* kDescriptor = "gKo2vrRustAotPluginDescriptor";
inline constexpr const char* kFastEntryCache = "gKo2vrAotFastEntryCache";
inline constexpr const char* kSamplePc = "gKo2vrAotSamplePc";
inline constexpr const char* kHelperCounts = "gKo2vrAotHelperCounts";
inline constexpr const char* kFnSlow = "gKo2vrAotFnSlow";
inline constexpr const char* kEntryPoints = "gKo2vrRustAotEntryPoints";
inline constexpr const char* kDispatchPageOffsets = "gKo2vrRustAotDispatchPageOffsets";
inline constexpr const char* kDispatchEntries = "gKo2vrRustAotDispatchEntries";
inline constexpr const char* kSampleFnNames = "gKo2vrRustAotSampleFnNames";
inline constexpr const char* kSampleFns = "gKo2vrRustAotSampleFns";
inline constexpr const char* kIndirect = "ko2vr_afast_indirect";
inline constexpr const char* kTailIndirect = "ko2vr_afast_tail_indirect";
inline constexpr const char* kRunLoop = "ko2vr_afast_run_loop";
inline constexpr const char* kCallOne = "ko2vr_afast_call_one";
inline constexpr const char* kDispatchSection = ".text.ko2vr_afast_dispatch";
// A compiled function's fast entry: "ko2vr_afast_{:08x}" of its entry address.
inline constexpr const char* kFastEntryPrefix = "ko2vr_afast_";
inline std::string fast_entry(std::uint32_t entry) {
  char name[24];
  std::snprintf(name, sizeof name, "ko2vr_afast_%08x", entry);
  return name;
}
}  // namespace sym

// Plugin descriptor (160 bytes), returned by the query function for version 1.
namespace descriptor {
inline constexpr std::uint32_t kQueryVersion = 1;
inline constexpr std::uint32_t kSize = 160;
inline constexpr std::uint32_t kMagic0 = 0;  // u32 1
inline constexpr std::uint32_t kSizeField = 4;  // u32 160
inline constexpr std::uint32_t kWord8 = 8;      // u32 2
inline constexpr std::uint32_t kWord12 = 12;    // u32 3
inline constexpr std::uint32_t kFlags = 16;     // bit 0: vfp_mode != 0; bit 1: sampling
inline constexpr std::uint32_t kFlagVfp = 1u << 0;
inline constexpr std::uint32_t kFlagSampling = 1u << 1;
inline constexpr std::uint32_t kPageShift = 20;
inline constexpr std::uint32_t kFirstPage = 24;
inline constexpr std::uint32_t kLastPage = 28;
inline constexpr std::uint32_t kLoadBase = 32;
inline constexpr std::uint32_t kEntryPoints = 40;
inline constexpr std::uint32_t kRowCount = 48;
inline constexpr std::uint32_t kDispatchEntries = 56;
inline constexpr std::uint32_t kPageOffsets = 64;
inline constexpr std::uint32_t kPageOffsetCount = 72;
inline constexpr std::uint32_t kRunLoop = 80;
inline constexpr std::uint32_t kCallOne = 88;
inline constexpr std::uint32_t kFastEntryCache = 96;
inline constexpr std::uint32_t kSamplePc = 104;
inline constexpr std::uint32_t kHelperCounts = 112;
inline constexpr std::uint32_t kFnSlow = 120;
inline constexpr std::uint32_t kSampleFns = 128;
inline constexpr std::uint32_t kSampleFnCount = 136;
inline constexpr std::uint32_t kSampleFnNames = 144;
inline constexpr std::uint32_t kSampleFnNamesSize = 152;
}  // namespace descriptor

// Dispatch row (12 bytes): pc, owner word (pc ^ 1 for a rejected function
// entry), u32 offset of the owner's fast entry from the load base.
namespace dispatch_row {
inline constexpr std::uint32_t kSize = 12;
inline constexpr std::uint32_t kPc = 0;
inline constexpr std::uint32_t kOwner = 4;
inline constexpr std::uint32_t kFastEntryOffset = 8;
}  // namespace dispatch_row

}  // namespace arm32_to_a64::runtime_abi
