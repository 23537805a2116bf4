// ET_DYN linker (see et_dyn.hpp). One Linker object holds the tables of one
// call: symbol maps, section classes and addresses, the import lists and the
// file image, which is allocated once at its loaded size and filled in place.
// Layout of the file, every address equal to its offset:
//   ELF header, 3 program headers, .dynsym at 232, .dynstr, .rela.dyn,
//   .rela.plt, PLT (16-aligned), text (with a branch island when it spans
//   128 MiB), rodata, .eh_frame  |4096|  .dynamic, GOT, data, then bss.
#include "a64_elf/et_dyn.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "a64_elf/eh_frame.hpp"
#include "a64_elf/encode.hpp"
#include "platform/thread.hpp"

namespace a64_elf::et_dyn {
namespace {

using platform::fail;

constexpr std::uint64_t kEhdrSize = 64;
constexpr std::uint64_t kPhdrSize = 56;
constexpr std::uint64_t kShdrSize = 64;
constexpr std::uint64_t kDynsymAt = kEhdrSize + 3 * kPhdrSize;  // 232
constexpr std::uint64_t kEntSize = 24;                          // dynsym and rela records
constexpr std::uint64_t kPltEntry = 16;
// The writable part starts on a fresh multiple of this, so the two loadable segments never share a
// 4096-byte page with different permissions.
constexpr std::uint64_t kPage = 4096;
// The farthest forward reach of a 26-bit branch. While the PLT and text together span less than
// this, every branch between them reaches directly and no island is needed.
constexpr std::uint64_t kIslandThreshold = 0x7FFFFFC;  // 128 MiB - 4
// Laying out the island moves sections and can push more branches out of reach; the spare entries
// absorb that without another pass.
constexpr std::uint64_t kIslandSlack = 64;             // spare entries per planning pass
// The field holds 26 signed bits counted in words of 4 bytes, which gives 2^27 bytes either way.
constexpr std::int64_t kBranch26Reach = std::int64_t(1) << 27;

// PLT stub: ADRP x16, page of the GOT slot; LDR x16, [x16, #slot low 12]
// (encoded by enc_ldst_uimm); BR x16; NOP.
constexpr std::uint32_t kPltAdrpX16 = 0x90000010;
constexpr std::uint32_t kPltBrX16 = 0xD61F0200;
constexpr std::uint32_t kX16 = 16;

// Section header names, in the order they enter .shstrtab.
constexpr const char* kShNames[] = {".dynsym", ".text", ".eh_frame", ".dynstr", ".dynamic", ".shstrtab"};

// Returns bare digits; the callers write the 0x themselves. Sixteen digits and the terminator fit
// in the buffer.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

template <class T>
std::string dec(T v) {
  return std::to_string(v);
}

// Half open, as in two's complement: -reach can be encoded and +reach cannot.
bool in_reach(std::int64_t d, std::int64_t reach) { return d >= -reach && d < reach; }
// The remainder of a negative multiple of 4 is still 0, so the test works for backward branches
// too.
bool branch_reaches(std::int64_t d) { return d % 4 == 0 && in_reach(d, kBranch26Reach); }

// Keeps the low bits of v, which turns a negative offset into its two's complement field. It
// checks no range, so callers must do that first. With v = -1 it yields the mask of the field:
// field(-1, 12, 10) is 0x3FFC00.
std::uint32_t field(std::int64_t v, unsigned bits, unsigned shift) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & ((std::uint64_t(1) << bits) - 1))
         << shift;
}
// Splits a 21-bit value: the low two bits go to 29-30 and the other 19 to 5-23. The value 5
// becomes 0x20000020.
std::uint32_t adr_fields(std::int64_t v) { return field(v, 2, 29) | field(v >> 2, 19, 5); }
constexpr std::uint32_t kAdrFieldMask = 0x60FFFFE0;  // immlo 29-30, immhi 5-23

bool is_branch26(std::uint32_t t) { return t == R_AARCH64_JUMP26 || t == R_AARCH64_CALL26; }

// value is an offset inside the section, not an address; the address can be formed once the
// section has been placed.
struct GlobalDef {
  std::size_t unit = 0;
  std::size_t section = 0;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t kind = 0;
  std::uint8_t visibility = 0;
};

struct LocalDef {
  std::size_t section = 0;
  std::uint64_t value = 0;
};

struct SecRef {
  std::size_t unit = 0;
  std::size_t section = 0;
};

// Where a relocation's name or section leads.
struct Target {
  // External is the default, so a value-initialised Target means that no input unit defines the
  // name.
  enum Kind { External, Internal } kind = External;
  std::size_t unit = 0, section = 0;  // internal: the defining section
  std::uint64_t value = 0;            // internal: offset inside it
};

// What classification finds in one unit: the resolutions in section order
// (with the first of each section), the imports and the .rela.dyn count.
struct UnitRelocs {
  // Holds one entry for each relocation, including those without a symbol, so that an entry can be
  // found by its position in the section.
  std::vector<Target> resolved;
  std::vector<std::size_t> first;
  // Ordered sets, so the import order does not depend on the order of the relocations or on the
  // threads.
  std::set<std::string_view> plt, data;
  std::uint64_t dyn_count = 0;
};

// The private steps share the tables below and rely on those filled by earlier steps; link() fixes
// their order. Tables are appended to and never cleared, and the image is moved out at the end, so
// one object serves one call.
class Linker {
 public:
  Linker(std::span<const CompiledObjectUnit> units, std::size_t threads) : units_(units), threads_(threads) {}
  platform::Result<EtDynOutput> link();

 private:
  platform::Result<void> collect_symbols();
  platform::Result<void> classify_relocations();
  platform::Result<void> classify_unit(std::size_t u, const std::vector<bool>& applied, UnitRelocs& out) const;
  void form_classes();
  std::uint64_t layout_text(std::optional<std::size_t> anchor, std::uint64_t reserve, std::uint64_t* island_at);
  platform::Result<void> plan_island();
  platform::Result<std::vector<std::uint64_t>> collect_island_targets() const;
  void build_eh_frame_bytes();
  platform::Result<void> patch_eh_frame();
  void layout_rw();
  platform::Result<void> write_plt();
  void copy_sections();
  platform::Result<void> write_island();
  platform::Result<void> apply_relocations();
  platform::Result<void> apply_section(const SecRef& where, std::vector<RawRela>& rela);
  platform::Result<void> apply_one(const SecRef& where, const ElfReloc& r, const Target& t, std::vector<RawRela>& rela);
  void write_dynamic_tables();
  void append_section_headers();
  void write_headers();

