/*
 * Makes and checks Ed25519 signatures over a message and computes SHA-256 digests as hex text,
 * using OpenSSL's EVP calls. Verification decodes the Base64 key and signature, checks their raw
 * lengths and then hands both to OpenSSL. Signing and public key derivation both begin by turning
 * PEM text or a Base64 seed into a key object, and they encode their raw result in the Base64 form
 * that verification reads. Failures come back as false or an empty optional. Where there is an
 * `error` argument it is written on failure alone, so its old content survives a success.
 */
#include "core/update/UpdateSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

namespace corvandel {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on each early return below; unique_ptr
// does not call them for a null pointer.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Keeps what lies between the first and last character that is not white space: "  ab\n" finds
// positions 2 and 3 and keeps 3 - 2 + 1 = 2 characters.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of white space alone ends here, because substr() with npos as its start would throw.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lowerHex(const unsigned char* bytes, unsigned int count)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < count; ++i) {
        hex.push_back(kHex[bytes[i] >> 4]);
        hex.push_back(kHex[bytes[i] & 0xf]);
    }
    return hex;
}

// Returns a null key with `error` already set on failure, so callers test the key and pass the
// error on unchanged.
Key privateKeyFrom(const std::string& privateKey, std::string& error)
{
    const std::string text = trimmed(privateKey);
    // A text that starts like PEM is judged as PEM alone. Trying it as a seed afterwards would be
    // pointless, since "-" is not in the alphabet decodeBase64() accepts.
    if (text.rfind("-----BEGIN", 0) == 0) {
        // The BIO reads directly from the memory of `text` without copying it, so `text` has to
        // outlive the BIO.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        // PEM can carry other kinds of key, RSA for example. Turning them away here keeps the
        // fixed signature and public key sizes used below correct.
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
            error = "the PEM text is not an Ed25519 private key";
            return nullptr;
        }
        return key;
    }
    auto seed = decodeBase64(text);
    if (!seed || seed->size() != kKeyBytes) {
        error = "the private key is neither PEM nor the Base64 of a 32-byte seed";
        return nullptr;
    }
    Key key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed->data()), seed->size()));
    if (!key)
        error = "OpenSSL refused the private key";
    return key;
}

}  // namespace

std::optional<std::string> decodeBase64(const std::string& text_)
{
    const std::string text = trimmed(text_);
    // Four characters stand for three bytes, so a length that is not a multiple of four is
    // malformed.
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // The text has at least four characters here, so the index stays in range. A third "=" is not
    // counted and is then rejected by the loop below.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Checking the alphabet before decoding makes an "=" or a line break in the middle of the text
    // yield nothing.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const unsigned char c = text[i];
        if (!std::isalnum(c) && c != '+' && c != '/')
            return std::nullopt;
    }
    // For a 32-byte key the text has 44 characters with one "=": the buffer gets 44 / 4 * 3 = 33
    // bytes, and 33 - 1 = 32 remain at the end.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts the bytes that padding stands for; drop them.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

std::string encodeBase64(const std::string& bytes)
{
    // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count: 32
    // bytes need 4 * 11 + 1 = 45, and the text is then cut to 44.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool verifySignature(const std::string& message, const std::string& signatureBase64, const std::string& publicKeyBase64,
    std::string& error)
{
    auto rawKey = decodeBase64(publicKeyBase64);
    if (!rawKey || rawKey->size() != kKeyBytes) {
        error = "the program has no valid update key built in";
        return false;
    }
    auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureBytes) {
        error = "the update's signature is malformed";
        return false;
    }
    Key key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
    if (!key) {
        error = "the program's update key is not usable";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
    // call. OpenSSL reports errors other than a mismatch with values besides 0, some of them
    // negative, so the results are compared with 1 and not merely tested for non-zero.
    const bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    if (!valid)
        error = "the update's signature does not match its signed details";
    return valid;
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& file, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    std::vector<char> block(64 * 1024);
    // The last read is usually short and puts the stream in a failed state, yet gcount() still
    // gives its bytes. Hashing them before the loop tests the stream again keeps the tail: 150000
    // bytes arrive as 65536, 65536 and 18928.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count > 0 && EVP_DigestUpdate(context.get(), block.data(), count) != 1) {
            error = "cannot compute the checksum of " + file.string();
            return std::nullopt;
        }
    }
    // A normal end of file sets the fail bit too, so bad() is what tells a read error apart.
    // Without this test the digest of a partly read file could be returned.
    if (in.bad()) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        error = "cannot compute the checksum of " + file.string();
        return std::nullopt;
    }
    return lowerHex(digest, length);
}

std::optional<std::string> sha256Of(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return lowerHex(digest, length);
}

std::optional<std::string> signMessage(const std::string& message, const std::string& privateKey, std::string& error)
{
    Key key = privateKeyFrom(privateKey, error);
    if (!key)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::string signature(kSignatureBytes, '\0');
    // `length` goes in as the room available and comes back as the bytes written, hence the resize
    // before encoding.
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        error = "OpenSSL could not sign";
        return std::nullopt;
    }
    signature.resize(length);
    return encodeBase64(signature);
}

std::optional<std::string> publicKeyOf(const std::string& privateKey, std::string& error)
{
    Key key = privateKeyFrom(privateKey, error);
    if (!key)
        return std::nullopt;
    std::string raw(kKeyBytes, '\0');
    std::size_t length = raw.size();
    // Works for both key forms, as a private key object made from a seed can give its public half.
    // The 32 raw bytes become 44 characters, the form verifySignature() takes as its key.
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1) {
        error = "OpenSSL could not derive the public key";
        return std::nullopt;
    }
    raw.resize(length);
    return encodeBase64(raw);
}

}  // namespace corvandel
