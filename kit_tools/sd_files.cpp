// Settings are created with O_CREAT | O_EXCL: "already there" is decided by
// the same system call that creates the file, and a symbolic link planted at
// a settings path is never followed out of the SD-card folder.
#include "kit_tools/sd_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "kit_tools/zip_store.hpp"
#include "platform/fs.hpp"
#include "platform/os.hpp"

namespace switch_setup {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

// The runtime's default fragment stage: a textured, vertex-coloured quad with
// the console's alpha test and fog applied after the colour combiners.
constexpr std::string_view kDefaultShader = R"GLSL(#version 330 core
// Default fragment stage of the runtime's renderer. The runtime replaces the
// COMBINER block with the combiner chain of each draw; this text is used when
// a draw needs no special stage.

in vec4 v_colour;
in vec2 v_texcoord0;
in vec2 v_texcoord1;
in float v_fog_depth;

uniform sampler2D u_texture0;
uniform sampler2D u_texture1;
uniform vec4 u_constant;
uniform vec3 u_fog_colour;
uniform vec2 u_fog_range;      // start, end
uniform int u_alpha_func;      // 0 never, 1 always, 2 equal, 3 not equal,
                               // 4 less, 5 less or equal, 6 greater, 7 greater or equal
uniform float u_alpha_ref;
uniform bool u_fog_enabled;

out vec4 o_colour;

bool alpha_test(float a) {
  switch (u_alpha_func) {
    case 0: return false;
    case 2: return a == u_alpha_ref;
    case 3: return a != u_alpha_ref;
    case 4: return a < u_alpha_ref;
    case 5: return a <= u_alpha_ref;
    case 6: return a > u_alpha_ref;
    case 7: return a >= u_alpha_ref;
    default: return true;
  }
}

vec4 combine(vec4 primary, vec4 tex0, vec4 tex1) {
  // COMBINER: modulate the vertex colour by both textures, then by the constant.
  vec4 c = primary * tex0;
  c.rgb = mix(c.rgb, c.rgb * tex1.rgb, tex1.a);
  return clamp(c * u_constant, 0.0, 1.0);
}

void main() {
  vec4 tex0 = texture(u_texture0, v_texcoord0);
  vec4 tex1 = texture(u_texture1, v_texcoord1);
  vec4 colour = combine(v_colour, tex0, tex1);
  if (!alpha_test(colour.a)) discard;
  if (u_fog_enabled) {
    float span = max(u_fog_range.y - u_fog_range.x, 1e-6);
    float f = clamp((u_fog_range.y - v_fog_depth) / span, 0.0, 1.0);
    colour.rgb = mix(u_fog_colour, colour.rgb, f);
  }
  o_colour = colour;
}
)GLSL";

}  // namespace

// The view refers to a constant with static storage, so callers may keep it for the life of the
// program.
std::string_view default_shader_template() { return kDefaultShader; }

// The folder entries come before the file they contain and carry no data. The shader is copied
// through the iterators of the view, so no terminating zero gets into the archive.
std::vector<std::uint8_t> build_resources_o2r() {
  const auto glsl = default_shader_template();
  return zip_store::build_store_zip({{"shaders/", {}},
                                     {"shaders/opengl/", {}},
                                     {"shaders/opengl/default.shader.glsl", {glsl.begin(), glsl.end()}}});
}

// Finds out which levels are missing before creating them, since create_directories does not say
// which ones it made. If /a exists and /a/b/c is asked for, the walk upwards collects c and then
// b, and they are recorded as b, c.
Result<void> CreatedFolders::create(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // Does not follow links, so even a dangling link counts as something that was already there
    // and is not recorded. A status that cannot be read gives another type than not_found and ends
    // the walk as well.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
    missing.push_back(p);
    // The parent of a root directory is the root itself, so without this the loop would not end
    // there. A relative path ends through the empty parent in the loop condition.
    if (p.parent_path() == p) break;
  }
  // Recorded before the creation is tried, so levels made by a call that fails halfway can still
  // be taken back. An entry that was never created only makes a later rmdir fail, which is
  // ignored.
  made_.insert(made_.end(), missing.rbegin(), missing.rend());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + platform::display(dir) + ": " + ec.message());
  return {};
}

// Going backwards visits children before their parents, because create() records a folder no later
// than anything below it. rmdir refuses a folder that is not empty, and that refusal is what keeps
// the user's files; the folders above it then stay for the same reason.
void CreatedFolders::remove_empty() const {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

// Stops at the first failure and leaves the earlier folders on disk. They are recorded in the
// caller's object, which decides whether to call remove_empty().
Result<void> create_sd_folders(const fs::path& sd_root, CreatedFolders& made) {
  for (const char* name : {"config", "logs", "savedata", "shadercache"}) KO2VR_CHECK(made.create(sd_root / name));
  return {};
}

Result<void> write_named(const fs::path& path, std::string_view data, std::string_view name) {
  return platform::write_file_replacing(path, data, "write " + std::string(name));
}

// The archive is binary and can contain zero bytes, so the view is built with an explicit size. It
// borrows from the local vector, which lives until the write has returned.
Result<void> write_resources_o2r(const fs::path& sd_root) {
  const auto zip = build_resources_o2r();
  return write_named(sd_root / "resources.o2r",
                     std::string_view(reinterpret_cast<const char*>(zip.data()), zip.size()), "resources.o2r");
}

Result<void> write_version_txt(const fs::path& sd_root, std::string_view version) {
  // The joined text is a temporary that lasts until the end of this full expression, so the view
  // passed on stays valid during the write.
  return write_named(sd_root / "version.txt", std::string(version) + "\n", "version.txt");
}

// The plugin mode and ET_DYN are fixed text and do not come from the struct. The test compares the
// result as a whole, so a change of wording here has to be made there too.
std::string build_info_text(const BuildInfo& i) {
  return "version: " + i.version + "\ngame: " + i.display_name + " (" + i.slug +
         ")\ngame code: AOT Switch plugin (" + i.plugin_name + ")\nfunctions: " + std::to_string(i.functions) +
         "\nplugin mode: 1 (ET_DYN, " + std::to_string(i.plugin_bytes) + " bytes, " +
         std::to_string(i.imports) + " imports)\n";
}

// The logs folder must exist already, for example from create_sd_folders(); this call does not
// make it and fails with "No such file or directory" otherwise.
Result<void> write_build_info(const fs::path& sd_root, const BuildInfo& info) {
  return write_named(sd_root / "logs" / "build-info.txt", build_info_text(info), "logs/build-info.txt");
}

// The config folder must exist. The first failure ends the loop, and settings written before it
// stay; a repeated run skips those as already present and goes on with the rest.
Result<void> write_default_config(const fs::path& config_dir,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& pair : pairs) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    const fs::path path = config_dir / key;
    // Takes the error number as an argument so that it is fixed before the message is put
    // together, as later calls may change errno.
    auto err = [&](int e) { return fail("write config/" + key + ": " + platform::errno_text(e)); };
    // With O_EXCL the open either creates a new file or fails with EEXIST, so there is no gap
    // between a check and the creation. The mode 0666 is narrowed by the process umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // the user's file, or an earlier pair with this key
      return err(errno);
    }
    // The error number is kept in e because close and unlink below may overwrite errno. An empty
    // value is valid and leaves a file of zero bytes.
    if (int e = platform::write_all(fd, value.data(), value.size())) {
      ::close(fd);
      ::unlink(path.c_str());  // a cut-off value would be kept as the user's
      return err(e);
    }
    if (::close(fd) != 0) return err(errno);
  }
  return {};
}

}  // namespace switch_setup
