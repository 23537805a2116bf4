// The job stream reader: every field and every cut.
#include "shader_pack/shader_pack_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One job as the tests describe it. The stream also holds a GLSL length, which stream() takes from
// glsl.size(), so a job's length and body cannot disagree here.
struct Job {
  std::uint8_t stage;
  std::uint64_t key;
  std::string glsl;
};

// Appends the low n bytes of v, lowest byte first, so le(b, 2, 4) adds 02 00 00 00. Higher bytes
// of v are dropped without a check.
void le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The job count is passed apart from the jobs, so a test can promise more jobs than the stream
// holds. The identity length is stored in a single byte, so id must stay within 255 characters or
// the length wraps.
Bytes stream(const std::vector<Job>& jobs, std::uint32_t count, std::string id = "uam-0123456789ab",
             std::uint8_t fast = 1, std::uint32_t version = 1) {
  Bytes b = {'S', 'P', 'J', 'B'};
  le(b, version, 4);
  le(b, 2, 4);
  b.push_back(fast);
  b.push_back(static_cast<std::uint8_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  le(b, 1048576, 8);
  le(b, 4096, 8);
  le(b, count, 4);
  for (const auto& j : jobs) {
    b.push_back(j.stage);
    le(b, j.key, 8);
    le(b, j.glsl.size(), 4);
    b.insert(b.end(), j.glsl.begin(), j.glsl.end());
  }
  return b;
}

// The first key has eight different bytes, so a wrong byte order would show. The second body is
// not valid UTF-8, which is refused in the identity but kept in GLSL.
const std::vector<Job> kJobs = {{0, 0x1122334455667788ull, "void main(){}\n"}, {1, 7, "x\xFF"}};

TEST(JobStream, ReadsEveryFieldAndIgnoresTrailingBytes) {
  Bytes b = stream(kJobs, 2);
  b.push_back(0xEE);
  auto r = shader_pack::parse_job_bundle(b);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->uam_identity, "uam-0123456789ab");
  EXPECT_EQ(r->recipe, 2u);
  EXPECT_TRUE(r->fast);
  EXPECT_EQ(r->romfs_size, 1048576u);
  EXPECT_EQ(r->code_size, 4096u);
  ASSERT_EQ(r->jobs.size(), 2u);
  EXPECT_EQ(r->jobs[0].stage, 0);
  EXPECT_EQ(r->jobs[0].key, 0x1122334455667788ull);
  EXPECT_EQ(r->jobs[0].glsl, "void main(){}\n");
  EXPECT_EQ(r->jobs[1].glsl, "x\xFF");  // GLSL bytes are kept as they are

  EXPECT_TRUE(shader_pack::parse_job_bundle(stream({}, 0, "", 7))->fast);  // any non-zero byte
  EXPECT_FALSE(shader_pack::parse_job_bundle(stream({}, 0, "", 0))->fast);
}

// Every prefix of a valid stream fails with the message of the field cut.
TEST(JobStream, EveryTruncationNamesTheFieldItCut) {
  const Bytes full = stream(kJobs, 2);
  // The header takes 14 bytes, the identity 16, the two sizes 16 and the count 4, which puts the
  // first job at 50. Stage, key and length add 13, so its body starts at 63 and, being 14 bytes
  // long, ends at 77. A different identity length or header field moves these numbers.
  const std::size_t job0 = 50, body0 = job0 + 13, job1 = body0 + kJobs[0].glsl.size();
  struct Range {
    std::size_t below;
    const char* message;
  } ranges[] = {
      {12, "truncated SPJB u32"},              // magic, version, recipe
      {14, "truncated SPJB header"},           // fast byte, identity length
      {30, "truncated SPJB uam identity"},
      {46, "truncated SPJB u64"},              // RomFS and code sizes
      {job0, "truncated SPJB u32"},            // job count
      {job0 + 1, "truncated SPJB header"},     // stage
      {job0 + 9, "truncated SPJB u64"},        // key
      {body0, "truncated SPJB u32"},           // GLSL length
      {job1, "truncated SPJB shader GLSL body"},
      {job1 + 1, "truncated SPJB header"},     // count promises a second job
  };
  // Carried over from one range to the next, so the ranges must stay in rising order; each prefix
  // length from 0 to 77 is then tried once.
  std::size_t len = 0;
  for (const auto& r : ranges) {
    for (; len < r.below; ++len) {
      auto got = shader_pack::parse_job_bundle(Bytes(full.begin(), full.begin() + len));
      ASSERT_FALSE(got.ok()) << len;
      EXPECT_EQ(got.error(), r.message) << "prefix of " << len << " bytes";
    }
  }
}

TEST(JobStream, RejectsWrongMagicVersionStageAndIdentity) {
  Bytes magic = stream({}, 0);
  // The bytes 53 50 4A 43 read as a little-endian word give the 0x434a5053 in the message.
  magic[3] = 'C';
  Bytes huge = stream({}, 0xFFFFFFFF);  // a count no stream can back
  struct Case {
    Bytes in;
    const char* message;
  } cases[] = {
      {magic, "invalid SPJB magic 0x434a5053"},
      {Bytes{0, 0, 0, 0}, "invalid SPJB magic 0x00000000"},
      {stream({}, 0, "id", 1, 2), "unsupported SPJB version 2"},
      {stream({}, 0, "id", 1, 0), "unsupported SPJB version 0"},
      {stream({{2, 1, "x"}}, 1), "invalid shader stage 2 in SPJB"},
      {stream({{0, 1, "a"}, {255, 2, "b"}}, 2), "invalid shader stage 255 in SPJB"},
      {stream({}, 0, "uam\xC3"), "non-UTF8 uam identity in SPJB"},
      {huge, "truncated SPJB header"},
  };
  for (const auto& c : cases) {
    auto got = shader_pack::parse_job_bundle(c.in);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error(), c.message);
  }
}

}  // namespace
