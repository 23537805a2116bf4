// Pending-operation stream: emitters append 16-byte records (instruction and data
// words, label bindings, label and symbol references, alignment, call-frame
// operations) while a function body is translated; the finished stream is lowered
// in order into the object builder. Records are plain values so a discarded
// emission attempt costs nothing but resetting the length.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace a64_elf {
class A64ObjectBuilder;
}

namespace arm32_to_a64 {

// The operation of a record, with the meaning of its a and b operands.
enum class ColdKind : uint32_t {
  InsnWord = 0,       // a: instruction word
  DataWord = 1,       // a: 32-bit value
  BindLabel = 2,      // a: LabelId
  BLabel = 3,         // a: LabelId
  BlLabel = 4,        // a: LabelId
  BCondLabel = 5,     // a: condition (bits 0-3); b: LabelId
  CbzLabel = 6,       // a: sf; b: rt | LabelId << 32
  CbnzLabel = 7,      // a: sf; b: rt | LabelId << 32
  TbzLabel = 8,       // a: rt; b: bit number | LabelId << 32
  TbnzLabel = 9,      // a: rt; b: bit number | LabelId << 32
  AdrLabel = 10,      // a: rd; b: LabelId
  AdrpLabel = 11,     // a: rd; b: LabelId
  AddLo12Label = 12,  // a: rd; b: rn | LabelId << 32
  LabelDiff = 13,     // a: minuend LabelId; b: subtrahend LabelId
  BSym = 14,          // a: SymId
  BlSym = 15,         // a: SymId
  AdrpSym = 16,       // a: rd; b: SymId
  AddLo12Sym = 17,    // a: rd; b: rn | SymId << 32
  Align = 18,         // b: alignment in bytes
  CfaOffset = 19,     // a: offset
  RegSaved = 20,      // a: register; b: offset (32-bit signed, low half)
  RememberState = 21,
  RestoreState = 22,
};

struct ColdOp {
  ColdKind kind;
  uint32_t a = 0;
  uint64_t b = 0;
};
static_assert(sizeof(ColdOp) == 16);

// Two 32-bit operands packed into b.
constexpr uint64_t pack(uint32_t low, uint32_t high) { return uint64_t{low} | uint64_t{high} << 32; }

// Calls f with each label a record branches to, takes the address of or
// measures (a LabelDiff names two).
template <class F>
void for_each_label_of(const ColdOp& op, F&& f) {
  switch (op.kind) {
    case ColdKind::BLabel:
    case ColdKind::BlLabel: f(op.a); return;
    case ColdKind::BCondLabel:
    case ColdKind::AdrLabel:
    case ColdKind::AdrpLabel: f(static_cast<uint32_t>(op.b)); return;
    case ColdKind::CbzLabel:
    case ColdKind::CbnzLabel:
    case ColdKind::TbzLabel:
    case ColdKind::TbnzLabel:
    case ColdKind::AddLo12Label: f(static_cast<uint32_t>(op.b >> 32)); return;
    case ColdKind::LabelDiff:
      f(op.a);
      f(static_cast<uint32_t>(op.b));
      return;
    default: return;
  }
}

class ColdBuf {
 public:
  explicit ColdBuf(size_t capacity = 0) { ops_.reserve(capacity); }

  void push(ColdOp op) { ops_.push_back(op); }
  // The code-sink operation: one instruction word.
  void emit_word(uint32_t word) { ops_.push_back({ColdKind::InsnWord, word, 0}); }
  void push_cfi_remember_state() { ops_.push_back({ColdKind::RememberState}); }
  void push_cfi_restore_state() { ops_.push_back({ColdKind::RestoreState}); }

  // Empties the stream, keeping its storage.
  void clear() { ops_.clear(); }
  // Drops the last record (the framed emitter's trailing branch to its own exit).
  void pop_back() { ops_.pop_back(); }

  size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  size_t capacity() const { return ops_.capacity(); }
  const ColdOp& back() const { return ops_.back(); }
  std::span<const ColdOp> ops() const { return ops_; }

  // Lowers every record, first to last, into the builder's current section.
  void flush_into(a64_elf::A64ObjectBuilder& builder) const;
  // The same, with every BL wrapped in a frame record (STP/LDP X29, X30 and their
  // call-frame operations) for code that runs without a frame of its own;
  // cfa_offset is the distance from SP to the call-frame address at those calls.
  void flush_into_zero_frame(a64_elf::A64ObjectBuilder& builder, uint32_t cfa_offset) const;
  // Replaces the records (the reach pass rebuilds a stream).
  void assign(std::vector<ColdOp> ops) { ops_ = std::move(ops); }

 private:
  std::vector<ColdOp> ops_;
};

// One function's two streams, lowered main first and cold right after it:
// every TBZ or TBNZ whose label may lie beyond its +-32 KiB reach becomes the
// inverted test over a B (+-128 MiB). Records are counted at their largest
// (full alignment padding, a frame record around every cold BL), so a test
// left as it was reaches its label however the streams are lowered; a label
// bound in neither stream counts as out of reach. Returns the number of tests
// rewritten.
size_t relax_bit_tests(ColdBuf& main, ColdBuf& cold, a64_elf::A64ObjectBuilder& builder);

}  // namespace arm32_to_a64
