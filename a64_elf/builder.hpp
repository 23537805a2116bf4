// In-memory AArch64 assembler: one A64ObjectBuilder fills one compiled unit
// (a shard, or the plugin's data unit) with sections, labels, symbols,
// relocations and call-frame records. Emission only appends; every label
// reference is a fixup resolved in one pass by into_compiled_unit, which keeps
// what stays unresolved as ELF-style relocations for the ET_DYN linker. The
// builder encodes only its own branch and address words (B, BL, B.cond, CBZ,
// TBZ, ADRP, ADD, NOP); every other word arrives finished through
// emit_instruction_word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "a64_elf/elf64.hpp"
#include "platform/result.hpp"

namespace a64_elf {

// Handles into one builder's label and symbol lists; meaningless elsewhere.
struct LabelId {
  std::uint32_t index = 0;
  friend bool operator==(LabelId, LabelId) = default;
};
struct SymId {
  std::uint32_t index = 0;
  friend bool operator==(SymId, SymId) = default;
};

// "LabelId(7)": the form that "unbound local label {}" shows.
std::string to_string(LabelId id);

struct LabelDef {
  std::size_t section = 0;
  std::size_t offset = 0;
  bool bound = false;
};

struct SymEntry {
  std::optional<std::size_t> section;  // absent while undefined
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  bool defined = false;
  bool global = true;
  std::uint8_t kind = STT_NOTYPE;
  std::uint8_t visibility = STV_DEFAULT;
};

// A relocation of one section of a unit. With target_section set it is
// section-relative (target = that section's address + addend) and symbol is
// empty; otherwise it names a symbol.
struct ElfReloc {
  std::optional<std::size_t> target_section;
  std::string symbol;
  std::uint64_t offset = 0;
  std::int64_t addend = 0;
  std::uint32_t r_type = 0;
};

struct ElfSection {
  std::string name;
  Bytes data;  // for SHT_NOBITS only its length counts
  std::vector<ElfReloc> relocs;
  std::uint64_t flags = 0;
  std::uint64_t align = 1;
  std::uint32_t sh_type = SHT_PROGBITS;
};

struct ElfSymbol {
  std::optional<std::size_t> section;
  std::string name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  bool global = false;
  std::uint8_t kind = STT_NOTYPE;
  std::uint8_t visibility = STV_DEFAULT;
};

// Call-frame operation kinds.
enum class CfiKind : std::uint32_t { DefCfaOffset = 0, Offset = 1, RememberState = 2, RestoreState = 3 };

struct CfiOp {
  CfiKind kind = CfiKind::DefCfaOffset;
  std::uint32_t pc_delta = 0;  // bytes from the function start
  std::uint32_t a = 0;         // CFA offset, or DWARF register
  std::int32_t b = 0;          // saved register's offset from the CFA
};

struct FdeRecord {
  std::vector<CfiOp> ops;
  std::size_t section = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

struct CompiledObjectUnit {
  std::vector<ElfSection> sections;
  std::vector<ElfSymbol> symbols;
  std::vector<FdeRecord> fdes;
};

// What a label fixup patches.
enum class FixupKind : std::uint8_t {
  Branch26 = 0,      // B, BL: imm26
  CondBr19 = 1,      // B.cond, CBZ, CBNZ: imm19
  TstBr14 = 2,       // TBZ, TBNZ: imm14
  Adr21 = 3,         // ADR: immlo/immhi
  AdrpLabel = 4,     // ADRP: always a relocation
  AddLo12Label = 5,  // ADD of an address's low 12 bits: always a relocation
  WordDiff = 6,      // 32-bit data word = offset(label) - offset(label2)
};

struct LocalFixup {
  FixupKind kind = FixupKind::Branch26;
  bool is_link = false;  // the Branch26 word is a BL
  LabelId label2;        // WordDiff only
  std::size_t section = 0;
  std::size_t offset = 0;
  LabelId label;
};

struct SymReloc {
  std::size_t section = 0;
  std::size_t offset = 0;
  SymId sym;
  std::uint32_t r_type = 0;
  std::int64_t addend = 0;
};

class A64ObjectBuilder {
 public:
  // ".text" (flags SHF_ALLOC | SHF_EXECINSTR, alignment 4) is section 0 and current.
  A64ObjectBuilder();

  A64ObjectBuilder(const A64ObjectBuilder&) = delete;
  A64ObjectBuilder& operator=(const A64ObjectBuilder&) = delete;
  A64ObjectBuilder(A64ObjectBuilder&&) = default;
  A64ObjectBuilder& operator=(A64ObjectBuilder&&) = default;

  // Sections. An existing name becomes current with its stored flags and
  // alignment unchanged; a new name is appended as SHT_PROGBITS.
  std::size_t switch_section(std::string_view name, std::uint64_t flags, std::uint64_t align);
  // ".bss" (SHT_NOBITS, SHF_WRITE | SHF_ALLOC); its alignment only grows.
  std::size_t switch_bss(std::uint64_t align);
  // Pads to a multiple of n: NOPs in code when the pad is whole words, else zeros.
  void align(std::uint64_t n);

