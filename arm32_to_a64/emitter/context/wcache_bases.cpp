// Write-cache loop bases, decided per loop header in block order so that an
// outer loop's cache wins over the loops inside it.
#include "arm32_to_a64/emitter/context/wcache_bases.hpp"

#include "platform/result.hpp"

namespace arm32_to_a64::emitter {

WcacheBases plan_wcache_loop_bases(const WcacheBaseInputs& in) {
  WcacheBases out;
  for (const auto& b : in.blocks) {
    auto lb = in.loop_bases->find(b.start);
    if (lb == in.loop_bases->end()) continue;
    auto loop = in.loops->find(b.start);
    if (loop == in.loops->end()) platform::die("write loop cache base without its loop");
    const AddressSet32& members = loop->second.body;
    bool ok = lb->second.seeded && in.setup_labels->count(b.start);
    for (std::uint32_t m : members)
      ok &= !out.entry_in.count(m) && !in.carried->count(m) && !in.copy_loops->count(m);
    if (!ok) continue;
    const bool stamps = b.start != in.entry;
    for (std::uint32_t m : members) {
      out.entry_in[m] = lb->second;
      if (stamps) out.uncond_members.insert(m);
    }
    out.headers.push_back({b.start, lb->second, stamps});
  }
  return out;
}

}  // namespace arm32_to_a64::emitter
