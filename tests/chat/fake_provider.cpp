/*
 * Answers HTTP or HTTPS requests on a loopback port from a queue of prepared replies, and builds
 * the certificates and JSON bodies that go with them. An accept thread hands each connection to a
 * new thread, which reads one request, appends it to a shared list, takes the next reply, waits if
 * told to, writes and closes. One mutex guards the queue, the list, the thread handles and the two
 * flags, and a condition variable cuts waits short. Push a reply before the request that needs it,
 * because an empty queue answers at once.
 */
#include "tests/chat/fake_provider.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <stdexcept>

namespace tessalin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// ---- Test certificates ----

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void _require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Adds one extension given in OpenSSL's configuration syntax. The public key must already be set,
// since the value "hash" is computed from it, and signing must come later, since the signature
// covers the extensions. X509_add_ext stores a copy, so the local one is freed here.
void _extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  _require(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Builds an unsigned certificate; with a null issuer it names itself as issuer. The caller adds
// extensions and signs last, because a later change would break the signature.
Cert _certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                  EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  _require(cert != nullptr, "new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string _pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string _pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher the key is written unencrypted, so the TLS context loads it without a
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// ---- The server ----

constexpr std::size_t MAX_REQUEST = 64 * 1024 * 1024;

void _socket_timeouts(tcp::socket& socket) {
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// Both certificates are signed with the authority's key, so a client that trusts the authority's
// PEM can verify the server's. Their serials differ because one issuer must not reuse a number.
TestCertificates make_certificates(const std::string& hosts) {
  Key authority_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  _require(authority_key && server_key, "key");
  Cert authority = _certificate(authority_key.get(), "Tessalin test authority", nullptr, nullptr, 1);
  _extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  _extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  _extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, or zero on failure.
  _require(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "sign authority");

  Cert server = _certificate(server_key.get(), "fake provider", authority.get(), authority_key.get(), 2);
  _extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  _extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  // `hosts` goes to OpenSSL as it stands; text it cannot parse ends in the exception from
  // _extension.
  _extension(server.get(), authority.get(), NID_subject_alt_name, hosts);
  _require(X509_sign(server.get(), authority_key.get(), EVP_sha256()) > 0, "sign server");

  return TestCertificates{_pem(authority.get()), _pem(server.get()), _pem(server_key.get())};
}

Reply answer(const Json& message) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message;
  Json body = Json::object();
  body["choices"] = Json::array({choice});
  return Reply{200, platform::json::line(body)};
}

Json text_message(const std::string& content) {
  return Json::object({{"role", "assistant"}, {"content", content}});
}

// Arguments travel as a string inside the JSON. An object such as {"q": "tea"} is serialised
// first, while a string such as "{broken" goes through unchanged, which lets a test send malformed
// arguments.
Json calls_message(const std::vector<Call>& calls, const Json& content) {
  Json list = Json::array();
  for (const Call& call : calls) {
    Json function = Json::object();
    function["name"] = call.name;
    function["arguments"] = call.arguments.is_string() ? call.arguments.get<std::string>()
                                                       : platform::json::line(call.arguments);
    list.push_back(Json::object({{"id", call.id}, {"type", "function"}, {"function", function}}));
  }
  return Json::object({{"role", "assistant"}, {"content", content}, {"tool_calls", list}});
}

// Shared by the accept thread, the connection threads and the owner through a shared_ptr. `tls`
// and `port` are set before the first thread starts and are read without the lock; the members
// from `replies` down, and both flags, need it. `io` must stay declared before `acceptor`, which
// is built on it.
struct FakeProvider::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  unsigned short port = 0;

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool released = false;
  std::deque<Reply> replies;
  std::vector<Received> received;
  std::vector<std::thread> connections;

  // Locks the mutex itself, so the caller must not hold it.
  Reply next() {
    std::lock_guard<std::mutex> guard(mutex);
    if (replies.empty()) return Reply{500, R"({"error": "script exhausted"})"};
    Reply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }

  // Handles one request on a plain socket or a TLS stream. The request is recorded before its
  // reply is taken, so count() already includes a request whose answer is still held, and a test
  // can wait for that before calling release().
  template <class Stream>
  void exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_REQUEST);
    beast::error_code error;
    http::read(stream, buffer, parser, error);
    // An unreadable request, or a connection closed without one, is not recorded and uses up no
    // reply.
    if (error) return;
    const auto& request = parser.get();
    Received seen;
    seen.method = std::string(request.method_string());
    seen.target = std::string(request.target());
    for (const auto& field : request)
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    seen.body = request.body();
    seen.arrived = std::chrono::steady_clock::now();
    std::size_t index;
    {
      std::lock_guard<std::mutex> guard(mutex);
      // An index is kept rather than a reference, because another connection's push_back may
      // reallocate the vector.
      index = received.size();
      received.push_back(std::move(seen));
    }
    const Reply reply = next();
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> guard(mutex);
      // Only shutdown shortens a delay; release() does not. The mutex is free during the wait, so
      // other connections carry on.
      wake.wait_for(guard, reply.delay, [this] { return stopping; });
    }
    if (reply.hold) {
      std::unique_lock<std::mutex> guard(mutex);
      // `released` is never reset, so after one release() later held replies pass straight
      // through.
      wake.wait_for(guard, std::chrono::seconds(30), [this] { return stopping || released; });
    }
    if (reply.hang_up) {
      answered(index);
      return;
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    response.set(http::field::content_type, "application/json");
    // One exchange per connection: the client is told to open a new one for its next request.
    response.keep_alive(false);
    response.body() = reply.body;
    // Derives Content-Length from the body, so it must follow the assignment above.
    response.prepare_payload();
    http::write(stream, response, error);
    answered(index);
  }

  // Runs after the write, so a client may have its reply slightly before this time is set. Until
  // then the field holds the clock's epoch.
  void answered(std::size_t index) {
    std::lock_guard<std::mutex> guard(mutex);
    received[index].answered = std::chrono::steady_clock::now();
  }

  // Owns the socket for the whole connection; returning closes it.
  void serve(tcp::socket socket) {
    _socket_timeouts(socket);
    if (!tls) {
      exchange(socket);
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
    beast::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) return;  // the client refused the certificate
    exchange(stream);
    // Sends the TLS close notification, so the client sees an orderly end; a failure here changes
    // nothing already recorded.
    stream.shutdown(error);
  }
};

