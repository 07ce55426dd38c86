// The entry of one record file version: its folded search fields, filter and order keys and
// signature, kept in shared blocks of memory when a large load makes many.

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/retrieval/retrieval.hpp"
#include "tessalin/retrieval/retrieval_internal.hpp"

namespace tessalin {

namespace text = platform::text;
namespace crypto = platform::crypto;

using namespace retrieval;

namespace {

std::string joined(const Json& record, const char* field, std::string first = {}) {
  std::string out = std::move(first);
  auto found = record.find(field);
  if (found == record.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += item.get_ref<const std::string&>();
  }
  return out;
}

const Json& member(const Json& record, const char* name) {
  static const Json NONE;
  if (!record.is_object()) return NONE;
  auto found = record.find(name);
  return found == record.end() ? NONE : *found;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::json::line(value);
}

std::optional<std::int64_t> instant(const Json& value) {
  try {
    return _date(value, "");
  } catch (const InvalidRequest&) {
    return std::nullopt;
  }
}

// The 32 bytes of a digest written as 64 hex digits; empty for any other text.
std::string raw_digest(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() != 64) return {};
  std::string raw(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    raw[i] = static_cast<char>(high << 4 | low);
  }
  return raw;
}

// normalize(value), appended to `out`.
void fold_into(const Json& value, std::string& out) {
  if (value.is_string()) {
    text::normalize_append(value.get_ref<const std::string&>(), out);
  } else if (!value.is_null()) {
    out += normalize(value);
  }
}

// Folded texts of a large load go into blocks of this size, each freed with the last entry that
// holds text in it. Faulting in hundreds of megabytes of small heap allocations page by page
// cost more than reading the files; a block is backed by huge pages where the system allows.
constexpr std::size_t TEXT_BLOCK = 4 << 20;
constexpr std::size_t HUGE_PAGE = 2 << 20;

std::shared_ptr<char> new_block(std::size_t size) {
  // Mapped with room to align it to a huge page; the ends beyond it are given back.
  void* mapped =
      ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  if (aligned != start) ::munmap(mapped, aligned - start);
  const std::size_t tail = start + size + HUGE_PAGE - (aligned + size);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* block = reinterpret_cast<char*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);  // advice only: without it the block still works
  return std::shared_ptr<char>(block, [size](char* b) { ::munmap(b, size); });
}

// Allocates one object, with its shared count, in room set aside in a text block; a request it
// cannot meet there goes to the heap. The shared count keeps a copy of the allocator, which holds
// the block until the count itself is gone.
template <class T>
struct InBlock {
  using value_type = T;
  InBlock(std::shared_ptr<char> block, char* at, std::size_t room)
      : block(std::move(block)), at(at), room(room) {}
  template <class U>
  InBlock(const InBlock<U>& other) : block(other.block), at(other.at), room(other.room) {}

  T* allocate(std::size_t n) {
    if (n > room / sizeof(T) || reinterpret_cast<std::uintptr_t>(at) % alignof(T) != 0)
      return static_cast<T*>(::operator new(n * sizeof(T)));
    return reinterpret_cast<T*>(at);
  }
  void deallocate(T* object, std::size_t) noexcept {
    if (reinterpret_cast<char*>(object) != at) ::operator delete(object);
  }
  template <class U>
  bool operator==(const InBlock<U>& other) const {
    return at == other.at;
  }
  template <class U>
  bool operator!=(const InBlock<U>& other) const {
    return at != other.at;
  }

  std::shared_ptr<char> block;
  char* at;
  std::size_t room;
};

}  // namespace

std::string Retrieval::Indexed::revision_hex() const {
  return crypto::hex(std::string_view(revision.data(), revision.size()));
}

std::shared_ptr<const char> Retrieval::Workspace::keep(std::string_view text) {
  if (!blocks || text.size() > TEXT_BLOCK / 8) {
    std::shared_ptr<char[]> own(new char[text.size()]);
    std::copy(text.begin(), text.end(), own.get());
    return std::shared_ptr<const char>(own, own.get());
  }
  char* at = take(text.size(), 1);
  std::copy(text.begin(), text.end(), at);
  return std::shared_ptr<const char>(block, at);
}

std::shared_ptr<Retrieval::Indexed> Retrieval::Workspace::make_entry() {
  if (!blocks) return std::make_shared<Indexed>();
  // Room for the entry and its shared count, which holds a little more than the entry.
  constexpr std::size_t ROOM = sizeof(Indexed) + 128;
  char* at = take(ROOM, alignof(std::max_align_t));
  return std::allocate_shared<Indexed>(InBlock<Indexed>(block, at, ROOM));
}

char* Retrieval::Workspace::take(std::size_t bytes, std::size_t align) {
  std::size_t at = (used + align - 1) / align * align;
  if (!block || at > size || size - at < bytes) {
    block = new_block(TEXT_BLOCK);
    size = TEXT_BLOCK;
    at = 0;
  }
  used = at + bytes;
  return block.get() + at;
}

