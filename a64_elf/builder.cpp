// Object builder: appends during emission, resolves in one pass at the end
// (see builder.hpp). Fixups are patched in emission order so the first error
// is deterministic; unresolved references keep emission order as relocations.
#include "a64_elf/builder.hpp"

#include <string>
#include <utility>

namespace a64_elf {
namespace {

// Reaches of the label-patched fields, as half-open byte ranges.
constexpr std::int64_t kBranch26Reach = std::int64_t(1) << 27;  // 128 MiB
// A 19-bit signed field counts words, so it spans 2^18 words of 4 bytes on each side.
constexpr std::int64_t kCondBr19Reach = std::int64_t(1) << 20;  // 1 MiB
constexpr std::int64_t kTstBr14Reach = std::int64_t(1) << 15;   // 32 KiB
// ADR counts bytes, not words: 21 signed bits reach as far as the 19-bit word count above.
constexpr std::int64_t kAdr21Reach = std::int64_t(1) << 20;     // 1 MiB

// Word templates of the branch and address forms the builder writes itself.
constexpr std::uint32_t kBCond = 0x54000000;    // B.cond, cond in bits 0-3
constexpr std::uint32_t kCbz = 0x34000000;      // CBZ, sf bit 31, rt bits 0-4
constexpr std::uint32_t kTbzX10 = 0x3600000A;   // TBZ on register 10
constexpr std::uint32_t kAdrp = 0x90000000;     // ADRP, rd bits 0-4
constexpr std::uint32_t kAddXImm = 0x91000000;  // ADD (64-bit, immediate 0), rn 5-9, rd 0-4

// The state 0 in map_state_ differs from both, so the first emission into a section records a
// mapping symbol at its start.
constexpr std::uint8_t kStateCode = 1;
constexpr std::uint8_t kStateData = 2;

// The range is lopsided as in two's complement: -reach can be encoded, +reach can't.
bool in_reach(std::int64_t d, std::int64_t reach) { return d >= -reach && d < reach; }

// Going through unsigned keeps the two's complement bits of a negative v: field(-3, 26, 0) is
// 0x3FFFFFD. With v = -1 the result is the mask of the whole field, which patch_local uses to
// clear it.
std::uint32_t field(std::int64_t v, unsigned bits, unsigned shift) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & ((std::uint64_t(1) << bits) - 1))
         << shift;
}

// Builds the whole word anew, since B and BL hold nothing but the opcode and imm26. The caller
// must have checked that d is a multiple of 4 and in reach, because field() cuts off excess bits
// silently.
std::uint32_t branch26_word(bool link, std::int64_t d) {
  return (link ? A64_BL : A64_B) | field(d / 4, 26, 0);
}

std::uint32_t fixup_reloc_type(const LocalFixup& f) {
  switch (f.kind) {
    case FixupKind::Branch26: return f.is_link ? R_AARCH64_CALL26 : R_AARCH64_JUMP26;
    case FixupKind::CondBr19: return R_AARCH64_CONDBR19;
    case FixupKind::TstBr14: return R_AARCH64_TSTBR14;
    case FixupKind::Adr21: return R_AARCH64_ADR_PREL_LO21;
    case FixupKind::AdrpLabel: return R_AARCH64_ADR_PREL_PG_HI21;
    case FixupKind::AddLo12Label: return R_AARCH64_ADD_ABS_LO12_NC;
    case FixupKind::WordDiff: break;
  }
  // into_compiled_unit writes WordDiff values itself before it asks for a relocation type.
  platform::die("WordDiff fixup has no relocation type");
}

std::uint8_t* word_at(ElfSection& s, std::size_t offset) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 8 bytes of data,
  // offset 4 passes and 5 dies.
  if (offset > s.data.size() || s.data.size() - offset < 4)
    platform::die("patched word at " + std::to_string(offset) + " lies beyond section '" + s.name + "'");
  return s.data.data() + offset;
}

