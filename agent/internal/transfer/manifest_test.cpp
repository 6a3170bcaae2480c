/*
 * Exercises manifests from end to end: cutting files and byte sources into chunks, checking
 * digests, validating manifests and reading and writing their JSON. Most tests run a table of
 * cases in a loop and compare whole manifests or exact error messages, so rewording an error fails
 * here too. Expected digests are computed from the same patterned bytes that were written to the
 * file or handed to the reader, while a few fixed SHA-256 values anchor the hashing itself. The
 * JSON tests treat the generic decoder as the reference and hold the streaming decoder to it, for
 * accepted and refused documents alike.
 */
#include "agent/internal/transfer/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "agent/internal/transfer/memory_stream.h"
#include "tests/support/process.h"

namespace transfer {

// Failures show manifests as their JSON.
void PrintTo(const Manifest& manifest, std::ostream* os) { *os << base::json::encode(manifest).value_or("?"); }

namespace {

// The span points into the caller's characters and copies nothing, so the text must outlive its
// use. A temporary string is fine only within the same full expression.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Bytes that differ from chunk to chunk, so that a digest of the wrong range shows.
std::string patternedBytes(std::size_t n) {
  // The bytes depend on n alone: two calls with the same n give the same data, and a shorter
  // result is a prefix of a longer one. Tests can therefore recompute an expected digest without
  // storing the data.
  std::string data(n, '\0');
  // An xorshift generator maps 0 to 0 forever, so the starting value must not be zero or every
  // byte would be the same. Being unsigned and 32 bits wide, x drops the bits shifted out at the
  // top without undefined behaviour.
  std::uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of the state as the next byte.
    c = static_cast<char>(x);
  }
  return data;
}

// The stream is a temporary, destroyed at the end of the statement, so the data is flushed and the
// file closed before the caller stats or reads it. Opening truncates, which lets one path be
// reused for a shorter file. Binary mode keeps the byte count exact.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Signed 64-bit like the manifest's sizes, so products compare with them without conversion: 4 *
// kMiB is the default chunk size, 4194304, and 64 * kMiB the largest one accepted.
constexpr std::int64_t kMiB = 1024 * 1024;

// However the bytes arrive, the digest is that of all of them, and each finish starts afresh.
TEST(Sha256Hasher, PiecesGiveTheDigestOfTheWholeAndFinishStartsAfresh) {
  std::string text(100000, '\0');
  // Byte i is (7i + 3) mod 256, so the text starts 3, 10, 17. As 7 is odd, each run of 256 bytes
  // holds every byte value once.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + 3);
  const auto bytes = std::as_bytes(std::span(text));
  Sha256Hasher hasher;
  // SHA-256 works on 64-byte blocks, so 63, 64 and 65 fall just short of, on and just past a
  // block, and 100000 passes the text in one call. The min cuts the last piece: with 4096, the 24
  // full pieces cover 98304 bytes and the last update gets 1696.
  for (const std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 100000u}) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) hasher.update(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    // One hasher serves every round. If finish left any state behind, the second round's digest
    // would already cover more than the text and differ.
    EXPECT_EQ(hasher.finish(), Sha256Digest::of(bytes)) << piece;
  }
  // Called straight after the last round's finish with no update between, so the result must be
  // the well-known digest of empty input.
  EXPECT_EQ(hasher.finish().hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << "nothing hashed";
}

