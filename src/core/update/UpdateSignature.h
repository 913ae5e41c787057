#pragma once
// Ed25519 signatures of updates' signed details, and the archive checksum they name (OpenSSL). Keys
// and signatures travel as Base64 of their raw bytes: a 32-byte public key, a 32-byte private
// seed, a 64-byte signature.
//
// Threads: pure functions, any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvandel {

// Strict Base64 (with padding; surrounding white space allowed); nothing when malformed.
std::optional<std::string> decodeBase64(const std::string& text);
std::string encodeBase64(const std::string& bytes);

// True only when `signatureBase64` is a valid signature of `message` by the key. `error` says why not.
bool verifySignature(const std::string& message, const std::string& signatureBase64, const std::string& publicKeyBase64,
    std::string& error);

// Lower-case hex of the SHA-256 of the file's content, read in small pieces; nothing (and `error`)
// when the file cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file, std::string& error);
// The same of bytes already in memory; nothing when OpenSSL cannot compute it.
std::optional<std::string> sha256Of(const std::string& bytes);

// For the signing tool and tests. `privateKey` is a PEM private key or the Base64 of a raw seed.
// Nothing (and `error`) when the key cannot be used.
std::optional<std::string> signMessage(const std::string& message, const std::string& privateKey, std::string& error);
std::optional<std::string> publicKeyOf(const std::string& privateKey, std::string& error);

}  // namespace corvandel
