// HTTP authorization lines (Basic and Digest) and the MD5 primitives that the
// Digest answer and the S/Key response share.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

// One running MD5 digest; owns the library's context.
struct md5_context {
  md5_context();
  ~md5_context();
  md5_context(const md5_context &) = delete;
  md5_context &operator=(const md5_context &) = delete;
  EVP_MD_CTX *ctx;
};

// Size in bytes of an MD5 context as the caller holds it.
int gen_md5_context_size();
// Starts a digest.
void gen_md5_init(md5_context &context);
// Adds bytes to the digest.
void gen_md5_update(const unsigned char *buffer, size_t length, md5_context &context);
// Ends the digest and stores its 16 bytes in result.
void gen_md5_finish(md5_context &context, unsigned char result[16]);

// "<header>: Basic <base64 of user:password>\r\n".
std::string basic_authentication_encode(std::string_view user, std::string_view password,
                                        std::string_view header);
// 1 when the challenge names Basic, Digest or NTLM followed by white space or its end.
int known_authentication_scheme_p(std::string_view challenge);
// The Authorization line that answers the challenge, or none.
std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     const char *user, const char *password,
                                                     const char *method, const char *target);
// The Digest answer to a challenge, or none when it cannot be made (no
// realm or nonce, an unknown algorithm, a qop list without "auth", a line
// break or quote in an echoed piece).  With qop, the answer is qop=auth with
// nc 00000001 and the client nonce cnonce (random when none); without, the
// RFC 2069 answer.  MD5, MD5-sess, SHA-256 and SHA-256-sess; userhash and
// opaque as the challenge asks.
std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        const char *user, const char *password,
                                                        const char *method, const char *target,
                                                        const std::optional<std::string> &cnonce = std::nullopt);
// The Proxy-Authorization line answering a proxy's Digest challenge, made as
// digest_authentication_encode makes a server's; none when it cannot be made.
std::optional<std::string> proxy_digest_authentication_encode(std::string_view challenge,
                                                              const char *user, const char *password,
                                                              const char *method, const char *target);
// How strongly a Digest challenge can be answered: 0 when it is not Digest
// or cannot be answered, 1 for MD5, 2 for SHA-256 (either with -sess).
int digest_strength(std::string_view challenge);
// True for a Digest challenge with stale=true: the last answer was right but
// its nonce had expired.
bool digest_stale(std::string_view challenge);
// 0 when text does not start with name; -1 when the value is malformed; else the
// count of characters consumed through the closing quote, with the value in place.
int extract_header_attr(std::string_view text, std::string_view name,
                        std::optional<std::string> &place);
