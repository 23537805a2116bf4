// Code-pointer evidence found in the raw image rather than by the walk:
// absolute pointers in data, PC-relative address computations, tables of
// self-relative offsets, the unwinder's index, and ARM functions called from
// Thumb code. Each scan is a pure function returning an ascending address set.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "ctr_discover/code_image.hpp"

namespace ctr_discover::discover {

using flow::CodeImage;

struct SegmentSpan {
  std::uint64_t offset = 0;  // byte offset in the code image
  std::uint64_t size = 0;    // size in bytes as the ExHeader gives it
  std::uint32_t address = 0;  // load address
};

struct SegmentLayout {
  SegmentSpan text;
  SegmentSpan ro;
  SegmentSpan data;
};

using Code = std::span<const std::uint8_t>;
using AddressSet = std::set<std::uint32_t>;

// Absolute 4-aligned text addresses stored in the read-only and data segments.
AddressSet data_code_pointers(Code code, const SegmentLayout& layout);
// Addresses built from PC-relative literals and ADR that are used as code.
AddressSet pc_relative_code_pointers(Code code, const SegmentLayout& layout);
// Runs of at least 8 self-relative offsets to unconditional ARM instructions.
AddressSet data_relative_code_pointers(Code code, const SegmentLayout& layout,
                                       const CodeImage& image);
// Thumb functions (even addresses) in such runs.
AddressSet data_relative_thumb_pointers(Code code, const SegmentLayout& layout,
                                        const CodeImage& image);

// ARM functions of the unwinder's index (ascending runs of at least 8 entries
// of self-relative function offsets) and the personality routines its
// table entries name: code entered only by the unwinder.
AddressSet unwind_index_code_pointers(Code code, const SegmentLayout& layout, const CodeImage& image);

// (ARM BLX site, Thumb target with bit 0 set).
using ThumbCall = std::pair<std::uint32_t, std::uint32_t>;

// ARM functions called by BLX from Thumb code reached from the pairs' targets
// and the candidates; with a non-empty predicate (true for walked ARM code), Thumb
// functions just after a Thumb return that the walk did not reach are tried too.
AddressSet thumb_called_arm_functions(Code code, const SegmentLayout& layout,
                                      const std::vector<ThumbCall>& pairs,
                                      const AddressSet& candidates,
                                      const std::function<bool(std::uint32_t)>& reached);

// PUSH {..., LR} or PUSH.W {..., LR} at the even address h.
bool thumb_push_of_lr(Code code, const SegmentLayout& layout, std::uint32_t h);

}  // namespace ctr_discover::discover
