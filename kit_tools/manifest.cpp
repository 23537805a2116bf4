// The document comes from one fixed template written member by member (two
// blanks per level, members in a fixed order), so the same inputs always give
// the same bytes. Every consistency check runs before anything is written.
#include "kit_tools/manifest.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arm32/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace manifest {

namespace {

using platform::fail;

// Unit of the code-set page counts, of the stack alignment and of the BSS rounding.
constexpr std::uint64_t kPage = 4096;
// First address above the main stack, which extends downwards from here; the process image has to
// end below the stack's base.
constexpr std::uint64_t kStackTop = 0x10000000;
constexpr std::uint32_t kLevel3HeaderSize = 0x28;  // first u32 of a Level-3 RomFS header
// Distance from the start of an IVFC image to its Level-3 header, later reported as the service
// offset.
constexpr std::uint64_t kIvfcSuperblock = 0x1000;

// ExHeader fields.
constexpr std::size_t kProcessName = 0x000;
// Each code set is three little-endian words: address, page count, size in bytes. The word after
// the text set is the stack size, and the word after the data set is the BSS size.
constexpr std::size_t kTextCodeSet = 0x010;
constexpr std::size_t kStackSize = 0x01C;
constexpr std::size_t kRoCodeSet = 0x020;
constexpr std::size_t kDataCodeSet = 0x030;
constexpr std::size_t kBssSize = 0x03C;
constexpr std::size_t kTitleId = 0x200;
constexpr std::size_t kNew3dsMode = 0x20D;  // bits 0-3
constexpr std::size_t kMemoryMode = 0x20E;  // bits 4-7
constexpr std::size_t kPriority = 0x20F;

//                                      mode  application  system     base
constexpr MemoryMode kMemoryModes[8] = {{0, 0x4000000, 0x2C00000, 0x1400000},
                                        {1, 0, 0, 0},  // unused
                                        {2, 0x6000000, 0x0C00000, 0x1400000},
                                        {3, 0x5000000, 0x1C00000, 0x1400000},
                                        {4, 0x4800000, 0x2400000, 0x1400000},
                                        {5, 0x2000000, 0x4C00000, 0x1400000},
                                        {6, 0x7C00000, 0x6400000, 0x2000000},
                                        {7, 0xB200000, 0x2E00000, 0x2000000}};

// Goes into the manifest word for word, so editing this text changes the output bytes for every
// title.
constexpr const char* kLayoutAuthority =
    "memory layout follows the CTR ExHeader page, BSS, stack and TLS semantics as compared with a "
    "known NCCH loader";

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters. The
// top byte is widened to unsigned first because shifting a value of 0x80 or more by 24 would not
// fit an int. The caller guarantees four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string err_text(const std::error_code& ec) { return ec.message(); }

// Emits one member per line; the comma of a member is added when its next
// sibling arrives, so closing lines need no look-ahead.
class JsonLines {
 public:
  // The root object is opened here and closed by finish().
  JsonLines() { open_line("{"); }

  // raw is copied as it stands: strings must arrive quoted and escaped, and nested text must
  // already carry its indentation.
  void value(std::string_view key, std::string_view raw) { member(key, raw); }
  void number(std::string_view key, std::uint64_t v) { member(key, std::to_string(v)); }
  void boolean(std::string_view key, bool v) { member(key, v ? "true" : "false"); }
  // The order matters: member() writes the comma and indentation at the parent's level, and only
  // then does push() open the child level.
  void object(std::string_view key) { member(key, "{"), push(); }
  void array(std::string_view key) { member(key, "["), push(); }
  void element_object() { element("{"), push(); }
  void element(std::string_view raw) {
    separate();
    text_ += indent() + std::string(raw);
  }
  // Ends the innermost object or array.
  void close(char bracket) {
    // Popping first makes indent() return the parent's depth, which lines the bracket up with the
    // line that opened it. The caller passes the bracket that matches; it is not checked.
    first_.pop_back();
    text_.push_back('\n');
    text_.append(indent()).push_back(bracket);
  }
  // Closes the root only, so the caller must have closed each nested object and array before.
  std::string finish() {
    close('}');
    return text_ + "\n";
  }

