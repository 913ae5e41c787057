#pragma once
// One plain HTTP request through libcurl for tests, never following redirects.
// Threads: callable from any thread (curl_global_init is done once, thread-safely).

#include <map>
#include <string>

namespace corvandel::testing {

struct HttpAnswer {
    int curlCode = 0;  // CURLcode; 0 when an answer arrived
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

HttpAnswer httpFetch(const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// application/x-www-form-urlencoded, the way a browser posts a form.
std::string formEncode(const std::map<std::string, std::string>& fields);
// The decoded value of query member `name` of `url` (first one), or "" when absent.
std::string queryValue(const std::string& url, const std::string& name);
// The value of attribute `name` in the first tag of `html` that also contains `marker`.
std::string htmlAttribute(const std::string& html, const std::string& marker, const std::string& name);
// Where the answer to approving or cancelling a sign-in sends the browser on to (its refresh
// address), or "" when it is not such a page.
std::string callbackAddress(const HttpAnswer& answer);

}  // namespace corvandel::testing
