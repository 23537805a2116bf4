// The data-word scan in four steps (PC-based uses, computed-jump tables,
// content runs, sorting of the references) and the stored-pointer search.
// Bounds: 64 instructions of look-back, 65,536 word-table entries (beyond 256
// only inside the text), 512 string bytes.
#include "ctr_discover/data_scan.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <bit>
#include <cstring>

#include "ctr_discover/flow.hpp"
#include "ctr_discover/target_scans.hpp"
#include "platform/thread.hpp"

namespace ctr_discover::flow {
namespace {

constexpr std::uint32_t bits(std::uint32_t w, int hi, int lo) {
  return (w >> lo) & ((1u << (hi - lo + 1)) - 1);
}

bool text_byte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E); }

bool text_unit(std::uint16_t u) {
  if ((u >= 0x007F && u <= 0x009F) || u == 0x00AD) return false;
  return (u >= 0x0020 && u <= 0x024F) || (u >= 0x3000 && u <= 0x30FF) ||
         (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF);
}

std::uint8_t byte_of(std::uint32_t w, int n) { return static_cast<std::uint8_t>(w >> (8 * n)); }
std::uint16_t half_of(std::uint32_t w, int n) { return static_cast<std::uint16_t>(w >> (16 * n)); }

constexpr std::uint32_t kNopHint = 0xE320F000;  // NOP
constexpr std::uint32_t kNopMov = 0xE1A00000;   // MOV R0, R0
bool is_nop(std::uint32_t w) { return w == kNopHint || w == kNopMov; }

// Word tables larger than this are not believed; keeps each scan linear.
constexpr std::uint64_t kMaxTableEntries = 65536;
// Instructions after an ADR searched for loads through its register.
constexpr std::size_t kAdrLoadWindow = 16;

// The string whose address an ADD/SUB Rd, PC, #imm forms: printable bytes, a
// NUL at k >= 1, zero up to the next word boundary. Returns its word count.
std::size_t string_words(const CodeImage& image, std::uint32_t address) {
  const auto idx = image.text_index(address);
  if (!idx) return 0;
  const std::size_t offset = *idx * 4;
  const std::size_t limit = std::min<std::size_t>(512, image.text_words() * 4 - offset);
  const std::uint8_t* p = image.bytes.data() + offset;
  std::size_t k = 0;
  while (k < limit && p[k] != 0) {
    if (!text_byte(p[k])) return 0;
    ++k;
  }
  if (k == limit || k == 0) return 0;
  const std::size_t padded = (k & ~std::size_t{3}) + 4;
  if (padded > limit) return 0;
  for (std::size_t b = k; b < padded; ++b)
    if (p[b] != 0) return 0;
  return padded / 4;
}