 private:
  // The root brace cannot go through separate(), which reads first_.back() and needs at least one
  // open level.
  void open_line(std::string_view s) {
    text_ += std::string(s);
    push();
  }
  void push() { first_.push_back(true); }
  // Ends the previous line. The first child of a level gets no comma: members a and b come out as
  // the brace, a line feed, a, then a comma, a line feed and b.
  void separate() {
    if (!first_.back()) text_ += ",";
    first_.back() = false;
    text_ += "\n";
  }
  // Keys are not escaped, so they must be plain names such as the literals used below.
  void member(std::string_view key, std::string_view raw) {
    separate();
    text_ += indent() + "\"" + std::string(key) + "\": " + std::string(raw);
  }
  std::string indent() const { return std::string(2 * first_.size(), ' '); }

  std::string text_;
  // One entry per open level, true until that level gets its first child. Its length is the
  // nesting depth from which indent() derives two blanks per level.
  std::vector<bool> first_;
};

// The service part runs from the Level-3 header to the end of the file, so service_offset +
// service_size equals file_size.
struct RomfsView {
  std::uint64_t file_size = 0;
  std::uint64_t service_offset = 0;
  std::uint64_t service_size = 0;
};

// Reads up to n bytes at the descriptor's position: the count read (short at
// the end of the file), or the system's error text.
platform::Result<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    // A signal arrived before any byte was read; the same read is tried again and is no error.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(platform::errno_text(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

platform::Result<RomfsView> inspect_romfs(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return fail("RomFS image does not exist: " + path.string());
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("stat " + path.string() + ": " + err_text(ec));
  if (size == 0) return fail("RomFS image is empty");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + platform::errno_text(errno));
  // Closes the descriptor on each return path below, the failing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A file too short for a header simply does not have that header.
  std::uint8_t prefix[4] = {};
  auto got = read_up_to(fd, prefix, 4);
  if (!got.ok()) return fail("read RomFS prefix " + path.string() + ": " + got.error());
  // The image is already a bare Level-3 view, so the whole file is the service part and its offset
  // is 0.
  if (*got == 4 && le32(prefix) == kLevel3HeaderSize) return RomfsView{size, 0, size};
  if (*got < 4 || std::memcmp(prefix, "IVFC", 4) != 0)
    return fail("RomFS image is neither raw NCCH IVFC nor a Level-3 service view");
  // This only ensures that something follows the superblock. A file of 0x1003 bytes passes here,
  // yields three bytes in the read below and then fails the Level-3 check.
  if (size <= kIvfcSuperblock) return fail("raw NCCH RomFS is smaller than its IVFC superblock");
  if (::lseek(fd, kIvfcSuperblock, SEEK_SET) < 0) return fail("seek RomFS: " + platform::errno_text(errno));
  std::uint8_t l3[4] = {};
  auto got_l3 = read_up_to(fd, l3, 4);
  if (!got_l3.ok()) return fail("read RomFS L3: " + got_l3.error());
  if (*got_l3 < 4 || le32(l3) != kLevel3HeaderSize)
    return fail("raw NCCH RomFS has no Level-3 header after its IVFC superblock");
  // An IVFC file of 0x5000 bytes gives offset 0x1000 and service size 0x4000.
  return RomfsView{size, kIvfcSuperblock, size - kIvfcSuperblock};
}