// Each case writes a file, builds its manifest and compares every field. The sizes sit on and
// around chunk boundaries: 1024 bytes at chunk size 1024 give one chunk, 1025 give a second chunk
// of length 1, and 5000 bytes at 512 give nine full chunks (4608 bytes) and one of 392.
TEST(BuildManifest, CutsFilesIntoChunksOfTheChunkSize) {
  struct Piece {
    std::int64_t offset;
    std::int64_t length;
  };
  const struct {
    std::string name;
    std::size_t size;
    // What is passed to BuildManifest, where 0 or a negative value asks for the default. The next
    // field is the size the manifest must then record, never the raw argument.
    std::int64_t chunkSizeArgument;
    std::int64_t chunkSizeBytes;
    std::vector<Piece> pieces;
  } cases[] = {
      {"empty file", 0, 0, 4 * kMiB, {}},
      {"empty file, given chunk size", 0, 1024, 1024, {}},
      {"exactly one chunk", 1024, 1024, 1024, {{0, 1024}}},
      {"one byte more", 1025, 1024, 1024, {{0, 1024}, {1024, 1}}},
      {"100 bytes, default chunk size", 100, 0, 4 * kMiB, {{0, 100}}},
      {"negative chunk size means the default", 100, -7, 4 * kMiB, {{0, 100}}},
      {"several chunks and a short last one", 3000, 1024, 1024, {{0, 1024}, {1024, 1024}, {2048, 952}}},
      // From four chunks on, the chunks are hashed on every core.
      {"four whole chunks", 4096, 1024, 1024, {{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 1024}}},
      {"many chunks and a short last one",
       5000,
       512,
       512,
       {{0, 512}, {512, 512}, {1024, 512}, {1536, 512}, {2048, 512}, {2560, 512}, {3072, 512}, {3584, 512},
        {4096, 512}, {4608, 392}}},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/file";
    const std::string data = patternedBytes(c.size);
    writeFile(path, data);
    // Leaves the access time alone and sets the modification time to a fixed instant with a
    // nanosecond part. The formatted time checked below has all nine fraction digits, so rounding
    // to microseconds or seconds would show.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'709'296'205, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    auto manifest = BuildManifest(base::Context::background(), path, c.chunkSizeArgument);
    ASSERT_TRUE(manifest) << manifest.error().message();
    // The path is recorded as it was passed in, here with its directory. Turning it into a path
    // relative to the portal root is left to the caller.
    EXPECT_EQ(manifest->path, path);
    EXPECT_EQ(manifest->size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(manifest->chunkSizeBytes, c.chunkSizeBytes);
    ASSERT_TRUE(manifest->modifiedAt.has_value());
    EXPECT_EQ(base::formatRFC3339(*manifest->modifiedAt), "2024-03-01T12:30:05.123456789Z");
    ASSERT_TRUE(manifest->chunks.has_value()) << "an empty list, not an absent one";
    ASSERT_EQ(manifest->chunks->size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Chunk& chunk = (*manifest->chunks)[i];
      EXPECT_EQ(chunk.index, static_cast<std::int64_t>(i));
      EXPECT_EQ(chunk.offset, c.pieces[i].offset);
      EXPECT_EQ(chunk.length, c.pieces[i].length);
      // Cuts the expected range out of the original data, independently of how the file was read.
      // The position checks above do not stop the test, but a digest taken over the wrong range
      // fails here on its own.
      const std::string_view bytes = std::string_view(data).substr(chunk.offset, chunk.length);
      EXPECT_EQ(chunk.sha256, sha256Hex(bytesOf(bytes)));
    }
    // An assignment chunk size of 0 skips the comparison with an assignment, so only the
    // manifest's own consistency is judged. What BuildManifest produces must pass, the empty file
    // included.
    EXPECT_TRUE(validateManifest(0, *manifest));
  }
}

// 64 KiB at 1024 bytes a chunk is 64 chunks, well past the four from which hashing is spread over
// the cores. The context is cancelled before the call, so the outcome does not depend on timing.
TEST(BuildManifest, AManifestHashedOnEveryCoreStopsWhenCancelled) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/big";
  writeFile(path, patternedBytes(64 * 1024));
  auto cancelled = base::withCancel(base::Context::background());
  cancelled.cancel();
  auto manifest = BuildManifest(cancelled, path, 1024);
  ASSERT_FALSE(manifest);
  // The kind must survive the way back from the parallel hashing, so that callers can tell a
  // cancellation from a read failure.
  EXPECT_TRUE(manifest.error().is(base::Kind::Cancelled)) << manifest.error().message();
}