FakeProvider::FakeProvider(std::optional<TestCertificates> tls) : state_(std::make_shared<State>()) {
  if (tls) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certificate));
    state_->tls->use_private_key(asio::buffer(tls->key), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so servers can run side by side; the real number is
  // known only after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Listening has already begun, so a client may connect as soon as the constructor returns.
  acceptor_ = std::thread([state = state_] {
    for (;;) {
      tcp::socket socket(state->io);
      beast::error_code error;
      state->acceptor.accept(socket, error);
      // Locked only after accept returns, so a blocked accept never holds up the others. The flag
      // is tested before the error, so a failed accept also ends the loop during shutdown.
      std::lock_guard<std::mutex> guard(state->mutex);
      if (state->stopping) return;
      if (error) continue;
      state->connections.emplace_back(
          [state, socket = std::move(socket)]() mutable { state->serve(std::move(socket)); });
    }
  });
}

FakeProvider::~FakeProvider() {
  {
    // Setting the flag under the lock keeps a thread that is about to wait from missing the
    // wake-up.
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // A connection of our own wakes the blocked accept, which then sees the flag.
  try {
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state_->port));
  } catch (const std::exception&) {
  }
  // Joining the accept thread first makes the list of connections final.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    connections.swap(state_->connections);
  }
  // Joined without the lock, which these threads still need in order to finish.
  for (std::thread& connection : connections) connection.join();
}

void FakeProvider::push(Reply reply) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

// Locks once per reply, not for the batch, so a request arriving midway can already take an early
// one.
void FakeProvider::push(std::vector<Reply> replies) {
  for (Reply& reply : replies) push(std::move(reply));
}

void FakeProvider::release() {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->released = true;
  }
  state_->wake.notify_all();
}

unsigned short FakeProvider::port() const { return state_->port; }

std::string FakeProvider::url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(state_->port) + "/chat/completions";
}

// Returns a copy, which later requests do not change.
std::vector<Received> FakeProvider::requests() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->received;
}

std::size_t FakeProvider::count() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->received.size();
}

// An absent value removes the variable, which differs from setting it to an empty string. The
// environment belongs to the whole process, so other threads see the change too.
EnvGuard::EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied before the change, because setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace tessalin::testing
