/*
 * Turns raw bytes into text that can stand in URLs, HTML and tokens, and checks text that comes
 * back. Random bytes and SHA-256 digests are made as raw strings first, then pass through
 * base64Url or a hex loop to become printable. The checks accept or refuse whole strings and
 * change nothing. No function keeps state between calls, so they may be called in any order;
 * failures of OpenSSL's digest or generator surface as std::runtime_error.
 */
#include "service/ServiceText.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace corvandel::service {

namespace {

bool isAlnum(char c)
{
    // Plain ranges rather than std::isalnum, which depends on the locale and is undefined for
    // negative char values.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string sha256(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // The digest is binary and may hold zero bytes, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string base64Url(std::string_view bytes)
{
    // Four characters for every three bytes begun, plus the terminating zero that EVP_EncodeBlock
    // writes: 16 bytes need 4 * 6 + 1 = 25. The returned length leaves out that zero; dropping the
    // two "=" then gives 22 characters.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int length = EVP_EncodeBlock(
        out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        char c = static_cast<char>(out[static_cast<std::size_t>(i)]);
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
        else if (c == '=')
            continue;
        text.push_back(c);
    }
    return text;
}

std::string randomBytes(std::size_t byteCount)
{
    std::string bytes(byteCount, '\0');
    if (byteCount > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) != 1) {
        throw std::runtime_error("no secure random bytes");
    }
    return bytes;
}

std::string randomBase64Url(std::size_t byteCount)
{
    return base64Url(randomBytes(byteCount));
}

std::string sha256Base64Url(std::string_view text)
{
    // 32 digest bytes encode to 44 characters, the last a "=", so the result always has 43.
    return base64Url(sha256(text));
}

std::string sha256Hex(std::string_view text)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Unsigned, so that a byte from 0x80 up doesn't become a negative index into the digits.
    for (unsigned char c : sha256(text)) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string ownerProof(std::string_view nonce, int port, std::string_view secret)
{
    // The newlines keep the fields apart: without them nonce "1" with port 23 and nonce "12" with
    // port 3 would hash alike.
    return sha256Hex(
        "corvandel-service-proof\n" + std::string(nonce) + "\n" + std::to_string(port) + "\n" + std::string(secret));
}

std::string asciiLowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Works in one pass, so the "&" of an entity just written isn't escaped again; text already
// escaped is, "&lt;" becoming "&amp;lt;".
std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            // Multi-byte characters are encoded byte by byte: UTF-8 "é" gives "%C3%A9".
            auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
    }
    return out;
}

std::vector<std::string_view> pathPieces(std::string_view path)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t slash = path.find('/');
        // Without a slash this takes the whole rest. Empty pieces are kept: "a//b" gives "a", "",
        // "b", and an empty path gives one empty piece.
        pieces.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return pieces;
        path.remove_prefix(slash + 1);
    }
}

bool piecesAre(const std::vector<std::string_view>& pieces, std::initializer_list<std::string_view> pattern)
{
    // Equal sizes also keep `piece` within bounds in the loop below.
    if (pieces.size() != pattern.size())
        return false;
    auto piece = pieces.begin();
    for (const std::string_view wanted : pattern) {
        if (wanted == "*" ? piece->empty() : *piece != wanted)
            return false;
        ++piece;
    }
    return true;
}

bool isRecordingId(std::string_view text)
{
    if (text.size() != 24 || text.substr(0, 4) != "rec_")
        return false;
    for (char c : text.substr(4)) {
        if (!isAlnum(c))
            return false;
    }
    return true;
}

// Both bounds are inclusive, and padding with "=" is refused.
bool isBase64UrlText(std::string_view text, std::size_t minLength, std::size_t maxLength)
{
    if (text.size() < minLength || text.size() > maxLength)
        return false;
    for (char c : text) {
        if (!isAlnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool isCodeVerifier(std::string_view text)
{
    if (text.size() < 43 || text.size() > 128)
        return false;
    for (char c : text) {
        if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~')
            return false;
    }
    return true;
}

}  // namespace corvandel::service