// Fixed initial contents of the configuration memory page (offset, size, value).
std::vector<SegmentValue> config_memory_values(const MemoryMode& m) {
  // The words at 0x30, 0x40, 0x44 and 0x48 come from the selected memory mode; the others are the
  // same for each title. The order here is the order in the manifest.
  return {{0x01, 1, 58},   {0x03, 1, 2},     {0x08, 8, 0x0004013000008002},
          {0x10, 4, 2},    {0x14, 1, 1},     {0x16, 1, 1},
          {0x18, 4, 0xF450}, {0x30, 4, m.mode}, {0x40, 4, m.application},
          {0x44, 4, m.system}, {0x48, 4, m.base}, {0x62, 1, 58},
          {0x63, 1, 2},    {0x64, 4, 2},     {0x68, 4, 0xF450}};
}

const std::vector<SegmentValue> kSharedPageValues = {
    {0x04, 1, 1}, {0x66, 1, 3}, {0x67, 1, 2}, {0x85, 1, 23}, {0x86, 1, 1}};

}  // namespace

platform::Result<CodeSetInfo> read_code_set_info(std::span<const std::uint8_t> exheader,
                                                 std::size_t offset, std::string_view name) {
  // The three words take 12 bytes from offset on; this check must precede the le32 calls, which do
  // not check bounds.
  if (exheader.size() < offset + 12) return fail("ExHeader is truncated");
  CodeSetInfo info{le32(&exheader[offset]), le32(&exheader[offset + 4]), le32(&exheader[offset + 8])};
  const std::string n(name);
  if (info.address % kPage != 0) return fail(n + " address is not page aligned");
  if (info.pages == 0) return fail(n + " has no physical pages");
  // pages is widened before the multiplication because 0x100000 pages already overflow 32 bits.
  // Three pages allow a size of up to 12288 bytes.
  if (std::uint64_t(info.pages) * kPage < info.size) return fail(n + " code size exceeds mapped pages");
  return info;
}

platform::Result<MemoryMode> select_memory_mode(std::span<const std::uint8_t> exheader,
                                                bool new3ds_exclusive) {
  // One check covers both mode bytes, as kNew3dsMode lies just before kMemoryMode.
  if (exheader.size() <= kMemoryMode) return fail("ExHeader is truncated");
  const unsigned new3ds = exheader[kNew3dsMode] & 0x0F;
  // An exclusive title whose New 3DS mode is 0 falls through to the older mode field, and so does
  // each title that is not exclusive, whatever its New 3DS bits say.
  if (new3ds_exclusive && new3ds != 0) {
    if (new3ds == 1) return kMemoryModes[6];
    return fail("unsupported New 3DS memory mode " + std::to_string(new3ds) + " (a developer mode)");
  }
  // The high half of the byte ranges from 0 to 15, while the table has eight entries, so the range
  // check has to come before the lookup. A byte of 0x20 selects mode 2, with 0x6000000 bytes for
  // the application.
  const unsigned m = exheader[kMemoryMode] >> 4;
  if (m >= 8) return fail("unsupported CTR memory mode " + std::to_string(m));
  // Entry 1 exists only to keep each table index equal to its mode number.
  if (m == 1) return fail("unused CTR memory mode 1");
  return kMemoryModes[m];
}

// A missing, short or foreign icon counts as not exclusive instead of failing the build;
// select_memory_mode then uses the older mode field.
bool is_new3ds_exclusive(const std::optional<std::filesystem::path>& exefs_dir) {
  if (!exefs_dir) return false;
  auto icon = platform::read_file(*exefs_dir / "icon");
  if (!icon.ok() || icon->size() < 0x202C || std::memcmp(icon->data(), "SMDH", 4) != 0) return false;
  // Byte 0x2029 is the second byte of the little-endian flag word at 0x2028, so 0x10 here is bit
  // 12 of that word. The size check above keeps the access in range.
  return ((*icon)[0x2029] & 0x10) != 0;
}

// The result includes the surrounding quotes. Bytes from 0x80 up are passed through unchanged, so
// the text must already be UTF-8 for the JSON to be valid.
std::string json_escape_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly take the
    // control-character branch below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// Gives an absolute path with symbolic links resolved, which requires that the path exists. File
