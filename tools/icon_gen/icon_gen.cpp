// Makes the Windows program's icon file from the square PNG of the program's icon: one PNG image each of 16, 20,
// 24, 32, 40, 48, 64, 128 and 256 pixels, each pixel of a smaller image the average of the source pixels it
// covers (premultiplied by their alpha, so transparent pixels lend no colour), gathered into an .ico file.
//   icon_gen <source.png> <out.ico>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

struct Image {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

bool fail(const std::string& what) {
  std::fprintf(stderr, "icon_gen: %s\n", what.c_str());
  return false;
}

bool read_png(const char* file, Image& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file)) return fail(std::string(file) + ": " + image.message);
  if (image.width != image.height || image.width < 16) {
    png_image_free(&image);
    return fail(std::string(file) + ": the source must be a square of at least 16 pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  out.size = static_cast<int>(image.width);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
    return fail(std::string(file) + ": " + image.message);
  return true;
}

// The source averaged down (or copied) to `size` pixels a side: each target pixel covers a square of source
// pixels, partly covered pixels counting by the covered share.
Image scaled(const Image& src, int size) {
  Image out{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const double step = static_cast<double>(src.size) / size;
  for (int ty = 0; ty < size; ++ty) {
    for (int tx = 0; tx < size; ++tx) {
      const double x0 = tx * step, x1 = x0 + step, y0 = ty * step, y1 = y0 + step;
      double sum[4] = {0, 0, 0, 0}, weight = 0;
      for (int sy = static_cast<int>(y0); sy < static_cast<int>(std::ceil(y1)) && sy < src.size; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < static_cast<int>(std::ceil(x1)) && sx < src.size; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = &src.rgba[(static_cast<std::size_t>(sy) * src.size + sx) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) sum[c] += w * p[c] * a;
          sum[3] += w * a;
          weight += w;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(ty) * size + tx) * 4];
      const double alpha = weight > 0 ? sum[3] / weight : 0;
      for (int c = 0; c < 3; ++c) q[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::lround(sum[c] / sum[3])) : 0;
      q[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return out;
}

bool encode_png(const Image& img, std::vector<std::uint8_t>& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.size);
  image.height = static_cast<png_uint_32>(img.size);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  if (!png_image_write_get_memory_size(image, bytes, 0, img.rgba.data(), 0, nullptr)) return fail(image.message);
  out.resize(bytes);
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, img.rgba.data(), 0, nullptr)) return fail(image.message);
  out.resize(bytes);
  return true;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_gen <source.png> <out.ico>\n");
    return 2;
  }
  Image source;
  if (!read_png(argv[1], source)) return 1;
  std::vector<std::vector<std::uint8_t>> images;
  for (int size : sizes) {
    images.emplace_back();
    if (!encode_png(size == source.size ? source : scaled(source, size), images.back())) return 1;
  }
  // ICONDIR, then one ICONDIRENTRY per image, then the images; a side of 256 is written as 0.
  std::vector<std::uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<unsigned>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto side = static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]);
    ico.push_back(side);
    ico.push_back(side);
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<std::uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());
  std::FILE* f = std::fopen(argv[2], "wb");
  bool written = f != nullptr && std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
  if (f != nullptr && std::fclose(f) != 0) written = false;
  if (!written) {
    fail(std::string(argv[2]) + ": cannot be written");
    return 1;
  }
  return 0;
}
