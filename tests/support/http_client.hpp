// A blocking HTTP client for tests (libcurl), one connection kept alive across requests, every
// request bounded in time.
#pragma once

#include <string>

namespace pak::test {

struct HttpResponse {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::string error;  // the transfer's error when it failed
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`; at most 10 s per request, redirects not followed.
  HttpResponse get(const std::string& url);

 private:
  void* curl_;
};

}  // namespace pak::test