// names may hold arbitrary bytes, but JSON text has to be UTF-8, hence the conversion.
platform::Result<std::string> canonical_path_string(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canon = std::filesystem::canonical(path, ec);
  if (ec) return fail("canonicalize " + path.string() + ": " + err_text(ec));
  return platform::utf8_lossy(canon.string());
}

// The widths of 8, 10 and 12 blanks fit exactly one place: a member of a system region, four
// levels deep in the document. Used at another depth, the list would still be valid JSON but
// misaligned.
std::string write_json_segment_list(std::span<const SegmentValue> records) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    out += std::string(10, ' ') + "{\n";
    out += std::string(12, ' ') + "\"offset\": " + std::to_string(r.offset) + ",\n";
    out += std::string(12, ' ') + "\"size\": " + std::to_string(r.size) + ",\n";
    out += std::string(12, ' ') + "\"value\": " + std::to_string(r.value) + "\n";
    out += std::string(10, ' ') + "}" + (i + 1 < records.size() ? "," : "") + "\n";
  }
  return out + std::string(8, ' ') + "]";
}

platform::Result<std::string> build_process_manifest(const std::filesystem::path& exheader_path,
                                                     const std::filesystem::path& code_path,
                                                     const std::filesystem::path& romfs_path,
                                                     const std::optional<std::filesystem::path>& exefs_dir,
                                                     bool relative_paths) {
  KO2VR_TRY(exheader, platform::read_file(exheader_path));
  KO2VR_TRY(code, platform::read_file(code_path));
  // Each ExHeader field read below lies under 0x400, so this check lets the later code index the
  // buffer directly.
  if (exheader.size() < 0x400) return fail("ExHeader is truncated");
  KO2VR_TRY(romfs, inspect_romfs(romfs_path));

  KO2VR_TRY(text, read_code_set_info(exheader, kTextCodeSet, "text"));
  KO2VR_TRY(ro, read_code_set_info(exheader, kRoCodeSet, "ro"));
  KO2VR_TRY(data, read_code_set_info(exheader, kDataCodeSet, "data"));
  const std::uint64_t text_bytes = std::uint64_t(text.pages) * kPage;
  const std::uint64_t ro_bytes = std::uint64_t(ro.pages) * kPage;
  const std::uint64_t data_bytes = std::uint64_t(data.pages) * kPage;
  const std::uint64_t page_total = text_bytes + ro_bytes + data_bytes;
  // code.bin holds the three segments back to back, each filled up to whole pages. With 2 text, 1
  // ro and 1 data page it must be exactly 0x4000 bytes; the segment file offsets further down rely
  // on that.
  if (code.size() != page_total)
    return fail("decompressed code size 0x" + hex(code.size()) + " does not match ExHeader page total 0x" +
                hex(page_total));
  // Whole mapped pages count here, not the declared size. Ranges may touch: two text pages at
  // 0x100000 allow ro to begin at 0x102000.
  if (ro.address < text.address + text_bytes) return fail("text and ro virtual ranges overlap");
  if (data.address < ro.address + ro_bytes) return fail("ro and data virtual ranges overlap");

  const std::uint64_t stack_size = le32(&exheader[kStackSize]);
  if (stack_size == 0 || stack_size % kPage != 0) return fail("main stack size is zero or not page aligned");
  const std::uint64_t bss_size = le32(&exheader[kBssSize]);
  // Rounds up to whole pages: 0 stays 0, 1 becomes 4096 and 4096 stays 4096.
  const std::uint64_t bss_mapped = (bss_size + kPage - 1) / kPage * kPage;
  // A stack larger than the space below its top collides as well.
  if (stack_size > kStackTop || data.address + data_bytes + bss_mapped >= kStackTop - stack_size)
    return fail("process image collides with the main stack");
  // The check above rules out a wrap below zero. It also refuses an image that ends exactly at
  // this base, and as both are page multiples, at least one free page remains between them. A
  // stack of 0x4000 bytes gives 0x0FFFC000.
  const std::uint64_t stack_base = kStackTop - stack_size;

  std::string name;
  // The field is eight bytes long and has no terminator when the name fills it, so the loop ends
  // at either limit.
  for (std::size_t i = 0; i < 8 && exheader[kProcessName + i] != 0; ++i) {
    if (exheader[kProcessName + i] >= 0x80) return fail("process name in ExHeader is not ASCII");
    name.push_back(static_cast<char>(exheader[kProcessName + i]));
  }
  // An ExeFS directory that does not exist merely reads as not exclusive here; the check a few
  // lines below turns it into an error.
  KO2VR_TRY(mode, select_memory_mode(exheader, is_new3ds_exclusive(exefs_dir)));
  const std::string code_sha = sha256::sha256_hex(code);
  const std::string exheader_sha = sha256::sha256_hex(exheader);

  // Stays empty when no ExeFS directory was given, and the member is then left out of the source
  // object altogether.
  std::optional<std::string> exefs_text;
  std::string exheader_text = "exheader.bin", code_text = "code.bin", romfs_text = "romfs.bin";
  if (exefs_dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*exefs_dir, ec))
      return fail("ExeFS directory does not exist: " + exefs_dir->string());
    exefs_text = "exefs";
  }
  // Canonical paths tie the document to the place of the files; with the fixed names, equal file
  // contents give equal bytes in any folder.
  if (!relative_paths) {
    if (exefs_dir) {
      KO2VR_TRY(p, canonical_path_string(*exefs_dir));
      exefs_text = p;
    }
    KO2VR_TRY(e, canonical_path_string(exheader_path));
    KO2VR_TRY(c, canonical_path_string(code_path));
    KO2VR_TRY(r, canonical_path_string(romfs_path));
    exheader_text = e, code_text = c, romfs_text = r;
  }

  // Memory in use at the start: all segment pages, the BSS pages and the main stack.
  const std::uint64_t commit = text_bytes + ro_bytes + data_bytes + bss_mapped + stack_size;
  // Members are written in alphabetical order at each level; the writer does not sort, so a new
  // member has to be inserted at its place by hand.
  JsonLines j;
  j.value("format", "\"ko2vr_native_process_manifest_v1\"");
  j.object("primary_thread");
  j.number("argument0", 0);
  j.number("initial_cpsr", 16);
  j.number("initial_fpscr", 0x03C00010);
  j.number("priority", exheader[kPriority]);
  j.number("stack_base_address", stack_base);
  j.number("stack_size", stack_size);
  j.number("thread_pointer", 0x1FF82000);
  // The TLS page begins where ctr_shared_page ends, at 0x1FF81000 + 4096, and the thread pointer
  // starts at its base.
  j.number("tls_base_address", 0x1FF82000);
  j.number("tls_size", 4096);
  j.close('}');
  j.object("process");
  j.number("bss_declared_size", bss_size);
  j.number("bss_mapped_size", bss_mapped);
  // Execution starts at the first byte of the text segment.
  j.number("entrypoint", text.address);
  j.object("heap");
  j.number("base_address", 0x08000000);
  j.number("size", 0x08000000);
  j.close('}');
  j.object("linear_heap");
  j.number("base_address", 0x14000000);
  j.number("size", mode.application);
  j.close('}');
  j.value("name", json_escape_string(name));
  j.number("page_size", kPage);
  j.object("resource_limit");
  j.array("initial_values");
  // Both arrays have ten entries that correspond by position: the committed memory in the second
  // slot stands against the application memory of the selected mode in the second slot of
  // limit_values.
  for (std::uint64_t v : {std::uint64_t(0), commit, std::uint64_t(1), std::uint64_t(0), std::uint64_t(0),
                          std::uint64_t(0), std::uint64_t(0), std::uint64_t(0), std::uint64_t(0),
                          std::uint64_t(0)})
    j.element(std::to_string(v));
  j.close(']');
  j.array("limit_values");
  for (std::uint64_t v : {std::uint64_t(24), mode.application, std::uint64_t(32), std::uint64_t(32),
                          std::uint64_t(32), std::uint64_t(8), std::uint64_t(8), std::uint64_t(16),
                          std::uint64_t(2), std::uint64_t(0)})
    j.element(std::to_string(v));
  j.close(']');
  j.close('}');

  struct Segment {
    const char* name;
    CodeSetInfo info;
    bool executable;
    std::uint64_t file_offset, file_size, mapped_size;
    bool writable;
  };
  // File offsets accumulate the page-rounded sizes: with 2, 1 and 1 pages they are 0, 0x2000 and
  // 0x3000. Only the last segment maps more than it has in the file; the difference is the BSS,
  // which has no bytes in code.bin.
  const Segment segments[3] = {
      {"text", text, true, 0, text_bytes, text_bytes, false},
      {"rodata", ro, false, text_bytes, ro_bytes, ro_bytes, false},
      {"data_bss", data, false, text_bytes + ro_bytes, data_bytes, data_bytes + bss_mapped, true}};
  j.array("segments");
  for (const auto& s : segments) {
    j.element_object();
    j.number("address", s.info.address);
    j.number("declared_code_size", s.info.size);
    j.boolean("executable", s.executable);
    j.number("file_offset", s.file_offset);
    j.number("file_size", s.file_size);
    j.number("mapped_size", s.mapped_size);
    j.value("name", json_escape_string(s.name));
    j.boolean("writable", s.writable);
    j.close('}');
  }
  j.close(']');

  struct Region {
    const char* name;
    std::uint64_t address, mapped_size;
    bool writable;
    std::vector<SegmentValue> values;
  };
  // Only the configuration memory depends on the title, through its memory mode. The two RAM
  // regions have no initial values and come out with an empty list.
  const Region regions[4] = {{"ctr_vram", 0x1F000000, 0x600000, true, {}},
                             {"ctr_dsp_ram", 0x1FF00000, 0x80000, true, {}},
                             {"ctr_config_memory", 0x1FF80000, 4096, false, config_memory_values(mode)},
                             {"ctr_shared_page", 0x1FF81000, 4096, false, kSharedPageValues}};
  j.array("system_regions");
  for (const auto& r : regions) {
    j.element_object();
    j.number("address", r.address);
    j.boolean("executable", false);
    j.value("initial_values", write_json_segment_list(r.values));
    j.number("mapped_size", r.mapped_size);
    j.value("name", json_escape_string(r.name));
    j.boolean("writable", r.writable);
    j.close('}');
  }
  j.close(']');
  // The low word comes first. The high word is widened before the shift, so 0x00001234 and
  // 0x00040000 give 0x0004000000001234.
  j.number("title_id", le32(&exheader[kTitleId]) | (std::uint64_t(le32(&exheader[kTitleId + 4])) << 32));
  j.close('}');

  j.object("source");
  j.value("code_bin_path", json_escape_string(code_text));
  // A hex digest contains nothing that needs escaping, so plain quotes are enough.
  j.value("code_bin_sha256", "\"" + code_sha + "\"");
  j.number("code_bin_size", code.size());
  if (exefs_text) j.value("exefs_directory", json_escape_string(*exefs_text));
  j.value("exheader_path", json_escape_string(exheader_text));
  j.value("exheader_sha256", "\"" + exheader_sha + "\"");
  j.value("layout_authority", json_escape_string(kLayoutAuthority));
  j.number("romfs_image_file_size", romfs.file_size);
  j.value("romfs_image_path", json_escape_string(romfs_text));
  j.number("romfs_service_offset", romfs.service_offset);
  j.number("romfs_service_size", romfs.service_size);
  j.close('}');
  return j.finish();
}

}  // namespace manifest
