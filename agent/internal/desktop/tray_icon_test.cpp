/*
 * Decodes the compiled-in icon to check its look at a few chosen pixels, then checks how
 * writeTrayIcon treats existing, new and unusable folders.
 */
#include "agent/internal/desktop/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/internal/base/files.h"
#include "tests/support/process.h"

namespace desktop {
namespace {

struct Pixel {
  int r, g, b, a;
};

TEST(TrayIcon, DecodesAsA32By32PictureWithAWhiteMarkOnAnOpaqueDiscAndClearCorners) {
  const auto png = trayIconPng();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error)) << error->message;
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
  // The picture belongs to the loader, so its pixels are valid only until the unref at the end.
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_EQ(gdk_pixbuf_get_width(picture), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(picture), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(picture));
  ASSERT_EQ(gdk_pixbuf_get_bits_per_sample(picture), 8);
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const auto at = [&](int x, int y) {
    // Rows are `stride` bytes apart, which can be more than 32 * 4 = 128. Four bytes per pixel
    // rely on the alpha and 8-bit checks above: (7, 11) starts at 11 * stride + 28.
    const guchar* p = pixels + y * stride + x * 4;
    return Pixel{p[0], p[1], p[2], p[3]};
  };
  // The vertices of the two angles are white; the corners outside the disc are clear; between the
  // strokes the disc shows, opaque and coloured, so the mark stands out on any panel.
  for (const auto& [x, y] : {std::pair{7, 11}, std::pair{24, 20}}) {
    const Pixel p = at(x, y);
    EXPECT_TRUE(p.r > 240 && p.g > 240 && p.b > 240 && p.a == 255) << x << "," << y;
  }
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) {
    EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
  }
  // Little red and much blue tell the disc from the white mark without fixing its exact shade.
  const Pixel disc = at(3, 16);
  EXPECT_EQ(disc.a, 255);
  EXPECT_LT(disc.r, 128);
  EXPECT_GT(disc.b, 128);
  g_object_unref(loader);
}

TEST(TrayIcon, WritesItsBytesIntoAPrivateFolderAndReplacesAnOlderFile) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::makeDirectories(dir.path() + "/tamlo-connect", 0755));
  // An older file with other content has to be there, so that the comparison below proves it was
  // replaced.
  ASSERT_TRUE(base::writeFileAtomic(dir.path() + "/tamlo-connect/tray-icon.png", "old picture", 0644));
  const auto path = writeTrayIcon(dir.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.path() + "/tamlo-connect/tray-icon.png");
  const auto written = base::readFile(*path);
  ASSERT_TRUE(written);
  const auto png = trayIconPng();
  EXPECT_EQ(*written, std::string(reinterpret_cast<const char*>(png.data()), png.size()));

  // Neither "new" nor the folder inside it exists yet, so the mode checked below is that of a
  // newly made folder.
  const auto fresh = writeTrayIcon(dir.path() + "/new");
  ASSERT_TRUE(fresh) << fresh.error().message();
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/new/tamlo-connect").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(TrayIcon, RefusesAFolderItCannotWriteIn) {
  testsupport::TempDir dir;
  ASSERT_TRUE(base::writeFileAtomic(dir.path() + "/file", "not a folder", 0644));
  // A plain file stands where a folder is needed, so this fails whatever rights the user has.
  EXPECT_FALSE(writeTrayIcon(dir.path() + "/file"));
  EXPECT_FALSE(writeTrayIcon(""));
}

}  // namespace
}  // namespace desktop
