// Photos: the thumbnail renderer (libvips), the thumbnail cache and the photo operations.
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "tessalin/api.hpp"
#include "tessalin/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store.hpp"

namespace tessalin {

namespace fs = platform::fs;

namespace {

constexpr std::array<std::string_view, 4> IMAGE_MIMES = {"image/gif", "image/png", "image/jpeg",
                                                         "image/webp"};
constexpr std::array<std::string_view, 4> LOADERS = {"pngload_buffer", "jpegload_buffer",
                                                     "webpload_buffer", "gifload_buffer"};
constexpr std::uint64_t MAX_PIXELS = 16000000;
constexpr std::size_t MAX_CACHED_THUMBNAIL = 524288;
const char* const INVALID_PHOTO = "Invalid or unsupported photo";
const char* const UNSUPPORTED_PHOTO = "Use PNG, JPEG, WebP or GIF up to 16 megapixels";

// Decoding is the memory-hungry part of the system, so a process renders at most two at a time.
std::counting_semaphore<2> DECODING_SLOTS(2);

class DecodingSlot {
 public:
  DecodingSlot() { DECODING_SLOTS.acquire(); }
  ~DecodingSlot() { DECODING_SLOTS.release(); }
  DecodingSlot(const DecodingSlot&) = delete;
  DecodingSlot& operator=(const DecodingSlot&) = delete;
};

void _start_vips() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (VIPS_INIT("tessalin") != 0) {
      vips_error_clear();
      throw IoFailure("The image library failed to start");
    }
    // Every image is outside input: keep no operation cache of it, and never reach the loaders
    // libvips marks as unfit for untrusted data.
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
  });
}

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
    throw InvalidRequest(INVALID_PHOTO);
  }
}

int _size(const Json& size) {
  if (size.is_number() && !size.is_boolean()) {
    const double value = size.get<double>();
    if (value == 128 || value == 256) return static_cast<int>(value);
  }
  throw InvalidRequest("Thumbnail size must be 128 or 256");
}

std::string _mode(const Json& mode) {
  if (mode != "cover" && mode != "contain") throw InvalidRequest("Invalid thumbnail mode");
  return mode.get<std::string>();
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

std::string _render(std::string_view data, int size, const std::string& mode) {
  const std::string loader = _loader(data);
  if (loader.empty()) throw InvalidRequest(INVALID_PHOTO);
  bool known = false;
  for (std::string_view allowed : LOADERS) known = known || loader == allowed;
  if (!known) throw InvalidRequest(UNSUPPORTED_PHOTO);

  // Sequential access reads only the header here; pixels are decoded when the PNG is written.
  // The default loads the first frame of an animation only.
  Image source;
  *source.out() =
      vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                 "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
  if (!source.get()) _check(-1);
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(source.get()));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(source.get()));
  if (width == 0 || height == 0) throw InvalidRequest(INVALID_PHOTO);
  if (width * height > MAX_PIXELS) throw InvalidRequest(UNSUPPORTED_PHOTO);

  // The scale depends only on the shorter (cover) or longer (contain) side, which the orientation
  // does not change, so scaling comes first and the small result is turned upright in memory: a
  // rotation of the sequentially read full image would need it all at once.
  const bool swap = vips_image_get_orientation_swap(source.get());
  const double upright_width = static_cast<double>(swap ? height : width);
  const double upright_height = static_cast<double>(swap ? width : height);
  double target_width = size;
  double target_height = size;
  if (mode == "cover") {
    const double scale = size / std::min(upright_width, upright_height);
    target_width = std::max<double>(size, std::round(upright_width * scale));
    target_height = std::max<double>(size, std::round(upright_height * scale));
  } else if (upright_width >= upright_height) {
    target_height = std::max(1.0, std::round(upright_height * size / upright_width));
  } else {
    target_width = std::max(1.0, std::round(upright_width * size / upright_height));
  }
  if (swap) std::swap(target_width, target_height);

  Image colour;
  _check(vips_colourspace(source.get(), colour.out(), VIPS_INTERPRETATION_sRGB, nullptr));
  Image with_alpha;
  if (vips_image_hasalpha(colour.get()))
    _check(vips_copy(colour.get(), with_alpha.out(), nullptr));
  else
    _check(vips_addalpha(colour.get(), with_alpha.out(), nullptr));
  Image eight_bit;
  _check(vips_cast_uchar(with_alpha.get(), eight_bit.out(), nullptr));
  // Scaling mixes neighbouring pixels, so colour is weighted by alpha while it happens.
  Image premultiplied;
  _check(vips_premultiply(eight_bit.get(), premultiplied.out(), nullptr));
  Image scaled;
  _check(vips_resize(premultiplied.get(), scaled.out(), target_width / static_cast<double>(width),
                     "vscale", target_height / static_cast<double>(height), "kernel",
                     VIPS_KERNEL_LANCZOS3, nullptr));
  Image straight;
  _check(vips_unpremultiply(scaled.get(), straight.out(), nullptr));
  Image small;
  _check(vips_cast_uchar(straight.get(), small.out(), nullptr));
  Image in_memory;
  *in_memory.out() = vips_image_copy_memory(small.get());
  if (!in_memory.get()) _check(-1);
  Image upright;
  _check(vips_autorot(in_memory.get(), upright.out(), nullptr));

  const int out_width = vips_image_get_width(upright.get());
  const int out_height = vips_image_get_height(upright.get());
  Image framed;
  if (mode == "cover") {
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
  std::size_t length = 0;
  _check(vips_pngsave_buffer(framed.get(), &buffer, &length, nullptr));
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

}  // namespace