TEST(BuildManifest, EmptyFileWritesAnEmptyChunkList) {
  testsupport::TempDir dir;
  writeFile(dir.path() + "/empty", "");
  auto manifest = BuildManifest(base::Context::background(), dir.path() + "/empty", 0);
  ASSERT_TRUE(manifest);
  // The directory and the modification time differ from run to run, so both are replaced to get a
  // fixed text. Size, chunk size and chunk list remain as BuildManifest made them.
  manifest->path = "empty";
  manifest->modifiedAt = std::nullopt;
  // An empty file has a list with nothing in it, written as [], whereas a manifest without a list
  // is written as null.
  EXPECT_EQ(base::json::encode(*manifest).value(),
            R"({"path":"empty","size":0,"modifiedAt":"0001-01-01T00:00:00Z","chunkSizeBytes":4194304,"chunks":[]})");
}

TEST(BuildManifest, RefusesWhatIsNotARegularFile) {
  testsupport::TempDir dir;
  const std::string file = dir.path() + "/file";
  writeFile(file, "data");
  // The link points to a regular file, so following it would succeed. The refusal shows that the
  // link itself is examined.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // A blocking open of a FIFO for reading waits for a writer, and there is none here. The file
  // type has to be checked before such an open, or this test would hang.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const std::string& path : {dir.path(), link, fifo}) {
    auto manifest = BuildManifest(base::Context::background(), path, 0);
    ASSERT_FALSE(manifest) << path;
    EXPECT_EQ(manifest.error().message(), "source path \"" + path + "\" is not a regular file");
  }

  const std::string missing = dir.path() + "/missing";
  auto manifest = BuildManifest(base::Context::background(), missing, 0);
  ASSERT_FALSE(manifest);
  // A missing file fails at the stat step, before the regular-file check, and keeps its NotExist
  // kind under the added prefix.
  EXPECT_EQ(manifest.error().message(), "stat source file: lstat " + missing + ": no such file or directory");
  EXPECT_TRUE(manifest.error().is(base::Kind::NotExist));
}

// 2500 bytes at chunk size 1000 make chunks of 1000, 1000 and 500. The chunk size is a multiple of
// neither 7 nor 999, so pieces of those sizes do not line up with the boundaries, and the builder
// has to fill or split chunks across reads.
TEST(BuildManifestFrom, ChunkBoundariesDoNotDependOnHowTheSourceDeliversBytes) {
  const std::string data = patternedBytes(2500);
  MemoryReader wholeReader(data);
  auto whole = BuildManifestFrom(base::Context::background(), "p", wholeReader, 2500, 1000, std::nullopt);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->chunks->size(), 3u);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{999}}) {
    MemoryReader reader(data, piece);
    auto pieced = BuildManifestFrom(base::Context::background(), "p", reader, 2500, 1000, std::nullopt);
    ASSERT_TRUE(pieced);
    // Manifest equality covers the digests as well as offsets and lengths, so bytes lost, repeated
    // or reordered between reads would show.
    EXPECT_EQ(*pieced, *whole) << piece;
  }
}

// The source is longer than reported, shorter, empty although 10 bytes were reported, and
// non-empty although 0 were. The last case means a reported size of 0 may not skip reading, and
// the count of 150 against 100 means reading goes on past the reported size to the real end.
TEST(BuildManifestFrom, FailsWhenTheSourceChangedSizeMeanwhile) {
  const struct {
    std::size_t actual;
    std::int64_t reported;
    std::string error;
  } cases[] = {
      {150, 100, "source file \"dir/f\" changed size while building its manifest: read 150 bytes, stat reported 100"},
      {50, 100, "source file \"dir/f\" changed size while building its manifest: read 50 bytes, stat reported 100"},
      {0, 10, "source file \"dir/f\" changed size while building its manifest: read 0 bytes, stat reported 10"},
      {10, 0, "source file \"dir/f\" changed size while building its manifest: read 10 bytes, stat reported 0"},
  };
  for (const auto& c : cases) {
    const std::string data = patternedBytes(c.actual);
    MemoryReader reader(data, 16);
    auto manifest = BuildManifestFrom(base::Context::background(), "dir/f", reader, c.reported, 64, std::nullopt);
    ASSERT_FALSE(manifest) << c.error;
    EXPECT_EQ(manifest.error().message(), c.error);
  }
  // Equal counts yield no error at all, which is the normal end of a build.
  EXPECT_FALSE(manifestSizeMismatchError("dir/f", 7, 7).has_value());
}

