/*
 * Checks how photo_thumbnail turns picture files into PNG thumbnails and how Contacts attaches
 * photos, picks a profile photo and caches thumbnails. The helpers draw pictures with libvips and
 * encode them, and decode() turns a thumbnail back into pixels, so most rendering tests judge
 * colours and positions instead of file bytes. A second, slower renderer in this file serves as
 * the reference for the real one. The PhotoThumbnail tests pass bytes straight to the renderer,
 * while the Photos tests work on a person record in a temporary vault and hand its current
 * revision to each change.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using platform::crypto::base64_encode;
using std::filesystem::path;
using testing::encode;
using testing::flat;
using testing::Picture;
using testing::read_bytes;
using testing::start_vips;
using testing::TempDir;
using testing::write_bytes;

// INVALID is expected for bytes that cannot be decoded. TOO_BIG is expected for too many pixels
// and also for a format outside the list, so even a small TIFF gets it.
const std::string INVALID = "Invalid or unsupported photo";
const std::string TOO_BIG = "Use PNG, JPEG, WebP or GIF up to 16 megapixels";
const std::string BAD_SIZE = "Thumbnail size must be 128 or 256";
const std::string BAD_MODE = "Invalid thumbnail mode";

using Rgba = std::array<int, 4>;

// `left` beside `right`, each width × height.
VipsImage* halves(int width, int height, const std::vector<double>& left,
                  const std::vector<double>& right) {
  // The two inputs may be released on return because the joined image holds its own references to
  // them. The result is 2 × width wide, and the caller has to release it.
  Picture a(flat(width, height, left));
  Picture b(flat(width, height, right));
  VipsImage* out = nullptr;
  vips_join(a.get(), b.get(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr);
  return out;
}

std::string flat_png(int width, int height) {
  Picture image(flat(width, height, {40, 120, 200}));
  return encode(image.get(), ".png");
}

// Decoded thumbnail pixels for checks.
struct Decoded {
  // Pixels lie row by row with the bands of a pixel side by side and no padding. All sizes stay 0
  // when the PNG could not be opened.
  int width = 0, height = 0, bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
  std::vector<unsigned char> pixels;
  // Needs four bands and a position inside the image, as nothing is checked here. In a 128-wide
  // RGBA image the pixel (64, 10) starts at (10 × 128 + 64) × 4 = 5376.
  Rgba at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * bands;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
};

Decoded decode(const std::string& png) {
  Decoded out;
  EXPECT_TRUE(png.starts_with(std::string("\x89PNG\r\n\x1a\n", 8)));
  Picture image(vips_image_new_from_buffer(png.data(), png.size(), "", nullptr));
  // The failed signature check above does not stop the function. An unreadable PNG ends here as a
  // 0 × 0 result, which the size checks in the tests then report.
  if (!image.get()) return out;
  out.width = vips_image_get_width(image.get());
  out.height = vips_image_get_height(image.get());
  out.bands = vips_image_get_bands(image.get());
  out.format = vips_image_get_format(image.get());
  std::size_t size = 0;
  // libvips decodes lazily, so the pixels are computed here and not when the image was opened. The
  // buffer belongs to the caller and comes from GLib, hence g_free.
  void* memory = vips_image_write_to_memory(image.get(), &size);
  const auto* bytes = static_cast<const unsigned char*>(memory);
  out.pixels.assign(bytes, bytes + size);
  g_free(memory);
  return out;
}

// Keeps every image of a chain of libvips calls and releases them all at the end.
class Chain {
 public:
  Chain() = default;
  // A failed call leaves its slot null. The order of release does not matter, since an image that
  // is still in use is kept alive by the references of those built on it.
  ~Chain() {
    for (VipsImage* image : images_)
      if (image) g_object_unref(image);
  }
  // A copy would release the same images a second time.
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  // Where the next call writes its output.
  VipsImage** next() { return &images_.emplace_back(nullptr); }
  // A null image marks the test as failed but does not stop it, so callers go on with null. At
  // least one next() or keep() must have come before, because back() on an empty deque is
  // undefined.
  VipsImage* last() {
    if (!images_.back()) ADD_FAILURE() << vips_error_buffer();
    return images_.back();
  }
  // Takes over the caller's reference, for images that come as a return value instead of through
  // an output pointer.
  VipsImage* keep(VipsImage* image) {
    *next() = image;
    return last();
  }

 private:
  std::deque<VipsImage*> images_;  // A deque keeps the addresses handed out by next().
};

// The renderer as it was before decoding shrank the image: every pixel decoded, colour weighted by
// alpha, one Lanczos-3 reduction of the whole image, then turned upright, cropped or framed. The
// renderer's output is held against it.
std::string full_decode_thumbnail(const std::string& bytes, int size, bool contain) {
  Chain chain;
  VipsImage* input = nullptr;  // Read before the next output slot is made.
  // Sequential access lets the file be read once from top to bottom, which the steps up to the
  // copy into memory respect.
  VipsImage* source = chain.keep(vips_image_new_from_buffer(
      bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!source) return "";
  const double width = vips_image_get_width(source);
  const double height = vips_image_get_height(source);
  // True when the EXIF orientation includes a quarter turn. The target size is worked out for the
  // upright picture, because that is what the viewer sees.
  const bool swap = vips_image_get_orientation_swap(source);
  const double upright_width = swap ? height : width;
  const double upright_height = swap ? width : height;
  double target_width = size, target_height = size;
  if (!contain) {
    // Cover brings the shorter side to `size` and lets the longer one run over. 1600 × 1200 at 128
    // has a scale of 0.1067 and becomes 171 × 128.
    const double scale = size / std::min(upright_width, upright_height);
    target_width = std::max<double>(size, std::round(upright_width * scale));
    target_height = std::max<double>(size, std::round(upright_height * scale));
  } else if (upright_width >= upright_height) {
    // Contain brings the longer side to `size`: 300 × 100 at 128 gives 128 × 42.67, rounded to 43.
    // The minimum of 1 keeps a very thin picture from rounding to nothing.
    target_height = std::max(1.0, std::round(upright_height * size / upright_width));
  } else {
    target_width = std::max(1.0, std::round(upright_width * size / upright_height));
  }
  // The reduction runs before the picture is turned, so the target goes back to stored axes. A
  // file of 1200 × 800 with a quarter turn is 800 × 1200 upright, which gives 128 × 192 for cover
  // and hence 192 × 128 here.
  if (swap) std::swap(target_width, target_height);

  vips_colourspace(source, chain.next(), VIPS_INTERPRETATION_sRGB, nullptr);
  VipsImage* colour = chain.last();
  // From here on there are four bands, whatever the source had; the weighting by alpha and the
  // four-value background rely on it.
  if (vips_image_hasalpha(colour))
    vips_copy(colour, chain.next(), nullptr);
  else
    vips_addalpha(colour, chain.next(), nullptr);
  // Function arguments are evaluated in no fixed order. With chain.last() written next to
  // chain.next() in one call, last() could return the new, still empty slot.
  input = chain.last();
  vips_cast_uchar(input, chain.next(), nullptr);
  input = chain.last();
  // Weighting by alpha keeps the colour of transparent pixels from bleeding into visible ones when
  // neighbours are averaged. It is undone after the reduction.
  vips_premultiply(input, chain.next(), nullptr);
  input = chain.last();
  // The two factors differ slightly because each side was rounded on its own: 171 / 1600 is
  // 0.106875, while 128 / 1200 is 0.106667.
  vips_resize(input, chain.next(), target_width / width, "vscale", target_height / height,
              "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
  input = chain.last();
  vips_unpremultiply(input, chain.next(), nullptr);
  input = chain.last();
  vips_cast_uchar(input, chain.next(), nullptr);
  // Turning the picture reads pixels out of order, which a sequential source does not allow, so
  // the reduced image is put into memory first.
  VipsImage* in_memory = chain.keep(vips_image_copy_memory(chain.last()));
  vips_autorot(in_memory, chain.next(), nullptr);
  VipsImage* upright = chain.last();

  const int out_width = vips_image_get_width(upright);
  const int out_height = vips_image_get_height(upright);
  int side_w = out_width, side_h = out_height;
  if (!contain) {
    // Cover cuts the excess from both ends: at 171 × 128 the crop starts at column (171 - 128) / 2
    // = 21, dropping 21 columns on the left and 22 on the right.
    side_w = std::min(size, out_width);
    side_h = std::min(size, out_height);
    vips_crop(upright, chain.next(), (out_width - side_w) / 2, (out_height - side_h) / 2, side_w,
              side_h, nullptr);
  }
  // White with zero alpha, the value ContainCentresTheWholeImageOnTransparency expects in an empty
  // corner.
  double fill[] = {255, 255, 255, 0};
  VipsArrayDouble* background = vips_array_double_new(fill, 4);
  input = chain.last();
  // A 128 × 43 picture lands at row (128 - 43) / 2 = 42, with 43 empty rows below it. After a
  // cover crop both offsets are 0 and nothing is added.
  vips_embed(input, chain.next(), (size - side_w) / 2, (size - side_h) / 2, size, size,
             "extend", VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
  // The array is not an image, so the chain does not hold it and it has to be released by hand.
  vips_area_unref(VIPS_AREA(background));
  return encode(chain.last(), ".png");
}

// A camera-like picture: smooth colour gradients, a low-frequency wave, a hard-edged bright
// rectangle and a little sensor noise. With `alpha`, a fourth band fades from opaque on the left
// to nearly transparent on the right.
VipsImage* scene(int width, int height, bool alpha = false) {
  start_vips();
  Chain chain;
  VipsImage* input = nullptr;  // Read before the next output slot is made.
  // Gives an image whose two bands are the x and y coordinate of each pixel. The gradients, the
  // wave and the alpha band are all computed from them.
  vips_xyz(chain.next(), width, height, nullptr);
  VipsImage* xy = chain.last();
  vips_extract_band(xy, chain.next(), 0, nullptr);
  VipsImage* x = chain.last();
  vips_extract_band(xy, chain.next(), 1, nullptr);
  VipsImage* y = chain.last();
  // Red climbs from 12 to just under 242 across the width, and green below from 30 to just under
  // 230 down the height. That leaves room at both ends for most of the noise added later.
  vips_linear1(x, chain.next(), 230.0 / width, 12.0, nullptr);
  VipsImage* red = chain.last();
  vips_linear1(y, chain.next(), 200.0 / height, 30.0, nullptr);
  VipsImage* green = chain.last();
  // A wave across the diagonal, four periods over the width.
  vips_add(x, y, chain.next(), nullptr);
  input = chain.last();
  // vips_math takes degrees, so x + y is scaled to grow by 360 × 4 over one width. The sine is
  // then stretched to the range 38 to 218.
  vips_linear1(input, chain.next(), 360.0 * 4 / width, 0.0, nullptr);
  input = chain.last();
  vips_math(input, chain.next(), VIPS_OPERATION_MATH_SIN, nullptr);
  input = chain.last();
  vips_linear1(input, chain.next(), 90.0, 128.0, nullptr);
  VipsImage* parts[3] = {red, green, chain.last()};
  vips_bandjoin(parts, chain.next(), 3, nullptr);
  VipsImage* joined = chain.last();
  // The noise has a single band, which vips_add applies to each of the three colour bands, so it
  // changes brightness more than hue.
  vips_gaussnoise(chain.next(), width, height, "mean", 0.0, "sigma", 6.0, nullptr);
  input = chain.last();
  vips_add(joined, input, chain.next(), nullptr);
  input = chain.last();
  vips_cast_uchar(input, chain.next(), nullptr);
  // vips_draw_rect paints into the image itself, so it needs pixels in memory that belong to this
  // image alone. The copy also outlives the chain, which releases the rest on return.
  VipsImage* out = vips_image_copy_memory(chain.last());
  double ink[] = {250, 245, 235};
  // At 1600 × 1200 this is a 320 × 300 rectangle with its corner at (480, 480). Its sharp edges
  // are where two ways of scaling differ most.
  vips_draw_rect(out, ink, 3, width * 3 / 10, height * 4 / 10, width / 5, height / 4, "fill",
                 TRUE, nullptr);
  // The bands were computed from coordinates, so the image has to be marked as sRGB before it is
  // encoded as a colour picture.
  out->Type = VIPS_INTERPRETATION_sRGB;
  if (!alpha) return out;
  // With alpha, `out` is only an input. The chain takes it over and releases it, while the joined
  // image keeps its own reference and goes to the caller.
  chain.keep(out);
  // Alpha falls from 255 in the first column to just above 20 in the last; at a width of 600,
  // column 599 gets 255 - 234.6 = 20.4.
  vips_linear1(x, chain.next(), -235.0 / width, 255.0, nullptr);
  input = chain.last();
  vips_cast_uchar(input, chain.next(), nullptr);
  VipsImage* with_alpha = nullptr;
  vips_bandjoin2(out, chain.last(), &with_alpha, nullptr);
  with_alpha->Type = VIPS_INTERPRETATION_sRGB;
  return with_alpha;
}

// How far apart two renderings are, over every band of every pixel.
struct Difference {
  int largest = 0;
  double mean = 0;
};

Difference compare(const Decoded& a, const Decoded& b) {
  // Buffers that cannot be compared count as 256, above the 255 two bytes can differ by, so they
  // exceed any limit a test sets within that range.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return {256, 256};
  Difference difference;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const int delta = std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    difference.largest = std::max(difference.largest, delta);
    total += static_cast<std::uint64_t>(delta);
  }
  difference.mean = static_cast<double>(total) / static_cast<double>(a.pixels.size());
  return difference;
}

// The bounds are loose because JPEG and WebP shift colours a little. Alpha has to be exactly 255,
// which also rules out the empty border of a contained picture.
bool reddish(const Rgba& p) { return p[0] > 200 && p[1] < 60 && p[2] < 60 && p[3] == 255; }
bool bluish(const Rgba& p) { return p[0] < 60 && p[1] < 60 && p[2] > 200 && p[3] == 255; }

// The CRC-32 that PNG puts at the end of each chunk, computed bit by bit. `0u - (crc & 1u)` is all
// ones when the lowest bit is set and zero otherwise, so the polynomial is applied only in the
// first case.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first: 65535 becomes 00 00 ff ff.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The length counts the data alone, while the checksum covers the type and the data.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A well-formed PNG whose header claims 65,535 × 65,535 RGBA pixels over a few bytes of data.
std::string huge_header_png() {
  // The explicit length keeps the zero bytes, at which a string built from the bare literal would
  // end.
  const std::string ihdr = be32(65535) + be32(65535) + std::string("\x08\x06\x00\x00\x00", 5);
  // An empty stored deflate block: valid zlib, far too little data for the claimed pixels.
  const std::string idat("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  // The chunks carry correct checksums, so the refusal with TOO_BIG has to come from the claimed
  // size and not from a damaged file.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// Made once per run: the large flat images take a moment to encode.
const std::string& png_4000_square() {
  // Encoded on the first call and kept for the rest of the run; a renderer test and a Photos test
  // share it.
  static const std::string bytes = flat_png(4000, 4000);
  return bytes;
}

TEST(PhotoThumbnail, ChecksModeThenSize) {
  const std::string png = flat_png(10, 10);
  struct Case {
    Json size, mode;
    std::string message;
  };
  // A string "128" and `true` are refused, not converted to numbers. The last case breaks both
  // rules and gets the mode message, which shows the order of the checks.
  const std::vector<Case> cases = {
      {64, "cover", BAD_SIZE},   {512, "contain", BAD_SIZE}, {"128", "cover", BAD_SIZE},
      {true, "cover", BAD_SIZE}, {128, "fill", BAD_MODE},    {128, nullptr, BAD_MODE},
      {64, "COVER", BAD_MODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::line(c.size) + " " + platform::json::line(c.mode));
    EXPECT_THROW_KIND(photo_thumbnail(png, c.size, c.mode), InvalidRequest, c.message);
  }
}

TEST(PhotoThumbnail, RendersEveryRasterTypeAsEightBitRgba) {
  Picture rgb(flat(30, 20, {255, 0, 0}));
  Picture rgba(flat(30, 20, {255, 0, 0, 255}));
  Picture grey(flat(30, 20, {90}));
  Picture wide(flat(30, 20, {255, 0, 0}));
  VipsImage* sixteen = nullptr;
  // The shift scales the values up to the 16-bit range. Without it red would be 255 out of 65,535,
  // which is almost black.
  vips_cast(wide.get(), &sixteen, VIPS_FORMAT_USHORT, "shift", TRUE, nullptr);
  vips_image_set_int(sixteen, "interpretation", VIPS_INTERPRETATION_RGB16);
  sixteen->Type = VIPS_INTERPRETATION_RGB16;
  Picture deep(sixteen);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"png", encode(rgb.get(), ".png")},       {"png with alpha", encode(rgba.get(), ".png")},
      {"grey png", encode(grey.get(), ".png")}, {"16-bit png", encode(deep.get(), ".png")},
      {"jpeg", encode(rgb.get(), ".jpg")},      {"webp", encode(rgb.get(), ".webp")},
      {"gif", encode(rgb.get(), ".gif")},
  };
  for (const Case& c : cases) {
    for (int size : {128, 256}) {
      SCOPED_TRACE(c.name + " " + std::to_string(size));
      const Decoded out = decode(photo_thumbnail(c.bytes, size, "cover"));
      EXPECT_EQ(out.width, size);
      EXPECT_EQ(out.height, size);
      EXPECT_EQ(out.bands, 4);
      EXPECT_EQ(out.format, VIPS_FORMAT_UCHAR);
      const Rgba middle = out.at(size / 2, size / 2);
      EXPECT_EQ(middle[3], 255);
      // The grey picture is the only one that is not red; for it the size, format and opaque
      // centre are still checked.
      if (c.name != "grey png") {
        EXPECT_TRUE(reddish(middle));
      }
    }
  }
}

TEST(PhotoThumbnail, RefusesWhatItCannotOrMustNotDecode) {
  const std::string png = flat_png(64, 64);
  Picture small(flat(64, 64, {10, 20, 30}));
  const std::string jpeg = encode(small.get(), ".jpg");
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // 5000 × 4000 is 20 megapixels, over the limit of 16. The TIFF is only 64 × 64 and fails because
  // of its format.
  const std::vector<Case> cases = {
      {"empty", "", INVALID},
      {"text named like a photo", "This is not a picture at all.\n", INVALID},
      {"truncated png", png.substr(0, png.size() / 2), INVALID},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), INVALID},
      {"header of 65,535 x 65,535", huge_header_png(), TOO_BIG},
      {"5000 x 4000", flat_png(5000, 4000), TOO_BIG},
      {"tiff", encode(small.get(), ".tif"), TOO_BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(photo_thumbnail(c.bytes), InvalidRequest, c.message);
  }
}

// 4000 × 4000 is 16,000,000 pixels, so this passes where the 20-megapixel case above fails. One
// flat colour in a lossless file has to survive the scaling exactly.
TEST(PhotoThumbnail, AcceptsSixteenMegapixels) {
  const Decoded out = decode(photo_thumbnail(png_4000_square()));
  EXPECT_EQ(out.width, 128);
  EXPECT_EQ(out.height, 128);
  EXPECT_EQ(out.at(64, 64), (Rgba{40, 120, 200, 255}));
}

// Stored 200 × 100 with red on the left; orientation 6 shows it turned a quarter clockwise, so the
// upright picture is 100 × 200 with red on top.
TEST(PhotoThumbnail, FollowsTheExifOrientation) {
  Picture stored(halves(100, 100, {255, 0, 0}, {0, 0, 255}));
  VipsImage* tagged = nullptr;
  // The orientation is set on a copy, so that the joined image itself keeps its metadata.
  ASSERT_EQ(vips_copy(stored.get(), &tagged, nullptr), 0);
  Picture sideways(tagged);
  vips_image_set_int(sideways.get(), "orientation", 6);
  const std::string jpeg = encode(sideways.get(), ".jpg[Q=95]");

  const Decoded cover = decode(photo_thumbnail(jpeg, 128, "cover"));
  ASSERT_EQ(cover.width, 128);
  // Upright, 100 × 200 scales to 128 × 256 and the crop keeps rows 64 to 191. The border between
  // the colours, at row 128, ends up at row 64 of the thumbnail, well away from rows 10 and 117.
  EXPECT_TRUE(reddish(cover.at(64, 10)));
  EXPECT_TRUE(bluish(cover.at(64, 117)));
  // Both upper corners are red only if the picture was turned; as stored, the right side would be
  // blue.
  EXPECT_TRUE(reddish(cover.at(5, 10)) && reddish(cover.at(122, 10)));

  const Decoded contain = decode(photo_thumbnail(jpeg, 128, "contain"));
  ASSERT_EQ(contain.width, 128);
  EXPECT_TRUE(reddish(contain.at(64, 10)));
  EXPECT_TRUE(bluish(contain.at(64, 117)));
  // The upright picture is 64 wide, so the sides are empty.
  EXPECT_EQ(contain.at(10, 64)[3], 0);
  // Scaled to 64 × 128 and centred, the picture covers columns 32 to 95, so columns 10 and 117 lie
  // outside it.
  EXPECT_EQ(contain.at(117, 64)[3], 0);
}

TEST(PhotoThumbnail, ContainCentresTheWholeImageOnTransparency) {
  Picture logo(flat(300, 100, {0, 160, 0}));
  const Decoded out = decode(photo_thumbnail(encode(logo.get(), ".png"), 128, "contain"));
  ASSERT_EQ(out.width, 128);
  ASSERT_EQ(out.height, 128);
  // 300 × 100 scales to 128 × 43, placed 42 rows down.
  int opaque_rows = 0, first = -1;
  // Walks down a column that crosses the picture. No alpha between 0 and 255 is allowed, so the
  // scaled edges must not blend into the empty border.
  for (int y = 0; y < 128; ++y) {
    const int alpha = out.at(64, y)[3];
    EXPECT_TRUE(alpha == 0 || alpha == 255) << y;
    if (alpha == 255) {
      if (first < 0) first = y;
      ++opaque_rows;
    }
  }
  EXPECT_EQ(opaque_rows, 43);
  EXPECT_EQ(first, 42);
  EXPECT_EQ(out.at(0, 0), (Rgba{255, 255, 255, 0}));
  EXPECT_EQ(out.at(127, 127)[3], 0);
  EXPECT_EQ(out.at(0, 64), (Rgba{0, 160, 0, 255}));
  EXPECT_EQ(out.at(127, 64), (Rgba{0, 160, 0, 255}));

  // Cover scales the same logo to 384 × 128 and keeps the middle 128 columns, so opposite corners
  // are filled.
  const Decoded cover = decode(photo_thumbnail(encode(logo.get(), ".png"), 128, "cover"));
  EXPECT_EQ(cover.at(0, 0), (Rgba{0, 160, 0, 255}));
  EXPECT_EQ(cover.at(127, 127), (Rgba{0, 160, 0, 255}));
}

TEST(PhotoThumbnail, UsesTheFirstFrameOfAnAnimation) {
  VipsImage* stacked = nullptr;
  // Frames are stacked vertically with the page height marked.
  Picture red(flat(40, 40, {255, 0, 0}));
  Picture blue(flat(40, 40, {0, 0, 255}));
  ASSERT_EQ(vips_join(red.get(), blue.get(), &stacked, VIPS_DIRECTION_VERTICAL, nullptr), 0);
  Picture animation(stacked);
  // Tells the encoder that the 40 × 80 image is two frames of 40 rows; without it the file would
  // hold one tall picture.
  vips_image_set_int(animation.get(), "page-height", 40);
  for (const char* suffix : {".gif", ".webp"}) {
    SCOPED_TRACE(suffix);
    const Decoded out = decode(photo_thumbnail(encode(animation.get(), suffix)));
    EXPECT_EQ(out.height, 128);
    EXPECT_TRUE(reddish(out.at(64, 64)));
    // If both frames were taken as one 40 × 80 picture, the crop would put the colour border at
    // row 64 and this pixel would be blue.
    EXPECT_TRUE(reddish(out.at(64, 120)));
  }
}

// Decoding may shrink a JPEG by a power of two, or a WebP by any factor, before the last Lanczos
// reduction, and an opaque image is scaled in 8 bits. The thumbnail keeps the geometry of a full
// decode and differs from it only by a few levels here and there; an image with transparency that
// is decoded whole comes out the same.
TEST(PhotoThumbnail, ShrinkingWhileDecodingLooksLikeAFullDecode) {
  Picture camera(scene(1600, 1200));
  Picture sideways(scene(1200, 800));
  Picture small(scene(600, 400));
  Picture faded(scene(600, 400, true));
  struct Case {
    std::string name;
    std::string bytes;
    int largest;  // The largest difference of one band of one pixel, out of 255.
    double mean;  // The largest mean difference over every band of every pixel.
    std::vector<int> sizes = {128, 256};
  };
  std::vector<Case> cases = {
      {"jpeg 1600 x 1200", encode(camera.get(), ".jpg[Q=90]"), 12, 0.6},
      {"webp 1600 x 1200", encode(camera.get(), ".webp[Q=90]"), 16, 0.75},
      {"opaque png 600 x 400", encode(small.get(), ".png"), 12, 0.75},
      {"png with alpha 600 x 400", encode(faded.get(), ".png"), 0, 0},
      {"gif 600 x 400", encode(faded.get(), ".gif"), 0, 0},
  };
  // The eight EXIF orientations: 1 is upright, and 5 to 8 swap width and height.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    Chain chain;
    // Each round tags its own copy, so `sideways` itself stays untagged.
    vips_copy(sideways.get(), chain.next(), nullptr);
    vips_image_set_int(chain.last(), "orientation", orientation);
    cases.push_back({"jpeg 1200 x 800, orientation " + std::to_string(orientation),
                     encode(chain.last(), ".jpg[Q=90]"), 12, 0.6, {128}});
  }
  for (const Case& c : cases) {
    for (int size : c.sizes) {
      for (const char* mode : {"cover", "contain"}) {
        SCOPED_TRACE(c.name + " " + std::to_string(size) + " " + mode);
        const Decoded rendered = decode(photo_thumbnail(c.bytes, size, mode));
        // The reference starts from the same encoded bytes, so losses from JPEG or WebP encoding
        // are in both results and only the rendering is measured.
        const Decoded reference =
            decode(full_decode_thumbnail(c.bytes, size, std::string(mode) == "contain"));
        // Asserted, not just expected, because the alpha loop below uses one index for both pixel
        // buffers.
        ASSERT_EQ(rendered.width, size);
        ASSERT_EQ(rendered.height, size);
        ASSERT_EQ(rendered.bands, 4);
        ASSERT_EQ(reference.width, size);
        const Difference difference = compare(rendered, reference);
        EXPECT_LE(difference.largest, c.largest);
        EXPECT_LE(difference.mean, c.mean);
        // The same pixels are transparent: the picture sits exactly where it sat.
        for (std::size_t i = 3; i < rendered.pixels.size(); i += 4)
          ASSERT_EQ(rendered.pixels[i] == 0, reference.pixels[i] == 0) << "pixel " << i / 4;
      }
    }
  }
}

TEST(PhotoThumbnail, ManyCallersShareTheDecodingSlots) {
  const std::string png = flat_png(600, 400);
  const std::string expected = photo_thumbnail(png);
  // Each thread writes only its own element and the results are read after all joins, so no lock
  // is needed. The vector must not be resized while the threads run.
  std::vector<std::string> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = photo_thumbnail(png); });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

// The members are built in declaration order: the store needs the directory and the contacts need
// the store. `node` is the id of the person record that SetUp creates and the photos are attached
// to.
class Photos : public ::testing::Test {
 protected:
  void SetUp() override {
    node = store.ingest("Ada", "Ada", "test", "person")["id"].get<std::string>();
    start_vips();
  }
  // Read afresh each time, because a change gives the record a new revision and one made with an
  // old revision is refused.
  Json revision() { return store.read(node)["revision"]; }
  // Adds a photo and returns the record it was attached to.
  Json add(const std::string& bytes, const std::string& name = "photo.png") {
    const Json added = contacts.photo_add(node, revision(), nullptr, base64_encode(bytes), name);
    EXPECT_EQ(added["attachment"]["id"], added["record"]["attachments"].back());
    return added["record"];
  }
  // Attachments are listed in the order they were added, so index 0 is the oldest one left.
  std::string id_of(const Json& record, std::size_t index) {
    return record["attachments"][index].get<std::string>();
  }
  std::string red_png() {
    Picture image(flat(20, 20, {255, 0, 0}));
    return encode(image.get(), ".png");
  }
  std::string blue_jpeg() {
    Picture image(flat(20, 20, {0, 0, 255}));
    return encode(image.get(), ".jpg");
  }

  TempDir dir;
  Store store{dir / "vault"};
  Contacts contacts{store};
  std::string node;
};

TEST_F(Photos, FirstPhotoIsTheProfileAndRemovalPromotesTheNext) {
  // No profile is chosen in this test. The first photo takes the place by itself, and the second
  // one leaves it there.
  const std::string first = id_of(add(red_png()), 0);
  Json record = add(blue_jpeg(), "second.jpg");
  const std::string second = id_of(record, 1);
  EXPECT_EQ(record["profile_image"], first);

  const Json listed = contacts.photos_list(node);
  EXPECT_EQ(listed["profile_image"], first);
  // The list's own invitation, not the guidance text that ends the agents' instructions.
  EXPECT_EQ(listed["hint"],
            "Add a photo to people, projects and key nodes to make your graph easier to "
            "recognize. People can have many photos; choose one as their profile.");
  // The literal above pins the wording, and this pins that the list and the shared constant stay
  // the same text.
  EXPECT_EQ(listed["hint"], PHOTO_HINT);
  ASSERT_EQ(listed["photos"].size(), 2u);
  EXPECT_EQ(listed["photos"][0]["id"], first);
  EXPECT_EQ(listed["photos"][0]["is_profile"], true);
  EXPECT_EQ(listed["photos"][0]["thumbnail"], "/api/photo/" + first + "?size=128");
  EXPECT_EQ(listed["photos"][1]["id"], second);
  EXPECT_EQ(listed["photos"][1]["is_profile"], false);
  EXPECT_EQ(listed["photos"][1]["mime"], "image/jpeg");

  record = contacts.photo_remove(node, revision(), first);
  EXPECT_EQ(record["profile_image"], second);
  record = contacts.photo_remove(node, revision(), second);
  EXPECT_TRUE(record["profile_image"].is_null());
  EXPECT_EQ(contacts.photos_list(node)["photos"], Json::array());
}

TEST_F(Photos, RefusedPhotosAttachNothing) {
  Picture small(flat(8, 8, {1, 2, 3}));
  struct Case {
    std::string name, bytes, message;
  };
  // The content decides and not the file name: plain text called photo.png is refused.
  const std::vector<Case> cases = {
      {"photo.png", "just some words\n", INVALID},
      {"photo.tif", encode(small.get(), ".tif"), TOO_BIG},
      {"big.png", flat_png(5000, 4000), TOO_BIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(add(c.bytes, c.name), InvalidRequest, c.message);
  }
  // Read back from the store, not taken from a returned record. A missing member and an empty one
  // both count as nothing attached.
  const Json record = store.read(node);
  EXPECT_EQ(record.value("attachments", Json::array()), Json::array());
  EXPECT_TRUE(record.value("profile_image", Json()).is_null());
}

TEST_F(Photos, SixteenMegapixelPhotoIsAccepted) {
  const Json record = add(png_4000_square(), "square.png");
  EXPECT_EQ(record["profile_image"], record["attachments"][0]);
}

TEST_F(Photos, ChoosingTheProfile) {
  const std::string first = id_of(add(red_png()), 0);
  const std::string second = id_of(add(blue_jpeg(), "b.jpg"), 1);
  // Taken before the profile changes, so it is out of date by the time it is used below, although
  // the photo it is used with is still attached.
  const Json stale = revision();
  Json record = contacts.photo_set_profile(node, revision(), second, " agent ");
  EXPECT_EQ(record["profile_image"], second);
  EXPECT_EQ(record["updated_by"], "agent");
  EXPECT_EQ(record["title"], "Ada");
  EXPECT_THROW_KIND(contacts.photo_set_profile(node, stale, first), RevisionConflict,
                    "This note changed on disk. Your draft has been kept.");
  // The call passes this record's own current revision, so the refusal can only come from the
  // photo being attached to a different record.
  const std::string elsewhere = store.ingest("Other", "Other", "test")["id"].get<std::string>();
  EXPECT_THROW_KIND(contacts.photo_set_profile(elsewhere, store.read(elsewhere)["revision"], first),
                    InvalidRequest, "Attach this photo to the node first");
}

TEST_F(Photos, ThumbnailsAreCachedByDigestSizeAndMode) {
  const Json record = add(red_png());
  const std::string id = id_of(record, 0);
  // The digest of the stored bytes, not the attachment id, starts the name of the cached file.
  const Json metadata = contacts.files._metadata(id);
  const path cache = store.root() / ".thumbnails";
  const std::string digest = metadata["sha256"].get<std::string>();

  const std::string rendered = contacts.thumbnail(id, 256, "contain");
  EXPECT_EQ(decode(rendered).width, 256);
  // The returned bytes are also what was stored, under a name that includes size and mode, so the
  // variants of one photo do not overwrite each other.
  EXPECT_EQ(read_bytes(cache / (digest + "-256-contain.png")), rendered);

  // A cached file is served as it is, without rendering again.
  write_bytes(cache / (digest + "-128-cover.png"), "cached");
  EXPECT_EQ(contacts.thumbnail(id), "cached");
  // One byte more than 512 KiB. A cached file of that size is refused, neither served nor replaced
  // by a new rendering.
  write_bytes(cache / (digest + "-128-cover.png"), std::string(524289, 'x'));
  EXPECT_THROW_KIND(contacts.thumbnail(id), InvalidRequest, "File exceeds local size limit");
  EXPECT_THROW_KIND(contacts.thumbnail(id, 64), InvalidRequest, BAD_SIZE);
  EXPECT_THROW_KIND(contacts.thumbnail(id, 128, "stretch"), InvalidRequest, BAD_MODE);
}

TEST_F(Photos, OnlyIntactRasterPhotosHaveThumbnails) {
  // A PDF may be attached to a record like any file, but it can have no thumbnail and cannot
  // become the profile.
  const Json with_pdf = contacts.files.attachment_add(
      node, revision(), nullptr, base64_encode("%PDF-1.4\n%%EOF\n"), "paper.pdf");
  const std::string pdf = id_of(with_pdf["record"], 0);
  EXPECT_THROW_KIND(contacts.thumbnail(pdf), InvalidRequest, "Only raster photos have thumbnails");
  EXPECT_THROW_KIND(contacts.photo_set_profile(node, revision(), pdf), InvalidRequest,
                    "Only raster photos have thumbnails");

  const std::string photo = id_of(add(red_png()), 1);
  const Json metadata = contacts.files._metadata(photo);
  // Blobs are stored under the digest of their content. The replacement is a valid JPEG, so the
  // failure has to come from the digest no longer matching and not from decoding.
  write_bytes(store.root() / "attachments" / "blobs" / metadata["sha256"].get<std::string>(),
              blue_jpeg());
  EXPECT_THROW_KIND(contacts.thumbnail(photo), RevisionConflict,
                    "Attachment changed or failed integrity verification");
  // Nothing may be cached for the changed bytes; a file left here would be served on the next
  // call.
  EXPECT_FALSE(std::filesystem::exists(store.root() / ".thumbnails" /
                                       (metadata["sha256"].get<std::string>() + "-128-cover.png")));
}

}  // namespace
}  // namespace tessalin
