/*
 * Builds one-colour libvips images and encodes them in memory, reporting failures through
 * GoogleTest. flat() starts libvips itself and returns a reference the caller must release, which
 * a Picture does on destruction; encode() only borrows its image.
 */
#include "tests/support/pictures.hpp"

#include <gtest/gtest.h>

namespace tessalin::testing {

Picture::Picture(VipsImage* image) : image_(image) {
  if (!image_) ADD_FAILURE() << vips_error_buffer();
}

Picture::~Picture() {
  if (image_) g_object_unref(image_);
}

void start_vips() {
  // The static runs the initialisation once; later calls assert the remembered result.
  static const bool started = VIPS_INIT("tessalin-test") == 0;
  ASSERT_TRUE(started);
}

VipsImage* flat(int width, int height, const std::vector<double>& colour) {
  start_vips();
  VipsImage* black = nullptr;
  vips_black(&black, width, height, "bands", static_cast<int>(colour.size()), nullptr);
  std::vector<double> ones(colour.size(), 1.0);
  VipsImage* coloured = nullptr;
  // Computes pixel * 1 + colour for each band. The pixels are 0, so a colour of 200 gives 200,
  // cast to a byte below.
  vips_linear(black, &coloured, ones.data(), const_cast<double*>(colour.data()),
              static_cast<int>(colour.size()), nullptr);
  g_object_unref(black);
  VipsImage* out = nullptr;
  vips_cast_uchar(coloured, &out, nullptr);
  g_object_unref(coloured);
  if (colour.size() == 4 || colour.size() == 3) {
    vips_image_set_int(out, "interpretation", VIPS_INTERPRETATION_sRGB);
    out->Type = VIPS_INTERPRETATION_sRGB;
  }
  return out;
}

std::string encode(VipsImage* image, const char* suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) != 0) {
    ADD_FAILURE() << vips_error_buffer();
    return "";
  }
  std::string out(static_cast<const char*>(buffer), length);
  // libvips allocated the buffer with GLib, so it is copied and then freed with g_free.
  g_free(buffer);
  return out;
}

}  // namespace tessalin::testing