// Patches a same-section label reference; returns the error text or empty.
std::string patch_local(const LocalFixup& f, std::int64_t d, std::uint8_t* at) {
  // A branch to the very next word lands there whether taken or not, so it can become a NOP. BL is
  // left out because it also sets the link register, and ADR because it writes a result.
  const bool drop_to_next = d == 4 && ((f.kind == FixupKind::Branch26 && !f.is_link) ||
                                       f.kind == FixupKind::CondBr19 || f.kind == FixupKind::TstBr14);
  if (drop_to_next) {
    store_u32(at, A64_NOP);
    return {};
  }
  // The word already holds the condition, register or tested bit; the cases below replace only the
  // distance field and keep the rest.
  const std::uint32_t w = load_u32(at);
  const std::string ds = std::to_string(d);
  switch (f.kind) {
    case FixupKind::Branch26:
      if (d % 4 != 0 || !in_reach(d, kBranch26Reach)) return "branch26 out of range (" + ds + ")";
      store_u32(at, branch26_word(f.is_link, d));
      return {};
    case FixupKind::CondBr19:
      if (d % 4 != 0 || !in_reach(d, kCondBr19Reach)) return "condbr19 out of range (" + ds + ")";
      // Clearing bits 5-23 first keeps leftover bits of a caller's word out of the distance. For
      // B.ne with d = 20, 5 << 5 turns 0x54000001 into 0x540000A1.
      store_u32(at, (w & ~field(-1, 19, 5)) | field(d / 4, 19, 5));
      return {};
    case FixupKind::TstBr14:
      if (d % 4 != 0 || !in_reach(d, kTstBr14Reach)) return "tstbr14 out of range (" + ds + ")";
      // Only bits 5-18 change, so the tested bit number in bits 19-23 and 31 survives.
      store_u32(at, (w & ~field(-1, 14, 5)) | field(d / 4, 14, 5));
      return {};
    case FixupKind::Adr21:
      if (!in_reach(d, kAdr21Reach)) return "adr21 out of range (" + ds + ")";
      // ADR splits its byte distance: the low two bits go to bits 29-30, the other 19 to bits
      // 5-23. A distance of 5 gives 1 in both parts. No multiple of 4 is required here.
      store_u32(at, (w & ~(field(-1, 2, 29) | field(-1, 19, 5))) | field(d, 2, 29) | field(d >> 2, 19, 5));
      return {};
    default: platform::die("relocation-only fixup patched in place");
  }
}

}  // namespace

std::string to_string(LabelId id) { return "LabelId(" + std::to_string(id.index) + ")"; }

// The reserved counts are starting capacities, not limits.
A64ObjectBuilder::A64ObjectBuilder() {
  sections_.reserve(8);
  map_state_.reserve(8);
  labels_.reserve(4096);
  fixups_.reserve(4096);
  symbols_.reserve(256);
  sym_relocs_.reserve(512);
  fdes_.reserve(128);
  mapping_records_.reserve(64);
  sym_by_name_.reserve(448);
  switch_section(".text", SHF_ALLOC | SHF_EXECINSTR, 4);
}

// Finds a section by name or appends it, and makes it current either way. An append can reallocate
// sections_, so a reference from cur() or section() must not be held across this call.
std::size_t A64ObjectBuilder::switch_section(std::string_view name, std::uint64_t flags,
                                             std::uint64_t align) {
  auto it = section_by_name_.find(std::string(name));
  if (it != section_by_name_.end()) return current_ = it->second;
  ElfSection s;
  s.name = std::string(name);
  s.flags = flags;
  s.align = align;
  s.sh_type = SHT_PROGBITS;
  s.data.reserve(flags & SHF_EXECINSTR ? 64 * 1024 : 4 * 1024);
  current_ = sections_.size();
  sections_.push_back(std::move(s));
  // map_state_ runs parallel to sections_ and is indexed by the same number, so whatever appends a
  // section must append here too.
  map_state_.push_back(0);
  section_by_name_.emplace(std::string(name), current_);
  return current_;
}

