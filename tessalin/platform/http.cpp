// The libcurl client: one easy handle per request, wiped header lists.
#include "tessalin/platform/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "tessalin/errors.hpp"

namespace tessalin::platform::http {

namespace {

// Sends one HTTP request through libcurl and turns the answer into a Response. send first calls
// _start, which sets libcurl up once per process and keeps the outcome, so after a failed start
// later calls throw too. While curl_easy_perform runs, _header fills the response headers and
// _receive stores the body or cuts it into pieces for the sink. _receive shares a Received on
// send's stack: it stops a transfer by returning 0 and leaves the reason in `over` or `thrown`,
// which send reads afterwards.
void _start() {
  static std::once_flag started;
  static CURLcode status = CURLE_OK;
  std::call_once(started, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) throw IoFailure("The HTTP client failed to start");
}

// The pointers are borrowed from send's locals and from the request, which stay alive because the
// transfer finishes before send returns.
struct Received {
  Response* response = nullptr;
  std::size_t limit = 0;
  CURL* curl = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;  // null without one
  std::size_t taken = 0;                                        // body bytes taken so far
  std::string piece;                                            // gathered for the sink
  bool sinking = false;       // this answer's body goes to the sink
  const std::function<void(long, const Headers&)>* head = nullptr;  // null without one
  bool headed = false;        // `head` was called
  std::exception_ptr thrown;  // what the sink threw
};

std::size_t _receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  Response& response = *received->response;
  const std::size_t bytes = size * count;
  if (received->sink) {
    long status = 0;
    curl_easy_getinfo(received->curl, CURLINFO_RESPONSE_CODE, &status);
    // A 404 to a request with a sink therefore still lands in `body`, where the caller can read
    // the error text.
    received->sinking = status >= 200 && status <= 299;
    if (received->sinking && received->head && !received->headed) {
      received->headed = true;
      try {
        (*received->head)(status, response.headers);
      } catch (...) {
        received->thrown = std::current_exception();
        return 0;
      }
    }
  }
  // `taken` never passes `limit`, so this cannot wrap. With a limit of 10, 8 bytes taken and 5
  // arriving, room is 2: a stored body gets those 2 bytes, while a sink gets nothing from this
  // chunk.
  const std::size_t room = received->limit - received->taken;
  if (bytes > room) {
    if (!received->sinking) response.body.append(data, room);
    response.over = true;
    return 0;  // ends the transfer
  }
  received->taken += bytes;
  if (!received->sinking) {
    response.body.append(data, bytes);
    return bytes;
  }
  // No exception may cross libcurl: what the sink throws is kept and thrown again by send.
  try {
    std::string& piece = received->piece;
    if (piece.capacity() < SINK_PIECE) piece.reserve(SINK_PIECE);
    std::string_view rest(data, bytes);
    while (!rest.empty()) {
      // Never more than the piece still lacks, so it fills to exactly SINK_PIECE. With 1048000
      // bytes gathered and 16000 arriving, 576 complete the piece and 15424 start the next.
      const std::size_t part = std::min(rest.size(), SINK_PIECE - piece.size());
      piece.append(rest.substr(0, part));
      rest.remove_prefix(part);
      if (piece.size() == SINK_PIECE) {
        (*received->sink)(piece);
        // Counted only after the sink has returned, so a piece it threw on is not included.
        response.sunk += piece.size();
        piece.clear();
      }
    }
  } catch (...) {
    received->thrown = std::current_exception();
    return 0;
  }
  return bytes;
}

std::string_view _trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// One header line of the answer; a status line starts a new answer.
std::size_t _header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // Drops the headers of an interim answer such as "100 Continue", so that only the last
    // answer's remain.
    headers->clear();
    return bytes;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over; returning fewer than
  // `bytes` would abort the transfer.
  if (colon == std::string_view::npos) return bytes;
  const std::string_view name = _trim(line.substr(0, colon));
  if (!name.empty()) (*headers)[std::string(name)] = std::string(_trim(line.substr(colon + 1)));
  return bytes;
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// curl keeps its own copies of the header lines; they are wiped before they are freed.
struct HeaderCleanup {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item; item = item->next)
      OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
    curl_slist_free_all(list);
  }
};

}  // namespace

// "Content-Type" and "content-type" are neither less than the other, so the map treats them as one
// key.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

Request::~Request() {
  for (std::string& line : headers) OPENSSL_cleanse(line.data(), line.size());
}

Response send(const Request& request) {
  _start();
  const std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) throw IoFailure("The HTTP client failed to start");
  CURL* curl = handle.get();

  std::unique_ptr<curl_slist, HeaderCleanup> headers;
  // Without "Expect:" curl would wait for a "100 Continue" before a large body.
  std::vector<const char*> lines;
  // Only pointers are gathered, so no further copy of a header line arises here that would need
  // wiping.
  for (const std::string& line : request.headers) lines.push_back(line.c_str());
  lines.push_back("Expect:");
  for (const char* line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (!grown) throw std::bad_alloc();
    // Appending to an empty list returns its new head; later appends return the same head, which
    // is already owned. A failed append leaves the list to the owner, which wipes and frees it.
    if (!headers) headers.reset(grown);
  }

  std::string scheme = request.url.substr(0, request.url.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool https = scheme == "https";
  const long timeout = static_cast<long>(request.timeout.count());
  Response response;
  Received received;
  received.response = &response;
  received.limit = request.limit;
  received.curl = curl;
  received.sink = request.sink ? &request.sink : nullptr;
  // A `head` without a sink is ignored.
  received.head = request.sink && request.head ? &request.head : nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // The path goes out as the caller wrote it; "/./" and "/../" are the server's to judge.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  // Only this address is asked: no proxy from the environment, no redirect followed.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* authorities = std::getenv("SSL_CERT_FILE"); authorities && *authorities)
    curl_easy_setopt(curl, CURLOPT_CAINFO, authorities);
  // Keeps curl from using signals for its time-outs, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  if (request.idle) {
    // Less than 1 byte per second for `idle` seconds ends the exchange; no total time limit is set
    // in this case.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle->count()));
  } else {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
  }
  // The path goes out as the caller wrote it; "/./" and "/../" are the server's to judge.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // curl does not copy the list, so `headers` must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Changes only the verb; the body is still sent the way a POST sends it.
    if (request.method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // curl reads the body in place rather than copying it. The explicit size lets it contain zero
    // bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, _header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

  const CURLcode outcome = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // Stopping at the limit makes curl report a write error, which counts as `over` and not as a
  // failure.
  response.failed = outcome != CURLE_OK && !(outcome == CURLE_WRITE_ERROR && response.over);
  // Thrown only now, when curl's own frames are off the stack.
  if (received.thrown) std::rethrow_exception(received.thrown);
  // Hands on the remainder: a body of 2500000 bytes went out as two full pieces, leaving 402848
  // here.
  if (received.sinking && !response.failed && !response.over && !received.piece.empty()) {
    request.sink(received.piece);
    response.sunk += received.piece.size();
  }
  return response;
}

}  // namespace tessalin::platform::http