// The words that loads through rd read after an ADD/SUB rd, PC, #imm at index
// i set rd to `address`: LDR, LDRD, LDM, VLDR and VLDM with base rd, in the
// reached straight line that follows, until rd is written or control leaves.
void mark_adr_loads(const CodeImage& image, const Bitmap& reached, std::size_t i, unsigned rd,
                    std::uint32_t address, DataScan& scan, bool record) {
  const std::uint32_t site = image.address_of(i);
  auto mark = [&](std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) mark_data_word(image, scan, from + 4 * k, site, record);
    // A NOP in front of an 8-aligned constant is the assembler's padding.
    const auto pad = image.text_index(from - 4);
    if (count >= 2 && from % 8 == 0 && pad && is_nop(image.words[*pad])) mark_data_word(image, scan, from - 4, site, record);
  };
  for (std::size_t k = i + 1; k < image.text_words() && k <= i + kAdrLoadWindow && bit_at(reached, k); ++k) {
    const DecodedArm& d = image.decoded[k];
    const std::uint32_t w = d.word;
    const bool base_rd = bits(w, 19, 16) == rd;
    const bool up = bits(w, 23, 23), pre = bits(w, 24, 24), load = bits(w, 20, 20);
    if (d.kind == ArmClass::LoadStoreImm && d.is_load && base_rd) {
      mark(address + d.value, 1);
    } else if ((w & 0x0E5000F0) == 0x004000D0 && base_rd) {  // LDRD Rt, [rd, #imm]
      const std::uint32_t off = (bits(w, 11, 8) << 4) | bits(w, 3, 0);
      mark(pre ? (up ? address + off : address - off) : address, 2);
    } else if (bits(w, 27, 25) == 0x4 && load && base_rd) {  // LDM
      const auto n = static_cast<std::uint32_t>(std::popcount(w & 0xFFFF));
      const std::uint32_t first = up ? address + (pre ? 4 : 0) : address - 4 * n + (pre ? 0 : 4);
      mark(first, n);
    }
    // VLDR/VSTR/VLDM/VSTM; bits 24-23 = 00 are the moves to two core registers.
    const bool vfp_transfer = d.kind == ArmClass::Vfp && bits(w, 27, 25) == 0x6 && bits(w, 24, 23) != 0;
    if (vfp_transfer && load && base_rd) {
      const std::uint32_t imm = w & 0xFF;
      if (bits(w, 27, 24) == 0xD && !bits(w, 21, 21))  // VLDR
        mark(up ? address + 4 * imm : address - 4 * imm, bits(w, 8, 8) ? 2 : 1);
      else  // VLDM: imm words, up from rd or down below it
        mark(pre && !up ? address - 4 * imm : address, imm);
    }
    if (d.kind == ArmClass::Vfp) {
      // Transfers of VFP registers and VFP arithmetic leave rd alone, unless
      // they write the base back; anything else may write a core register.
      const bool keeps_rd = vfp_transfer && !(bits(w, 21, 21) && base_rd);
      if (!keeps_rd && (w & 0x0F000A10) != 0x0E000A00) return;
      continue;
    }
    const auto m = image.written_at(k);
    if (!m || (*m & ((1u << rd) | (1u << 15))) || d.control_transfer) return;
  }
}

// The entry values of the table that LDR PC, [PC, Rm, LSL #2] (LS or CC) at
// text index i jumps through, bounded by the CMP before it; none unless the
// whole table is there.
std::optional<std::vector<std::uint32_t>> word_table(const CodeImage& image, std::size_t i) {
  const DecodedArm& d = image.decoded[i];
  const std::uint32_t w = d.word, s = image.address_of(i);
  if ((w & 0x0FFFFFF0) != 0x079FF100 || (d.cond != 9 && d.cond != 3) || (w & 0xF) == 15 ||
      image.base % 4 != 0 || s < image.base + 4u)
    return std::nullopt;
  const auto k = table_bound(image, s, w & 0xF, false);
  if (!k) return std::nullopt;
  const std::uint64_t n = d.cond == 9 ? std::uint64_t{*k} + 1 : *k;
  if (n < 1 || n > kMaxTableEntries) return std::nullopt;
  // Beyond 256 entries the table and every entry must lie inside the text.
  const bool large = n > 256;
  std::vector<std::uint32_t> values;
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t e = s + 8 + 4 * j;
    const auto wi = large ? image.text_index(e) : image.word_index(e);
    if (!wi || e < s) return std::nullopt;
    const std::uint32_t v = image.words[*wi];
    if (v % 4 != 0 || v < image.base || v >= image.end() || (large && !image.text_index(v))) return std::nullopt;
    values.push_back(v);
  }
  return values;
}