TEST(BuildManifestFrom, StopsOnReadErrorsAndCancellation) {
  const std::string data = patternedBytes(100);
  // The data holds 100 bytes while 200 are declared below, so a size mismatch would be reported if
  // the read error were taken for the end of the source. The read error has to win.
  MemoryReader failing(data, 30, base::Error("input/output error"));
  auto manifest = BuildManifestFrom(base::Context::background(), "f", failing, 200, 64, std::nullopt);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "read source file: input/output error");

  base::Context ctx = base::withCancel(base::Context::background());
  ctx.cancel();
  MemoryReader reader(data);
  // The declared size matches the data here, so cancellation is the one reason left to fail. Its
  // message comes through bare, without the "read source file" prefix.
  manifest = BuildManifestFrom(ctx, "f", reader, 100, 64, std::nullopt);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "context canceled");
  EXPECT_TRUE(manifest.error().is(base::Kind::Cancelled));
}

TEST(VerifyChunk, ComparesWithTheLowerCaseDigestExactly) {
  // Two published digests, of the empty input and of "abc", tie sha256Hex to the standard.
  // Elsewhere in these tests it supplies the expected values itself.
  EXPECT_EQ(sha256Hex(bytesOf("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256Hex(bytesOf("abc")), abc);

  std::string upper = abc;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string expected;
    bool matches;
  } cases[] = {{abc, true}, {upper, false}, {abc + " ", false}, {abc.substr(1), false}, {"", false}};
  // The digest in another case, with a trailing space, one digit short or empty must each give
  // false, not an error or a match on a prefix.
  for (const auto& c : cases) EXPECT_EQ(VerifyChunk(bytesOf("abc"), c.expected), c.matches) << c.expected;
}

// ---- validation ----

std::string hexOf(char c) { return std::string(64, c); }

// Leaves modifiedAt absent and the path fixed, as validateManifest looks at neither. A list of
// nullopt and an empty list stay distinct, so tests can pass both.
Manifest manifestOf(std::int64_t size, std::int64_t chunkSize, std::optional<std::vector<Chunk>> chunks) {
  return Manifest{.path = "f", .size = size, .chunkSizeBytes = chunkSize, .chunks = std::move(chunks)};
}

// Several cases hold two faults at once to pin the order of the checks: a size of -1 is reported
// before the assignment mismatch, that mismatch before the chunks of an empty file, and a wrong
// index before a malformed digest. Reordering the checks in validateManifest changes which message
// comes out.
TEST(ValidateManifest, ChecksInOrderAndReportsTheFirstFailure) {
  const std::string h = hexOf('a');
  const struct {
    std::string name;
    // The chunk size the assignment demands; 0 leaves the manifest free to choose its own.
    std::int64_t assignment;
    // Chunks are given as index, offset, length, digest. Each must start where the one before
    // ended: lengths 10, 16 and 4 at offsets 0, 10 and 26 are valid though the first is short,
    // while a chunk of 15 followed by offset 16 leaves a gap.
    Manifest manifest;
    std::string error;  // empty: valid
  } cases[] = {
      {"two chunks", 0, manifestOf(30, 16, std::vector<Chunk>{{0, 0, 16, h}, {1, 16, 14, h}}), ""},
      {"short middle chunk", 16, manifestOf(30, 16, std::vector<Chunk>{{0, 0, 10, h}, {1, 10, 16, h}, {2, 26, 4, h}}),
       ""},
      {"upper-case digests", 0, manifestOf(5, 16, std::vector<Chunk>{{0, 0, 5, hexOf('A')}}), ""},
      {"empty with no list", 0, manifestOf(0, 16, std::nullopt), ""},
      {"empty with an empty list", 0, manifestOf(0, 16, std::vector<Chunk>{}), ""},
      {"largest chunk size", 0, manifestOf(0, 64 * kMiB, std::nullopt), ""},
      {"negative size", 0, manifestOf(-1, 16, std::nullopt), "manifest has invalid file or chunk size"},
      {"chunk size 0", 0, manifestOf(0, 0, std::nullopt), "manifest has invalid file or chunk size"},
      {"negative chunk size", 0, manifestOf(0, -16, std::nullopt), "manifest has invalid file or chunk size"},
      {"chunk size above 64 MiB", 0, manifestOf(0, 64 * kMiB + 1, std::nullopt),
       "manifest has invalid file or chunk size"},
      {"size before assignment", 32, manifestOf(-1, 16, std::nullopt), "manifest has invalid file or chunk size"},
      {"assignment chunk size", 32, manifestOf(0, 16, std::nullopt),
       "manifest chunk size 16 does not match assignment chunk size 32"},
      {"assignment before chunks", 32, manifestOf(0, 16, std::vector<Chunk>{{0, 0, 5, h}}),
       "manifest chunk size 16 does not match assignment chunk size 32"},
      {"empty file with a chunk", 0, manifestOf(0, 16, std::vector<Chunk>{{0, 0, 5, h}}),
       "empty manifest must not contain chunks"},
      {"list starting at index 1", 0, manifestOf(5, 16, std::vector<Chunk>{{1, 0, 5, h}}),
       "manifest chunks are not contiguous"},
      {"gap between chunks", 0, manifestOf(30, 16, std::vector<Chunk>{{0, 0, 15, h}, {1, 16, 14, h}}),
       "manifest chunks are not contiguous"},
      {"zero-length chunk", 0, manifestOf(5, 16, std::vector<Chunk>{{0, 0, 0, h}, {1, 0, 5, h}}),
       "manifest chunks are not contiguous"},
      {"chunk above the chunk size", 0, manifestOf(17, 16, std::vector<Chunk>{{0, 0, 17, h}}),
       "manifest chunks are not contiguous"},
      {"place before digest", 0, manifestOf(5, 16, std::vector<Chunk>{{1, 0, 5, "short"}}),
       "manifest chunks are not contiguous"},
      {"digest of 63 digits", 0, manifestOf(5, 16, std::vector<Chunk>{{0, 0, 5, h.substr(1)}}),
       "manifest chunk hash is invalid"},
      {"digest of 65 digits", 0, manifestOf(5, 16, std::vector<Chunk>{{0, 0, 5, h + "a"}}),
       "manifest chunk hash is invalid"},
      {"digest that is not hex", 0, manifestOf(5, 16, std::vector<Chunk>{{0, 0, 5, hexOf('a').replace(10, 1, "g")}}),
       "manifest chunk hash is not hexadecimal"},
      {"digest of a later chunk", 0, manifestOf(30, 16, std::vector<Chunk>{{0, 0, 16, h}, {1, 16, 14, hexOf('x')}}),
       "manifest chunk hash is not hexadecimal"},
      {"chunks short of the size", 0, manifestOf(31, 16, std::vector<Chunk>{{0, 0, 16, h}, {1, 16, 14, h}}),
       "manifest length 30 does not match file size 31"},
      {"no list for a non-empty file", 0, manifestOf(10, 16, std::nullopt),
       "manifest length 0 does not match file size 10"},
  };
  for (const auto& c : cases) {
    auto status = validateManifest(c.assignment, c.manifest);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(status) << c.name << ": " << status.error().message();
    } else {
      // The assertion ends the whole test on an unexpected success, since the next line needs an
      // error to read.
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

// Validation accepts hex digits of either case, but VerifyChunk compares exactly with lower-case
// text. A manifest can therefore pass validation and still have no chunk that verifies, even with
// the right bytes.
TEST(ValidateManifest, UpperCaseDigestsPassButTheirChunksNeverVerify) {
  const std::string data = "hello";
  std::string upper = sha256Hex(bytesOf(data));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Manifest manifest = manifestOf(5, 16, std::vector<Chunk>{{0, 0, 5, upper}});
  EXPECT_TRUE(validateManifest(16, manifest));
  EXPECT_FALSE(VerifyChunk(bytesOf(data), (*manifest.chunks)[0].sha256));
}

// ---- JSON ----

TEST(ManifestJSON, WritesEveryKeyInOrder) {
  const Manifest manifest{.path = "a/<b>",
                          .size = 5,
                          .modifiedAt = base::Time(std::chrono::nanoseconds(1'709'296'205'120'000'000)),
                          .chunkSizeBytes = 4 * kMiB,
                          .chunks = std::vector<Chunk>{{0, 0, 5, hexOf('c')}}};
  EXPECT_EQ(base::json::encode(manifest).value(),
            R"({"path":"a/\u003cb\u003e","size":5,"modifiedAt":"2024-03-01T12:30:05.12Z","chunkSizeBytes":4194304,)"
            R"("chunks":[{"index":0,"offset":0,"length":5,"sha256":")" +
                hexOf('c') + R"("}]})");
  // A default manifest still writes every key: the absent time becomes the zero-time text, and the
  // absent list becomes null.
  EXPECT_EQ(base::json::encode(Manifest{}).value(),
            R"({"path":"","size":0,"modifiedAt":"0001-01-01T00:00:00Z","chunkSizeBytes":0,"chunks":null})");
}