  Target resolve(std::size_t unit, const ElfReloc& r) const;
  // Resolution of relocation i of a section, as classification found it.
  const Target& resolved(std::size_t unit, std::size_t section, std::size_t i) const {
    // flat_base_ turns unit and section into one running section number, and reloc_base_ turns
    // that into the section's first entry. If the unit starts at 3, its section 1 is number 4.
    return resolved_[reloc_base_[flat_base_[unit] + section] + i];
  }
  std::uint64_t addr(std::size_t unit, std::size_t section) const { return addr_[flat_base_[unit] + section]; }
  const ElfSection& sec(const SecRef& s) const { return units_[s.unit].sections[s.section]; }
  std::uint8_t* image_at(std::uint64_t p, std::uint64_t n);

  std::span<const CompiledObjectUnit> units_;
  std::size_t threads_;

  // The keys here and in the other name tables are views into the units' own strings, so the units
  // must outlive the linker.
  std::unordered_map<std::string_view, GlobalDef> globals_;
  std::vector<std::unordered_map<std::string_view, LocalDef>> locals_;
  std::vector<std::string_view> exports_;
  std::set<std::string_view> plt_set_, data_set_;
  // PLT names come first and data-only names after them, so entry i of the PLT part is also stub
  // i, GOT slot i and .rela.plt record i.
  std::vector<std::string_view> imports_;
  std::unordered_map<std::string_view, std::uint64_t> plt_index_, dynsym_index_, global_addr_;
  std::uint64_t dyn_reloc_count_ = 0;

  std::vector<SecRef> text_, rodata_, data_, bss_;
  // Each unit's first running section number. Sections that are not loaded are counted too, which
  // keeps the numbers in step with the input.
  std::vector<std::size_t> flat_base_;
  std::vector<std::uint64_t> addr_;  // flat; 0 for sections not loaded
  std::vector<std::size_t> reloc_base_;  // flat section -> first entry in resolved_
  std::vector<Target> resolved_;

  // Its size fixes the layout before write_dynamic_tables calls add again for the same names, so
  // adding a name twice must not make the table grow.
  StringTable dynstr_;
  std::uint64_t dynstr_at_ = 0, rela_dyn_at_ = 0, rela_plt_at_ = 0, plt_at_ = 0, text_start_ = 0, text_end_ = 0;
  IslandPlan island_;
  bool has_island_ = false;
  eh_frame::EhFrame eh_;
  std::uint64_t eh_at_ = 0, eh_size_ = 0, rx_end_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic_;
  // loaded_end_ closes the part of the segment stored in the file; bss_end_ closes the part that
  // exists in memory.
  std::uint64_t rw_start_ = 0, got_at_ = 0, loaded_end_ = 0, bss_end_ = 0;

  Bytes image_;
  Bytes plt_bytes_;
  std::vector<RawRela> rela_dyn_, rela_plt_;
  std::uint64_t shoff_ = 0;
};

platform::Result<void> Linker::collect_symbols() {
  locals_.resize(units_.size());
  std::size_t symbol_count = 0;
  for (const CompiledObjectUnit& unit : units_) symbol_count += unit.symbols.size();
  globals_.reserve(symbol_count);
  for (std::size_t u = 0; u < units_.size(); ++u) {
    const CompiledObjectUnit& unit = units_[u];
    for (const ElfSymbol& s : unit.symbols) {
      // An undefined symbol defines nothing here. A reference to it finds another unit's global or
      // ends up as an import.
      if (!s.section) continue;
      if (*s.section >= unit.sections.size())
        return fail("unit " + dec(u) + " symbol '" + s.name + "' references invalid section " + dec(*s.section));
      if (s.global) {
        // try_emplace leaves the first definition in place, so the message names the later unit.
        // There is no weak override: a second global of the same name stops the link.
        auto [it, fresh] = globals_.try_emplace(s.name, GlobalDef{u, *s.section, s.value, s.size, s.kind, s.visibility});
        if (!fresh) return fail("duplicate global symbol definition '" + s.name + "' in unit " + dec(u));
      } else if (!s.name.empty() && s.name != "$x" && s.name != "$d") {
        locals_[u][s.name] = LocalDef{*s.section, s.value};
      }
    }
  }
  for (const auto& [name, def] : globals_)
    if (def.visibility == STV_DEFAULT) exports_.push_back(name);
  // The hash map has no stable order; sorting keeps the symbol table the same from run to run.
  std::sort(exports_.begin(), exports_.end());
  return {};
}

// A section reference comes first, then the unit's own locals, then the globals of all units, so a
// local hides a global of the same name. A name found nowhere is external. The tables are read and
// not changed, so threads can call this together.
Target Linker::resolve(std::size_t unit, const ElfReloc& r) const {
  // Such a relocation carries its whole offset in the addend, hence the value 0.
  if (r.target_section) {
    if (*r.target_section >= units_[unit].sections.size())
      platform::die("relocation in unit " + dec(unit) + " targets section " + dec(*r.target_section) +
                    ", which does not exist");
    return {Target::Internal, unit, *r.target_section, 0};
  }
  const auto& local = locals_[unit];
  if (auto it = local.find(r.symbol); it != local.end()) return {Target::Internal, unit, it->second.section, it->second.value};
  if (auto it = globals_.find(r.symbol); it != globals_.end())
    return {Target::Internal, it->second.unit, it->second.section, it->second.value};
  return {};
}

void Linker::form_classes() {
  flat_base_.reserve(units_.size());
  std::size_t flat = 0;
  for (std::size_t u = 0; u < units_.size(); ++u) {
    flat_base_.push_back(flat);
    const auto& sections = units_[u].sections;
    for (std::size_t s = 0; s < sections.size(); ++s) {
      const ElfSection& e = sections[s];
      // Sections that are not loaded join no class and keep address 0, but they still use up a
      // running number.
      if (!(e.flags & SHF_ALLOC)) continue;
      const bool w = e.flags & SHF_WRITE, x = e.flags & SHF_EXECINSTR;
      // The execute flag separates read-only sections alone; a writable section is sorted by its
      // type whatever that flag says.
      if (!w) {
        (x ? text_ : rodata_).push_back({u, s});
      } else if (e.sh_type == SHT_PROGBITS) {
        data_.push_back({u, s});
      } else if (e.sh_type == SHT_NOBITS) {
        bss_.push_back({u, s});
      }
    }
    flat += sections.size();
  }
  addr_.assign(flat, 0);
}

