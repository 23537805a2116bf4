// Code discovery: from the decompressed code image and the ExHeader to the
// title's functions, blocks and edges. Evidence scans seed a growing series of
// control-flow walks; the last walk is cut into blocks with classified edges,
// functions are closed over their intra-function edges, and left-over blocks
// become functions of their own. Every set and map is ordered, so the result
// and its digests are the same on every run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctr_discover/evidence.hpp"
#include "platform/result.hpp"

namespace ctr_discover::discover {

using Digest = std::array<std::uint8_t, 32>;

struct AotEdge {
  std::optional<std::uint32_t> target;
  std::optional<std::uint32_t> aux;  // SVC number on "svc" edges
  // "fallthrough", "branch", "direct_call", "indirect_call", "indirect_branch",
  // "resume", "return", "svc", "switch_case" or "unknown".
  std::string kind;
  std::optional<std::string> cond;  // "eq" .. "le" when the instruction is conditional
  std::uint32_t site = 0;
  bool operator==(const AotEdge&) const = default;
};

struct AotBlock {
  std::vector<AotEdge> edges;
  std::uint64_t index = 0;
  std::uint64_t count = 0;  // instructions
  Digest digest{};          // SHA-256 of start (4 LE bytes) and the block's code bytes
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const AotBlock&) const = default;
};

struct AotFunction {
  std::string name;
  std::vector<std::uint64_t> blocks;  // ascending indices into DiscoveredProgram::blocks
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;       // (site, target)
  // (site, target) of every edge into another function's entry: jumps there
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tail_calls;
  std::vector<std::pair<std::uint32_t, std::string>> special_sites;  // (site, edge kind)
  std::vector<AotEdge> unresolved;
  std::optional<std::uint32_t> known_end;  // entry + 40 for "ctr_entry"
  // "inventory", "address_taken", "data_pointer", "pc_relative", "thumb_call",
  // "direct_target" or "cfg_residue".
  std::string evidence;
  Digest digest{};  // SHA-256 over the blocks' digests in list order
  std::uint32_t entry = 0;
  bool complete = false;  // no unresolved edge
  bool operator==(const AotFunction&) const = default;
};

struct DiscoveredProgram {
  std::string code_sha256;
  std::string profile_sha256;
  std::string inventory_sha256;
  std::vector<AotBlock> blocks;        // ascending by address
  std::vector<AotFunction> functions;  // ascending by entry
  std::uint64_t walk_passes = 0;
  std::uint64_t data_word_count = 0;
  std::uint64_t address_taken_count = 0;
  std::uint32_t text_address = 0;
  std::uint32_t text_size = 0;
  std::uint64_t pointer_count = 0;
  bool operator==(const DiscoveredProgram&) const = default;
};

// The segment layout that the first 64 bytes of an ExHeader describe (the
// ExHeader must hold at least 64 bytes).
SegmentLayout segment_layout_from_exheader(std::span<const std::uint8_t> exheader);

// The threads discovery takes for a text of text_bytes when at most `limit`
// may run: the online processors, at most 8 and at most limit, for a text of
// 256 KiB or more, else one.
std::size_t default_threads(std::uint64_t text_bytes, std::uint64_t limit = 8);

// Fails with "exheader too small ({} bytes)" or "executable size is outside
// code image"; nothing else fails. The scans run on `threads` threads
// (default: default_threads of the text), never more at once; the result is
// the same for every thread count.
platform::Result<DiscoveredProgram> discover_program(std::span<const std::uint8_t> code,
                                                     std::span<const std::uint8_t> exheader,
                                                     std::string_view profile_name,
                                                     std::optional<std::size_t> threads = std::nullopt);

}  // namespace ctr_discover::discover
