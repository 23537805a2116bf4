// Building the code image: copy the words, decode the text words (in runs on
// up to `threads` threads, each word into its own slot), and note once what
// each of them writes.
#include "ctr_discover/code_image.hpp"

#include "ctr_discover/flow.hpp"
#include "ctr_discover/target_scans.hpp"

#include <algorithm>
#include <string>

#include "platform/result.hpp"
#include "platform/thread.hpp"

namespace ctr_discover::flow {

namespace {
constexpr std::size_t kWordsPerRun = 16384;
}  // namespace

void bitmap_overrun(std::size_t index, std::size_t size) {
  platform::die("bitmap index " + std::to_string(index) + " beyond " + std::to_string(size));
}

CodeImage::CodeImage(std::span<const std::uint8_t> image, std::uint32_t base_address,
                     std::uint32_t text_bytes, std::size_t threads)
    : bytes(image), base(base_address), text_size(text_bytes) {
  const std::size_t n = image.size() / 4;
  words.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.data() + 4 * i;
    words[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
  }
  // The text stops before the top of the address space: a word there would
  // end a block at an address that wraps to 0.
  const std::size_t below_top = (0xFFFFFFFFu - base_address) / 4;
  const std::size_t t = std::min<std::size_t>({n, (std::uint64_t{text_bytes} + 3) / 4, below_top});
  decoded.resize(t);
  writes.resize(t);
  walk_steps.resize(t);
  scan_starts.resize(t);
  // Every word on its own, in runs on the threads; then the running LR count.
  platform::parallel_for(t, threads, kWordsPerRun, [&](std::size_t i) {
    decoded[i] = arm32::decode::decode_arm_word(words[i]);
    walk_steps[i] = walk_step(decoded[i]);
    scan_starts[i] = scan_starts_of(decoded[i]);
    const auto m = written_registers_with_multiplies(decoded[i]);
    writes[i] = m ? *m : kUnknownWrites;
  });
  lr_writers_before.assign(t + 1, 0);
  for (std::size_t i = 0; i < t; ++i) {
    const auto m = written_at(i);
    lr_writers_before[i + 1] = lr_writers_before[i] + (m && (*m & (1u << 14)) ? 1 : 0);
  }
}

}  // namespace ctr_discover::flow
