#pragma once
// Small text helpers of the local service: random tokens, SHA-256, base64url, HTML and URL escaping.
// Threads: all functions are pure (RAND_bytes is thread-safe in OpenSSL 3).

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::service {

// `byteCount` secure random bytes, as they are or in base64url without padding; both throw when the
// generator fails.
std::string randomBytes(std::size_t byteCount);
std::string randomBase64Url(std::size_t byteCount);
std::string base64Url(std::string_view bytes);
std::string sha256Base64Url(std::string_view text);  // the S256 code challenge of a verifier
std::string sha256Hex(std::string_view text);
// The proof of holding the approval secret that GET owner-proof answers for a nonce, sent to `port`:
// the hex SHA-256 of "corvandel-service-proof\n<nonce>\n<port>\n<secret>". Whoever holds the secret
// can check it without sending the secret to whatever listens on the port; a relay on another port
// to the service passes on a proof that names the service's port, not its own.
std::string ownerProof(std::string_view nonce, int port, std::string_view secret);

std::string asciiLowerCase(std::string text);
std::string htmlEscape(std::string_view text);
std::string percentEncode(std::string_view text);  // everything but RFC 3986 unreserved characters

bool isRecordingId(std::string_view text);  // "rec_" + 20 of A–Z, a–z, 0–9
// The pieces of a path between its "/"s ("api/recordings/x" is "api", "recordings", "x"), as views
// into it; taken in one pass, without recursion, however long it is.
std::vector<std::string_view> pathPieces(std::string_view path);
// Whether `pieces` are those of `pattern`, in which "*" stands for any one piece but an empty one.
bool piecesAre(const std::vector<std::string_view>& pieces, std::initializer_list<std::string_view> pattern);
bool isBase64UrlText(std::string_view text, std::size_t minLength, std::size_t maxLength);
// RFC 7636 verifier: 43 to 128 of A–Z, a–z, 0–9, "-", ".", "_", "~".
bool isCodeVerifier(std::string_view text);

}  // namespace corvandel::service