  std::size_t current_section() const { return current_; }
  std::size_t current_offset() const { return section(current_).data.size(); }
  const ElfSection& section(std::size_t index) const;
  std::size_t section_count() const { return sections_.size(); }

  // Raw emission.
  void emit_instruction_word(std::uint32_t word);
  void emit_bytes(std::span<const std::uint8_t> bytes);
  void emit_zero_bytes(std::size_t n);
  void emit_data_u32(std::uint32_t value);
  void emit_data_u64(std::uint64_t value);

  // Labels.
  LabelId new_label();
  void bind_label(LabelId label);  // at the current section and offset; rebinding overwrites
  const LabelDef& label(LabelId label) const;
  std::size_t label_count() const { return labels_.size(); }
  void emit_label_diff_word(LabelId a, LabelId b);
  void emit_b_label(LabelId label);
  void emit_bl_label(LabelId label);
  void emit_b_cond_label(std::uint32_t cond, LabelId label);
  void emit_cbz_label(std::uint32_t sf, std::uint32_t rt, LabelId label);
  // TBZ on register 10 (W10 for bits below 32, X10 from 32).
  void emit_tbz_label(std::uint32_t bit, LabelId label);
  // Any already-encoded word whose label field a fixup of `kind` fills in
  // (CBNZ, TBNZ on any register, ADR, ADRP, ADD lo12, ...). Emitted as an
  // instruction word; WordDiff is not accepted here.
  void emit_label_fixup_word(std::uint32_t word, FixupKind kind, LabelId label, bool is_link = false);

  // Symbols.
  SymId intern_sym(std::string_view name);
  SymId define_func_sym(std::string_view name, bool hidden);
  SymId define_object_sym(std::string_view name, bool hidden);
  SymId define_local_func_sym(std::string_view name);
  void set_sym_size(SymId sym);  // current offset minus value, 0 if negative
  const SymEntry& symbol(SymId sym) const;
  void emit_b_sym(SymId sym);
  void emit_bl_sym(SymId sym);
  void emit_adrp_sym(std::uint32_t rd, SymId sym);
  void emit_add_lo12_sym(std::uint32_t rd, std::uint32_t rn, SymId sym);
  // A symbol relocation of any type on the bytes at `offset` of the current
  // section (for data tables: ABS32, ABS64, PREL32, ...).
  void add_sym_reloc(std::size_t offset, SymId sym, std::uint32_t r_type, std::int64_t addend);
  // A relocation added to a section as it is; it comes before those that
  // into_compiled_unit derives.
  void add_section_reloc(std::size_t section, ElfReloc reloc);

  // Call-frame records of the current section.
  void cfi_startproc();
  void cfi_def_cfa_offset(std::uint32_t offset);
  void cfi_offset(std::uint32_t reg, std::int32_t offset);
  void cfi_remember_state();
  void cfi_restore_state();
  void cfi_endproc();

  // Resolves label fixups and same-section hidden calls, turns the rest into
  // relocations and hands the unit over. Messages: "unbound local label {}",
  // "invalid WordDiff label pair", "branch26 out of range ({})",
  // "condbr19 out of range ({})", "tstbr14 out of range ({})",
  // "adr21 out of range ({})".
  platform::Result<CompiledObjectUnit> into_compiled_unit() &&;

 private:
  struct OpenFde {
    std::vector<CfiOp> ops;
    std::size_t section = 0;
    std::uint32_t start = 0;
  };
  struct MappingRecord {
    std::size_t section = 0;
    std::size_t offset = 0;
    bool is_code = false;
  };

  ElfSection& cur();
  void enter_state(std::uint8_t wanted);
  void push_word(std::uint32_t word);
  void add_fixup(FixupKind kind, LabelId label, bool is_link, LabelId label2 = {});
  void add_cfi(CfiKind kind, std::uint32_t a, std::int32_t b);
  SymId define_sym(std::string_view name, std::uint8_t kind, bool global, bool hidden);
  void check_label(LabelId label) const;
  void check_sym(SymId sym) const;

  std::vector<ElfSection> sections_;
  std::vector<LabelDef> labels_;
  std::vector<LocalFixup> fixups_;
  std::vector<SymEntry> symbols_;
  std::vector<SymReloc> sym_relocs_;
  std::vector<FdeRecord> fdes_;
  std::vector<std::uint8_t> map_state_;  // 0 nothing yet, 1 code, 2 data
  std::vector<MappingRecord> mapping_records_;
  std::optional<OpenFde> open_fde_;
  std::unordered_map<std::string, std::size_t> section_by_name_;
  std::unordered_map<std::string, std::uint32_t> sym_by_name_;
  std::size_t current_ = 0;
  bool direct_branch_resolve_ = true;
};

}  // namespace a64_elf
