// Draws the tray icon and writes it as a C++ source file holding the PNG's bytes: the product's
// mark in white on a coloured disc, so that it shows on light and dark panels alike. The mark is
// two thick, round-capped angles that interlock: one opening to the right in the upper left, one
// opening to the left in the lower right.
//
// Usage: tray_icon_generator OUT.cpp [OUT.png]

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;  // per pixel and axis
constexpr std::array<std::uint8_t, 3> kDisc = {0x1f, 0x5f, 0xd6};
constexpr double kDiscRadius = 15.75;
constexpr double kStrokeRadius = 1.85;

struct Point {
  double x, y;
};
struct Segment {
  Point a, b;
};

// Each angle is two strokes from its vertex.
constexpr Segment kMark[] = {
    {{7.0, 11.5}, {16.0, 4.0}},
    {{7.0, 11.5}, {16.0, 19.0}},  // opening to the right, upper left
    {{25.0, 20.5}, {16.0, 13.0}},
    {{25.0, 20.5}, {16.0, 28.0}},  // opening to the left, lower right
};

double distance(Point p, const Segment& s) {
  const double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
  double t = ((p.x - s.a.x) * dx + (p.y - s.a.y) * dy) / (dx * dx + dy * dy);
  t = std::fmax(0.0, std::fmin(1.0, t));
  return std::hypot(p.x - (s.a.x + t * dx), p.y - (s.a.y + t * dy));
}

// Premultiplied-free RGBA rows, straight alpha.
std::vector<std::uint8_t> draw() {
  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int disc = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (std::hypot(p.x - kSize / 2.0, p.y - kSize / 2.0) > kDiscRadius) continue;
          ++disc;
          for (const Segment& s : kMark) {
            if (distance(p, s) <= kStrokeRadius) {
              ++mark;
              break;
            }
          }
        }
      }
      std::uint8_t* px = &rgba[(y * kSize + x) * 4];
      if (disc == 0) continue;
      // White over the disc colour, weighted by the mark's share of the covered samples.
      const double white = static_cast<double>(mark) / disc;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround(kDisc[c] + (255 - kDisc[c]) * white));
      px[3] = static_cast<std::uint8_t>(std::lround(255.0 * disc / (kSamples * kSamples)));
    }
  }
  return rgba;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(std::vector<std::uint8_t>& png, const char type[4], const std::vector<std::uint8_t>& data) {
  putBigEndian(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBigEndian(png, crc32(&png[start], png.size() - start));
}

// A zlib stream of stored (uncompressed) blocks: the picture is small, and this needs no library.
std::vector<std::uint8_t> zlibStored(const std::vector<std::uint8_t>& raw) {
  std::vector<std::uint8_t> out = {0x78, 0x01};
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min<std::size_t>(raw.size() - offset, 65535);
    const bool last = offset + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(~length));
    out.push_back(static_cast<std::uint8_t>(~length >> 8));
    out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + length);
    offset += length;
  } while (offset < raw.size());
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  putBigEndian(out, (b << 16) | a);
  return out;
}

std::vector<std::uint8_t> encodePng(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  putBigEndian(header, kSize);
  putBigEndian(header, kSize);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits per channel, RGBA, no interlace
  chunk(png, "IHDR", header);
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba.begin() + y * kSize * 4, rgba.begin() + (y + 1) * kSize * 4);
  }
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", {});
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.cpp [OUT.png]\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> png = encodePng(draw());
  std::string source =
      "// Generated by tray_icon_generator; do not edit.\n"
      "#include \"agent/internal/desktop/tray_icon.h\"\n\n"
      "namespace desktop {\nnamespace {\nconstexpr std::uint8_t kPng[] = {";
  for (std::size_t i = 0; i < png.size(); ++i) {
    source += (i % 16 == 0 ? "\n    " : " ") + std::to_string(png[i]) + ",";
  }
  source +=
      "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> trayIconPng() { return kPng; }\n\n}  // namespace "
      "desktop\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << source;
  if (argc == 3) {
    std::ofstream image(argv[2], std::ios::binary | std::ios::trunc);
    image.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!image) return 1;
  }
  return out ? 0 : 1;
}
