// Writes the photo of thumbnail_bench: a 4000 × 3000 camera-like JPEG at quality 90, noise over
// colour gradients, so that it neither compresses to nothing nor decodes faster than a photo would.
// A program of its own so that thumbnail_bench, whose children stand for our program, does not
// link libvips.
//
//   thumbnail_photo <file.jpg>

#include <vips/vips.h>

#include <cstdio>
#include <initializer_list>

namespace {

constexpr int PHOTO_WIDTH = 4000;
constexpr int PHOTO_HEIGHT = 3000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: thumbnail_photo <file.jpg>\n");
    return 2;
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  VipsImage *xy = nullptr, *x = nullptr, *y = nullptr, *red = nullptr, *green = nullptr,
            *blue = nullptr, *joined = nullptr, *noise = nullptr, *sum = nullptr, *rgb = nullptr;
  vips_xyz(&xy, PHOTO_WIDTH, PHOTO_HEIGHT, nullptr);
  vips_extract_band(xy, &x, 0, nullptr);
  vips_extract_band(xy, &y, 1, nullptr);
  vips_linear1(x, &red, 230.0 / PHOTO_WIDTH, 12.0, nullptr);
  vips_linear1(y, &green, 200.0 / PHOTO_HEIGHT, 30.0, nullptr);
  vips_linear1(x, &blue, -150.0 / PHOTO_WIDTH, 200.0, nullptr);
  VipsImage* parts[3] = {red, green, blue};
  vips_bandjoin(parts, &joined, 3, nullptr);
  vips_gaussnoise(&noise, PHOTO_WIDTH, PHOTO_HEIGHT, "mean", 0.0, "sigma", 20.0, nullptr);
  vips_add(joined, noise, &sum, nullptr);
  vips_cast_uchar(sum, &rgb, nullptr);
  const int status = rgb ? vips_jpegsave(rgb, argv[1], "Q", 90, nullptr) : -1;
  if (status != 0) std::fprintf(stderr, "thumbnail_photo: %s", vips_error_buffer());
  for (VipsImage* image : {xy, x, y, red, green, blue, joined, noise, sum, rgb})
    if (image) g_object_unref(image);
  return status == 0 ? 0 : 1;
}