std::shared_ptr<const Retrieval::Indexed> Retrieval::_index(const Json& record, bool archived) {
  const Json& body = member(record, "body");
  const Json& revision = member(record, "revision");
  const std::string raw =
      revision.is_string() ? raw_digest(revision.get_ref<const std::string&>()) : std::string();
  Workspace room(false);
  return _index(record, body.is_string() ? body.get_ref<const std::string&>() : std::string_view(),
                raw, archived, room);
}

bool Retrieval::Indexed::has_tag(std::string_view folded_tag) const {
  for (std::size_t start = 0; start < tags.size();) {
    const std::size_t end = tags.find('\n', start);
    if (tags.substr(start, end - start) == folded_tag) return true;
    start = end + 1;
  }
  return false;
}

std::shared_ptr<const Retrieval::Indexed> Retrieval::_index(const Json& front,
                                                            std::string_view body,
                                                            std::string_view revision,
                                                            bool archived, Workspace& room) {
  auto entry = room.make_entry();
  entry->archived = archived;
  if (revision.size() == entry->revision.size())
    std::copy(revision.begin(), revision.end(), entry->revision.begin());

  const auto canonical_or_empty = [&](const char* name) {
    auto found = front.find(name);
    return found == front.end() ? std::string("{}") : _json(*found);
  };
  const Json& source = member(front, "source");
  std::string& folded = room.folded;
  folded.clear();
  const auto field = [&](std::size_t i, const auto& fold) {
    entry->bounds[i] = static_cast<std::uint32_t>(folded.size());
    fold();
    folded += '\n';
  };
  field(0, [&] { fold_into(member(front, "title"), folded); });
  field(1, [&] { text::normalize_append(joined(front, "aliases"), folded); });
  field(2, [&] { text::normalize_append(joined(front, "tags"), folded); });
  field(3, [&] { text::normalize_append(canonical_or_empty("properties"), folded); });
  field(4, [&] { text::normalize_append(canonical_or_empty("contact"), folded); });
  field(5, [&] { text::normalize_append(canonical_or_empty("user_profile"), folded); });
  field(6, [&] {
    text::normalize_append(
        joined(front, "sources", source.is_string() ? source.get<std::string>() : std::string()),
        folded);
  });
  field(7, [&] { room.body_well_formed = text::normalize_append(body, folded); });
  entry->bounds[8] = static_cast<std::uint32_t>(folded.size());
  _sign(folded, entry->signature);

  // The keys' texts go after the fields, as (start, size) until the whole text is kept.
  std::array<std::pair<std::size_t, std::size_t>, 8> keys{};
  const auto key = [&](std::size_t i, const auto& append) {
    const std::size_t start = folded.size();
    append();
    keys[i] = {start, folded.size() - start};
  };
  // Texts kept as they stand (not folded); a value of another type in its JSON text.
  const auto put_text = [&](const Json& value) {
    if (value.is_string()) {
      folded += value.get_ref<const std::string&>();
    } else {
      folded += text_of(value);
    }
  };
  key(0, [&] { put_text(member(front, "id")); });
  key(1, [&] { fold_into(member(front, "collection"), folded); });
  key(2, [&] { fold_into(member(front, "kind"), folded); });
  const Json& status = member(front, "status");
  key(3, [&] {
    if (status.is_null()) {
      folded += "active";
    } else {
      fold_into(status, folded);
    }
  });
  key(4, [&] { fold_into(member(front, "certainty"), folded); });
  const Json& tags = member(front, "tags");
  key(5, [&] {
    if (!tags.is_array()) return;
    for (const auto& tag : tags) {
      fold_into(tag, folded);
      folded += '\n';
    }
  });
  const Json& created = member(front, "created_at");
  const Json* updated_at = &member(front, "updated_at");
  if (updated_at->is_null() || *updated_at == "") updated_at = &created;
  const Json& updated = *updated_at;
  key(6, [&] { put_text(created); });
  key(7, [&] {
    if (updated != created) put_text(updated);
  });

  entry->folded = room.keep(folded);
  const char* const kept = entry->folded.get();
  const auto view = [&](std::size_t i) {
    return std::string_view(kept + keys[i].first, keys[i].second);
  };
  entry->id = view(0);
  entry->collection = view(1);
  entry->kind = view(2);
  entry->status = view(3);
  entry->certainty = view(4);
  entry->tags = view(5);
  entry->created_text = view(6);
  entry->updated_text = view(7);

  entry->properties = member(front, "properties");
  if (entry->properties.is_object() && entry->properties.empty()) entry->properties = nullptr;
  entry->created = instant(created);
  entry->updated = updated_at == &created ? entry->created : instant(updated);

  entry->body_size = body.size();
  return entry;
}

}  // namespace tessalin
