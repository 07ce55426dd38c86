// The thumbnail renderer (libvips), built as the module libtessalin_photos.so.
#include "tessalin/contacts/contacts_photos_codec.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 4> LOADERS = {"pngload_buffer", "jpegload_buffer",
                                                     "webpload_buffer", "gifload_buffer"};
constexpr std::uint64_t MAX_PIXELS = 16000000;

// Thrown inside the module only; the table's functions return its status.
struct Refusal {
  int status;
};

// Owns one reference to an image.
class Image {
 public:
  Image() = default;
  ~Image() {
    if (image_) g_object_unref(image_);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  VipsImage** out() { return &image_; }
  VipsImage* get() const { return image_; }

 private:
  VipsImage* image_ = nullptr;
};

// Any refusal or failure of the decoder, whatever its reason, reaches callers as one message.
void _check(int status) {
  if (status != 0) {
    vips_error_clear();
    throw Refusal{TSL_PHOTOS_INVALID};
  }
}

// The loader's nickname for the bytes, or empty when no loader recognises them.
std::string _loader(std::string_view data) {
  const char* name = vips_foreign_find_load_buffer(data.data(), data.size());
  if (!name) {
    vips_error_clear();
    return "";
  }
  const char* nickname = vips_nickname_find(g_type_from_name(name));
  return nickname ? nickname : "";
}

// What the header tells before any pixel is decoded.
struct Header {
  std::string loader;
  std::uint64_t width = 0, height = 0;
  // True when the EXIF orientation turns the image a quarter, so its upright sides trade places.
  bool swap = false;
};

// The image's header, after checking its format and its pixel count; no pixel is decoded yet.
// A header over the pixel limit is refused with `too_many`.
Header _checked_header(std::string_view data, int too_many) {
  const std::string loader = _loader(data);
  if (loader.empty()) throw Refusal{TSL_PHOTOS_INVALID};
  bool known = false;
  for (std::string_view allowed : LOADERS) known = known || loader == allowed;
  if (!known) throw Refusal{TSL_PHOTOS_UNSUPPORTED};
  // Sequential access reads only the header here.
  Image image;
  *image.out() = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                            VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                            nullptr);
  if (!image.get()) _check(-1);
  Header header;
  header.loader = loader;
  header.width = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
  header.height = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
  if (header.width == 0 || header.height == 0) throw Refusal{TSL_PHOTOS_INVALID};
  if (header.width * header.height > MAX_PIXELS) throw Refusal{too_many};
  header.swap = vips_image_get_orientation_swap(image.get());
  return header;
}