std::size_t A64ObjectBuilder::switch_bss(std::uint64_t align) {
  auto it = section_by_name_.find(".bss");
  if (it != section_by_name_.end()) {
    ElfSection& s = sections_[it->second];
    // Requests of 64 and then 16 leave 64, which satisfies both.
    if (align > s.align) s.align = align;
    return current_ = it->second;
  }
  ElfSection s;
  s.name = ".bss";
  s.flags = SHF_WRITE | SHF_ALLOC;
  s.align = align > 1 ? align : 1;
  s.sh_type = SHT_NOBITS;
  current_ = sections_.size();
  sections_.push_back(std::move(s));
  map_state_.push_back(0);
  section_by_name_.emplace(".bss", current_);
  return current_;
}

// Padding is written straight to the data, without enter_state, so it adds no mapping symbol. From
// size 20, align(16) needs 12 bytes, three NOPs in code; from size 21 it needs 11, which are zeros
// even in code.
void A64ObjectBuilder::align(std::uint64_t n) {
  // This also keeps n = 0 away from the modulo below.
  if (n < 2) return;
  ElfSection& s = cur();
  // An aligned offset is an aligned address only if the section itself starts on such a boundary.
  if (s.align < n) s.align = n;
  const std::uint64_t rem = s.data.size() % n;
  if (rem == 0) return;
  const std::uint64_t pad = n - rem;
  if (pad % 4 == 0 && (s.flags & SHF_EXECINSTR)) {
    for (std::uint64_t i = 0; i < pad / 4; ++i) put_u32(s.data, A64_NOP);
  } else {
    s.data.resize(s.data.size() + pad, 0);
  }
}

const ElfSection& A64ObjectBuilder::section(std::size_t index) const {
  if (index >= sections_.size()) platform::die("section index " + std::to_string(index) + " does not exist");
  return sections_[index];
}

// Every emission passes here: a finished builder has no sections left.
ElfSection& A64ObjectBuilder::cur() {
  if (current_ >= sections_.size()) platform::die("object builder used after into_compiled_unit");
  return sections_[current_];
}

// Notes a mapping record only when the kind of content changes within the current section. It must
// run before the bytes are appended, because the record takes the present size as its offset: two
// instructions followed by data give code at 0 and data at 8.
void A64ObjectBuilder::enter_state(std::uint8_t wanted) {
  if (map_state_[current_] == wanted) return;
  map_state_[current_] = wanted;
  mapping_records_.push_back({current_, cur().data.size(), wanted == kStateCode});
}

void A64ObjectBuilder::push_word(std::uint32_t word) {
  // The section's flags decide, not the caller: an instruction word in a non-executable section
  // counts as data.
  enter_state(cur().flags & SHF_EXECINSTR ? kStateCode : kStateData);
  put_u32(cur().data, word);
}

void A64ObjectBuilder::emit_instruction_word(std::uint32_t word) { push_word(word); }

void A64ObjectBuilder::emit_bytes(std::span<const std::uint8_t> bytes) {
  // Bytes count as data even in an executable section, so the next instruction word there opens a
  // new code record.
  enter_state(kStateData);
  Bytes& d = cur().data;
  d.insert(d.end(), bytes.begin(), bytes.end());
}

void A64ObjectBuilder::emit_zero_bytes(std::size_t n) {
  enter_state(kStateData);
  Bytes& d = cur().data;
  d.resize(d.size() + n, 0);
}

void A64ObjectBuilder::emit_data_u32(std::uint32_t value) {
  enter_state(kStateData);
  put_u32(cur().data, value);
}

void A64ObjectBuilder::emit_data_u64(std::uint64_t value) {
  enter_state(kStateData);
  put_u64(cur().data, value);
}

// The label starts unbound and may be referenced before bind_label, as forward branches need; only
// into_compiled_unit requires the binding.
LabelId A64ObjectBuilder::new_label() {
  labels_.push_back({});
  return LabelId{static_cast<std::uint32_t>(labels_.size() - 1)};
}

void A64ObjectBuilder::check_label(LabelId label) const {
  if (label.index >= labels_.size()) platform::die(to_string(label) + " does not exist");
}

void A64ObjectBuilder::check_sym(SymId sym) const {
  if (sym.index >= symbols_.size()) platform::die("SymId(" + std::to_string(sym.index) + ") does not exist");
}

