#pragma once
// The boundary between the photo operations and the thumbnail renderer, which lives in the module
// libtessalin_photos.so so that only a process that renders a photo loads libvips. The module
// exports one C function, tsl_photos_codec_table, returning a table of plain C functions; no
// exception crosses it. The caller checks the arguments, loads the module and turns the statuses
// into the failures of contacts.hpp.

#include <stddef.h>

// Raised whenever a function of the table changes its meaning or signature.
#define TSL_PHOTOS_CODEC_VERSION 2
#define TSL_PHOTOS_CODEC_ENTRY "tsl_photos_codec_table"

extern "C" {

enum tsl_photos_status {
  TSL_PHOTOS_OK = 0,
  // The bytes are no photo, are damaged, or the decoder refused them: "Invalid or unsupported
  // photo".
  TSL_PHOTOS_INVALID = 1,
  // A format other than PNG, JPEG, WebP or GIF, or more than 16 megapixels.
  TSL_PHOTOS_UNSUPPORTED = 2,
  TSL_PHOTOS_NO_MEMORY = 3,
  // libvips failed to start.
  TSL_PHOTOS_START_FAILED = 4,
  // fit_jpeg only: the header counts more than 16 megapixels.
  TSL_PHOTOS_TOO_MANY_PIXELS = 5,
};

struct tsl_photos_codec {
  int version;
  // Starts libvips once per process; the caller serialises the first call.
  int (*start)(void);
  // The PNG of a `side` × `side` thumbnail of `size` bytes at `data`: the centred square when
  // `contain` is 0, else the whole image on a transparent square. `side` is 128 or 256. On
  // TSL_PHOTOS_OK, *png holds *png_size bytes that the caller releases with free_png.
  int (*render)(const unsigned char* data, size_t size, int side, int contain, unsigned char** png,
                size_t* png_size);
  // Releases a buffer that render or fit_jpeg handed out.
  void (*free_png)(unsigned char* png);
  // The JPEG (quality 1 to 100) of an image fitted within `side` × `side` pixels, keeping its
  // aspect ratio (a smaller image keeps its size): first frame, upright by the EXIF orientation,
  // transparency flattened onto white, 8-bit sRGB, metadata left out. On TSL_PHOTOS_OK, *jpeg holds
  // *jpeg_size bytes that the caller releases with free_png.
  int (*fit_jpeg)(const unsigned char* data, size_t size, int side, int quality,
                  unsigned char** jpeg, size_t* jpeg_size);
};

__attribute__((visibility("default"))) const struct tsl_photos_codec* tsl_photos_codec_table(void);
typedef const struct tsl_photos_codec* (*tsl_photos_codec_entry)(void);

}