// Runs the generic decoder, which is the reference for decodeManifest below. Decoding only fills
// the record: the digest "ab" is accepted here and would be refused later by validateManifest. The
// offset case reads 14:30:05.5+02:00 as 12:30:05.5 UTC.
TEST(ManifestJSON, ReadsLeniently) {
  const struct {
    std::string name;
    std::string json;
    Manifest expected;
  } cases[] = {
      {"absent keys stay zero", "{}", Manifest{}},
      {"keys in any case, unknown keys ignored",
       R"({"PATH":"p","Size":3,"chunksizebytes":4,"chunks":[{"INDEX":0,"Offset":0,"length":3,"Sha256":"ab"}],"x":1})",
       Manifest{.path = "p", .size = 3, .chunkSizeBytes = 4, .chunks = std::vector<Chunk>{{0, 0, 3, "ab"}}}},
      {"null list", R"({"chunks":null})", Manifest{}},
      {"empty list", R"({"chunks":[]})", Manifest{.chunks = std::vector<Chunk>{}}},
      {"zero time", R"({"modifiedAt":"0001-01-01T00:00:00Z"})", Manifest{}},
      {"zero time with an offset", R"({"modifiedAt":"0001-01-01T00:00:00.000+00:00"})", Manifest{}},
      {"time with an offset, kept as UTC", R"({"modifiedAt":"2024-03-01T14:30:05.5+02:00"})",
       Manifest{.modifiedAt = base::parseRFC3339("2024-03-01T12:30:05.5Z").value()}},
  };
  for (const auto& c : cases) {
    auto manifest = base::json::decode<Manifest>(c.json);
    ASSERT_TRUE(manifest) << c.name << ": " << manifest.error().message();
    EXPECT_EQ(*manifest, c.expected) << c.name;
  }
}