// Only relocations of sections that are placed and hold bytes count towards
// .rela.dyn, so its size always matches the records that application writes.
// Units are classified on the threads, each into its own record; the records
// are merged in unit order, so the tables and the first failure are those of
// a walk over the units in turn.
platform::Result<void> Linker::classify_relocations() {
  // Marks the sections whose relocations will later be applied. It is complete before the threads
  // start, and they then read it without locking.
  std::vector<std::vector<bool>> applied(units_.size());
  for (std::size_t u = 0; u < units_.size(); ++u) applied[u].assign(units_[u].sections.size(), false);
  for (const auto* cls : {&text_, &rodata_, &data_})
    for (const SecRef& s : *cls) applied[s.unit][s.section] = true;

  std::vector<UnitRelocs> parts(units_.size());
  std::vector<platform::Result<void>> results(units_.size());
  platform::parallel_for(units_.size(), threads_, 1,
                         [&](std::size_t u) { results[u] = classify_unit(u, applied[u], parts[u]); });
  reloc_base_.reserve(addr_.size());
  for (std::size_t u = 0; u < units_.size(); ++u) {
    // Results are examined in unit order, so the reported failure does not depend on which thread
    // finished first.
    KO2VR_CHECK(std::move(results[u]));
    UnitRelocs& part = parts[u];
    // A unit numbers its entries from 0; adding the entries merged so far makes them global. With
    // 10 entries ahead of it, a section that starts at 3 in its unit starts at 13.
    for (std::size_t first : part.first) reloc_base_.push_back(resolved_.size() + first);
    resolved_.insert(resolved_.end(), part.resolved.begin(), part.resolved.end());
    plt_set_.insert(part.plt.begin(), part.plt.end());
    data_set_.insert(part.data.begin(), part.data.end());
    dyn_reloc_count_ += part.dyn_count;
  }
  return {};
}

platform::Result<void> Linker::classify_unit(std::size_t u, const std::vector<bool>& applied, UnitRelocs& out) const {
  const auto& sections = units_[u].sections;
  for (std::size_t si = 0; si < sections.size(); ++si) {
    const ElfSection& s = sections[si];
    // Recorded before the skip for sections without relocations, because reloc_base_ needs one
    // entry for every section.
    out.first.push_back(out.resolved.size());
    if (s.relocs.empty()) continue;
    if (s.sh_type == SHT_NOBITS)
      return fail("SHT_NOBITS section '" + s.name + "' (unit " + dec(u) + ") has relocations");
    const bool writable = s.flags & SHF_WRITE;
    const std::uint64_t counts = applied[si] ? 1 : 0;
    for (const ElfReloc& r : s.relocs) {
      if (r.r_type == R_AARCH64_RELATIVE) {
        // There is no symbol to resolve, but the empty entry keeps later positions in line with
        // the relocation list.
        out.resolved.emplace_back();
        if (!writable)
          return fail("R_AARCH64_RELATIVE in non-writable section '" + s.name + "' (unit " + dec(u) + ", sec " +
                      dec(si) + ")");
        out.dyn_count += counts;
        continue;
      }
      const Target t = resolve(u, r);
      out.resolved.push_back(t);
      if (t.kind == Target::Internal) {
        // Other internal relocations are settled completely at link time. A 64-bit absolute
        // address depends on where the file is loaded, so it needs a dynamic record.
        if (r.r_type != R_AARCH64_ABS64) continue;
        // Section-relative ones too: the loader cannot write a read-only segment.
        if (!writable)
          return fail("R_AARCH64_ABS64 in non-writable section '" + s.name + "' referencing '" + r.symbol +
                      "' (use R_AARCH64_ABS32 for RO offsets)");
        out.dyn_count += counts;
        continue;
      }
      if (is_branch26(r.r_type)) {
        // All branches to one import share a single stub, which leaves no place for an offset of
        // their own.
        if (r.addend != 0)
          return fail("non-zero addend " + dec(r.addend) + " on PLT branch to external '" + r.symbol + "'");
        out.plt.insert(r.symbol);
      } else if (r.r_type == R_AARCH64_ABS64) {
        if (!writable)
          return fail("R_AARCH64_ABS64 to external '" + r.symbol + "' in non-writable section '" + s.name + "'");
        // A name may be in this set and in the PLT set as well; link() then gives it one import
        // entry in the PLT part.
        out.data.insert(r.symbol);
        out.dyn_count += counts;
      } else {
        return fail("unsupported relocation type " + dec(r.r_type) + " referencing external symbol '" + r.symbol +
                    "' in section '" + s.name + "' (unit " + dec(u) + ")");
      }
    }
  }
  return {};
}

// Lays the text class out from the PLT end; with an anchor, the island's
// reserve goes right before it. Returns the text end.
std::uint64_t Linker::layout_text(std::optional<std::size_t> anchor, std::uint64_t reserve,
                                  std::uint64_t* island_at) {
  std::uint64_t cursor = text_start_;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    const ElfSection& s = sec(text_[i]);
    // Without an anchor this never holds, which is why the caller may then pass a null island_at.
    if (anchor && *anchor == i) {
      *island_at = align_up(cursor, 16);
      cursor = *island_at + reserve;
    }
    // Instructions must lie on multiples of 4, so a smaller section alignment is raised to that.
    const std::uint64_t a = align_up(cursor, std::max<std::uint64_t>(4, s.align));
    addr_[flat_base_[text_[i].unit] + text_[i].section] = a;
    cursor = a + s.data.size();
  }
  return cursor;
}

