// The tests' HTTP client over libcurl: one kept-alive connection, bounded requests.
#include "support/http_client.hpp"

#include <curl/curl.h>

namespace pak::test {

namespace {
// libcurl's write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the whole chunk size, since returning less makes curl end the transfer with a write
// error.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

// curl_ stays null when init fails; get() then answers with an error instead of using it.
HttpClient::HttpClient() : curl_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpClient::get(const std::string& url) {
  HttpResponse r;
  auto* c = static_cast<CURL*>(curl_);
  if (c == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for its timeouts, which it may otherwise do.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    r.error = curl_easy_strerror(code);
    return r;
  }
  // Reached only after a completed transfer, so a failed request keeps status 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace pak::test