// decodeManifest reads documents without building them first; whatever it is given, it must agree
// with the generic decoder: the same manifest, or the same error.
TEST(DecodeManifest, AgreesWithTheGenericDecoder) {
  const std::string h(64, 'a');
  // The repeated-key documents pin the matching rule: {"SIZE":1,"Size":2} gives 2, as the last
  // inexact match wins, but {"size":1,"SIZE":2} gives 1, as an exact match wins wherever it
  // stands. With unknown keys a to j, the first eight fill OtherKeys and the ninth makes the
  // streaming parser give up, so the generic decoder produces the result.
  const std::string documents[] = {
      "{}",
      R"({"path":"a/b","size":5,"modifiedAt":"2024-03-01T12:30:05.12Z","chunkSizeBytes":16,)"
      R"("chunks":[{"index":0,"offset":0,"length":5,"sha256":")" + h + R"("}]})",
      R"({"PATH":"p","Size":3,"chunksizebytes":4,"chunks":[{"INDEX":0,"Offset":0,"length":3,"Sha256":"ab"}],"x":1})",
      R"({"size":1,"size":2})",
      R"({"SIZE":1,"Size":2})",
      R"({"size":1,"SIZE":2})",
      R"({"SIZE":1,"size":2,"Size":3})",
      R"({"SIZE":"wrong type, but overruled","size":2})",
      R"({"size":2,"size":null,"path":"p","path":null})",
      R"({"chunks":[{"index":1}],"Chunks":null})",
      R"({"Chunks":[{"index":1}],"chunks":null})",
      R"({"chunks":[{"index":1}],"chunks":[{"index":2},null]})",
      R"({"chunks":[null,{"INDEX":3,"index":4,"Index":5}]})",
      R"({"chunks":null})",
      R"({"chunks":[]})",
      R"({"modifiedAt":"0001-01-01T00:00:00Z"})",
      R"({"modifiedAt":"0001-01-01T00:00:00.000+00:00"})",
      R"({"modifiedAt":"2024-03-01T14:30:05.5+02:00"})",
      R"({"modifiedAt":null})",
      R"({"unknown":{"deep":[1,2.5,{"x":null}],"s":"\u00e9\ud83d\ude00"},"path":"p"})",
      R"({"path":"with \"escapes\" and \\ and \u0041"})",
      R"({"\u0070ath":"escaped key"})",
      R"(  {"size":-0}  )",
      R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"path":"many unknown keys"})",
      // refused
      R"({"x":1,"x":2})",
      R"({"PATH":"a","PATH":"b"})",
      R"({"chunks":[{"index":0,"Length":1,"Length":2}]})",
      R"({"chunks":[{"index":0,"index":0}]})",
      R"({"chunks":[],"u":{"a":1,"a":2}})",
      R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"a":1})",
      R"({"modifiedAt":"yesterday"})",
      R"({"modifiedAt":1})",
      R"({"size":"1"})",
      R"({"size":1.0})",
      R"({"size":9223372036854775808})",
      R"({"size":-9223372036854775809})",
      R"({"x":1e999})",
      R"({"chunks":{}})",
      R"({"chunks":[1]})",
      R"({"chunks":[{"sha256":1}]})",
      R"({"chunks":[{"index":[1]}]})",
      R"({"path":"p"} 1)",
      R"({"path":"p")",
      R"([])",
      R"(null)",
      R"("manifest")",
      "",
      "{\"path\":\"\xff\"}",
      std::string(1001, '[') + std::string(1001, ']'),
      R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}",
  };
  for (const std::string& json : documents) {
    auto generic = base::json::decode<Manifest>(json);
    auto streamed = decodeManifest(json);
    // Stops the test on disagreement, because the branches below read the value or the error of
    // both results. A streaming parser that accepted what the generic decoder refuses would be
    // caught here.
    ASSERT_EQ(streamed.has_value(), generic.has_value()) << json;
    if (generic) {
      // A document that the streaming parser declines also arrives here through the fallback, so
      // this proves equal results and not which of the two paths produced them.
      EXPECT_EQ(*streamed, *generic) << json;
    } else {
      EXPECT_EQ(streamed.error().message(), generic.error().message()) << json;
    }
  }
}

TEST(DecodeManifest, ReadsTheLongStringsThatTheParserDeliversInParts) {
  // Escapes make the parser hand a long string over in several parts.
  std::string path;
  // Each round adds five characters of JSON, "dir" and an escaped backslash, which decode to four.
  // The 5000 rounds make 25000 characters of text and 20000 of value.
  for (int i = 0; i < 5000; ++i) path += "dir\\\\";
  // The same long text goes into a member of the manifest and one of a chunk, so parts are
  // gathered for both. The gathered text must be emptied after each string, or the digest would
  // begin with the path.
  const std::string json = R"({"path":")" + path + R"(","chunks":[{"sha256":")" + path + R"("}]})";
  auto streamed = decodeManifest(json);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, base::json::decode<Manifest>(json).value());
  // 5000 times four characters: the escapes were resolved once and no part was lost or added
  // twice.
  EXPECT_EQ(streamed->path.size(), 20000u);
}

}  // namespace
}  // namespace transfer