// Targets of JUMP26/CALL26 in text that the branch cannot reach directly.
platform::Result<std::vector<std::uint64_t>> Linker::collect_island_targets() const {
  std::vector<std::uint64_t> targets;
  std::vector<bool> in_text;  // flat index -> member of the text class (laid out)
  // Data and rodata still have address 0 at this point; the flags tell them apart from sections
  // that really have been placed.
  in_text.assign(addr_.size(), false);
  for (const SecRef& s : text_) in_text[flat_base_[s.unit] + s.section] = true;
  for (const SecRef& s : text_) {
    const std::uint64_t base = addr(s.unit, s.section);
    const auto& relocs = sec(s).relocs;
    for (std::size_t i = 0; i < relocs.size(); ++i) {
      const ElfReloc& r = relocs[i];
      if (!is_branch26(r.r_type)) continue;
      const std::uint64_t p = base + r.offset;
      std::int64_t t = 0;
      const Target& tg = resolved(s.unit, s.section, i);
      if (tg.kind == Target::External) {
        auto it = plt_index_.find(r.symbol);
        if (it == plt_index_.end()) continue;
        // The PLT lies before the text and does not move when the island is inserted, so stub
        // addresses are final already.
        t = static_cast<std::int64_t>(plt_at_ + kPltEntry * it->second);
      } else {
        // Only text has its address yet; other targets never use the island.
        if (!in_text[flat_base_[tg.unit] + tg.section]) continue;
        const auto sym = static_cast<std::int64_t>(addr(tg.unit, tg.section) + tg.value);
        if (__builtin_add_overflow(sym, r.addend, &t)) return fail("relocation target overflow");
      }
      const std::int64_t d = t - static_cast<std::int64_t>(p);
      // Stores the address of the target rather than of the branch, so any number of far branches
      // to one place share one island entry.
      if (!branch_reaches(d)) targets.push_back(static_cast<std::uint64_t>(t));
    }
  }
  // island_reaches searches this list by bisection, and a target's position in it is its island
  // slot, so it must be sorted and free of duplicates.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

platform::Result<void> Linker::plan_island() {
  // Measured from the PLT and not from the text start, because branches into the stubs have to
  // reach as well.
  if (text_end_ - plt_at_ < kIslandThreshold) return {};
  KO2VR_TRY(targets, collect_island_targets());
  if (targets.empty()) return {};
  std::vector<std::uint64_t> starts;
  starts.reserve(text_.size());
  for (const SecRef& s : text_) starts.push_back(addr(s.unit, s.section));
  // An island near the middle can serve both ends: up to about 128 MiB on either side of it stay
  // in reach.
  const std::size_t anchor = nearest_text_section(starts, text_start_ + (text_end_ - text_start_) / 2);
  std::uint64_t n = targets.size();
  // Reserving room moves the sections behind the anchor, so the targets are collected again from
  // the new addresses. If they exceed the reserve, the count grows and the layout is redone; each
  // retry asks for over 64 entries more than the last. Ten targets reserve (10 + 64) * 4 = 296
  // bytes.
  for (;;) {
    const std::uint64_t reserve = (n + kIslandSlack) * 4;
    text_end_ = layout_text(anchor, reserve, &island_.island_start);
    KO2VR_TRY(again, collect_island_targets());
    island_.reserved = reserve;
    if (again.size() <= n + kIslandSlack) {
      // The second list must be kept: the first one holds addresses from before the island moved
      // the text.
      island_.island_targets = std::move(again);
      break;
    }
    n = again.size();
  }
  has_island_ = true;
  return {};
}

void Linker::build_eh_frame_bytes() {
  std::vector<FdeRecord> records;
  for (std::size_t u = 0; u < units_.size(); ++u)
    for (const FdeRecord& f : units_[u].fdes) {
      if (f.section >= units_[u].sections.size())
        platform::die("unwind record of unit " + dec(u) + " names section " + dec(f.section) + ", which does not exist");
      records.push_back(f);
      // The unit's section index becomes the running number, because patch_eh_frame looks the
      // address up in addr_ directly.
      records.back().section = flat_base_[u] + f.section;
    }
  eh_ = eh_frame::build_eh_frame(records);
  // The four terminator bytes are counted but not stored in eh_.bytes; they come from the
  // zero-filled image.
  eh_size_ = eh_.bytes.empty() ? 0 : eh_.bytes.size() + 4;  // with the zero terminator
  rx_end_ = eh_at_ + eh_size_;
}

platform::Result<void> Linker::patch_eh_frame() {
  for (const eh_frame::EhFrameReloc& r : eh_.relocs) {
    std::int64_t target = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(addr_[r.section]), r.addend, &target))
      return fail("eh_frame target overflow");
    // The field holds the distance from itself to the target, so the place of the field and not
    // the start of the section is subtracted.
    const std::int64_t v = target - static_cast<std::int64_t>(eh_at_ + r.offset);
    if (v < INT32_MIN || v > INT32_MAX) return fail("eh_frame PREL32 out of range (" + dec(v) + ")");
    // This changes the prepared bytes and not the image, so it has to run before copy_sections.
    store_u32(eh_.bytes.data() + r.offset, static_cast<std::uint32_t>(v));
  }
  return {};
}

void Linker::layout_rw() {
  const std::uint64_t plt_count = plt_set_.size();
  rw_start_ = align_up(rx_end_, kPage);
  // Each dynamic entry takes 16 bytes, so dynamic_ must be complete here; an entry added later
  // would run into the GOT.
  got_at_ = rw_start_ + 16 * dynamic_.size();
  std::uint64_t cursor = got_at_ + 8 * plt_count;
  for (const SecRef& s : data_) {
    const std::uint64_t a = align_up(cursor, sec(s).align);
    addr_[flat_base_[s.unit] + s.section] = a;
    cursor = a + sec(s).data.size();
  }
  // bss continues from this address in memory without adding bytes to the file.
  loaded_end_ = cursor;
  for (const SecRef& s : bss_) {
    const std::uint64_t a = align_up(cursor, sec(s).align);
    addr_[flat_base_[s.unit] + s.section] = a;
    cursor = a + sec(s).data.size();
  }
  bss_end_ = cursor;
}

