// The recompiler's IR: every complete discovered function as a self-contained
// IrFunction (blocks with the words read from the code image, edges with a
// numeric kind, resume points, block starts, calls, symbol). The list, sorted
// by entry, is read-only input of every later stage and owns all its data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ctr_discover/discover.hpp"

namespace arm32_to_a64::ir {

struct IrInsn {
  std::uint32_t address = 0;
  std::uint32_t word = 0;  // 0 when the 4 bytes are not wholly inside the image
  bool operator==(const IrInsn&) const = default;
};

// `return_` stands for the kind named "return" (a C++ keyword).
enum class EdgeKind : std::uint8_t {
  branch = 0,
  fallthrough = 1,
  direct_call = 2,
  call = 3,  // never produced by code discovery
  indirect_call = 4,
  indirect_branch = 5,
  resume = 6,
  return_ = 7,
  svc = 8,
  switch_case = 9,
  unknown = 10,  // any other kind text
};

// The kind of a discovered edge's kind text, compared whole, byte for byte.
EdgeKind edge_kind_from_str(std::string_view text);

struct IrEdge {
  std::optional<std::uint32_t> target;
  std::uint32_t site = 0;
  bool conditional = false;
  EdgeKind kind = EdgeKind::unknown;
  bool operator==(const IrEdge&) const = default;
};

struct IrBlock {
  std::vector<IrInsn> insns;  // one per word from start to end, ascending
  std::vector<IrEdge> edges;  // in the order of the discovered block
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // past the last instruction
  bool operator==(const IrBlock&) const = default;
};

struct IrFunction {
  std::string name;
  std::string symbol;            // sanitize_symbol(entry, name)
  std::vector<IrBlock> blocks;   // discovered order; the entry block need not be first
  std::vector<std::uint32_t> resume_points;  // ascending, no duplicates
  std::vector<std::uint32_t> block_starts;   // ascending, entry excluded
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (site, target)
  std::uint32_t entry = 0;
  bool indirect_entry = false;  // entered other than by a direct call or branch
  bool operator==(const IrFunction&) const = default;
};

// What the build reads besides the discovered program.
struct CodeView {
  std::span<const std::uint8_t> image;  // borrowed
  std::uint32_t text_address = 0;       // the image's base address
  std::vector<std::pair<std::uint32_t, std::uint32_t>> excluded;  // (start, length)
};

using AddressSet = std::unordered_set<std::uint32_t>;

// IR of the complete functions whose entry is not in skip (and, when only is
// given, is in only), ascending by entry. More than 255 functions on several
// processors are built on up to 8 threads in contiguous slices joined in
// order, the calling thread among them; `processors` overrides the online
// processor count (tests, and a run's worker bound).
std::vector<IrFunction> build_ir_from_program(const ctr_discover::discover::DiscoveredProgram& program,
                                              std::span<const std::uint8_t> code,
                                              const std::optional<AddressSet>& only,
                                              const AddressSet& skip,
                                              std::optional<std::size_t> processors = std::nullopt);

// Slice sizes the build uses for n functions on p processors (empty: no threads).
std::vector<std::size_t> ir_build_slices(std::size_t n, std::size_t p);

IrFunction build_function_ir(const ctr_discover::discover::DiscoveredProgram& program,
                             const CodeView& view,
                             const ctr_discover::discover::AotFunction& function);

// ASCII letters, digits and "_" kept, every other character one "_"; a
// "Function_" prefix when empty or starting with a digit; "_" and the entry
// as 8 upper-case hex digits appended.
std::string sanitize_symbol(std::uint32_t entry, std::string_view name);

// Appends a block or function index to an edge list unless it is already
// there, so lists keep first-seen order.
inline void add_unique(std::vector<int>& v, int x) {
  for (int y : v)
    if (y == x) return;
  v.push_back(x);
}

}  // namespace arm32_to_a64::ir
