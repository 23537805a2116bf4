// One GLSL text of one stage to a DKSH image that passes the DKSH check, the
// only road by which the tool compiles. The binding to the compiler hands
// out C-allocated images; the validated form copies the image and always
// frees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Ko2vrNativeGame {

// Pipeline stage 0..5 and a NUL-terminated text; 1 with a malloc'd image
// (free it with FreeDkshImage), 0 on any failure. Initialises the compiler's
// front end on the first call of the process.
int CompileGlslToDksh(std::uint32_t pipeline_stage, const char* glsl, void** image, std::size_t* image_size);
void FreeDkshImage(void* image);

// Job stage 0 compiles as a vertex shader, any other as a fragment shader.
// False for an empty text, one above 4 MiB, one holding a NUL byte (the
// compiler would read only up to it while the job key hashes every byte), a
// failed compile or an image that fails the DKSH check; `image` is then empty.
bool CompileGlslToValidatedDksh(int stage, std::string_view glsl, std::vector<std::uint8_t>& image);

}  // namespace Ko2vrNativeGame