void A64ObjectBuilder::bind_label(LabelId label) {
  check_label(label);
  // Fixups look the label up at the end, so the last binding holds even for references emitted
  // before it.
  labels_[label.index] = {current_, current_offset(), true};
}

const LabelDef& A64ObjectBuilder::label(LabelId label) const {
  check_label(label);
  return labels_[label.index];
}

// Records a fixup for the word just appended.
void A64ObjectBuilder::add_fixup(FixupKind kind, LabelId label, bool is_link, LabelId label2) {
  // The word must already be in the section: after a word appended at 12 the size is 16, and 16 -
  // 4 leads back to it.
  fixups_.push_back({kind, is_link, label2, current_, current_offset() - 4, label});
}

void A64ObjectBuilder::emit_label_diff_word(LabelId a, LabelId b) {
  // The zero is a placeholder that into_compiled_unit overwrites with offset(a) - offset(b).
  emit_data_u32(0);
  add_fixup(FixupKind::WordDiff, a, false, b);
}

void A64ObjectBuilder::emit_b_label(LabelId label) { emit_label_fixup_word(A64_B, FixupKind::Branch26, label); }

void A64ObjectBuilder::emit_bl_label(LabelId label) {
  // The link flag must match the opcode: patching rebuilds the word from the flag, and the
  // relocation type follows it too.
  emit_label_fixup_word(A64_BL, FixupKind::Branch26, label, true);
}

void A64ObjectBuilder::emit_b_cond_label(std::uint32_t cond, LabelId label) {
  emit_label_fixup_word(kBCond | (cond & 0xF), FixupKind::CondBr19, label);
}

void A64ObjectBuilder::emit_cbz_label(std::uint32_t sf, std::uint32_t rt, LabelId label) {
  emit_label_fixup_word(kCbz | (sf & 1) << 31 | (rt & 0x1F), FixupKind::CondBr19, label);
}

void A64ObjectBuilder::emit_tbz_label(std::uint32_t bit, LabelId label) {
  // The tested bit number is split: its bit 5 goes to bit 31, the low five to bits 19-23. Bit 40
  // gives 1 and 8, hence 0xB640000A.
  emit_label_fixup_word(kTbzX10 | (bit >> 5 & 1) << 31 | (bit & 0x1F) << 19, FixupKind::TstBr14, label);
}

void A64ObjectBuilder::emit_label_fixup_word(std::uint32_t word, FixupKind kind, LabelId label, bool is_link) {
  // A WordDiff would overwrite the entire instruction with a number.
  if (kind == FixupKind::WordDiff) platform::die("WordDiff fixup on an instruction word");
  push_word(word);
  add_fixup(kind, label, is_link);
}

SymId A64ObjectBuilder::intern_sym(std::string_view name) {
  // The size before the append is the index the new entry will get. For a known name try_emplace
  // leaves the map alone and yields the stored index.
  auto [it, fresh] = sym_by_name_.try_emplace(std::string(name), static_cast<std::uint32_t>(symbols_.size()));
  if (fresh) {
    SymEntry e;
    e.name = std::string(name);
    symbols_.push_back(std::move(e));
  }
  return SymId{it->second};
}

// Fills in the entry that intern_sym finds or makes, so references emitted before the definition
// reach it through the same SymId. The symbol takes the current offset, so call this before
// emitting its body.
SymId A64ObjectBuilder::define_sym(std::string_view name, std::uint8_t kind, bool global, bool hidden) {
  SymId id = intern_sym(name);
  SymEntry& e = symbols_[id.index];
  e.section = current_;
  e.value = current_offset();
  e.defined = true;
  e.global = global;
  e.kind = kind;
  e.visibility = hidden ? STV_HIDDEN : STV_DEFAULT;
  return id;
}

SymId A64ObjectBuilder::define_func_sym(std::string_view name, bool hidden) {
  return define_sym(name, STT_FUNC, true, hidden);
}

SymId A64ObjectBuilder::define_object_sym(std::string_view name, bool hidden) {
  return define_sym(name, STT_OBJECT, true, hidden);
}

SymId A64ObjectBuilder::define_local_func_sym(std::string_view name) {
  // The symbol is not hidden, so into_compiled_unit keeps branches to it as relocations even
  // within one section.
  return define_sym(name, STT_FUNC, false, false);
}

