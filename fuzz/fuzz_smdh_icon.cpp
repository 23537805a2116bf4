// SMDH icons: region and title texts, and the large icon as the setup turns
// it into the JPEG of the SD card.
#include <cstring>

#include "kit_tools/ctr_extract_containers.hpp"
#include "kit_tools/jpeg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span icon(data, size);
  (void)ctr_extract::smdh_region_text(icon);
  (void)ctr_extract::smdh_display_title(icon);
  if (size >= ctr_extract::kSmdhSize && std::memcmp(data, "SMDH", 4) == 0) {
    const auto big = jpeg::resize_rgb_lanczos3(ctr_extract::decode_smdh_large_icon(icon), 48, 48, 256, 256);
    (void)jpeg::encode_rgb_jpeg(big, 256, 256, 92);
  }
  return 0;
}
