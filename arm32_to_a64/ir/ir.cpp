// IR build. Each function is built in one pass over its blocks with lists
// sized up front; large programs are cut into equal contiguous slices, one
// thread each, whose lists are concatenated in slice order, so the result
// never depends on the number of threads.
#include "arm32_to_a64/ir/ir.hpp"

#include <algorithm>
#include <thread>

#include "platform/result.hpp"
#include "platform/thread.hpp"

namespace arm32_to_a64::ir {

using ctr_discover::discover::AotFunction;
using ctr_discover::discover::DiscoveredProgram;

namespace {

// A kind text without a row here becomes EdgeKind::unknown, so a new enumerator also needs its
// row.
constexpr std::pair<std::string_view, EdgeKind> kKindNames[] = {
    {"branch", EdgeKind::branch},
    {"fallthrough", EdgeKind::fallthrough},
    {"direct_call", EdgeKind::direct_call},
    {"call", EdgeKind::call},
    {"indirect_call", EdgeKind::indirect_call},
    {"indirect_branch", EdgeKind::indirect_branch},
    {"resume", EdgeKind::resume},
    {"return", EdgeKind::return_},
    {"svc", EdgeKind::svc},
    {"switch_case", EdgeKind::switch_case},
};

// The limit is inclusive: 255 functions still run on the calling thread, 256 are sliced.
constexpr std::size_t kSequentialLimit = 255, kMaxThreads = 8;

// Returns 0 both for a word that can't be read and for one that holds zero, so callers can't tell
// the two apart.
std::uint32_t word_at(const CodeView& view, std::uint32_t a) {
  // Sums are 64-bit so they can't wrap: a = 0xFFFFFFFE gives 0x100000002, not 2.
  std::uint64_t end = std::uint64_t(a) + 4;
  std::uint64_t image_end = std::uint64_t(view.text_address) + view.image.size();
  // Checked per word: an image reaching past the top of the address space
  // still yields every word that lies wholly inside both.
  if (end > 0xFFFFFFFFull || a < view.text_address || image_end < end) return 0;
  for (auto [s, len] : view.excluded) {
    // A range whose end passes the top of the address space is clamped. One shared byte is enough
    // to zero the whole word.
    std::uint64_t e = std::min<std::uint64_t>(std::uint64_t(s) + len, 0xFFFFFFFFull);
    if (a < e && s < end) return 0;
  }
  const std::uint8_t* p = view.image.data() + (a - view.text_address);
  // Assembled low byte first, whatever the host's byte order or the pointer's alignment. The top
  // byte is widened to unsigned first, because shifting it as an int could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

std::size_t online_processors() {
  // The standard lets this return 0 when the count is unknown; 1 then selects the sequential
  // build.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

EdgeKind edge_kind_from_str(std::string_view text) {
  for (auto [name, kind] : kKindNames)
    if (name == text) return kind;
  return EdgeKind::unknown;
}

// The fixed-width entry suffix keeps symbols of different entries distinct even when their names
// become equal, as "a b" and "a-b" do.
std::string sanitize_symbol(std::uint32_t entry, std::string_view name) {
  std::string out;
  // Each input byte adds at most one output byte; 18 covers "Function_" (9), "_" (1) and the hex
  // digits (8).
  out.reserve(name.size() + 18);
  for (std::size_t i = 0; i < name.size();) {
    unsigned char b = static_cast<unsigned char>(name[i]);
    // The lead byte sets how many continuation bytes may be skipped. A stray continuation byte
    // counts as length 1, and a cut-off sequence ends at the first byte that doesn't continue it,
    // so following ASCII is kept.
    std::size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    out += keep ? char(b) : '_';
    ++i;
    // The rest of a multi-byte scalar belongs to the character just replaced.
    for (std::size_t k = 1; k < len && i < name.size() && (name[i] & 0xC0) == 0x80; ++k) ++i;
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(0, "Function_");
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '_';
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(entry >> shift) & 15];
  return out;
}

IrFunction build_function_ir(const DiscoveredProgram& program, const CodeView& view,
                             const AotFunction& fn) {
  IrFunction ir;
  ir.entry = fn.entry;
  // Filled completely before the first add_resume, since a return address may lie in a block
  // listed later.
  AddressSet starts;
  starts.reserve(fn.blocks.size());
  for (auto index : fn.blocks) {
    // The second pass over fn.blocks indexes without a check and relies on this one.
    if (index >= program.blocks.size()) platform::die("function block index out of range");
    starts.insert(program.blocks[index].start);
  }
  AddressSet resumes;
  // Calls, indirect call sites and resume edges all pass through here; the set merges an address
  // reported by more than one of them.
  auto add_resume = [&](std::uint32_t a) {
    if (a != fn.entry && starts.count(a)) resumes.insert(a);
  };
  // The return address is the next 4-byte instruction after the call.
  for (auto [site, target] : fn.calls) add_resume(site + 4);
  for (const auto& [site, kind] : fn.special_sites)
    if (kind == "indirect_call") add_resume(site + 4);

  ir.blocks.reserve(fn.blocks.size());
  for (auto index : fn.blocks) {
    const auto& b = program.blocks[index];
    IrBlock block;
    block.start = b.start;
    block.end = b.end;
    // The guard keeps an inverted block from reserving a huge wrapped size. Rounding up matches
    // the loop below: 10 bytes give 3 words.
    if (b.end > b.start) block.insns.reserve((std::uint64_t(b.end) - b.start + 3) / 4);
    // A 32-bit counter could wrap past the top and never reach an end such as 0xFFFFFFFD.
    for (std::uint64_t a = b.start; a < b.end; a += 4) {
      auto addr = static_cast<std::uint32_t>(a);
      block.insns.push_back({addr, word_at(view, addr)});
    }
    block.edges.reserve(b.edges.size());
    for (const auto& e : b.edges) {
      IrEdge edge{e.target, e.site, e.cond.has_value(), edge_kind_from_str(e.kind)};
      if (edge.kind == EdgeKind::resume && edge.target) add_resume(*edge.target);
      block.edges.push_back(edge);
    }
    ir.blocks.push_back(std::move(block));
  }
  starts.erase(fn.entry);
  ir.block_starts.assign(starts.begin(), starts.end());
  // Set iteration order is unspecified; sorting makes equal inputs compare equal.
  std::sort(ir.block_starts.begin(), ir.block_starts.end());
  ir.resume_points.assign(resumes.begin(), resumes.end());
  std::sort(ir.resume_points.begin(), ir.resume_points.end());
  ir.calls = fn.calls;
  ir.name = fn.name;
  ir.symbol = sanitize_symbol(fn.entry, fn.name);
  // Any evidence text other than "direct_target", even an empty one, marks the entry as indirect.
  ir.indirect_entry = fn.evidence != "direct_target";
  return ir;
}

std::vector<std::size_t> ir_build_slices(std::size_t n, std::size_t p) {
  if (p <= 1 || n <= kSequentialLimit) return {};
  std::size_t t = std::min(p, kMaxThreads);
  // Rounded up, so the last slice takes what is left: 300 functions on 16 processors give t = 8, c
  // = 307 / 8 = 38, seven slices of 38 and one of 34.
  std::size_t c = (n + t - 1) / t;
  std::vector<std::size_t> slices;
  for (std::size_t done = 0; done < n; done += c) slices.push_back(std::min(c, n - done));
  return slices;
}

std::vector<IrFunction> build_ir_from_program(const DiscoveredProgram& program,
                                              std::span<const std::uint8_t> code,
                                              const std::optional<AddressSet>& only,
                                              const AddressSet& skip,
                                              std::optional<std::size_t> processors) {
  // These point into program.functions, which must not change until the build returns.
  std::vector<const AotFunction*> selected;
  for (const auto& f : program.functions) {
    if (!f.complete || skip.count(f.entry)) continue;
    // An empty set selects nothing, while nullopt selects everything; skip has already won over
    // only.
    if (only && !only->count(f.entry)) continue;
    selected.push_back(&f);
  }
  // Stable, so functions sharing an entry keep their discovered order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const AotFunction* a, const AotFunction* b) { return a->entry < b->entry; });
  CodeView view{code, program.text_address, {}};
  auto slices = ir_build_slices(selected.size(), processors ? *processors : online_processors());
  std::vector<IrFunction> out;
  out.reserve(selected.size());
  if (slices.empty()) {
    for (const auto* f : selected) out.push_back(build_function_ir(program, view, *f));
    return out;
  }
  // Sized before the threads start; each slice then writes only its own element, so no lock is
  // needed.
  std::vector<std::vector<IrFunction>> parts(slices.size());
  std::vector<std::size_t> first(slices.size(), 0);
  // Running sum of the sizes: slices {86, 86, 85} start at {0, 86, 172}.
  for (std::size_t i = 1; i < slices.size(); ++i) first[i] = first[i - 1] + slices[i - 1];
  // The calling thread builds a slice too: the build takes no more threads than it was given.
  platform::parallel_for(slices.size(), slices.size(), 1, [&](std::size_t s) {
    parts[s].reserve(slices[s]);
    for (std::size_t i = first[s]; i < first[s] + slices[s]; ++i)
      parts[s].push_back(build_function_ir(program, view, *selected[i]));
  });
  // Slices are contiguous cuts of the sorted selection, so joining them by index keeps the entry
  // order.
  for (auto& part : parts)
    for (auto& f : part) out.push_back(std::move(f));
  return out;
}

}  // namespace arm32_to_a64::ir