// Step 1: instructions with base register PC.
void pc_based(const CodeImage& image, const Bitmap& reached, std::size_t first, std::size_t last,
              DataScan& scan, bool record) {
  const std::uint64_t end = image.end();
  for (std::size_t i = first; i < last; ++i) {
    if (!bit_at(reached, i) || !(image.scan_starts[i] & kStartPcBase)) continue;
    const DecodedArm& d = image.decoded[i];
    const std::uint32_t w = d.word;
    const std::uint32_t s = image.address_of(i);
    if (d.kind == ArmClass::LoadStoreImm && d.rn == 15 && d.is_load && d.has_imm &&
        d.value % 4 == 0) {
      const std::uint32_t lit = (s & ~3u) + d.value + 8;
      if (lit >= image.base && std::uint64_t{lit} + 4 <= end) mark_data_word(image, scan, lit, s, record);
      continue;
    }
    if (d.vfp_pc_load) {
      if (image.base % 4 != 0) continue;
      const std::uint32_t off = 4 * (w & 0xFF);
      const std::uint32_t lit = bits(w, 23, 23) ? s + 8 + off : s + 8 - off;
      const std::uint32_t size = d.vfp_pc_double ? 8 : 4;
      if (lit >= image.base && std::uint64_t{lit} + size <= end) {
        mark_data_word(image, scan, lit, s, record);
        if (d.vfp_pc_double) mark_data_word(image, scan, lit + 4, s, record);
      }
      continue;
    }
    const std::uint32_t adr = w & 0x0FFF0000;
    if (d.cond != 15 && (adr == 0x028F0000 || adr == 0x024F0000) && bits(w, 15, 12) < 14) {
      const unsigned rd = bits(w, 15, 12);
      const bool add = adr == 0x028F0000;
      const std::uint32_t a1 = add ? s + 8 + arm32::decode::rotated_imm(w)
                                   : s + 8 - arm32::decode::rotated_imm(w);
      std::uint32_t cands[2] = {a1, 0};
      int n = 1;
      if (i + 1 < image.text_words()) {
        const std::uint32_t w2 = image.words[i + 1];
        const std::uint32_t op2 = w2 & 0x0FF00000;
        if ((w2 >> 28) < 15 && (op2 == 0x02800000 || op2 == 0x02400000) &&
            bits(w2, 19, 16) == rd && bits(w2, 15, 12) == rd) {
          const std::uint32_t imm2 = arm32::decode::rotated_imm(w2);
          cands[n++] = op2 == 0x02800000 ? a1 + imm2 : a1 - imm2;
        }
      }
      if (d.cond == 14) mark_adr_loads(image, reached, i, rd, a1, scan, record);
      for (int c = 0; c < n; ++c) {
        const std::size_t count = string_words(image, cands[c]);
        for (std::size_t k = 0; k < count; ++k)
          mark_data_word(image, scan, cands[c] + 4 * static_cast<std::uint32_t>(k), s, record);
      }
      continue;
    }
    if (const auto values = word_table(image, i)) {
      for (std::uint32_t j = 0; j < values->size(); ++j) {
        mark_data_word(image, scan, s + 8 + 4 * j, s, record);
        if (image.text_index((*values)[j])) scan.targets.push_back((*values)[j]);
      }
    }
  }
}

// Steps 1 and 2 for the sites in [first, last): the PC-based uses and the
// computed jumps whose look-back and look-ahead stay within 16 words.
void near_site_parts(const CodeImage& image, const Bitmap& reached, const Bitmap& all, std::size_t first,
                     std::size_t last, DataScan& scan) {
  pc_based(image, reached, first, last, scan, true);
  for (const auto& [site, target] : constant_pc_targets(image, reached, all, first, last))
    scan.targets.push_back(target);
  for (const auto& [site, entries] : add_pc_branch_tables(image, reached, first, last))
    scan.targets.insert(scan.targets.end(), entries.begin(), entries.end());
}

// Slices of the near-site parts; the memo keeps this many scans per slice.
constexpr std::size_t kSliceWords = 4096;
constexpr std::size_t kMemoDepth = 4;
constexpr std::size_t kNearWindow = 16;

void near_site_slice(const CodeImage& image, const Bitmap& reached, const Bitmap& all, std::size_t k,
                     std::vector<ScanMemo::Seen>* memo, DataScan& scan) {
  const std::size_t n = image.text_words(), first = k * kSliceWords, last = std::min(n, first + kSliceWords);
  if (!memo) return near_site_parts(image, reached, all, first, last, scan);
  const auto from = reached.begin() + static_cast<std::ptrdiff_t>(first > kNearWindow ? first - kNearWindow : 0);
  const auto to = reached.begin() + static_cast<std::ptrdiff_t>(std::min(n, last + kNearWindow));
  for (auto it = memo->begin(); it != memo->end(); ++it)
    if (std::equal(from, to, it->window.begin(), it->window.end())) {
      scan = it->found;
      std::rotate(memo->begin(), it, it + 1);
      return;
    }
  near_site_parts(image, reached, all, first, last, scan);
  if (memo->size() == kMemoDepth) memo->pop_back();
  memo->insert(memo->begin(), ScanMemo::Seen{Bitmap(from, to), scan});
}