platform::Result<void> Linker::write_plt() {
  const std::size_t p_count = plt_set_.size();
  plt_bytes_.reserve(kPltEntry * p_count);
  rela_plt_.reserve(p_count);
  for (std::size_t i = 0; i < p_count; ++i) {
    const std::uint64_t s = plt_at_ + kPltEntry * i;
    const std::uint64_t g = got_at_ + 8 * i;
    // ADRP works on whole 4096-byte pages, so both addresses are rounded down before they are
    // subtracted; the slot's low 12 bits go into the load.
    const std::int64_t delta = static_cast<std::int64_t>(g & ~std::uint64_t(0xFFF)) -
                               static_cast<std::int64_t>(s & ~std::uint64_t(0xFFF));
    // The field counts pages in 21 signed bits, so the GOT may lie up to 4 GiB away.
    if (!in_reach(delta / 4096, std::int64_t(1) << 20))
      return fail("PLT ADRP out of range for '" + std::string(imports_[i]) + "' (" + dec(delta) + ")");
    put_u32(plt_bytes_, kPltAdrpX16 | adr_fields(delta / 4096));
    // GOT slots are multiples of 8 from a page boundary, so the low 12 bits always suit a scaled
    // 8-byte load: 0x108 is encoded as 33.
    KO2VR_TRY(ldr, encode::enc_ldst_uimm(3, false, 1, kX16, kX16, static_cast<std::int64_t>(g & 0xFFF)));
    put_u32(plt_bytes_, ldr);
    put_u32(plt_bytes_, kPltBrX16);
    put_u32(plt_bytes_, A64_NOP);
    // Imports follow the null symbol and the exports in .dynsym. With two exports the first import
    // has index 3.
    const std::uint64_t sym = exports_.size() + 1 + i;
    // The record asks the loader to put the function's address into the slot; the file itself
    // leaves the slot zero.
    rela_plt_.push_back({g, sym << 32 | R_AARCH64_JUMP_SLOT, 0});
  }
  return {};
}

std::uint8_t* Linker::image_at(std::uint64_t p, std::uint64_t n) {
  // Subtracting after the first comparison avoids p + n, which could wrap around and pass.
  if (p > image_.size() || image_.size() - p < n)
    platform::die("write of " + dec(n) + " bytes at 0x" + hex(p) + " lies outside the image");
  return image_.data() + p;
}

// Must come before write_island and apply_relocations: relocations edit the instruction words that
// this puts into the image.
void Linker::copy_sections() {
  std::copy(plt_bytes_.begin(), plt_bytes_.end(), image_at(plt_at_, plt_bytes_.size()));
  for (const auto* cls : {&text_, &rodata_, &data_})
    for (const SecRef& s : *cls) {
      const Bytes& d = sec(s).data;
      std::copy(d.begin(), d.end(), image_at(addr(s.unit, s.section), d.size()));
    }
  std::copy(eh_.bytes.begin(), eh_.bytes.end(), image_at(eh_at_, eh_.bytes.size()));
}

platform::Result<void> Linker::write_island() {
  if (!has_island_) return {};
  for (std::size_t i = 0; i < island_.island_targets.size(); ++i) {
    const std::uint64_t a = island_.island_start + 4 * i;
    const std::uint64_t t = island_.island_targets[i];
    const std::int64_t d = static_cast<std::int64_t>(t - a);
    if (!branch_reaches(d))
      return fail("branch island entry 0x" + hex(a) + " does not reach 0x" + hex(t) + " (text over 256 MiB?)");
    // A plain branch suffices even for calls. The BL that leads here has already set the return
    // address, so the callee returns straight to the caller.
    store_u32(image_at(a, 4), A64_B | field(d / 4, 26, 0));
  }
  return {};
}

// Sections are patched on the threads: each writes only its own bytes and
// its own .rela.dyn records, which are joined in section order.
platform::Result<void> Linker::apply_relocations() {
  // The same three classes that classify_relocations marked as applied, so the records written can
  // match the count.
  std::vector<SecRef> placed;
  for (const auto* cls : {&text_, &rodata_, &data_}) placed.insert(placed.end(), cls->begin(), cls->end());
  std::vector<std::vector<RawRela>> rela(placed.size());
  std::vector<platform::Result<void>> results(placed.size());
  platform::parallel_for(placed.size(), threads_, 1,
                         [&](std::size_t i) { results[i] = apply_section(placed[i], rela[i]); });
  rela_dyn_.reserve(dyn_reloc_count_);
  for (std::size_t i = 0; i < placed.size(); ++i) {
    KO2VR_CHECK(std::move(results[i]));
    rela_dyn_.insert(rela_dyn_.end(), rela[i].begin(), rela[i].end());
  }
  // The table's size was fixed during layout. One record more would overwrite .rela.plt, and one
  // fewer would leave an empty record.
  if (rela_dyn_.size() != dyn_reloc_count_)
    platform::die("dynamic relocations written (" + dec(rela_dyn_.size()) +
                  ") differ from those counted (" + dec(dyn_reloc_count_) + ")");
  return {};
}

platform::Result<void> Linker::apply_section(const SecRef& where, std::vector<RawRela>& rela) {
  const auto& relocs = sec(where).relocs;
  for (std::size_t i = 0; i < relocs.size(); ++i)
    KO2VR_CHECK(apply_one(where, relocs[i], resolved(where.unit, where.section, i), rela));
  return {};
}

