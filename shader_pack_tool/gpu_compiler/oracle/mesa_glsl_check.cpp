// Test oracle: compiles and links one GLSL stage with Mesa's llvmpipe
// (OSMesa, OpenGL 4.5 core). Exit 0 accepted, 1 refused (the log on standard
// error), 2 no context. A program of its own, built without sanitizers: Mesa
// is not clean under them.
//   mesa_glsl_check vert|frag <file>
#include <GL/glcorearb.h>
#include <GL/osmesa.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

template <class F>
F proc(const char* name) {
  return reinterpret_cast<F>(OSMesaGetProcAddress(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();

  const int attribs[] = {OSMESA_FORMAT, OSMESA_RGBA, OSMESA_PROFILE, OSMESA_CORE_PROFILE,
                         OSMESA_CONTEXT_MAJOR_VERSION, 4, OSMESA_CONTEXT_MINOR_VERSION, 5, 0};
  OSMesaContext ctx = OSMesaCreateContextAttribs(attribs, nullptr);
  static unsigned char pixels[4 * 4 * 4];
  if (ctx == nullptr || !OSMesaMakeCurrent(ctx, pixels, GL_UNSIGNED_BYTE, 4, 4)) return 2;

  const GLuint shader = proc<PFNGLCREATESHADERPROC>("glCreateShader")(
      std::string_view(argv[1]) == "vert" ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
  const char* src = source.c_str();
  proc<PFNGLSHADERSOURCEPROC>("glShaderSource")(shader, 1, &src, nullptr);
  proc<PFNGLCOMPILESHADERPROC>("glCompileShader")(shader);
  GLint ok = 0;
  char log[4096] = {};
  proc<PFNGLGETSHADERIVPROC>("glGetShaderiv")(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    proc<PFNGLGETSHADERINFOLOGPROC>("glGetShaderInfoLog")(shader, sizeof log, nullptr, log);
  } else {
    const GLuint program = proc<PFNGLCREATEPROGRAMPROC>("glCreateProgram")();
    proc<PFNGLATTACHSHADERPROC>("glAttachShader")(program, shader);
    proc<PFNGLLINKPROGRAMPROC>("glLinkProgram")(program);
    proc<PFNGLGETPROGRAMIVPROC>("glGetProgramiv")(program, GL_LINK_STATUS, &ok);
    if (!ok) proc<PFNGLGETPROGRAMINFOLOGPROC>("glGetProgramInfoLog")(program, sizeof log, nullptr, log);
  }
  std::fputs(log, stderr);
  OSMesaDestroyContext(ctx);
  return ok ? 0 : 1;
}
