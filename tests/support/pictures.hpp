#pragma once
// Test images made with libvips, never taken from elsewhere: an image of one colour, its bytes in
// a format, and the holder that releases an image. Tests that use them link tsl_test_pictures.

#include <vips/vips.h>

#include <string>
#include <vector>

namespace tessalin::testing {

// Owns one libvips image and releases it at the end. A null image (a libvips call that failed)
// fails the test with libvips' message.
class Picture {
 public:
  explicit Picture(VipsImage* image);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  VipsImage* get() const { return image_; }

 private:
  VipsImage* image_;
};

// Starts libvips once per process; a failure to start fails the test.
void start_vips();

// A new width × height image of one colour with as many bands as `colour` has values, in bytes;
// three or four bands are sRGB (with alpha).
VipsImage* flat(int width, int height, const std::vector<double>& colour);

// The image written by the saver of a file suffix (".png", ".jpg", ".webp", ".gif") with its
// default options; empty, and a test failure, when it cannot be.
std::string encode(VipsImage* image, const char* suffix);

}  // namespace tessalin::testing
