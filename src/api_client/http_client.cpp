#include "api_client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>

namespace zeq::api_client {

namespace {

// libcurl asks for one global initialisation before any handle exists; the
// client is made at start-up, before command threads run.
void init_curl_once() {
  static const bool initialised = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("cannot initialise libcurl");
    return true;
  }();
  (void)initialised;
}

// Where a reply body goes while it arrives: it may not grow past the bound.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* target) noexcept {
  auto* sink = static_cast<BodySink*>(target);
  const size_t length = size * count;
  // A chunked body, or one longer than it declared, is cut off here: a short
  // count makes libcurl end the transfer and drop the connection unread.
  if (length > max_reply_bytes - std::min(sink->body->size(), max_reply_bytes)) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->body->append(data, length);
    return length;
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
}

std::string too_large_description() {
  return "the reply body is larger than " + std::to_string(max_reply_bytes) + " bytes; the rest was not read";
}

int abort_check(void* aborting, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(aborting)->load() ? 1 : 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

// One easy handle. It is used by one thread at a time and keeps its connection
// to the service open for the next request that takes it.
struct HttpClient::Handle {
  CURL* curl = curl_easy_init();
  ~Handle() { curl_easy_cleanup(curl); }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { init_curl_once(); }

HttpClient::~HttpClient() = default;

void HttpClient::abort_all() { aborting_ = true; }

std::unique_ptr<HttpClient::Handle> HttpClient::take_handle() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      // Reset keeps the handle's open connections; only the options go.
      curl_easy_reset(handle->curl);
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  if (!handle->curl) throw std::runtime_error("cannot create a libcurl handle");
  return handle;
}

void HttpClient::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(idle_mutex_);
  idle_.push_back(std::move(handle));
}

HttpReply HttpClient::post_json(const std::string& url, const std::string& body,
                                const std::vector<std::string>& headers) {
  HttpReply reply;
  if (aborting_) {
    reply.outcome = HttpReply::Outcome::not_sent;
    reply.failure = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    return reply;
  }

  HeaderList header_lines;
  header_lines.add("Content-Type: application/json");
  // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
  header_lines.add("Expect:");
  for (const auto& line : headers) header_lines.add(line);

  auto handle = take_handle();
  CURL* curl = handle->curl;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines.list);
  BodySink sink{&reply.body};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A reply that declares a longer body is refused before its body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Signals cannot be used for time-outs in a threaded program.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_check);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &aborting_);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle must not keep pointers into this frame once it is idle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  give_back(std::move(handle));

  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    reply.outcome = HttpReply::Outcome::body_broken;
    reply.failure = too_large_description();
    reply.body.clear();
    reply.body.shrink_to_fit();
  } else if (code != CURLE_OK) {
    reply.outcome = reply.status == 0 ? HttpReply::Outcome::not_sent : HttpReply::Outcome::body_broken;
    reply.failure = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  }
  return reply;
}

}  // namespace zeq::api_client
