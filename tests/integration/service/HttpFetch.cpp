/*
 * Runs single HTTP requests through libcurl for the tests and picks values out of the answers.
 * httpFetch sets up a handle, lets two callbacks fill the answer's body and headers while the
 * transfer runs, then adds the status. The remaining helpers work on plain strings: one builds
 * form bodies, the others read query parameters, HTML attributes and the target of a refresh page.
 * They report something not found as an empty string, so a caller can't tell it from an empty
 * value.
 */
#include "HttpFetch.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace corvandel::testing {

namespace {

// curl may deliver the body in several pieces, hence the append. Returning anything but the full
// byte count makes curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// curl passes one header line per call. The status line and the closing blank line hold no colon
// and are skipped. Names are stored in lower case, so look them up that way; a repeated header
// keeps its last value.
size_t appendHeader(char* data, size_t size, size_t count, void* target)
{
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' '))
            value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

std::string decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

HttpAnswer httpFetch(const std::string& method, const std::string& url,
    const std::map<std::string, std::string>& headers, const std::string& body)
{
    static std::once_flag once;
    // Global setup has to finish before the first handle is made; call_once also makes concurrent
    // first callers wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpAnswer answer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    // Without this, curl waits for "100 Continue" before large bodies; tests want the plain exchange.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Replaces only the method word. How curl treats the bodies still depends on the options
    // below.
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    // curl keeps a pointer to the body and does not copy it, so body must outlive the transfer.
    // The explicit size lets binary data with zero bytes through, and an empty POST or PUT still
    // goes out as a request with a body of length 0.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // A HEAD answer may announce a length but carries no body; without this curl would wait for
    // one.
    if (method == "HEAD")
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
    answer.curlCode = curl_easy_perform(curl.get());
    // Stays 0 when no response arrived; curlCode then tells why.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    // curl uses the header list during the transfer without copying it, so it can be freed only
    // now.
    curl_slist_free_all(list);
    return answer;
}

// Fields come out in the map's name order: a = "1 2" and b = "&" give "a=1%202&b=%26".
std::string formEncode(const std::map<std::string, std::string>& fields)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        char* n = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
        char* v = curl_easy_escape(nullptr, value.c_str(), static_cast<int>(value.size()));
        out += std::string(n) + "=" + v;
        curl_free(n);
        curl_free(v);
    }
    return out;
}

std::string queryValue(const std::string& url, const std::string& name)
{
    auto question = url.find('?');
    if (question == std::string::npos)
        return {};
    std::string query = url.substr(question + 1);
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        // Splitting comes before decoding, so an encoded "%26" stays inside its value. The first
        // matching name wins.
        std::string item = query.substr(start, end - start);
        auto equals = item.find('=');
        if (decode(item.substr(0, equals)) == name) {
            return equals == std::string::npos ? std::string() : decode(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return {};
}

std::string htmlAttribute(const std::string& html, const std::string& marker, const std::string& name)
{
    auto at = html.find(marker);
    if (at == std::string::npos)
        return {};
    // The marker may sit anywhere in the tag: searching back for "<" starts at the marker itself,
    // so "<video" and an attribute both work.
    auto open = html.rfind('<', at);
    auto close = html.find('>', at);
    if (open == std::string::npos || close == std::string::npos)
        return {};
    std::string tag = html.substr(open, close - open);
    auto attribute = tag.find(" " + name + "=\"");
    if (attribute == std::string::npos)
        return {};
    // The 3 covers the space, the equals sign and the opening quote: for src, the 6 characters of
    // ' src="'.
    auto begin = attribute + name.size() + 3;
    std::string value = tag.substr(begin, tag.find('"', begin) - begin);
    // Undo the page's HTML escaping of attribute values.
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, text] : entities) {
        for (auto pos = value.find(entity); pos != std::string::npos; pos = value.find(entity, pos + 1)) {
            value.replace(pos, std::string(entity).size(), text);
        }
    }
    return value;
}

}  // namespace corvandel::testing

namespace corvandel::testing {

// Reads the target out of a meta refresh tag: content "0;url=/next" gives "/next". A missing tag
// yields empty content, which then holds no "url=" and ends as an empty result too.
std::string callbackAddress(const HttpAnswer& answer)
{
    if (answer.status != 200)
        return {};
    const std::string content = htmlAttribute(answer.body, "http-equiv=\"refresh\"", "content");
    const auto url = content.find("url=");
    return url == std::string::npos ? std::string() : content.substr(url + 4);
}

}  // namespace corvandel::testing
