/*
 * Builds the address that starts a sign-in in the browser and judges the address the browser comes
 * back with. create() draws a random verifier and state, derives the challenge from the verifier
 * and puts challenge, state and device name into the query; the verifier itself stays out of that
 * address. answer() first checks the form of the returned address with isCallback(), then compares
 * its state with the stored one, and looks for a code after that. libcurl takes the addresses
 * apart, while the query is split and decoded here from its escaped text.
 */
#include "core/upload/BrowserSignIn.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace corvandel {

namespace {

// Encodes as ordinary Base64 and then swaps "+" and "/" for "-" and "_" and drops "=". 32 bytes
// give 44 characters with one "=", so 43 remain; 16 bytes give 24 with two, so 22 remain.
std::string base64UrlWithoutPadding(const unsigned char* bytes, std::size_t count)
{
    std::vector<unsigned char> encoded(4 * ((count + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(encoded.data(), bytes, static_cast<int>(count));
    std::string text;
    for (int i = 0; i < length; ++i) {
        char c = static_cast<char>(encoded[static_cast<std::size_t>(i)]);
        if (c == '=')
            continue;
        text.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return text;
}

// Nothing when the generator fails: a verifier must never be predictable.
std::optional<std::string> random(std::size_t byteCount)
{
    std::vector<unsigned char> bytes(byteCount);
    if (RAND_bytes(bytes.data(), static_cast<int>(byteCount)) != 1)
        return std::nullopt;
    return base64UrlWithoutPadding(bytes.data(), bytes.size());
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
// into "%C3%A9".
std::string percentEncoded(std::string_view text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            // char may be signed; without the cast a byte above 0x7F could give a negative index
            // into `digits`.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two characters must follow the "%". "%4" has size 2 and stops here, while "%41" has size
        // 3, goes on and yields 4 * 16 + 1 = 65, the letter "A".
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment steps over the "%".
        i += 2;
    }
    return out;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The callback uses the program's own scheme, which the URL parser refuses unless told otherwise.
UrlHandle parsed(std::string_view url, unsigned int flags)
{
    UrlHandle handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) {
        // The deleter is a function pointer, so even an empty handle has to be given one.
        return UrlHandle(nullptr, curl_url_cleanup);
    }
    return handle;
}

std::optional<std::string> part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    // With flags 0 libcurl returns the part with its escapes intact, which lets queryItems() split
    // before it decodes.
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value = text;
    // libcurl allocated the text, so it goes back through curl_free() once it has been copied.
    curl_free(text);
    return value;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // none for an item without "=" or with a broken escape
};

// Splits at "&" first and decodes each piece afterwards, so a "%26" inside a value does not cut it
// in two. An empty query gives one item with an empty name.
std::vector<QueryItem> queryItems(std::string_view query)
{
    std::vector<QueryItem> items;
    std::size_t start = 0;
    // The comparison includes the end so that a query ending in "&" still yields its last, empty
    // item. After the final item `start` is size + 1, which ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        QueryItem parsedItem;
        // A name with a broken escape is kept as written, whereas a value with one becomes none
        // and so cannot match or be used in answer().
        parsedItem.name = percentDecoded(item.substr(0, equals)).value_or(std::string(item.substr(0, equals)));
        if (equals != std::string_view::npos)
            parsedItem.value = percentDecoded(item.substr(equals + 1));
        items.push_back(std::move(parsedItem));
        start = end + 1;
    }
    return items;
}

}  // namespace

std::optional<BrowserSignIn> BrowserSignIn::create(std::string_view serverUrl, std::string_view deviceName)
{
    auto verifier = random(32);
    auto state = random(16);
    if (!verifier || !state)
        return std::nullopt;
    const std::string codeChallenge = challenge(*verifier);
    if (codeChallenge.empty())
        return std::nullopt;

    UrlHandle url = parsed(serverUrl, 0);
    if (!url)
        return std::nullopt;
    // The connect page lies below the server address's own path, one slash between.
    std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    // A server path of "/rec" becomes "/rec/connect/mac", and "/" becomes "/connect/mac".
    if (path.empty() || path.back() != '/')
        path += '/';
    path += connectPath;
    // The challenge is base64url and needs no escaping; the device name is free text, and an "&"
    // in it would otherwise start a new item.
    const std::string query = "challenge=" + codeChallenge + "&state=" + percentEncoded(*state) +
        "&device=" + percentEncoded(deviceName) + "&app=" + std::string(scheme);
    // The query is appended as written: the parser would rewrite its escapes in lower case.
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Read after the server address's own query and fragment are removed, so the "?" added below
    // begins the one query and nothing follows it.
    auto address = part(url.get(), CURLUPART_URL);
    if (!address || !part(url.get(), CURLUPART_HOST))
        return std::nullopt;
    return BrowserSignIn(std::move(*verifier), std::move(*state), *address + "?" + query, std::string(serverUrl));
}

// Hashes the verifier's 43-character text, not the 32 random bytes behind it. The 32-byte digest
// gives 43 characters again.
std::string BrowserSignIn::challenge(std::string_view verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return base64UrlWithoutPadding(digest, length);
}

bool BrowserSignIn::isCallback(std::string_view url)
{
    // Read as written: a URL parser would decode an escaped host ("signed%2Din") or take an empty
    // host ("corvandel:///signed-in") for a path, and either would pass for the callback.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view urlScheme = url.substr(0, colon);
    // A scheme begins with a letter; digits, "+", "-" and "." count from the second character on.
    for (std::size_t i = 0; i < urlScheme.size(); ++i) {
        const char c = urlScheme[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other))
            return false;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return false;
    rest.remove_prefix(2);
    // The host is what remains after three cuts in this order: at the first "/", "?" or "#", after
    // the last "@", and before the port. "u@Signed-In:80/x" shrinks to "u@Signed-In:80", then
    // "Signed-In:80", then "Signed-In".
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        const std::string_view port = authority.substr(portColon + 1);
        // A colon with nothing after it passes as a port too. "signed-in:8x" keeps its ending and
        // so fails the comparison below.
        if (port.find_first_not_of("0123456789") == std::string_view::npos)
            authority = authority.substr(0, portColon);
    }
    return lowerCase(std::string(urlScheme)) == scheme && lowerCase(std::string(authority)) == host;
}

BrowserSignIn::Answer BrowserSignIn::answer(std::string_view url) const
{
    if (!isCallback(url))
        return Answer::stale();
    UrlHandle handle = parsed(url, CURLU_NON_SUPPORT_SCHEME);
    const std::vector<QueryItem> items =
        handle ? queryItems(part(handle.get(), CURLUPART_QUERY).value_or("")) : std::vector<QueryItem>{};

    // When a name is repeated the first item counts, even if its value is none.
    auto first = [&items](std::string_view name) -> const QueryItem* {
        for (const auto& item : items) {
            if (item.name == name)
                return &item;
        }
        return nullptr;
    };
    const QueryItem* stateItem = first("state");
    // The state is compared before the code is looked at, so a callback of another attempt can
    // neither complete nor cancel this one. An address libcurl cannot parse has no items and ends
    // here as well.
    if (!stateItem || !stateItem->value || *stateItem->value != state_)
        return Answer::stale();
    const QueryItem* codeItem = first("code");
    // With the right state, a code that is absent, empty or wrongly escaped means the sign-in was
    // cancelled.
    if (codeItem && codeItem->value && !codeItem->value->empty())
        return Answer::withCode(*codeItem->value);
    return Answer::cancelled();
}

}  // namespace corvandel