platform::Result<void> Linker::apply_one(const SecRef& where, const ElfReloc& r, const Target& t,
                                         std::vector<RawRela>& rela) {
  const ElfSection& s = sec(where);
  const std::uint64_t p = addr(where.unit, where.section) + r.offset;
  const auto sp = static_cast<std::int64_t>(p);
  const std::string& name = r.symbol;
  // Replaces the bits in set_mask and keeps the others, so the opcode and registers of the
  // instruction survive. The bounds check is against the section and not just the image, which
  // keeps a thread out of its neighbours' bytes.
  auto word = [&](std::uint32_t set_mask, std::uint32_t value) {
    if (r.offset > s.data.size() || s.data.size() - r.offset < 4)
      platform::die("relocation at " + dec(r.offset) + " lies beyond section '" + s.name + "'");
    std::uint8_t* at = image_at(p, 4);
    store_u32(at, (load_u32(at) & ~set_mask) | (value & set_mask));
  };
  // Writes the whole word, since nothing of the placeholder instruction has to be kept; the
  // relocation type alone decides between BL and B.
  auto branch26 = [&](std::int64_t d) { word(0xFFFFFFFF, (r.r_type == R_AARCH64_CALL26 ? A64_BL : A64_B) | field(d / 4, 26, 0)); };

  if (r.r_type == R_AARCH64_RELATIVE) {
    // The value travels in the addend of the record, so the bytes in the image stay as they were
    // copied.
    rela.push_back({p, R_AARCH64_RELATIVE, r.addend});
    return {};
  }
  if (t.kind == Target::External) {
    if (r.r_type == R_AARCH64_ABS64) {
      // The upper half of the info word holds the .dynsym index and the lower half the type.
      rela.push_back({p, dynsym_index_.at(name) << 32 | R_AARCH64_ABS64, r.addend});
      return {};
    }
    if (!is_branch26(r.r_type)) return fail("unexpected external relocation " + dec(r.r_type) + " for '" + name + "'");
    auto it = plt_index_.find(name);
    if (it == plt_index_.end()) platform::die("PLT import '" + name + "' was not registered");
    const std::uint64_t stub = plt_at_ + kPltEntry * it->second;
    const std::int64_t d = static_cast<std::int64_t>(stub) - sp;
    // The direct branch is preferred; the island is tried when it falls short, and a stub that
    // neither can reach fails the link.
    if (branch_reaches(d)) {
      branch26(d);
    } else if (auto a = island_reaches(island_, p, stub)) {
      branch26(static_cast<std::int64_t>(*a) - sp);
    } else {
      return fail("branch26 to PLT stub out of range (" + dec(d) + ") for '" + name + "'");
    }
    return {};
  }

  std::int64_t x = 0, d = 0;
  const auto sym = static_cast<std::int64_t>(addr(t.unit, t.section) + t.value);
  // x is the target with its addend and d its distance from the place being patched. Both are
  // formed with overflow checks, since the symbol value and the addend come from the input.
  if (__builtin_add_overflow(sym, r.addend, &x) || __builtin_sub_overflow(x, sp, &d))
    return fail("relocation target overflow");
  const auto ux = static_cast<std::uint64_t>(x);

  // Stores bits shift to 11 of the address in the scaled 12-bit field. An address of 0x5128 with
  // shift 3 gives 0x128 >> 3 = 0x25. Bits below the scale have no place in the field, so they are
  // an error.
  auto lo12 = [&](unsigned shift) -> platform::Result<void> {
    if (ux & ((std::uint64_t(1) << shift) - 1))
      return fail("unaligned LDST_LO12 target 0x" + hex(ux) + " for '" + name + "' (shift=" + dec(shift) + ")");
    word(field(-1, 12, 10), static_cast<std::uint32_t>((ux & 0xFFF) >> shift) << 10);
    return {};
  };

  switch (r.r_type) {
    case R_AARCH64_ABS64:
      // The loader adds the load address to x; nothing is written into the image.
      rela.push_back({p, R_AARCH64_RELATIVE, x});
      return {};
    case R_AARCH64_ABS32:
      // The field takes an offset from the start of the file and gets no dynamic record, so it
      // does not follow the load address.
      if (ux >> 32) return fail("R_AARCH64_ABS32 overflow for '" + name + "' (0x" + hex(ux) + ")");
      word(0xFFFFFFFF, static_cast<std::uint32_t>(ux));
      return {};
    case R_AARCH64_PREL32:
      if (d < INT32_MIN || d > INT32_MAX) return fail("R_AARCH64_PREL32 out of range (" + dec(d) + ")");
      word(0xFFFFFFFF, static_cast<std::uint32_t>(d));
      return {};
    case R_AARCH64_ADR_PREL_LO21:
      if (!in_reach(d, std::int64_t(1) << 20)) return fail("adr21 out of range (" + dec(d) + ")");
      word(kAdrFieldMask, adr_fields(d));
      return {};
    case R_AARCH64_ADR_PREL_PG_HI21: {
      // A difference of pages and not of addresses: from 0x1FFC to 0x3010 it is 0x3000 - 0x1000,
      // two pages, although the addresses are closer than that.
      const std::int64_t q = static_cast<std::int64_t>(ux & ~std::uint64_t(0xFFF)) -
                             static_cast<std::int64_t>(p & ~std::uint64_t(0xFFF));
      if (!in_reach(q / 4096, std::int64_t(1) << 20))
        return fail("ADRP out of range (" + dec(q) + ") to '" + name + "'");
      word(kAdrFieldMask, adr_fields(q / 4096));
      return {};
    }
    case R_AARCH64_ADD_ABS_LO12_NC:
    case R_AARCH64_LDST8_ABS_LO12_NC: return lo12(0);
    case R_AARCH64_LDST16_ABS_LO12_NC: return lo12(1);
    case R_AARCH64_LDST32_ABS_LO12_NC: return lo12(2);
    case R_AARCH64_LDST64_ABS_LO12_NC: return lo12(3);
    case R_AARCH64_LDST128_ABS_LO12_NC: return lo12(4);
    case R_AARCH64_TSTBR14:
      // Fourteen signed bits counted in words reach 32 KiB either way; the 19 bits of CONDBR19
      // below reach 1 MiB.
      if (d % 4 != 0 || !in_reach(d, std::int64_t(1) << 15)) return fail("tstbr14 out of range (" + dec(d) + ")");
      word(field(-1, 14, 5), field(d / 4, 14, 5));
      return {};
    case R_AARCH64_CONDBR19:
      if (d % 4 != 0 || !in_reach(d, std::int64_t(1) << 20)) return fail("condbr19 out of range (" + dec(d) + ")");
      word(field(-1, 19, 5), field(d / 4, 19, 5));
      return {};
    case R_AARCH64_JUMP26:
    case R_AARCH64_CALL26:
      if (branch_reaches(d)) {
        branch26(d);
      } else if (auto a = island_reaches(island_, p, ux)) {
        branch26(static_cast<std::int64_t>(*a) - sp);
      } else {
        return fail("branch26 out of range (" + dec(d) + ") to '" + name + "'");
      }
      return {};
    default: return fail("unsupported internal relocation type " + dec(r.r_type) + " for '" + name + "'");
  }
}

