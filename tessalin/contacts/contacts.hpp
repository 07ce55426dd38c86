#pragma once
// People and photos: the contact details a person node carries in its `contact` field, the photos
// any node may hold, its profile image, and the square PNG thumbnails cached under .thumbnails/.
//
// The shape check of a contact object, validate_contact, belongs to the record store
// (store/contact_checks.hpp); the people operations run it on their own input.
//
// Contacts writes records only through Store::ingest and Store::update (compare-and-set on the
// revision) and attachments only through Files. Failures: InvalidRequest with the messages below,
// RevisionConflict, and the store's and the file layer's own kinds.

#include <string>
#include <string_view>

#include "tessalin/files/files.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/store/contact_checks.hpp"

namespace tessalin {

class Store;


// The hint every photo list carries, inviting photos on people, projects and key nodes.
extern const char* const PHOTO_HINT;

// True when `mime` names a raster photo type: GIF, PNG, JPEG or WebP.
bool is_image_mime(const Json& mime);

// PNG bytes of a square thumbnail of image bytes: `size` 128 or 256, `mode` "cover" (the centred
// square, scaled) or "contain" (the whole image on a transparent square). Upright by the EXIF
// orientation, 8-bit RGBA, first frame only. The pixel count is checked from the header before any
// pixel is decoded. At most two renderings run at once per process; others wait. Throws
// InvalidRequest: "Invalid thumbnail mode", "Thumbnail size must be 128 or 256", "Use PNG, JPEG,
// WebP or GIF up to 16 megapixels", "Invalid or unsupported photo".
std::string photo_thumbnail(std::string_view data, const Json& size = 128,
                            const Json& mode = "cover");

// A JPEG of image bytes (PNG, JPEG, WebP or GIF) for a model's vision input: fitted within `side` ×
// `side` pixels keeping the aspect ratio (a smaller image keeps its size), first frame, upright by
// the EXIF orientation, transparency flattened onto white, RGB, `quality` 1 to 100. The pixel count
// is checked from the header before any pixel is decoded; the same two decoding slots as
// thumbnails. Throws InvalidRequest: "Image exceeds pixel limit", "Use PNG, JPEG, WebP or GIF up to
// 16 megapixels" (another format), "Invalid or unsupported photo".
std::string photo_jpeg(std::string_view data, int side, int quality);

class Contacts {
 public:
  explicit Contacts(Store& store);

  // A new person record (or the identical one already there). Checks the contact and that the
  // body is text ("Contact notes must be text").
  Json contact_create(const Json& title, const Json& contact = Json::object(),
                      const Json& body = "", const Json& source = "local:contacts",
                      const Json& collection = nullptr, const Json& tags = nullptr,
                      const Json& actor = "local");
  // Changes a person's contact details and/or name. Notes that only repeat the old name follow the
  // new one. Refuses other kinds with "Contact details belong to person nodes".
  Json contact_update(const Json& identifier, const Json& revision, const Json& contact = nullptr,
                      const Json& title = nullptr, const Json& actor = "local");
  // A search response over people, ordered by title; the query also matches contact details.
  Json contacts_list(const Json& query = "", const Json& limit = 20, const Json& cursor = nullptr,
                     const Json& collection = nullptr);

  // Attaches a copy of a photo that passes the photo check; the first photo of a node becomes its
  // profile image.
  Json photo_add(const Json& identifier, const Json& revision, const Json& path = nullptr,
                 const Json& data_base64 = nullptr, const Json& name = nullptr,
                 const Json& source = "", const Json& license = "");
  // {photos, profile_image, hint}: the record's raster attachments in attachment order.
  Json photos_list(const Json& identifier);
  // Makes an attached photo that renders the profile image ("Attach this photo to the node first").
  Json photo_set_profile(const Json& identifier, const Json& revision, const Json& attachment_id,
                         const Json& actor = "local");
  // Detaches a photo; a removed profile image is replaced by the next photo that renders.
  Json photo_remove(const Json& identifier, const Json& revision, const Json& attachment_id);
  // The cached thumbnail of an attached photo, rendered and written atomically on first request.
  // Refuses other types with "Only raster photos have thumbnails".
  std::string thumbnail(const Json& attachment_id, const Json& size = 128,
                        const Json& mode = "cover");

  Store& store;
  Files files;
  Retrieval retrieval;
};

}  // namespace tessalin