// The PNG in a buffer from g_malloc.
unsigned char* _render(std::string_view data, int size, bool contain, std::size_t* length) {
  const Header header = _checked_header(data, TSL_PHOTOS_UNSUPPORTED);

  // The upright picture scaled so that its shorter side (cover) or its longer side (contain) is
  // `size`, the other side in proportion and rounded to the nearest pixel.
  const double upright_width = static_cast<double>(header.swap ? header.height : header.width);
  const double upright_height = static_cast<double>(header.swap ? header.width : header.height);
  double target_width = size;
  double target_height = size;
  if (!contain) {
    const double scale = size / std::min(upright_width, upright_height);
    target_width = std::max<double>(size, std::round(upright_width * scale));
    target_height = std::max<double>(size, std::round(upright_height * scale));
  } else if (upright_width >= upright_height) {
    target_height = std::max(1.0, std::round(upright_height * size / upright_width));
  } else {
    target_width = std::max(1.0, std::round(upright_width * size / upright_height));
  }

  // The scale of the stored image (its sides before the orientation turns it).
  if (header.swap) std::swap(target_width, target_height);
  const double shrink = std::min(static_cast<double>(header.width) / target_width,
                                 static_cast<double>(header.height) / target_height);

  // Decoding shrinks where the format allows, as libvips' thumbnail operation does, but always
  // leaves at least the last halving to the Lanczos reduction: libjpeg by a power of two while it
  // decodes, libwebp by any factor (the thumbnail operation would let libwebp make the whole
  // reduction with its own filter). PNG and GIF are decoded whole. The default loads the first
  // frame of an animation only.
  Image source;
  if (header.loader == "jpegload_buffer" && shrink >= 4) {
    const int factor = shrink >= 16 ? 8 : shrink >= 8 ? 4 : 2;
    *source.out() = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                               VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                               VIPS_FAIL_ON_ERROR, "shrink", factor, nullptr);
  } else if (header.loader == "webpload_buffer" && shrink > 2) {
    *source.out() = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                               VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                               VIPS_FAIL_ON_ERROR, "scale", 2 / shrink, nullptr);
  } else {
    *source.out() = vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                               VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                               VIPS_FAIL_ON_ERROR, nullptr);
  }
  if (!source.get()) _check(-1);
  const double loaded_width = vips_image_get_width(source.get());
  const double loaded_height = vips_image_get_height(source.get());

  // The scale depends only on the shorter (cover) or longer (contain) side, which the orientation
  // does not change, so scaling comes first and the small result is turned upright in memory: a
  // rotation of the sequentially read full image would need it all at once.
  Image colour;
  _check(vips_colourspace(source.get(), colour.out(), VIPS_INTERPRETATION_sRGB, nullptr));
  Image eight_bit;
  _check(vips_cast_uchar(colour.get(), eight_bit.out(), nullptr));
  Image small;
  if (vips_image_hasalpha(eight_bit.get())) {
    // Scaling mixes neighbouring pixels, so colour is weighted by alpha while it happens.
    Image premultiplied;
    _check(vips_premultiply(eight_bit.get(), premultiplied.out(), nullptr));
    Image scaled;
    _check(vips_resize(premultiplied.get(), scaled.out(), target_width / loaded_width, "vscale",
                       target_height / loaded_height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
    Image straight;
    _check(vips_unpremultiply(scaled.get(), straight.out(), nullptr));
    _check(vips_cast_uchar(straight.get(), small.out(), nullptr));
  } else {
    // Opaque: weighting by an alpha of 255 would change nothing, so 8-bit colour is scaled as it
    // is and the opaque alpha is added to the small result.
    Image scaled;
    _check(vips_resize(eight_bit.get(), scaled.out(), target_width / loaded_width, "vscale",
                       target_height / loaded_height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
    _check(vips_addalpha(scaled.get(), small.out(), nullptr));
  }
  Image in_memory;
  *in_memory.out() = vips_image_copy_memory(small.get());
  if (!in_memory.get()) _check(-1);
  Image upright;
  _check(vips_autorot(in_memory.get(), upright.out(), nullptr));

  const int out_width = vips_image_get_width(upright.get());
  const int out_height = vips_image_get_height(upright.get());
  Image framed;
  if (!contain) {
    // The centred square; the scaled longer side may be off by a pixel from rounding.
    const int side_w = std::min(size, out_width);
    const int side_h = std::min(size, out_height);
    Image cropped;
    _check(vips_crop(upright.get(), cropped.out(), (out_width - side_w) / 2,
                     (out_height - side_h) / 2, side_w, side_h, nullptr));
    double fill[] = {255, 255, 255, 0};
    VipsArrayDouble* background = vips_array_double_new(fill, 4);
    const int status =
        vips_embed(cropped.get(), framed.out(), (size - side_w) / 2, (size - side_h) / 2, size,
                   size, "extend", VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    _check(status);
  } else {
    // A fully transparent white canvas: compositing over it leaves the image's own pixels.
    double fill[] = {255, 255, 255, 0};
    VipsArrayDouble* background = vips_array_double_new(fill, 4);
    const int status =
        vips_embed(upright.get(), framed.out(), (size - out_width) / 2, (size - out_height) / 2,
                   size, size, "extend", VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    _check(status);
  }

  void* buffer = nullptr;
  _check(vips_pngsave_buffer(framed.get(), &buffer, length, nullptr));
  return static_cast<unsigned char*>(buffer);
}

// The JPEG in a buffer from g_malloc.
unsigned char* _fit(std::string_view data, int side, int quality, std::size_t* length) {
  _checked_header(data, TSL_PHOTOS_TOO_MANY_PIXELS);
  // The thumbnail operation shrinks while it loads where the format allows (JPEG), takes the
  // first frame and turns the image upright.
  Image fitted;
  _check(vips_thumbnail_buffer(const_cast<char*>(data.data()), data.size(), fitted.out(), side,
                               "height", side, "size", VIPS_SIZE_DOWN, "fail_on",
                               VIPS_FAIL_ON_ERROR, nullptr));
  Image colour;
  _check(vips_colourspace(fitted.get(), colour.out(), VIPS_INTERPRETATION_sRGB, nullptr));
  Image eight_bit;
  _check(vips_cast_uchar(colour.get(), eight_bit.out(), nullptr));
  Image opaque;
  if (vips_image_hasalpha(eight_bit.get())) {
    double white[] = {255, 255, 255};
    VipsArrayDouble* background = vips_array_double_new(white, 3);
    const int status = vips_flatten(eight_bit.get(), opaque.out(), "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    _check(status);
  } else {
    _check(vips_copy(eight_bit.get(), opaque.out(), nullptr));
  }
  Image rgb;
  _check(vips_cast_uchar(opaque.get(), rgb.out(), nullptr));
  void* buffer = nullptr;
  _check(vips_jpegsave_buffer(rgb.get(), &buffer, length, "Q", quality, "strip", TRUE, nullptr));
  return static_cast<unsigned char*>(buffer);
}

int _start() {
  if (VIPS_INIT("tessalin") != 0) {
    vips_error_clear();
    return TSL_PHOTOS_START_FAILED;
  }
  // Every image is outside input: keep no operation cache of it, and never reach the loaders
  // libvips marks as unfit for untrusted data.
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  return TSL_PHOTOS_OK;
}

int _render_png(const unsigned char* data, std::size_t size, int side, int contain,
                unsigned char** png, std::size_t* png_size) {
  *png = nullptr;
  *png_size = 0;
  try {
    *png = _render(std::string_view(reinterpret_cast<const char*>(data), size), side,
                   contain != 0, png_size);
    return TSL_PHOTOS_OK;
  } catch (const Refusal& refusal) {
    return refusal.status;
  } catch (const std::bad_alloc&) {
    return TSL_PHOTOS_NO_MEMORY;
  } catch (...) {
    return TSL_PHOTOS_INVALID;
  }
}

int _fit_jpeg(const unsigned char* data, std::size_t size, int side, int quality,
              unsigned char** jpeg, std::size_t* jpeg_size) {
  *jpeg = nullptr;
  *jpeg_size = 0;
  try {
    *jpeg = _fit(std::string_view(reinterpret_cast<const char*>(data), size), side, quality,
                 jpeg_size);
    return TSL_PHOTOS_OK;
  } catch (const Refusal& refusal) {
    return refusal.status;
  } catch (const std::bad_alloc&) {
    return TSL_PHOTOS_NO_MEMORY;
  } catch (...) {
    return TSL_PHOTOS_INVALID;
  }
}

void _free_png(unsigned char* png) { g_free(png); }

constexpr tsl_photos_codec CODEC = {TSL_PHOTOS_CODEC_VERSION, _start, _render_png, _free_png,
                                    _fit_jpeg};

}  // namespace

extern "C" const tsl_photos_codec* tsl_photos_codec_table(void) { return &CODEC; }
