#pragma once
// A request as the local service's routes see it and the answer they give. ServiceServer fills the
// request from what it read and writes the answer.
// Threads: plain values; a request and its answer belong to the thread serving them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvandel::service {

struct HttpRequest {
    std::string method;                                        // as sent, e.g. "GET"
    std::string target;                                        // as sent, e.g. "/connect/x?state=s"
    std::string path;                                          // the target's path, percent-decoded
    int version = 11;                                          // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    // Query members, then the fields of a form body; both decoded.
    std::vector<std::pair<std::string, std::string>> params;
    std::string body;  // empty unless the request was admitted with its body
    // The Range header's ranges as (first, last) byte offsets, -1 for one not given ("bytes=-500"
    // is (-1, 500), the last 500 bytes); empty without one. rangesMalformed: a Range that says none.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    bool rangesMalformed = false;
    int localPort = 0;  // the port the request was sent to

    // Header names are compared without regard to letter case.
    bool has_header(std::string_view name) const;
    std::size_t get_header_value_count(std::string_view name) const;
    // The `index`th value of that header; "" when there is none.
    std::string get_header_value(std::string_view name, std::size_t index = 0) const;
    // The first value of that parameter; "" when there is none.
    std::string get_param_value(std::string_view name) const;
};

// Writes `length` bytes of an answer from `offset` to `out` (replacing what it held); false when
// they cannot be had, which ends the connection.
using ContentProvider = std::function<bool(std::uint64_t offset, std::size_t length, std::string& out)>;

struct HttpResponse {
    int status = -1;  // -1: 200
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // An answer made while it is written instead of `body`.
    std::uint64_t providedBytes = 0;
    ContentProvider provider;
    bool closeConnection = false;  // the connection ends once this answer is written
    bool dropConnection = false;   // the connection ends without any answer

    void set_header(std::string name, std::string value);
    void set_content(std::string content, const std::string& contentType);
    void set_content_provider(std::uint64_t length, const std::string& contentType, ContentProvider content);
};

// %XX sequences decoded (others left as they are); with plusIsSpace, "+" too, as in a query.
std::string percentDecode(std::string_view text, bool plusIsSpace);
// "a=1&b=2" members, decoded, added to `params`.
void addQueryMembers(std::string_view text, std::vector<std::pair<std::string, std::string>>& params);
// The Range header value "bytes=..." as (first, last) pairs; false when it is not one.
bool parseRanges(std::string_view text, std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);

}  // namespace corvandel::service
