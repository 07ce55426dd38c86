/*
 * Attaches files to records, detaches them, and reads or lists them with a check that their bytes
 * are still intact. A copy is stored as a blob named by the SHA-256 of its content, while a
 * reference stores only the path and digest of a file left in place. Adding validates all input
 * first, then writes blob, metadata and record in that order under a lock, so a failure part way
 * leaves unattached files rather than a record pointing at nothing. Reading goes back from
 * identifier to metadata to file and hashes the bytes again before the path is handed out.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
using Path = std::filesystem::path;

namespace {

const char* const TOO_LARGE = "Attachment exceeds 20 MiB";
const char* const CHANGED = "Attachment changed or failed integrity verification";
const char* const EXISTING_BROKEN = "Existing attachment failed integrity verification";

// Four thirds of MAX_ATTACHMENT, rounded down, plus room for padding: no longer text can decode to
// an allowed size, so it is refused before decoding.
constexpr std::size_t MAX_BASE64 = MAX_ATTACHMENT * 4 / 3 + 8;

constexpr std::size_t MAX_NAME = 255;

// Types that may become a profile image when the current one is detached. PDF is previewable but
// is not a picture, so it appears only in the list below.
constexpr std::array<std::string_view, 4> RASTER_TYPES = {"image/gif", "image/png", "image/jpeg",
                                                          "image/webp"};
constexpr std::array<std::string_view, 5> PREVIEWABLE = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp", "application/pdf"};

// The usual extension table (lower-case extensions). Image and PDF entries are only a first guess:
// the content decides those types.
constexpr std::pair<std::string_view, std::string_view> EXTENSIONS[] = {
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"c", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"h", "text/plain"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"py", "text/x-python"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/x-wav"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};

// The comparison is exact and case-sensitive, and a null or other non-text value simply counts as
// not listed.
template <std::size_t N>
bool _one_of(const std::array<std::string_view, N>& names, const Json& value) {
  return value.is_string() &&
         std::find(names.begin(), names.end(), value.get_ref<const std::string&>()) != names.end();
}

// Only the part after the last dot counts: "page.old.HTML" gives "html" and so text/html.
// ".profile", "notes." and "README" have no usable extension and get the generic binary type.
std::string _guess(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    return "application/octet-stream";
  std::string extension = name.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : EXTENSIONS)
    if (known == extension) return std::string(type);
  return "application/octet-stream";
}

// The name's guess, overruled by the content: only the bytes can make a file an image or a PDF.
std::string _media_type(const std::string& name, std::string_view content) {
  if (content.starts_with("%PDF-")) return "application/pdf";
  if (content.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return "image/gif";
  // A RIFF file has its form type at bytes 8 to 11, after the tag and a four-byte length. The size
  // test must come first, since substr(8, 4) throws on content shorter than 8 bytes.
  if (content.size() > 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP")
    return "image/webp";
  std::string guess = _guess(name);
  // No signature matched, so an image or PDF name proves nothing: text saved as "photo.png"
  // becomes application/octet-stream. The same happens to "drawing.svg", whose format has no
  // signature test above, so it is not previewable either.
  if (guess.starts_with("image/") || guess == "application/pdf") return "application/octet-stream";
  return guess;
}

// Atomic because registration and use may happen on different threads; null means that no check is
// registered.
std::atomic<PhotoCheck> photo_check{nullptr};

// A photo is bytes that the photo service accepts. The check lives above the file layer, so the
// people service registers it; without it no photo can be proven and none is taken.
void _photo_check(std::string_view content) {
  // Loaded once into a local, so the null test and the call see the same pointer even if another
  // check is stored in between.
  PhotoCheck check = photo_check.load();
  if (!check) throw InvalidRequest("Invalid or unsupported photo");
  check(content);
}

// `list` without repeats, first positions kept.
Json _unique(const Json& list) {
  // Compares each item with those already kept, so [a, b, a] becomes [a, b]. The cost grows with
  // the square of the length, which suits short lists.
  Json out = Json::array();
  for (const Json& item : list)
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  return out;
}

// The `sources` or `names` of existing metadata (or its single `source` or `name`) plus one more.
Json _grown(const Json& existing, const char* plural, const char* singular, const Json& added) {
  // Metadata written by a first addition has only the single field, which starts the list here:
  // name "a.pdf" plus "b.pdf" gives ["a.pdf", "b.pdf"], and "a.pdf" again gives ["a.pdf"].
  Json list = existing.contains(plural) && existing[plural].is_array()
                  ? existing[plural]
                  : Json::array({existing.value(singular, Json())});
  list.push_back(added);
  return _unique(list);
}

std::uint64_t _size(const Path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw_system_error(errno, file.string());
  return static_cast<std::uint64_t>(st.st_size);
}

// Accepts exactly 64 lower-case hex digits, the text form of a SHA-256. The value becomes a file
// name below the blob folder, so this also keeps slashes and dots out of that path.
bool _digest_text(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void set_photo_check(PhotoCheck check) { photo_check.store(check); }

Json Files::attachment_add(const Json& identifier, const Json& revision, const Json& path,
                           const Json& data_base64, const Json& name, const Json& mode,
                           const Json& source, const Json& license, bool as_photo) {
  if (mode != "copy" && mode != "reference") throw InvalidRequest("mode must be copy or reference");
  // Equal null states mean that both inputs are absent or both are present, and either case is
  // refused.
  if (path.is_null() == data_base64.is_null())
    throw InvalidRequest("Provide exactly one of path or data_base64");
  if (!source.is_string() || !license.is_string())
    throw InvalidRequest("Source and license must be text");

  Json record = store.read(identifier);
  // A stale revision is refused before any file work. The same revision goes to store.update at
  // the end, because the record is read here before the lock is taken.
  if (record["revision"] != revision)
    throw RevisionConflict("Record changed; read it before attaching a file");
  const bool reference = mode == "reference";

  std::string content;
  std::string default_name;
  std::string location;  // the checked absolute path of a file input
  if (!path.is_null()) {
    if (!path.is_string()) throw TypeFailure("path must be text");
    const Path file = _local(path.get<std::string>());
    // The size is looked up first so that an oversized file is refused without reading it.
    if (_size(file) > MAX_ATTACHMENT) throw InvalidRequest(TOO_LARGE);
    content = _bytes(file, MAX_ATTACHMENT);
    default_name = file.filename().string();
    location = file.string();
  } else {
    if (reference) throw InvalidRequest("Reference mode requires a local path");
    if (!data_base64.is_string() || data_base64.get_ref<const std::string&>().size() > MAX_BASE64)
      throw InvalidRequest(TOO_LARGE);
    auto decoded = platform::crypto::base64_decode(data_base64.get_ref<const std::string&>());
    if (!decoded) throw InvalidRequest("Invalid base64 attachment");
    content = std::move(*decoded);
    default_name = "attachment";
  }
  // Repeated for both kinds of input: the base64 limit has a few characters of slack, so decoded
  // content can still be slightly too large, and a file can grow after its size was looked up.
  if (content.size() > MAX_ATTACHMENT) throw InvalidRequest(TOO_LARGE);

  const Json given = name.is_null() ? Json(default_name) : name;
  if (!given.is_string() || platform::text::is_blank(given.get_ref<const std::string&>()) ||
      platform::text::length(given.get_ref<const std::string&>()) > MAX_NAME)
    throw InvalidRequest("A short attachment name is required");
  std::string clean = given.get<std::string>();
  // Both separator styles are reduced to one, then the folders are dropped: "C:\docs\a.pdf"
  // becomes "C:/docs/a.pdf" and then "a.pdf". The length limit above applied to the whole given
  // text.
  std::replace(clean.begin(), clean.end(), '\\', '/');
  clean = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);

  const std::string digest = _hash(content);
  // Equal content always gets the same copy identifier, whatever its name, so it is stored once. A
  // reference is identified by its path instead, so equal files in two places stay separate.
  std::string attachment_id = reference ? "ref-" + _hash(location) : "att-" + digest;
  // Runs before the lock and the first write, so a rejected photo leaves nothing behind.
  if (as_photo) _photo_check(content);

  const std::string& source_text = source.get_ref<const std::string&>();
  const std::string& license_text = license.get_ref<const std::string&>();
  Json metadata = Json::object();
  metadata["id"] = attachment_id;
  metadata["name"] = clean;
  metadata["mime"] = _media_type(clean, content);
  metadata["size"] = content.size();
  metadata["sha256"] = digest;
  metadata["mode"] = mode;
  // A stated source wins; otherwise an upload is marked "local:upload" and a file input "local:"
  // plus its path.
  metadata["source"] = !source_text.empty() ? source_text
                       : path.is_null()     ? std::string("local:upload")
                                            : "local:" + location;
  metadata["license"] = license_text.empty() ? std::string("unspecified") : license_text;
  metadata["created_at"] = now();
  if (reference) metadata["path"] = location;

  // Held until the method returns, so reading existing metadata, merging into it and updating the
  // record form one step for others that take this lock.
  FileLock guard = _lock(".attachments.lock");
  const Path folder = _dir("attachments");
  if (!reference) {
    const Path blob = _dir("attachments/blobs") / digest;
    // A blob already there is reused only after its bytes hash to its name; a damaged one stops
    // the addition instead of being overwritten.
    if (fs::stamp(blob)) {
      if (_hash(_bytes(_local(blob), MAX_ATTACHMENT)) != digest)
        throw RevisionConflict(EXISTING_BROKEN);
    } else {
      fs::create_exclusive(blob, content, 0600);
    }
  }

  // At most two rounds: a reference whose file changed since it was first added moves on to the
  // identifier of path and new content, which may itself exist from an earlier addition.
  for (bool fallback = false;; fallback = true) {
    const Path file = folder / (attachment_id + ".json");
    if (fs::is_symlink(file)) throw InvalidRequest("Unsafe attachment metadata");
    if (!fs::stamp(file)) {
      _atomic(file, metadata);
      break;
    }
    const Json existing = _metadata(attachment_id);
    if (existing.value("sha256", Json()) != digest) {
      // Only a reference can meet other content under its identifier honestly; a managed copy's
      // identifier is its digest, so a mismatch there means the file was edited.
      if (!reference || fallback) throw RevisionConflict(EXISTING_BROKEN);
      // The first identifier hashes the path alone, this one the path, a colon and the new digest.
      // The older metadata thus keeps describing the older content, and the next round looks for
      // the new identifier.
      attachment_id = "ref-" + _hash(location + ":" + digest);
      metadata["id"] = attachment_id;
      continue;
    }
    // The first addition's fields stay as they are, including its name, license and creation time.
    // Only the two lists grow, and an addition that brings nothing new writes nothing.
    Json merged = existing;
    merged["sources"] = _grown(existing, "sources", "source", metadata["source"]);
    merged["names"] = _grown(existing, "names", "name", metadata["name"]);
    if (merged != existing) _atomic(file, merged);
    metadata = std::move(merged);
    break;
  }

  const Json current = record.value("attachments", Json::array());
  Json attached = current;
  attached.push_back(attachment_id);
  attached = _unique(attached);
  Json change = Json::object();
  change["attachments"] = attached;
  const Json profile = record.value("profile_image", Json());
  // A photo fills an empty profile image but never replaces one already set.
  const bool new_profile = as_photo && (profile.is_null() || profile == "");
  if (new_profile) change["profile_image"] = attachment_id;
  // Attaching what is already attached leaves the list equal, so the store is not updated and the
  // record is returned as read.
  if (attached != current || new_profile)
    record = store.update(identifier, revision, record["title"], record["body"], change);

  Json result = Json::object();
  result["attachment"] = std::move(metadata);
  result["record"] = std::move(record);
  return result;
}

// Changes only the record: the blob and metadata stay on disk, since other records may share the
// same identifier.
Json Files::attachment_remove(const Json& identifier, const Json& revision,
                              const Json& attachment_id) {
  Json record = store.read(identifier);
  if (record["revision"] != revision)
    throw RevisionConflict("Record changed; read it again before detaching");
  const Json current = record.value("attachments", Json::array());
  Json remaining = Json::array();
  for (const Json& item : current)
    if (item != attachment_id) remaining.push_back(item);
  // Equal sizes mean that the identifier was not attached, so there is nothing to update.
  if (remaining.size() == current.size()) return record;

  Json change = Json::object();
  change["attachments"] = remaining;
  if (record.contains("profile_image") && record["profile_image"] == attachment_id) {
    // Null is the result unless a remaining attachment qualifies; the first one in list order that
    // passes the checks below replaces it.
    change["profile_image"] = nullptr;
    for (const Json& candidate : remaining) {
      try {
        // The stored type is a cheap filter that spares non-images the reading and hashing in
        // resolve_attachment.
        if (!_one_of(RASTER_TYPES, _metadata(candidate).value("mime", Json()))) continue;
        const Path file = resolve_attachment(candidate).first;
        // Only a photo that renders may become the profile.
        _photo_check(_bytes(file, MAX_ATTACHMENT));
        change["profile_image"] = candidate;
        break;
      } catch (const Failure&) {
        // A candidate that cannot be read, verified or rendered is only passed over.
      }
    }
  }
  return store.update(identifier, revision, record["title"], record["body"], change);
}

std::pair<Path, Json> Files::resolve_attachment(const Json& attachment_id) {
  Json metadata = _metadata(attachment_id);
  const Json digest = metadata.value("sha256", Json());
  const Json mode = metadata.value("mode", Json());
  // For "att-" identifiers the text after those four characters must equal the stored digest, and
  // the mode must be copy.
  const std::string& id = attachment_id.get_ref<const std::string&>();
  // A copy's identifier is its digest; metadata that says otherwise was edited by hand.
  if (!_digest_text(digest) || (mode != "copy" && mode != "reference") ||
      (id.starts_with("att-") && (mode != "copy" || id.substr(4) != digest)) ||
      (mode == "reference" && !metadata.value("path", Json()).is_string()))
    throw InvalidRequest("Invalid attachment metadata");

  const Path file =
      _local(mode == "copy" ? root / "attachments" / "blobs" / digest.get<std::string>()
                            : Path(metadata["path"].get<std::string>()));
  // The size test short-circuits, so an oversized file is refused before it is read and hashed.
  // For a reference, a mismatch means that the external file was altered since it was added.
  if (_size(file) > MAX_ATTACHMENT || _hash(_bytes(file, MAX_ATTACHMENT)) != digest)
    throw RevisionConflict(CHANGED);
  return {file, std::move(metadata)};
}

Json Files::attachment_read(const Json& attachment_id) {
  // Stays outside the try block: a failure to load the metadata reaches the caller, while the
  // failures caught below, raised when the file itself is resolved, become a health value.
  Json result = _metadata(attachment_id);
  std::string health = "available";
  try {
    resolve_attachment(attachment_id);
  } catch (const InvalidRequest&) {
    health = "missing-or-changed";
  } catch (const PermissionDenied&) {
    health = "missing-or-changed";
  } catch (const IoFailure&) {
    health = "missing-or-changed";
  }
  result["health"] = health;
  // Judged by the stored type alone, so a missing file can still be reported as previewable. Both
  // added fields exist only in the returned object and are not saved.
  result["previewable"] = _one_of(PREVIEWABLE, result.value("mime", Json()));
  return result;
}

Json Files::attachment_list(const Json& identifier) {
  std::vector<Json> ids;
  // With an identifier the result follows the record's own order; with null or an empty one it
  // covers the whole attachment folder.
  if (!identifier.is_null() && identifier != "") {
    const Json record = store.read(identifier);
    for (const Json& item : record.value("attachments", Json::array())) ids.push_back(item);
  } else {
    const Path folder = root / "attachments";
    if (fs::is_symlink(folder)) throw InvalidRequest("Unsafe attachment directory");
    // The folder may not exist yet in a vault without attachments, which gives an empty list
    // rather than an error.
    if (!fs::stamp(folder)) return Json::array();
    std::vector<std::string> names;
    // The 5 is the length of ".json". The blobs folder and names that do not form a valid
    // identifier are skipped.
    for (std::string& entry : fs::list_dir(folder))
      if (entry.ends_with(".json") && _attachment_id(entry.substr(0, entry.size() - 5)))
        names.push_back(std::move(entry));
    // Sorting makes the result independent of directory order and puts "att-" entries before
    // "ref-" ones.
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) ids.emplace_back(entry.substr(0, entry.size() - 5));
  }
  Json list = Json::array();
  for (const Json& item : ids) list.push_back(attachment_read(item));
  return list;
}

}  // namespace tessalin