void base_relative_jumps(const CodeImage& image, const Bitmap& reached, DataScan& scan, bool record) {
  const Bitmap all(image.text_words(), 1);
  for (const auto& [site, table] : base_relative_switch_tables(image, reached, all)) {
    for (std::uint32_t e : table.entries) {
      const auto idx = image.text_index(e);
      if (!idx) continue;
      mark_data_word(image, scan, e, site, record);
      if (image.words[*idx] != 0) scan.targets.push_back(table.table_base + image.words[*idx]);
    }
  }
}

// Maximal runs of unreached words with a mark; calls take(first, count).
// Marks are rare, so eight clear ones at a time are passed over.
template <class Take>
void for_each_run(const Bitmap& reached, const Bitmap& mark, Take take) {
  const std::size_t n = mark.size();
  if (reached.size() < n) bitmap_overrun(n - 1, reached.size());
  for (std::size_t i = 0; i < n;) {
    std::uint64_t eight = 0;
    if (i + 8 <= n) std::memcpy(&eight, mark.data() + i, 8);
    if (i + 8 <= n && eight == 0) {
      i += 8;
      continue;
    }
    if (reached[i] || !mark[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !bit_at(reached, j) && bit_at(mark, j)) ++j;
    take(i, j - i);
    i = j;
  }
}

bool any_set(const Bitmap& map, std::size_t first, std::size_t count) {
  for (std::size_t k = first; k < first + count; ++k)
    if (bit_at(map, k)) return true;
  return false;
}

// Step 3: data recognised by content, one part per kind of run. Words are
// marked with their own address as the site.
void mark_run(const CodeImage& image, DataScan& scan, std::size_t first, std::size_t count, bool record) {
  for (std::size_t k = first; k < first + count; ++k) {
    const std::uint32_t a = image.address_of(k);
    mark_data_word(image, scan, a, a, record);
  }
}

void ascii_runs(const CodeImage& image, const TextMarks& marks, const Bitmap& reached, DataScan& scan,
                bool record) {
  for_each_run(reached, marks.ascii_or_zero, [&](std::size_t first, std::size_t count) {
    if (count < 2 || !any_set(marks.ascii, first, count)) return;
    std::size_t zeros = 0, others = 0;
    for (std::size_t k = first; k < first + count; ++k)
      for (int b = 0; b < 4; ++b) (byte_of(image.words[k], b) == 0 ? zeros : others)++;
    if (zeros < 1 || others < 4) return;
    // Units up to the first zero unit: two or more, all ASCII, is UTF-16 text.
    std::size_t units = 0;
    bool all_low = true, stopped = false;
    for (std::size_t k = first; k < first + count && !stopped; ++k)
      for (int h = 0; h < 2; ++h) {
        const std::uint16_t u = half_of(image.words[k], h);
        if (u == 0) {
          stopped = true;
          break;
        }
        ++units;
        all_low = all_low && u < 0x80;
      }
    if (units >= 2 && all_low) return;
    mark_run(image, scan, first, count, record);
  });
}

void utf16_runs(const CodeImage& image, const TextMarks& marks, const Bitmap& reached, DataScan& scan,
                bool record) {
  for_each_run(reached, marks.utf16_or_zero, [&](std::size_t first, std::size_t count) {
    if (count < 2 || !any_set(marks.utf16, first, count)) return;
    std::size_t leading = 0, zeros = 0;
    bool shape = true;
    for (std::size_t k = first; k < first + count; ++k)
      for (int h = 0; h < 2; ++h) {
        const std::uint16_t u = half_of(image.words[k], h);
        if (u == 0) ++zeros;
        else if (zeros == 0) ++leading;
        else shape = false;
      }
    if (!shape || leading < 2 || zeros < 1) return;
    // Bytes before the first zero byte: four or more, all printable, is 8-bit text.
    std::size_t prefix = 0;
    bool printable = true, found_zero = false;
    for (std::size_t k = first; k < first + count && !found_zero; ++k)
      for (int b = 0; b < 4; ++b) {
        const std::uint8_t c = byte_of(image.words[k], b);
        if (c == 0) {
          found_zero = true;
          break;
        }
        ++prefix;
        printable = printable && c >= 0x20 && c <= 0x7E;
      }
    if (prefix >= 4 && printable) return;
    mark_run(image, scan, first, count, record);
  });
}

void self_relative_runs(const CodeImage& image, const TextMarks& marks, const Bitmap& reached, DataScan& scan,
                        bool record) {
  for_each_run(reached, marks.self_relative, [&](std::size_t first, std::size_t count) {
    if (count < 8) return;
    for (std::size_t k = first; k < first + count; ++k) {
      const std::uint32_t a = image.address_of(k);
      scan.targets.push_back(a + image.words[k]);
      if (image.base % 4 == 0) mark_data_word(image, scan, a, a, record);
    }
  });
}

// The targets ascending without duplicates: those at text words through a
// bitmap of the text, the few others by sorting.
std::vector<std::uint32_t> ascending_unique(const CodeImage& image, std::vector<std::uint32_t> targets) {
  Bitmap at(image.text_words(), 0);
  std::vector<std::uint32_t> out;
  for (std::uint32_t t : targets) {
    if (const auto idx = image.text_index(t)) at[*idx] = 1;
    else out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  const auto others = static_cast<std::ptrdiff_t>(out.size());
  for (std::size_t i = 0; i < at.size(); ++i)
    if (at[i]) out.push_back(image.address_of(i));
  std::inplace_merge(out.begin(), out.begin() + others, out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TextMarks compute_text_marks(const CodeImage& image, std::size_t threads) {
  const std::size_t n = image.text_words();
  TextMarks m{Bitmap(n), Bitmap(n), Bitmap(n), Bitmap(n), Bitmap(n)};
  // Each word's marks are its own, so runs of words go to the threads.
  platform::parallel_for(n, threads, 16384, [&](std::size_t i) {
    const std::uint32_t w = image.words[i];
    bool bytes_ok = true;
    for (int b = 0; b < 4; ++b) bytes_ok = bytes_ok && (byte_of(w, b) == 0 || text_byte(byte_of(w, b)));
    bool halves_ok = true;
    for (int h = 0; h < 2; ++h) halves_ok = halves_ok && (half_of(w, h) == 0 || text_unit(half_of(w, h)));
    m.ascii_or_zero[i] = w == 0 || bytes_ok;
    m.ascii[i] = w != 0 && bytes_ok;
    m.utf16_or_zero[i] = w == 0 || halves_ok;
    m.utf16[i] = w != 0 && halves_ok;
    if (w != 0) {
      const std::uint32_t o = image.address_of(i) + w;
      const auto t = image.text_index(o);
      m.self_relative[i] = t && std::uint64_t{o} < image.end() &&
                           image.decoded[*t].kind != ArmClass::Unknown && image.decoded[*t].cond == 14;
    }
  });
  return m;
}

void mark_data_word(const CodeImage& image, DataScan& scan, std::uint32_t address,
                    std::uint32_t site, bool record) {
  const auto idx = image.text_index(address);
  if (!idx) return;
  if (!scan.data.empty()) set_bit(scan.data, *idx);  // parts of a scan keep only the pairs
  if (record) scan.refs.emplace_back(address, site);
}

DataScan scan_data_words(const CodeImage& image, const TextMarks& marks, const Bitmap& reached, bool record,
                         std::size_t threads, ScanMemo* memo) {
  const std::size_t n = image.text_words();
  // The whole-text steps one part each, then the near-site parts in slices of
  // the text, so that the slices fill in behind the whole-text parts; parts
  // are merged in this order whichever thread ran them.
  const std::size_t slices = (n + kSliceWords - 1) / kSliceWords;
  if (memo) memo->slices.resize(slices);
  const Bitmap all(n, 1);
  // Each part notes its marks as (word, site) pairs; the marks follow from them.
  std::vector<std::function<void(DataScan&)>> parts;
  parts.push_back([&](DataScan& d) { base_relative_jumps(image, reached, d, true); });
  parts.push_back([&](DataScan& d) { ascii_runs(image, marks, reached, d, true); });
  parts.push_back([&](DataScan& d) { utf16_runs(image, marks, reached, d, true); });
  parts.push_back([&](DataScan& d) { self_relative_runs(image, marks, reached, d, true); });
  for (std::size_t k = 0; k < slices; ++k)
    parts.push_back([&, k](DataScan& d) {
      near_site_slice(image, reached, all, k, memo ? &memo->slices[k] : nullptr, d);
    });
  std::vector<DataScan> done(parts.size());
  platform::parallel_for(parts.size(), threads, 1, [&](std::size_t k) { parts[k](done[k]); });
  DataScan scan = std::move(done[0]);
  for (std::size_t k = 1; k < done.size(); ++k) {
    scan.targets.insert(scan.targets.end(), done[k].targets.begin(), done[k].targets.end());
    scan.refs.insert(scan.refs.end(), done[k].refs.begin(), done[k].refs.end());
  }
  scan.data.assign(n, 0);
  for (const auto& [address, site] : scan.refs) scan.data[(address - image.base) / 4] = 1;
  if (!record) scan.refs.clear();
  scan.targets = ascending_unique(image, std::move(scan.targets));
  return scan;
}

DataRefs data_refs_of(const CodeImage& image, const DataScan& scan, const Bitmap* keep) {
  // Every recorded word is a text word: the sites go into one bucket per word
  // (a counting sort), and only each word's few sites are sorted.
  const std::size_t n = image.text_words();
  auto index_of = [&](std::uint32_t address) {
    const auto idx = image.text_index(address);
    if (!idx) bitmap_overrun((address - image.base) / 4, n);
    return *idx;
  };
  std::vector<std::uint32_t> first(n + 1, 0);
  for (const auto& [address, site] : scan.refs) ++first[index_of(address) + 1];
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<std::uint32_t> sites(scan.refs.size());
  std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& [address, site] : scan.refs) sites[fill[index_of(address)]++] = site;
  DataRefs out;
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == first[i + 1] || (keep && !bit_at(*keep, i))) continue;
    const auto from = sites.begin() + first[i], to = sites.begin() + first[i + 1];
    std::sort(from, to);
    out.emplace_hint(out.end(), image.address_of(i), std::vector<std::uint32_t>(from, std::unique(from, to)));
  }
  return out;
}

DataScan scan_data_and_targets(const CodeImage& image, const TextMarks& marks,
                               const Bitmap& reached, bool record, std::size_t threads) {
  DataScan scan = scan_data_words(image, marks, reached, record, threads);
  if (record) scan.data_refs = data_refs_of(image, scan, nullptr);
  return scan;
}

namespace {

bool is_pop_of_lr(std::uint32_t w) {
  return (w & 0xFFFFF000) == 0xE49DE000 || (w & 0xFFFFC000) == 0xE8BD4000;
}

// Every referring site is a word-table jump; the word's own address (a mark by
// content) does not count, but at least one table jump must refer to it.
bool only_table_loads(const CodeImage& image, std::uint32_t address, const std::vector<std::uint32_t>& sites) {
  bool table = false;
  for (std::uint32_t s : sites) {
    if (s == address) continue;
    const auto idx = image.text_index(s);
    if (!idx || (image.words[*idx] & 0x0FFFFFF0) != 0x079FF100) return false;
    table = true;
  }
  return table;
}

// After a call that may not return, a stored pointer marks a function when the
// word starts like one: a push of LR, or a leaf that returns within 32 words
// without calling or leaving otherwise.
bool starts_function(const CodeImage& image, std::size_t t) {
  const std::uint32_t first = image.words[t];
  if ((first & 0xFFFF4000) == 0xE92D4000 || first == 0xE52DE004) return true;  // PUSH {.., LR}, STR LR, [SP, #-4]!
  for (std::size_t k = t; k < image.text_words() && k < t + 32; ++k) {
    const DecodedArm& d = image.decoded[k];
    const std::uint32_t w = d.word & 0x0FFFFFFF;
    if (d.kind == ArmClass::Unknown) return false;
    if (w == 0x012FFF1E || w == 0x01A0F00E) {  // BX LR, MOV PC, LR
      if (unconditional(d)) return true;
      continue;
    }
    if (d.control_transfer) return false;
  }
  return false;
}

// The words of the tables behind word-table jumps that no walk reached: the
// case labels of code that is found later or never, not stored pointers.
Bitmap unreached_table_words(const CodeImage& image, const FlowResult& flow) {
  Bitmap out(image.text_words(), 0);
  for (std::size_t i = 0; i < image.text_words(); ++i) {
    if (bit_at(flow.reached, i) || bit_at(flow.invalid, i) || (image.words[i] & 0x0FFFFFF0) != 0x079FF100) continue;
    const auto values = word_table(image, i);
    for (std::size_t j = 0; values && j < values->size(); ++j)
      if (const auto e = image.text_index(image.address_of(i) + 8 + 4 * static_cast<std::uint32_t>(j))) out[*e] = 1;
  }
  return out;
}

bool after_call(const CodeImage& image, std::size_t t) {
  if (t == 0) return false;
  const DecodedArm& p = image.decoded[t - 1];
  return p.kind == ArmClass::BranchLink || (p.word & 0x0FFFFFF0) == 0x012FFF30;  // BL, BLX
}

}  // namespace

std::set<std::uint32_t> address_taken_entries(const CodeImage& image, const FlowResult& flow,
                                              const Bitmap& data_words, const DataRefs* data_refs,
                                              int mode) {
  std::set<std::uint32_t> out;
  const std::size_t text = image.text_words();
  const bool aligned = image.base % 4 == 0;
  const Bitmap unreached_tables = mode == 1 ? unreached_table_words(image, flow) : Bitmap();
  for (std::size_t h = 0; h < image.words.size(); ++h) {
    const bool in_text = h < text && aligned;
    if (mode == 0 && in_text) continue;
    if (mode == 1) {
      if (!in_text || bit_at(flow.reached, h) || bit_at(flow.invalid, h) || bit_at(unreached_tables, h)) continue;
      if (data_refs) {
        const auto refs = data_refs->find(image.address_of(h));
        if (refs != data_refs->end() && only_table_loads(image, refs->first, refs->second))
          continue;
      }
    }
    const std::uint32_t w = image.words[h];
    const auto ti = image.text_index(w);
    if (!ti || bit_at(data_words, *ti)) continue;
    const std::size_t t = *ti;
    bool accept = !bit_at(flow.reached, t);
    if (!accept && mode == 1 && bit_at(flow.targets, t)) {
      accept = t == 0 || !bit_at(flow.reached, t - 1);
      if (!accept) {
        const DecodedArm& p = image.decoded[t - 1];
        const auto k = static_cast<unsigned>(p.kind);
        accept = (k >= 10 && k <= 13) || p.kind == ArmClass::Unknown || p.control_transfer ||
                 is_nop(image.words[t - 1]);
      }
    }
    if (!accept && t >= 2 && image.words[t - 1] == kNopMov) {
      const std::uint32_t adj = image.words[t - 2] & 0xFFFFF000;
      accept = adj == 0xE2800000 || adj == 0xE2400000;
    }
    if (!accept && t >= 1) accept = is_pop_of_lr(image.words[t - 1]);
    if (!accept && t >= 2) accept = is_nop(image.words[t - 1]) && is_pop_of_lr(image.words[t - 2]);
    if (!accept) accept = after_call(image, t) && starts_function(image, t);
    if (!accept) continue;
    const DecodedArm& d = image.decoded[t];
    if (d.kind != ArmClass::Unknown && d.cond == 14) out.insert(w);
  }
  return out;
}

}  // namespace ctr_discover::flow