// Call this right after the body, with the symbol's section still current: the offset is taken
// from the current section, whichever that is. A symbol at 4 with the section now at 12 gets size
// 8.
void A64ObjectBuilder::set_sym_size(SymId sym) {
  check_sym(sym);
  SymEntry& e = symbols_[sym.index];
  const std::uint64_t here = current_offset();
  e.size = here > e.value ? here - e.value : 0;
}

const SymEntry& A64ObjectBuilder::symbol(SymId sym) const {
  check_sym(sym);
  return symbols_[sym.index];
}

// The bytes at the offset are not touched or checked here. The entry waits in sym_relocs_ until
// into_compiled_unit, since the symbol may still be defined later.
void A64ObjectBuilder::add_sym_reloc(std::size_t offset, SymId sym, std::uint32_t r_type, std::int64_t addend) {
  check_sym(sym);
  sym_relocs_.push_back({current_, offset, sym, r_type, addend});
}

void A64ObjectBuilder::add_section_reloc(std::size_t section, ElfReloc reloc) {
  if (section >= sections_.size()) platform::die("section index " + std::to_string(section) + " does not exist");
  sections_[section].relocs.push_back(std::move(reloc));
}

void A64ObjectBuilder::emit_b_sym(SymId sym) {
  push_word(A64_B);
  add_sym_reloc(current_offset() - 4, sym, R_AARCH64_JUMP26, 0);
}

void A64ObjectBuilder::emit_bl_sym(SymId sym) {
  push_word(A64_BL);
  add_sym_reloc(current_offset() - 4, sym, R_AARCH64_CALL26, 0);
}

void A64ObjectBuilder::emit_adrp_sym(std::uint32_t rd, SymId sym) {
  // The immediate stays zero and the relocation supplies the page; emit_add_lo12_sym adds the low
  // 12 bits in the same way.
  push_word(kAdrp | (rd & 0x1F));
  add_sym_reloc(current_offset() - 4, sym, R_AARCH64_ADR_PREL_PG_HI21, 0);
}

void A64ObjectBuilder::emit_add_lo12_sym(std::uint32_t rd, std::uint32_t rn, SymId sym) {
  push_word(kAddXImm | (rn & 0x1F) << 5 | (rd & 0x1F));
  add_sym_reloc(current_offset() - 4, sym, R_AARCH64_ADD_ABS_LO12_NC, 0);
}

void A64ObjectBuilder::cfi_startproc() {
  // A record that is still open is thrown away here, not closed.
  open_fde_ = OpenFde{};
  open_fde_->ops.reserve(8);
  open_fde_->section = current_;
  open_fde_->start = static_cast<std::uint32_t>(current_offset());
}

void A64ObjectBuilder::add_cfi(CfiKind kind, std::uint32_t a, std::int32_t b) {
  if (!open_fde_) return;
  // The position comes from the section where the record began, even if another is current now.
  // Call the cfi methods after the instruction they describe: with start 4 and size 8 the delta is
  // 4.
  const auto len = static_cast<std::uint32_t>(sections_[open_fde_->section].data.size());
  open_fde_->ops.push_back({kind, len - open_fde_->start, a, b});
}

void A64ObjectBuilder::cfi_def_cfa_offset(std::uint32_t offset) { add_cfi(CfiKind::DefCfaOffset, offset, 0); }
void A64ObjectBuilder::cfi_offset(std::uint32_t reg, std::int32_t offset) { add_cfi(CfiKind::Offset, reg, offset); }
void A64ObjectBuilder::cfi_remember_state() { add_cfi(CfiKind::RememberState, 0, 0); }
void A64ObjectBuilder::cfi_restore_state() { add_cfi(CfiKind::RestoreState, 0, 0); }

// Only this call moves a record to fdes_, so one left open never reaches the unit.
void A64ObjectBuilder::cfi_endproc() {
  if (!open_fde_) return;
  const std::uint64_t len = sections_[open_fde_->section].data.size();
  FdeRecord r;
  r.ops = std::move(open_fde_->ops);
  r.section = open_fde_->section;
  r.start = open_fde_->start;
  r.length = len > r.start ? static_cast<std::uint32_t>(len - r.start) : 0;
  fdes_.push_back(std::move(r));
  open_fde_.reset();
}