void Linker::write_dynamic_tables() {
  Bytes out;
  out.reserve(kEntSize * (1 + exports_.size() + imports_.size()));
  // ELF requires entry 0 of the symbol table to be null; this is the 1 in the index and size sums.
  put_dynsym(out, {});
  for (std::string_view name : exports_) {
    const GlobalDef& g = globals_.at(name);
    // 0x10 is global binding in the high half of the info byte, with the symbol's type below it.
    // The section number is nonzero, which marks the symbol as defined.
    put_dynsym(out, {dynstr_.add(name), static_cast<std::uint8_t>(0x10 | (g.kind & 0xF)), 0, 2, global_addr_.at(name), g.size});
  }
  // Section, value and size of 0 mark the symbol as undefined. Names reached through the PLT are
  // typed as functions, the others have no type.
  for (std::string_view name : imports_)
    put_dynsym(out, {dynstr_.add(name), static_cast<std::uint8_t>(plt_set_.count(name) ? 0x12 : 0x10), 0, 0, 0, 0});
  std::copy(out.begin(), out.end(), image_at(kDynsymAt, out.size()));
  const Bytes& strs = dynstr_.bytes();
  std::copy(strs.begin(), strs.end(), image_at(dynstr_at_, strs.size()));
  out.clear();
  for (const RawRela& r : rela_dyn_) put_rela(out, r);
  // .rela.plt starts where .rela.dyn ends, so one buffer and one copy fill both tables.
  for (const RawRela& r : rela_plt_) put_rela(out, r);
  std::copy(out.begin(), out.end(), image_at(rela_dyn_at_, out.size()));
  out.clear();
  for (const auto& [tag, value] : dynamic_) {
    put_u64(out, tag);
    put_u64(out, value);
  }
  std::copy(out.begin(), out.end(), image_at(rw_start_, out.size()));
}

void Linker::append_section_headers() {
  StringTable shstr;
  std::uint32_t names[std::size(kShNames)];
  for (std::size_t i = 0; i < std::size(kShNames); ++i) names[i] = shstr.add(kShNames[i]);
  const Bytes& sb = shstr.bytes();
  // The image is exactly loaded_end_ bytes long at this point, which is the offset given for
  // .shstrtab below. Nothing appended from here on is loaded into memory.
  image_.insert(image_.end(), sb.begin(), sb.end());
  image_.resize(align_up(image_.size(), 8), 0);
  shoff_ = image_.size();

  struct Shdr {
    std::uint32_t name, type;
    std::uint64_t flags, addr, offset, size;
    std::uint32_t link, info;
    std::uint64_t addralign, entsize;
  };
  const std::uint64_t dynsym_size = kEntSize * (1 + exports_.size() + imports_.size());
  // The order matters: link 4 is the position of .dynstr, the exports give .text as section 2, and
  // the file header names entry 6 as .shstrtab. Info 1 in the .dynsym entry is the index of the
  // first global symbol.
  const Shdr headers[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {names[0], SHT_DYNSYM, SHF_ALLOC, kDynsymAt, kDynsymAt, dynsym_size, 4, 1, 8, kEntSize},
      {names[1], SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_start_, text_start_, text_end_ - text_start_, 0, 0, 16, 0},
      {names[2], SHT_PROGBITS, SHF_ALLOC, eh_at_, eh_at_, eh_size_, 0, 0, 8, 0},
      {names[3], SHT_STRTAB, SHF_ALLOC, dynstr_at_, dynstr_at_, dynstr_.bytes().size(), 0, 0, 1, 0},
      {names[4], SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, rw_start_, rw_start_, 16 * dynamic_.size(), 4, 0, 8, 16},
      {names[5], SHT_STRTAB, 0, 0, loaded_end_, sb.size(), 0, 0, 1, 0},
  };
  for (const Shdr& h : headers) {
    put_u32(image_, h.name);
    put_u32(image_, h.type);
    put_u64(image_, h.flags);
    put_u64(image_, h.addr);
    put_u64(image_, h.offset);
    put_u64(image_, h.size);
    put_u32(image_, h.link);
    put_u32(image_, h.info);
    put_u64(image_, h.addralign);
    put_u64(image_, h.entsize);
  }
}

void Linker::write_headers() {
  Bytes h;
  h.reserve(kDynsymAt);
  // e_ident: magic, ELFCLASS64, ELFDATA2LSB, EV_CURRENT, ELFOSABI_SYSV, padding.
  for (int b : {0x7F, 0x45, 0x4C, 0x46, 2, 1, 1, 0}) put_u8(h, static_cast<std::uint8_t>(b));
  put_u64(h, 0);
  put_u16(h, 3);    // e_type ET_DYN
  put_u16(h, 183);  // e_machine EM_AARCH64
  put_u32(h, 1);    // e_version
  put_u64(h, 0);    // e_entry
  put_u64(h, kEhdrSize);
  // Set by append_section_headers, which must therefore run before this function.
  put_u64(h, shoff_);
  put_u32(h, 0);  // e_flags
  put_u16(h, kEhdrSize);
  put_u16(h, kPhdrSize);
  put_u16(h, 3);
  put_u16(h, kShdrSize);
  put_u16(h, 7);
  put_u16(h, 6);  // e_shstrndx
  struct Phdr {
    std::uint32_t type, flags;
    std::uint64_t at, filesz, memsz, align;
  };
  const std::uint64_t dyn_size = 16 * dynamic_.size();
  // The first segment starts at offset 0 and so covers the headers, tables, PLT and all read-only
  // sections. In the second, memory size exceeds file size by the bss, which the loader fills with
  // zeros.
  const Phdr phdrs[] = {
      {1, 5, 0, rx_end_, rx_end_, kPage},                                         // PT_LOAD R X
      {1, 6, rw_start_, loaded_end_ - rw_start_, bss_end_ - rw_start_, kPage},  // PT_LOAD R W
      {2, 6, rw_start_, dyn_size, dyn_size, 8},                                   // PT_DYNAMIC
  };
  for (const Phdr& p : phdrs) {
    put_u32(h, p.type);
    put_u32(h, p.flags);
    // The same number serves as file offset, virtual address and physical address.
    put_u64(h, p.at);
    put_u64(h, p.at);
    put_u64(h, p.at);
    put_u64(h, p.filesz);
    put_u64(h, p.memsz);
    put_u64(h, p.align);
  }
  std::copy(h.begin(), h.end(), image_.begin());
}

