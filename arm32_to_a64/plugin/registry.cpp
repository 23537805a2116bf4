// Dispatch rows come from one sorted list of claims, so the table is sorted
// and each address owned once by construction; the data unit is written in a fixed
// order with one relocation per pointer word, so its bytes depend only on the
// program.
#include "arm32_to_a64/plugin/registry.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "arm32_to_a64/runtime/runtime_abi.hpp"

namespace arm32_to_a64::registry {
namespace {

namespace abi = runtime_abi;
using a64_elf::A64ObjectBuilder;
using a64_elf::SymId;

// Writes little-endian whatever the host's byte order. There is no bounds check, so the vector
// must already be sized to hold at + 4 bytes.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

// Query function: cmp w0, #1; b.ne L; adrp/add x0 = descriptor; ret; L: mov x0, xzr; ret.
constexpr std::uint32_t kCmpW0One = 0x7100041F;
constexpr std::uint32_t kCondNe = 1;
constexpr std::uint32_t kRet = 0xD65F03C0;
constexpr std::uint32_t kMovX0Zero = 0xAA1F03E0;

}  // namespace

// One sort of (address, claim) keys instead of an ordered map: a program has
// tens of thousands of block starts, and a map node for each was the larger
// part of the data unit's time. The claim is 0 for an entry, else one more
// than the listing function's index, so the first key of each address names
// its owner.
std::vector<DispatchRow> compute_entry_owners(const std::vector<ir::IrFunction>& functions) {
  std::vector<std::uint64_t> keys;
  std::size_t listed = functions.size();
  // A function without block starts contributes its resume points instead. The same choice is made
  // when the keys are filled in below, and the two must agree for the reservation to be exact.
  for (const auto& f : functions) listed += (f.block_starts.empty() ? f.resume_points : f.block_starts).size();
  keys.reserve(listed);
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const auto& f = functions[i];
    // Claim 0 sorts ahead of every listing claim, so a function's own entry wins over another
    // function that lists the same address as a block start.
    keys.push_back(std::uint64_t{f.entry} << 32);
    for (std::uint32_t address : f.block_starts.empty() ? f.resume_points : f.block_starts)
      keys.push_back(std::uint64_t{address} << 32 | (i + 1));
  }
  // Sorting orders by address first and claim second. If the functions at index 0 and 2 both list
  // 0x1010, the claims are 1 and 3, the lower comes first and function 0 owns the address.
  std::sort(keys.begin(), keys.end());
  std::vector<DispatchRow> rows;
  rows.reserve(keys.size());
  for (std::uint64_t key : keys) {
    const auto pc = std::uint32_t(key >> 32);
    const auto claim = std::uint32_t(key);
    // Later keys of an address are losing claims or duplicates, and dropping them keeps one row
    // per address.
    if (!rows.empty() && rows.back().pc == pc) continue;
    rows.push_back({pc, claim == 0 ? pc : functions[claim - 1].entry});
  }
  return rows;
}

DispatchTableData build_dispatch_table_data_with_reject(const std::vector<ir::IrFunction>& functions,
                                                        const ir::AddressSet& reject) {
  DispatchTableData t;
  t.entries = compute_entry_owners(functions);
  const std::size_t n = t.entries.size();
  // Without rows there is no front or back to read, so the page bounds keep their initial values.
  if (n > 0) {
    t.first_page = t.entries.front().pc >> 12;
    t.last_page = t.entries.back().pc >> 12;
  }
  std::size_t row = 0;
  // Stores for each page the index of its first row, plus one closing offset, so a page's rows run
  // from its offset to the next. Rows 0x100000, 0x100010, 0x100100 and 0x101000 give pages 0x100
  // and 0x101 and offsets 0, 3, 4. An empty page repeats the next page's offset. The counter is 64
  // bits wide because p * 4096 reaches 2^32 after the last page of the address space.
  for (std::uint64_t p = t.first_page; p <= std::uint64_t{t.last_page} + 1; ++p) {
    while (row < n && t.entries[row].pc < p * 4096) ++row;
    t.page_offsets.push_back(std::uint32_t(row));
  }
  t.reject = reject;
  // Must agree with the shifts by 12 and the 4096 above, as it is copied into the descriptor.
  t.page_shift = 12;
  return t;
}