bool is_image_mime(const Json& mime) {
  if (!mime.is_string()) return false;
  for (std::string_view type : IMAGE_MIMES)
    if (mime.get_ref<const std::string&>() == type) return true;
  return false;
}

std::string photo_thumbnail(std::string_view data, const Json& size, const Json& mode) {
  const std::string checked_mode = _mode(mode);
  const int checked_size = _size(size);
  _start_vips();
  DecodingSlot slot;
  return _render(data, checked_size, checked_mode);
}

std::string Contacts::thumbnail(const Json& attachment_id, const Json& size, const Json& mode) {
  const std::string checked_mode = _mode(mode);
  const int checked_size = _size(size);
  const auto [path, metadata] = files.resolve_attachment(attachment_id);
  if (!is_image_mime(metadata.value("mime", Json())))
    throw InvalidRequest("Only raster photos have thumbnails");
  const std::string digest = metadata.value("sha256", Json("")).get<std::string>();
  const std::filesystem::path cached =
      files._dir(".thumbnails") /
      (digest + "-" + std::to_string(checked_size) + "-" + checked_mode + ".png");
  if (fs::stamp(cached)) return _bytes(_local(cached), MAX_CACHED_THUMBNAIL);
  const std::string png = photo_thumbnail(_bytes(path, MAX_ATTACHMENT), checked_size, checked_mode);
  // Two requests may render the same thumbnail; each renames its own whole file into place.
  fs::replace_atomic(cached, png);
  return png;
}

Json Contacts::photo_add(const Json& identifier, const Json& revision, const Json& path,
                         const Json& data_base64, const Json& name, const Json& source,
                         const Json& license) {
  return files.attachment_add(identifier, revision, path, data_base64, name, "copy", source,
                              license, true);
}

Json Contacts::photos_list(const Json& identifier) {
  const Json record = store.read(identifier);
  const Json profile = record.value("profile_image", Json());
  Json photos = Json::array();
  for (Json entry : files.attachment_list(identifier)) {
    if (!is_image_mime(entry.value("mime", Json()))) continue;
    const Json id = entry.value("id", Json());
    entry["is_profile"] = !profile.is_null() && profile == id;
    entry["thumbnail"] = "/api/photo/" + id.get<std::string>() + "?size=128";
    photos.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["photos"] = photos;
  result["profile_image"] = profile;
  result["hint"] = PHOTO_HINT;
  return result;
}

Json Contacts::photo_set_profile(const Json& identifier, const Json& revision,
                                 const Json& attachment_id, const Json& actor) {
  const Json record = store.read(identifier);
  const Json attached = record.value("attachments", Json::array());
  if (std::find(attached.begin(), attached.end(), attachment_id) == attached.end())
    throw InvalidRequest("Attach this photo to the node first");
  // Rendering proves the bytes are intact and form a photo before they become the face of a node.
  thumbnail(attachment_id, 128, "cover");
  Json change = Json::object();
  change["profile_image"] = attachment_id;
  change["updated_by"] = Store::_actor(actor);
  return store.update(identifier, revision, record["title"], record["body"], change);
}

Json Contacts::photo_remove(const Json& identifier, const Json& revision,
                            const Json& attachment_id) {
  return files.attachment_remove(identifier, revision, attachment_id);
}

}  // namespace tessalin
