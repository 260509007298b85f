#include "longbridge/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace longbridge::http {
namespace {

#ifdef VRL_TEST_SEAMS
std::mutex authority_mutex;
std::string extra_authority;
#endif

struct Transfer {
  long status = 0;
  bool head_done = false;
  bool accept_body = true;
  bool too_large = false;
  std::string body;
};

// A head line of the final response: the empty line ends it. Interim 1xx heads start over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->head_done = true;
  } else if (line.starts_with("HTTP/")) {
    t->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      long status = 0;
      for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
      }
      t->status = status;
      t->accept_body = status >= 200 && status <= 299;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Ending the transfer here is how a refused status leaves its body unread.
  if (!t->accept_body) return 0;
  // A peer that keeps sending would otherwise fill memory for the whole time limit.
  if (size * count > MAX_BODY_BYTES - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handles kept between requests, each with the connections its last request left open, so that
// a read need not wait for a new connection (and, to the broker, a new TLS session) every time.
// A handle is reset to no options when it comes back (its request's headers and body are gone
// by then); only its open connections carry over.
class KeptHandles {
 public:
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < KEPT) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr std::size_t KEPT = 4;  // as many as the requests that run at once, at most
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

KeptHandles& kept_handles() {
  static KeptHandles& handles = *new KeptHandles;  // never destroyed: requests may run at exit
  return handles;
}

struct GiveBack {
  void operator()(CURL* h) const { kept_handles().give_back(h); }
};

}  // namespace

std::string bearer(std::string_view access_token) { return "Bearer " + std::string(access_token); }

std::string_view data_centre(std::string_view access_token) { return access_token.starts_with("us_") ? "us" : "ap"; }

std::expected<Response, SendError> send(const Request& request) { return send(request, TOTAL_TIMEOUT); }

std::expected<Response, SendError> send(const Request& request, std::chrono::milliseconds limit) {
  global_init_once();
  // libcurl reads 0 as no limit at all.
  limit = std::clamp(limit, std::chrono::milliseconds(1), TOTAL_TIMEOUT);
  std::unique_ptr<CURL, GiveBack> handle(kept_handles().take());
  if (!handle) return std::unexpected(SendError::client_unavailable);
  CURL* h = handle.get();
  // Only a read rides a kept connection. curl sends a request again by itself when the kept
  // connection it went out on turns out closed, and an order or a cancel must never go twice
  // behind our back, so those have a connection of their own that nothing uses after them.
  const bool may_reuse = request.method == "GET";

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw_headers);
      return std::unexpected(SendError::client_unavailable);
    }
    raw_headers = next;
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);

  Transfer transfer;
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, may_reuse ? 0L : 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, may_reuse ? 0L : 1L) == CURLE_OK;
  if (ok && !request.body.empty())
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
#ifdef VRL_TEST_SEAMS
  {
    std::lock_guard lock(authority_mutex);
    if (ok && !extra_authority.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, extra_authority.c_str()) == CURLE_OK;
  }
#endif
  if (!ok) return std::unexpected(SendError::client_unavailable);

  const CURLcode done = curl_easy_perform(h);
  if (!transfer.head_done) return std::unexpected(SendError::not_sent);
  Response response{transfer.status, {}, done == CURLE_OK && !transfer.too_large};
  if (transfer.accept_body) response.body = std::move(transfer.body);
  else response.body_complete = true;
  return response;
}

#ifdef VRL_TEST_SEAMS
void trust_authority_for_tests(std::string pem_file) {
  std::lock_guard lock(authority_mutex);
  extra_authority = std::move(pem_file);
}

std::string authority_for_tests() {
  std::lock_guard lock(authority_mutex);
  return extra_authority;
}
#endif

}  // namespace longbridge::http