platform::Result<a64_elf::CompiledObjectUnit> build_plugin_data_unit(const DispatchTableData& table,
                                                                    const std::vector<ir::IrFunction>& functions,
                                                                    std::uint8_t vfp_mode, bool sample_profile) {
  A64ObjectBuilder b;
  // Alignment comes before the symbol, so the symbol marks the aligned address and not the
  // padding. Each caller then emits the contents and sets the size, in that order.
  auto define_object = [&](const char* name, std::uint64_t align) {
    b.align(align);
    return b.define_object_sym(name, /*hidden=*/true);
  };

  b.switch_bss(4096);
  const SymId cache = define_object(abi::sym::kFastEntryCache, 4096);
  // Zeroed entries are empty ones: their tag is 0, which matches no nonzero pc, so a first probe
  // falls through to the lookup.
  b.emit_zero_bytes(abi::fast_cache::kBytes);
  b.set_sym_size(cache);

  // These stay empty without sampling, and the pointer loop further down then leaves their
  // descriptor fields zero.
  std::optional<SymId> sample_pc, helper_counts, fn_slow, sample_names, sample_fns;
  if (sample_profile) {
    sample_pc = define_object(abi::sym::kSamplePc, 4);
    b.emit_zero_bytes(4);
    b.set_sym_size(*sample_pc);
    helper_counts = define_object(abi::sym::kHelperCounts, 8);
    b.emit_zero_bytes(8 * abi::sampling::kHelperCountSlots);
    b.set_sym_size(*helper_counts);
    fn_slow = define_object(abi::sym::kFnSlow, 64);
    b.emit_zero_bytes(std::size_t{abi::sampling::kSlowRecords} * abi::sampling::kSlowRecordSize);
    b.set_sym_size(*fn_slow);
  }

  b.switch_section(".rodata", a64_elf::SHF_ALLOC, 8);
  const std::size_t rows = table.entries.size();
  // The row tables go in as whole byte runs: tens of thousands of rows, one
  // append each.
  const SymId entry_points = define_object(abi::sym::kEntryPoints, 4);
  std::vector<std::uint8_t> words(rows * 4);
  for (std::size_t k = 0; k < rows; ++k) put_u32(words, 4 * k, table.entries[k].pc);
  b.emit_bytes(words);
  // An empty table gets one zero word so that the object has contents. The descriptor's row count
  // is still 0.
  if (rows == 0) b.emit_data_u32(0);
  b.set_sym_size(entry_points);

  const SymId page_offsets = define_object(abi::sym::kDispatchPageOffsets, 4);
  for (std::uint32_t v : table.page_offsets) b.emit_data_u32(v);
  b.set_sym_size(page_offsets);

  // Rows of (pc, owner or rejected pc ^ 1, owner's fast entry address).
  const SymId dispatch = define_object(abi::sym::kDispatchEntries, 4);
  // Taken before the rows are emitted, because the relocations below need the section offset of
  // the first row.
  const std::size_t rows_at = b.current_offset();
  // The third word of each row stays zero here and is filled through its relocation.
  words.assign(rows * 12, 0);
  for (std::size_t k = 0; k < rows; ++k) {
    const auto& r = table.entries[k];
    // Rejection applies to a function's own entry row. Flipping bit 0 makes the owner differ from
    // the pc, so 0x100100 is stored with 0x100101, while the fast entry address is still written.
    // Block starts of a rejected function keep their true owner.
    const bool rejected_entry = r.pc == r.owner && table.reject.count(r.pc) != 0;
    put_u32(words, 12 * k, r.pc);
    put_u32(words, 12 * k + 4, rejected_entry ? r.pc ^ 1 : r.owner);
  }
  b.emit_bytes(words);
  // Many rows share an owner, so the symbol name is built and interned once per owner and then
  // reused.
  std::unordered_map<std::uint32_t, SymId> owner_syms;
  for (std::size_t k = 0; k < rows; ++k) {
    const std::uint32_t owner = table.entries[k].owner;
    auto it = owner_syms.find(owner);
    if (it == owner_syms.end()) it = owner_syms.emplace(owner, b.intern_sym(abi::sym::fast_entry(owner))).first;
    // Row k has its address word at byte 12 * k + 8. The field is 32 bits wide, so the linked
    // address has to fit in it.
    b.add_sym_reloc(rows_at + 12 * k + 8, it->second, a64_elf::R_AARCH64_ABS32, 0);
  }
  if (rows == 0)
    for (int i = 0; i < 3; ++i) b.emit_data_u32(0);
  b.set_sym_size(dispatch);

  std::size_t sample_count = 0, blob_size = 0;
  if (sample_profile) {
    std::vector<std::pair<std::uint32_t, const std::string*>> pairs;
    for (const auto& f : functions) pairs.emplace_back(f.entry, &f.name);
    // The sort is stable, so functions with equal entries keep their input order and the output
    // stays reproducible.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    // The leading zero byte makes offset 0 an empty string, so no function's name starts there.
    // Names "ab" and "c" give offsets 1 and 4.
    std::vector<std::uint8_t> blob{0};
    std::vector<std::uint32_t> offsets;
    for (const auto& [entry, name] : pairs) {
      offsets.push_back(std::uint32_t(blob.size()));
      blob.insert(blob.end(), name->begin(), name->end());
      blob.push_back(0);
    }
    sample_names = define_object(abi::sym::kSampleFnNames, 4);
    b.emit_bytes(blob);
    b.set_sym_size(*sample_names);
    sample_fns = define_object(abi::sym::kSampleFns, 4);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      b.emit_data_u32(pairs[i].first);
      b.emit_data_u32(offsets[i]);
    }
    b.set_sym_size(*sample_fns);
    sample_count = pairs.size();
    blob_size = blob.size();
  }

  // Both are defined by the dispatch routines in shard 0, so this unit just refers to them and the
  // link resolves them.
  const SymId run_loop = b.intern_sym(abi::sym::kRunLoop);
  const SymId call_one = b.intern_sym(abi::sym::kCallOne);

  // The section is writable because the descriptor's pointers are relocated when the plugin is
  // loaded.
  const std::size_t data_sec = b.switch_section(".data.rel.ro", a64_elf::SHF_WRITE | a64_elf::SHF_ALLOC, 8);
  const SymId desc = define_object(abi::sym::kDescriptor, 8);
  namespace d = abi::descriptor;
  const std::size_t base = b.current_offset();
  std::vector<std::uint8_t> bytes(d::kSize, 0);
  put_u32(bytes, d::kMagic0, 1);
  put_u32(bytes, d::kSizeField, d::kSize);
  put_u32(bytes, d::kWord8, 2);
  put_u32(bytes, d::kWord12, 3);
  // Any nonzero mode sets the same flag; the mode's value itself is not stored.
  put_u32(bytes, d::kFlags, (vfp_mode != 0 ? d::kFlagVfp : 0) | (sample_profile ? d::kFlagSampling : 0));
  put_u32(bytes, d::kPageShift, table.page_shift);
  put_u32(bytes, d::kFirstPage, table.first_page);
  put_u32(bytes, d::kLastPage, table.last_page);
  put_u64(bytes, d::kRowCount, rows);
  put_u64(bytes, d::kPageOffsetCount, table.page_offsets.size());
  put_u64(bytes, d::kSampleFnCount, sample_count);
  put_u64(bytes, d::kSampleFnNamesSize, blob_size);
  b.emit_bytes(bytes);
  b.set_sym_size(desc);

  // A relative relocation with no symbol and addend 0 makes the loader store the load address
  // itself in this field.
  b.add_section_reloc(data_sec, a64_elf::ElfReloc{std::nullopt, "", base + d::kLoadBase, 0, a64_elf::R_AARCH64_RELATIVE});
  const std::pair<std::uint32_t, std::optional<SymId>> pointers[] = {
      {d::kEntryPoints, entry_points}, {d::kDispatchEntries, dispatch}, {d::kPageOffsets, page_offsets},
      {d::kRunLoop, run_loop},         {d::kCallOne, call_one},         {d::kFastEntryCache, cache},
      {d::kSamplePc, sample_pc},       {d::kHelperCounts, helper_counts}, {d::kFnSlow, fn_slow},
      {d::kSampleFns, sample_fns},     {d::kSampleFnNames, sample_names},
  };
  for (const auto& [offset, sym] : pointers)
    if (sym) b.add_sym_reloc(base + offset, *sym, a64_elf::R_AARCH64_ABS64, 0);

  b.switch_section(".text", a64_elf::SHF_ALLOC | a64_elf::SHF_EXECINSTR, 4);
  b.align(4);
  const a64_elf::LabelId null_result = b.new_label();
  // The one symbol defined here that is not hidden, so that it can be found from outside the
  // plugin. It returns the descriptor for argument 1 and null for any other value.
  const SymId query = b.define_func_sym(abi::sym::kQuery, /*hidden=*/false);
  // The function uses no stack and saves no register, so the frame record needs nothing between
  // its start and end.
  b.cfi_startproc();
  b.emit_instruction_word(kCmpW0One);
  b.emit_b_cond_label(kCondNe, null_result);
  // adrp yields the descriptor's 4 KiB page and the add supplies the low 12 bits, so both must
  // name the same symbol and register.
  b.emit_adrp_sym(0, desc);
  b.emit_add_lo12_sym(0, 0, desc);
  b.emit_instruction_word(kRet);
  b.bind_label(null_result);
  b.emit_instruction_word(kMovX0Zero);
  b.emit_instruction_word(kRet);
  b.cfi_endproc();
  b.set_sym_size(query);

  return std::move(b).into_compiled_unit();
}

}  // namespace arm32_to_a64::registry
