/*
 * Builds small archives with libarchive's writer and unpacks them into temporary folders. The
 * members are written exactly as given, which allows names, links and types that an ordinary tar
 * tool might alter or leave out. One good bundle serves all the tests: it is unpacked as it is,
 * with one bad member added, or under a small size limit. The failing cases also check what is
 * left on disk, not just the returned status.
 */
#include "agent/internal/install/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace install {
namespace {

namespace fs = std::filesystem;

// One member of a test archive.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // a symbolic link's target
  bool hardLink = false;
  mode_t perm = 0644;
};

// Writes a .tar.gz with exactly these members, in this order.
std::string writeArchive(const std::string& path, const std::vector<Member>& members) {
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    // A hard link gets no file type here; its link field names the member it repeats instead of a
    // symbolic link's target.
    if (member.hardLink) {
      archive_entry_set_hardlink(entry, member.link.c_str());
    } else {
      archive_entry_set_filetype(entry, member.type);
      if (member.type == AE_IFLNK) archive_entry_set_symlink(entry, member.link.c_str());
    }
    archive_entry_set_perm(entry, member.perm);
    // The size goes into the header, so it has to be set before the header is written; the data
    // that follows must fit it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.name;
    if (!member.content.empty()) archive_write_data(writer, member.content.data(), member.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return path;
}

// The icons folder is not listed, so unpacking the svg shows that missing parents are made. The
// link current-icon comes after it and also serves the "behind a link" case below.
const std::vector<Member> kBundle = {
    {.name = "quorin-rededez/", .type = AE_IFDIR, .perm = 0755},
    {.name = "quorin-rededez/tamlo-connect", .content = "program", .perm = 0755},
    {.name = "quorin-rededez/icons/quorin-rededez.svg", .content = "<svg/>"},
    {.name = "quorin-rededez/current-icon", .type = AE_IFLNK, .link = "icons/quorin-rededez.svg"},
};

TEST(BundleArchive, UnpacksTheTopFoldersContentsWithTheirExecuteBits) {
  testsupport::TempDir temp;
  const std::string staged = temp.path() + "/bundle.update";
  ASSERT_TRUE(unpackBundleArchive(writeArchive(temp.path() + "/u.tar.gz", kBundle), staged));
  EXPECT_EQ(*base::readFile(staged + "/tamlo-connect"), "program");
  // Reads through the symbolic link, so it passes only if the link's relative target still
  // resolves in the staging folder.
  EXPECT_EQ(*base::readFile(staged + "/current-icon"), "<svg/>");
  struct stat program {};
  ASSERT_EQ(::stat((staged + "/tamlo-connect").c_str(), &program), 0);
  // The exact modes hold under a umask such as 022, which takes nothing from 0755 or 0644.
  EXPECT_EQ(program.st_mode & 0777, 0755u);
  struct stat icon {};
  ASSERT_EQ(::stat((staged + "/icons/quorin-rededez.svg").c_str(), &icon), 0);
  EXPECT_EQ(icon.st_mode & 0777, 0644u);
}

TEST(BundleArchive, RefusesEveryMemberThatCouldLandOutsideOrIsNoPlainFileAndLeavesNothing) {
  // Both link cases sit at the bundle's root, at depth 0, so the first ".." of "../../outside" is
  // already refused, while "/home" fails for its leading slash.
  const struct {
    std::string why;
    Member member;
  } cases[] = {
      {"absolute path", {.name = "/etc/evil", .content = "x"}},
      {"parent element", {.name = "quorin-rededez/../evil", .content = "x"}},
      {"second top folder", {.name = "other/evil", .content = "x"}},
      {"link out of the bundle", {.name = "quorin-rededez/out", .type = AE_IFLNK, .link = "../../outside"}},
      {"absolute link", {.name = "quorin-rededez/out", .type = AE_IFLNK, .link = "/home"}},
      {"hard link", {.name = "quorin-rededez/hard", .link = "quorin-rededez/tamlo-connect", .hardLink = true}},
      {"fifo", {.name = "quorin-rededez/pipe", .type = AE_IFIFO}},
      {"character device", {.name = "quorin-rededez/tty", .type = AE_IFCHR}},
      {"behind a link", {.name = "quorin-rededez/current-icon/x", .content = "x"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir temp;
    std::vector<Member> members = kBundle;
    // The bad member comes last, after the good ones are on disk, so a missing staging folder
    // proves that the partial result was removed. The "behind a link" case also needs current-icon
    // to have been unpacked earlier.
    members.push_back(c.member);
    const std::string staged = temp.path() + "/bundle.update";
    const auto unpacked = unpackBundleArchive(writeArchive(temp.path() + "/u.tar.gz", members), staged);
    EXPECT_FALSE(unpacked) << c.why;
    EXPECT_FALSE(fs::exists(staged)) << c.why;
    // This is where "quorin-rededez/../evil" would land if its top folder were stripped and the
    // ".." kept, since the staging folder lies directly in temp.
    EXPECT_FALSE(fs::exists(temp.path() + "/evil")) << c.why;
  }
}

TEST(BundleArchive, StopsAtTheSizeLimitAndNeverTouchesAFolderThatWasThere) {
  testsupport::TempDir temp;
  const std::string archive = writeArchive(temp.path() + "/u.tar.gz", kBundle);
  // "program" brings the total to 7, which fits; the svg raises it to 13, over the limit of 10, so
  // the failure comes with a file already written.
  EXPECT_FALSE(unpackBundleArchive(archive, temp.path() + "/small", 10));  // "program" + "<svg/>" is 13 bytes
  EXPECT_FALSE(fs::exists(temp.path() + "/small"));

  fs::create_directories(temp.path() + "/there");
  std::ofstream(temp.path() + "/there/keep") << "mine";
  // mkdir fails on the existing folder before the unpacker counts it as its own, so the clean-up
  // is skipped and the file inside survives.
  EXPECT_FALSE(unpackBundleArchive(archive, temp.path() + "/there"));
  EXPECT_EQ(*base::readFile(temp.path() + "/there/keep"), "mine");

  std::ofstream(temp.path() + "/not-an-archive.tar.gz") << "plain text";
  EXPECT_FALSE(unpackBundleArchive(temp.path() + "/not-an-archive.tar.gz", temp.path() + "/plain"));
  EXPECT_FALSE(fs::exists(temp.path() + "/plain"));
}

}  // namespace
}  // namespace install
