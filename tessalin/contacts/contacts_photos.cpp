// Photos: the loader of the thumbnail renderer, the thumbnail cache and the photo operations.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessalin/contacts/contacts.hpp"
#include "tessalin/contacts/contacts_photos_codec.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/package.hpp"
#include "tessalin/store/store.hpp"

// The renderer module of the build tree this was compiled in.
#ifndef TSL_PHOTOS_MODULE
#define TSL_PHOTOS_MODULE ""
#endif

namespace tessalin {

const char* const PHOTO_HINT =
    "Add a photo to people, projects and key nodes to make your graph easier to recognize. "
    "People can have many photos; choose one as their profile.";

namespace fs = platform::fs;

namespace {

constexpr std::array<std::string_view, 4> IMAGE_MIMES = {"image/gif", "image/png", "image/jpeg",
                                                         "image/webp"};
constexpr std::size_t MAX_CACHED_THUMBNAIL = 524288;
const char* const INVALID_PHOTO = "Invalid or unsupported photo";
const char* const UNSUPPORTED_PHOTO = "Use PNG, JPEG, WebP or GIF up to 16 megapixels";
const char* const MODULE_NAME = "libtessalin_photos.so";

// Decoding is the memory-hungry part of the system, so a process renders at most two at a time.
std::counting_semaphore<2> DECODING_SLOTS(2);

class DecodingSlot {
 public:
  DecodingSlot() { DECODING_SLOTS.acquire(); }
  ~DecodingSlot() { DECODING_SLOTS.release(); }
  DecodingSlot(const DecodingSlot&) = delete;
  DecodingSlot& operator=(const DecodingSlot&) = delete;
};

// The renderer, or why it could not be loaded.
struct Codec {
  const tsl_photos_codec* table = nullptr;
  std::string error;
};

// Beside the executable (a build tree), then the installed layout, then the build tree this was
// compiled in. Only absolute paths: the loader must never search for the module.
std::vector<std::filesystem::path> _module_paths() {
  std::vector<std::filesystem::path> paths;
  const std::filesystem::path exe = platform::package::executable();
  if (exe.is_absolute()) {
    paths.push_back(exe.parent_path() / MODULE_NAME);
    paths.push_back(exe.parent_path().parent_path() / "lib" / "tessalin" / MODULE_NAME);
  }
  const std::filesystem::path built = TSL_PHOTOS_MODULE;
  if (built.is_absolute()) paths.push_back(built);
  return paths;
}

// The table of the module at `path`, or nullptr with the reason in `error`.
const tsl_photos_codec* _open_module(const std::filesystem::path& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : path.string() + ": cannot be loaded";
    return nullptr;
  }
  const auto entry =
      reinterpret_cast<tsl_photos_codec_entry>(dlsym(handle, TSL_PHOTOS_CODEC_ENTRY));
  const tsl_photos_codec* table = entry ? entry() : nullptr;
  if (table && table->version == TSL_PHOTOS_CODEC_VERSION) return table;
  if (!entry) {
    const char* text = dlerror();
    error = text ? text : path.string() + ": no " TSL_PHOTOS_CODEC_ENTRY;
  } else {
    error = path.string() + ": renderer version " + std::to_string(table ? table->version : 0) +
            ", expected " + std::to_string(TSL_PHOTOS_CODEC_VERSION);
  }
  dlclose(handle);
  return nullptr;
}

// The first module that loads with this build's table. The reported error is that of the first
// module that exists but failed, or else of the last path tried.
Codec _load_codec() {
  Codec codec;
  bool found = false;
  for (const std::filesystem::path& path : _module_paths()) {
    std::string error;
    codec.table = _open_module(path, error);
    if (codec.table) return codec;
    if (found) continue;
    codec.error = error;
    std::error_code ignored;
    found = std::filesystem::exists(path, ignored);
  }
  if (codec.error.empty()) codec.error = std::string(MODULE_NAME) + " not found";
  return codec;
}

// Loaded on first use, so that a process that renders no photo never maps libvips.
const tsl_photos_codec& _codec() {
  static std::once_flag loaded;
  static Codec codec;
  std::call_once(loaded, [] { codec = _load_codec(); });
  if (!codec.table) throw IoFailure("Photo support is not available: " + codec.error);
  return *codec.table;
}

void _start_vips(const tsl_photos_codec& codec) {
  static std::once_flag started;
  std::call_once(started, [&codec] {
    if (codec.start() != TSL_PHOTOS_OK) throw IoFailure("The image library failed to start");
  });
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

std::string _render(const tsl_photos_codec& codec, std::string_view data, int size,
                    const std::string& mode) {
  unsigned char* png = nullptr;
  std::size_t length = 0;
  const int status = codec.render(reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), size, mode == "contain", &png, &length);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(png, codec.free_png);
  switch (status) {
    case TSL_PHOTOS_OK:
      return std::string(reinterpret_cast<const char*>(png), length);
    case TSL_PHOTOS_UNSUPPORTED:
      throw InvalidRequest(UNSUPPORTED_PHOTO);
    case TSL_PHOTOS_NO_MEMORY:
      throw std::bad_alloc();
    default:
      throw InvalidRequest(INVALID_PHOTO);
  }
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
  const tsl_photos_codec& codec = _codec();
  _start_vips(codec);
  DecodingSlot slot;
  return _render(codec, data, checked_size, checked_mode);
}

std::string photo_jpeg(std::string_view data, int side, int quality) {
  const tsl_photos_codec& codec = _codec();
  _start_vips(codec);
  DecodingSlot slot;
  unsigned char* jpeg = nullptr;
  std::size_t length = 0;
  const int status = codec.fit_jpeg(reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), side, quality, &jpeg, &length);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, codec.free_png);
  switch (status) {
    case TSL_PHOTOS_OK:
      return std::string(reinterpret_cast<const char*>(jpeg), length);
    case TSL_PHOTOS_TOO_MANY_PIXELS:
      throw InvalidRequest("Image exceeds pixel limit");
    case TSL_PHOTOS_UNSUPPORTED:
      throw InvalidRequest(UNSUPPORTED_PHOTO);
    case TSL_PHOTOS_NO_MEMORY:
      throw std::bad_alloc();
    default:
      throw InvalidRequest(INVALID_PHOTO);
  }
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
  // The bytes rendered are the bytes checked: a referenced file changed since its check would
  // otherwise be drawn and cached under the digest of what it was.
  const std::string bytes = _bytes(path, MAX_ATTACHMENT);
  if (platform::crypto::sha256_hex(bytes) != digest)
    throw RevisionConflict("Attachment changed or failed integrity verification");
  const std::string png = photo_thumbnail(bytes, checked_size, checked_mode);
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