// Label fixups come first, then symbol relocations, then the symbol list, and each section's
// relocations follow that order after the caller's own. A failure returns at once, with earlier
// words already patched, so the builder's contents are then no longer as emitted.
platform::Result<CompiledObjectUnit> A64ObjectBuilder::into_compiled_unit() && {
  for (const LocalFixup& f : fixups_) {
    check_label(f.label);
    const LabelDef& l = labels_[f.label.index];
    if (!l.bound) return platform::fail("unbound local label " + to_string(f.label));
    ElfSection& s = sections_[f.section];
    std::uint8_t* at = word_at(s, f.offset);
    if (f.kind == FixupKind::WordDiff) {
      check_label(f.label2);
      const LabelDef& l2 = labels_[f.label2.index];
      // Only within one section is the distance of two labels fixed before layout. The section of
      // the word itself doesn't matter.
      if (!l2.bound || l2.section != l.section) return platform::fail("invalid WordDiff label pair");
      store_u32(at, static_cast<std::uint32_t>(l.offset - l2.offset));
      continue;
    }
    // ADRP works on 4 KiB pages and ADD on the low 12 bits of the final address, so neither is
    // known before sections are placed, even for a label close by.
    const bool reloc_only = f.kind == FixupKind::AdrpLabel || f.kind == FixupKind::AddLo12Label;
    if (reloc_only || l.section != f.section) {
      s.relocs.push_back({l.section, {}, f.offset, static_cast<std::int64_t>(l.offset), fixup_reloc_type(f)});
      continue;
    }
    // Both offsets turn signed first, so a backward reference goes negative: label at 4, word at
    // 16, d = -12.
    const std::int64_t d = static_cast<std::int64_t>(l.offset) - static_cast<std::int64_t>(f.offset);
    std::string err = patch_local(f, d, at);
    if (!err.empty()) return platform::fail(std::move(err));
  }

  for (const SymReloc& r : sym_relocs_) {
    const SymEntry& e = symbols_[r.sym.index];
    ElfSection& s = sections_[r.section];
    const bool branch = r.r_type == R_AARCH64_JUMP26 || r.r_type == R_AARCH64_CALL26;
    // A hidden symbol can't be replaced by another module's definition, so its distance within the
    // section is final. Anything else stays a relocation.
    if (direct_branch_resolve_ && branch && r.addend == 0 && e.defined && e.visibility == STV_HIDDEN &&
        e.section == r.section) {
      const std::int64_t d = static_cast<std::int64_t>(e.value) - static_cast<std::int64_t>(r.offset);
      // Unlike a label branch, one out of reach is no error here: it falls through to a
      // relocation.
      if (d % 4 == 0 && in_reach(d, kBranch26Reach)) {
        store_u32(word_at(s, r.offset), branch26_word(r.r_type == R_AARCH64_CALL26, d));
        continue;
      }
    }
    // The name is copied, so this loop must run before the one below moves the names out.
    s.relocs.push_back({std::nullopt, e.name, r.offset, r.addend, r.r_type});
  }

  CompiledObjectUnit unit;
  unit.symbols.reserve(mapping_records_.size() + symbols_.size());
  for (const MappingRecord& m : mapping_records_) {
    unit.symbols.push_back({m.section, m.is_code ? "$x" : "$d", m.offset, 0, false, STT_NOTYPE, STV_DEFAULT});
  }
  for (SymEntry& e : symbols_) {
    // An undefined symbol is listed as global, since its definition has to come from outside the
    // unit.
    unit.symbols.push_back({e.section, std::move(e.name), e.value, e.size, e.defined ? e.global : true, e.kind,
                            e.visibility});
  }
  // A moved-from vector has no promised size, hence the explicit clear after it.
  unit.sections = std::move(sections_);
  sections_.clear();  // later use of the builder is caught by cur()
  unit.fdes = std::move(fdes_);
  return unit;
}

}  // namespace a64_elf