platform::Result<EtDynOutput> Linker::link() {
  if (units_.empty()) return fail("link_aarch64_et_dyn: no input units");
  KO2VR_CHECK(collect_symbols());
  // The classes must exist before classification, which counts dynamic records for placed sections
  // alone; the symbols must exist because classification resolves names.
  form_classes();
  KO2VR_CHECK(classify_relocations());

  imports_.assign(plt_set_.begin(), plt_set_.end());
  for (std::string_view n : data_set_)
    if (!plt_set_.count(n)) imports_.push_back(n);
  // Every name goes in now, because the size of .dynstr decides the address of each table after
  // it.
  for (std::string_view n : exports_) dynstr_.add(n);
  for (std::size_t i = 0; i < imports_.size(); ++i) {
    dynstr_.add(imports_[i]);
    dynsym_index_[imports_[i]] = exports_.size() + 1 + i;
    if (i < plt_set_.size()) plt_index_[imports_[i]] = i;
  }
  if (text_.empty()) return fail("link_aarch64_et_dyn: no executable sections");

  const std::uint64_t p_count = plt_set_.size();
  // Each address follows from the sizes before it. Two exports and one import make four symbols
  // with the null one, so .dynstr starts at 232 + 4 * 24 = 328.
  dynstr_at_ = kDynsymAt + kEntSize * (1 + exports_.size() + imports_.size());
  rela_dyn_at_ = align_up(dynstr_at_ + dynstr_.bytes().size(), 8);
  rela_plt_at_ = rela_dyn_at_ + kEntSize * dyn_reloc_count_;
  plt_at_ = align_up(rela_plt_at_ + kEntSize * p_count, 16);
  text_start_ = plt_at_ + kPltEntry * p_count;
  text_end_ = layout_text(std::nullopt, 0, nullptr);
  // May insert the island and move text_end_, so rodata is placed afterwards.
  KO2VR_CHECK(plan_island());
  std::uint64_t cursor = text_end_;
  for (const SecRef& s : rodata_) {
    const std::uint64_t a = align_up(cursor, sec(s).align);
    addr_[flat_base_[s.unit] + s.section] = a;
    cursor = a + sec(s).data.size();
  }
  eh_at_ = align_up(cursor, 8);

  dynamic_ = {{DT_STRTAB, dynstr_at_}, {DT_STRSZ, dynstr_.bytes().size()}, {DT_SYMTAB, kDynsymAt}, {DT_SYMENT, kEntSize}};
  // Tags for a relocation table are added when the table has records, so the loader is never
  // pointed at an empty one. The number of tags also decides where the GOT starts.
  if (dyn_reloc_count_ > 0)
    dynamic_.insert(dynamic_.end(), {{DT_RELA, rela_dyn_at_}, {DT_RELASZ, kEntSize * dyn_reloc_count_}, {DT_RELAENT, kEntSize}});
  if (p_count > 0)
    dynamic_.insert(dynamic_.end(), {{DT_JMPREL, rela_plt_at_}, {DT_PLTRELSZ, kEntSize * p_count}, {DT_PLTREL, DT_RELA}});
  dynamic_.push_back({DT_NULL, 0});

  // The read-write layout needs only the .eh_frame size; its pc_begin fields
  // need the data addresses, so they are patched after layout_rw.
  build_eh_frame_bytes();
  layout_rw();
  KO2VR_CHECK(patch_eh_frame());

  global_addr_.reserve(globals_.size());
  // Taken after layout_rw, when data and bss have addresses as well; earlier those would still be
  // 0.
  for (const auto& [name, g] : globals_) global_addr_.emplace(name, addr(g.unit, g.section) + g.value);
  KO2VR_CHECK(write_plt());

  // .shstrtab (under 64 bytes), its alignment and the headers with the null
  // one in front, so that appending them never moves the image.
  image_.reserve(loaded_end_ + 64 + 8 + (std::size(kShNames) + 1) * kShdrSize);
  // Padding, GOT slots, the unwind terminator and unused island entries are written by no later
  // step and depend on this zero fill.
  image_.assign(loaded_end_, 0);
  copy_sections();
  KO2VR_CHECK(write_island());
  KO2VR_CHECK(apply_relocations());
  write_dynamic_tables();
  append_section_headers();
  write_headers();

  EtDynOutput out;
  // Read before the image is moved out below, after which its size would be lost.
  out.file_size = image_.size();
  out.rx_size = rx_end_;
  out.rw_file_size = loaded_end_ - rw_start_;
  out.rw_mem_size = bss_end_ - rw_start_;
  out.export_count = exports_.size();
  out.import_count = imports_.size();
  out.dyn_reloc_count = rela_dyn_.size();
  out.plt_count = p_count;
  out.eh_frame_size = eh_size_;
  out.bytes = std::move(image_);
  return out;
}

}  // namespace

// Finds the island slot for t by its place in the sorted list: the third target sits 8 bytes after
// the start. The result requires both hops, branch to slot and slot to target, to be in reach. An
// empty plan yields nothing, so callers need not ask whether there is an island.
std::optional<std::uint64_t> island_reaches(const IslandPlan& plan, std::uint64_t p, std::uint64_t t) {
  const auto& ts = plan.island_targets;
  auto it = std::lower_bound(ts.begin(), ts.end(), t);
  if (it == ts.end() || *it != t) return std::nullopt;
  const std::uint64_t a = plan.island_start + 4 * static_cast<std::uint64_t>(it - ts.begin());
  const auto sp = static_cast<std::int64_t>(p), st = static_cast<std::int64_t>(t);
  const auto sa = static_cast<std::int64_t>(a), si = static_cast<std::int64_t>(plan.island_start);
  // Slots are 4 bytes apart, so checking the alignment of the island's start covers every slot.
  if (in_reach(sa - sp, kBranch26Reach) && (si - sp) % 4 == 0 && in_reach(st - sa, kBranch26Reach) &&
      (st - si) % 4 == 0)
    return a;
  return std::nullopt;
}

// The strict comparison gives a tie to the earlier section: for starts 0, 100 and 200 and midpoint
// 150 the result is 1. An empty list gives 0, so callers must make sure that there is a section.
std::size_t nearest_text_section(std::span<const std::uint64_t> starts, std::uint64_t midpoint) {
  std::size_t best = 0;
  std::uint64_t best_dist = UINT64_MAX;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // The values are unsigned, so the smaller is always subtracted from the larger.
    const std::uint64_t dist = starts[i] > midpoint ? starts[i] - midpoint : midpoint - starts[i];
    if (dist < best_dist) {
      best = i;
      best_dist = dist;
    }
  }
  return best;
}

// The thread count changes how the work is divided but not the output, because the partial results
// are merged in input order.
platform::Result<EtDynOutput> link_aarch64_et_dyn(std::span<const CompiledObjectUnit> units, std::size_t threads) {
  return Linker(units, threads).link();
}

}  // namespace a64_elf::et_dyn
