/*
 * Builds HTTP authorization header lines: Basic as base64 of "user:password", Digest by parsing a
 * challenge's parameters, hashing with an OpenSSL MD5 or SHA-256 digest and formatting the answer,
 * and a proxy form that prefixes the header name. The gen_md5 helpers wrap an OpenSSL digest
 * context that md5_context owns; gen_md5_init must come before any update or finish.
 * create_authorization_line picks the scheme by the challenge's leading word. digest_strength and
 * digest_stale read the same parsed challenge as digest_authentication_encode, so a challenge they
 * accept with a nonzero strength has the realm, nonce and algorithm the encoder needs.
 */
#include "http/auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/ascii.h"
#include "core/files.h"
#include "core/parse.h"
#include "core/strings.h"

// Each object allocates its own context and the destructor frees it; a failed allocation goes to
// memfatal.
md5_context::md5_context() : ctx(EVP_MD_CTX_new()) {
  if (!ctx)
    memfatal("EVP_MD_CTX_new");
}

md5_context::~md5_context() { EVP_MD_CTX_free(ctx); }

// This is the size of the wrapper holding the pointer, not of OpenSSL's context, which lives on
// the heap.
int gen_md5_context_size() { return static_cast<int>(sizeof(md5_context)); }

// Calling this again resets the context, so one object can hash several texts in turn.
void gen_md5_init(md5_context &context) { EVP_DigestInit_ex(context.ctx, EVP_md5(), nullptr); }

void gen_md5_update(const unsigned char *buffer, size_t length, md5_context &context) {
  EVP_DigestUpdate(context.ctx, buffer, length);
}

void gen_md5_finish(md5_context &context, unsigned char result[16]) {
  // EVP_DigestFinal_ex stores the digest size here, 16 for MD5; result must have room for 16
  // bytes.
  unsigned int length = 16;
  EVP_DigestFinal_ex(context.ctx, result, &length);
}

namespace {

// The standard base64 alphabet; the index of each character is its 6-bit value.
constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 3 input bytes become 4 characters. For example, "ab" (0x61 0x62) gives 24, 22 and 8, which
// are "YWI", then one "=" as padding, so the result is "YWI=".
std::string base64_encode(std::string_view in) {
  std::string out;
  // This rounds up to whole groups of 4, so 5 bytes reserve 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Only complete triples are handled here; the 1 or 2 bytes left over are padded below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned a = static_cast<unsigned char>(in[i]);
    unsigned b = static_cast<unsigned char>(in[i + 1]);
    unsigned c = static_cast<unsigned char>(in[i + 2]);
    out += tbl[a >> 2];
    out += tbl[((a & 3) << 4) | (b >> 4)];
    out += tbl[((b & 0xf) << 2) | (c >> 6)];
    out += tbl[c & 0x3f];
  }
  // One leftover byte fills two characters and takes "==" as padding.
  if (i + 1 == in.size()) {
    unsigned a = static_cast<unsigned char>(in[i]);
    out += tbl[a >> 2];
    out += tbl[(a & 3) << 4];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned a = static_cast<unsigned char>(in[i]);
    unsigned b = static_cast<unsigned char>(in[i + 1]);
    out += tbl[a >> 2];
    out += tbl[((a & 3) << 4) | (b >> 4)];
    out += tbl[(b & 0xf) << 2];
    out += '=';
  }
  return out;
}

}  // namespace

// Gives "header: Basic <base64 of user:password>\r\n"; an empty user and password still encode
// ":".
std::string basic_authentication_encode(std::string_view user, std::string_view password,
                                        std::string_view header) {
  std::string joined;
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).append(":").append(password);
  std::string line(header);
  line += ": Basic ";
  line += base64_encode(joined);
  line += "\r\n";
  return line;
}

// The scheme must be a whole word in any case, so "basic realm=x" gives 1 and "Basically" gives 0.
int known_authentication_scheme_p(std::string_view challenge) {
  for (std::string_view scheme : {"Basic", "Digest", "NTLM"}) {
    if (!c_startswith_nocase(challenge, scheme))
      continue;
    if (challenge.size() == scheme.size() || c_isspace(challenge[scheme.size()]))
      return 1;
  }
  return 0;
}

std::optional<std::string> create_authorization_line(std::string_view challenge,
                                                     const char *user, const char *password,
                                                     const char *method, const char *target) {
  // NTLM challenges are answered with Basic credentials here. Both schemes need a user and a
  // password, and either missing gives none.
  if (c_startswith_nocase(challenge, "Basic") || c_startswith_nocase(challenge, "NTLM")) {
    if (!user || !password)
      return std::nullopt;
    return basic_authentication_encode(user, password, "Authorization");
  }
  if (c_startswith_nocase(challenge, "Digest"))
    return digest_authentication_encode(challenge, user, password, method, target);
  return std::nullopt;
}

// Returns 0 when text does not start with name (compared case-sensitively), -1 when the "=" or the
// quoted value is missing or unterminated, and otherwise the offset just past the closing quote.
// For realm="x", place gets "x" and the result is 9.
int extract_header_attr(std::string_view text, std::string_view name,
                        std::optional<std::string> &place) {
  if (text.substr(0, name.size()) != name)
    return 0;
  size_t pos = name.size();
  auto at_end = [&] { return pos >= text.size(); };
  if (at_end())
    return -1;
  pos = skip_class(text, pos, c_islws);
  if (at_end() || text[pos] != '=')
    return -1;
  ++pos;
  if (at_end())
    return -1;
  pos = skip_class(text, pos, c_islws);
  if (at_end() || text[pos] != '"')
    return -1;
  ++pos;
  if (at_end())
    return -1;
  size_t close = text.find('"', pos);
  if (close == std::string_view::npos)
    return -1;
  place = std::string(text.substr(pos, close - pos));
  return static_cast<int>(close + 1);
}

namespace {

// The algorithms a Digest challenge may name, weakest first.
struct digest_algorithm {
  std::string_view name;
  const EVP_MD *(*md)();
  bool session;  // "-sess": the first hash also covers the nonce and the client nonce
  // digest_strength returns this number; the plain and -sess forms of one hash share it.
  int strength;
};

// Order matters: find_algorithm falls back to the first entry, and the encoder compares against it
// to decide whether to name the algorithm.
constexpr digest_algorithm digest_algorithms[] = {
    {"MD5", EVP_md5, false, 1},
    {"MD5-sess", EVP_md5, true, 1},
    {"SHA-256", EVP_sha256, false, 2},
    {"SHA-256-sess", EVP_sha256, true, 2},
};

// Bytes of random client nonce: as many as the strongest hash has.
constexpr size_t CNONCE_BYTES = 16;

// The parameters of a Digest challenge that the answer uses.
struct digest_challenge {
  // These are filled only through digest_fields; a parameter the challenge lacks stays empty.
  std::optional<std::string> realm, nonce, opaque, algorithm, qop;
  bool stale = false;
  bool userhash = false;
};

// A challenge without an algorithm parameter means MD5. An unknown name gives null, which makes
// digest_strength 0 and makes encoding fail. Names match in any case.
const digest_algorithm *find_algorithm(const std::optional<std::string> &name) {
  if (!name)
    return &digest_algorithms[0];
  for (const digest_algorithm &a : digest_algorithms)
    if (c_strcaseeq(*name, a.name))
      return &a;
  return nullptr;
}

// Gives lowercase hex, 32 characters for MD5 and 64 for SHA-256.
std::string hex_digest(const EVP_MD *md, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xf];
  }
  return hex;
}

// True when the comma-separated list holds the token (any case).
bool list_has_token(std::string_view list, std::string_view token) {
  // Items are trimmed of linear whitespace before comparing, so "auth-int, auth" holds "auth",
  // while "auth-int" alone does not.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t first = skip_class(item, 0, c_islws);
    item.remove_prefix(std::min(first, item.size()));
    while (!item.empty() && c_islws(item.back()))
      item.remove_suffix(1);
    if (c_strcaseeq(item, token))
      return true;
    if (comma == std::string_view::npos)
      break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Where a parameter's value goes; the quoted ones must be quoted.
struct digest_field {
  std::string_view name;
  bool quoted;
  // A pointer to member lets one loop store any listed parameter into its own field.
  std::optional<std::string> digest_challenge::*place;
};

// realm, nonce and opaque must be quoted; qop and algorithm may be bare tokens. Names match
// exactly, in lower case.
constexpr digest_field digest_fields[] = {
    {"realm", true, &digest_challenge::realm},     {"nonce", true, &digest_challenge::nonce},
    {"opaque", true, &digest_challenge::opaque},   {"qop", false, &digest_challenge::qop},
    {"algorithm", false, &digest_challenge::algorithm},
};

// Reads the name=value pairs after "Digest": values are quoted strings (up to
// the next quote) or bare tokens, pairs separated by commas.  None when a
// parameter the answer echoes is malformed; unknown parameters are skipped.
std::optional<digest_challenge> parse_digest_challenge(std::string_view challenge) {
  digest_challenge c;
  // This drops the six letters of "Digest". A bare "Digest" yields no parameters, and so no realm
  // or nonce.
  std::string_view text = challenge.size() > 6 ? challenge.substr(6) : std::string_view();
  size_t pos = 0;
  while (pos < text.size()) {
    pos = skip_class(text, pos, [](char ch) { return c_islws(ch) || ch == ','; });
    size_t name_start = pos;
    while (pos < text.size() && text[pos] != '=' && text[pos] != ',' && !c_islws(text[pos]))
      ++pos;
    std::string_view name = text.substr(name_start, pos - name_start);
    pos = skip_class(text, pos, c_islws);
    // A name without "=" ends parsing and keeps what was read so far.
    if (pos >= text.size() || text[pos] != '=')
      break;
    pos = skip_class(text, pos + 1, c_islws);
    const digest_field *field = nullptr;
    for (const digest_field &f : digest_fields)
      if (name == f.name)
        field = &f;
    std::string value;
    bool quoted = pos < text.size() && text[pos] == '"';
    if (quoted) {
      size_t close = text.find('"', pos + 1);
      // An unterminated quote fails the whole challenge only for a known field; otherwise the
      // parameters read so far are returned.
      if (close == std::string_view::npos)
        return field ? std::nullopt : std::optional<digest_challenge>(c);
      value = std::string(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
    } else {
      size_t end = pos;
      while (end < text.size() && text[end] != ',' && !c_islws(text[end]))
        ++end;
      value = std::string(text.substr(pos, end - pos));
      pos = end;
    }
    if (field) {
      // For example, nonce=xyz given without quotes makes the challenge unusable. A repeated
      // parameter overwrites the earlier value.
      if (field->quoted && !quoted)
        return std::nullopt;
      c.*(field->place) = std::move(value);
    } else if (name == "stale") {
      c.stale = c_strcaseeq(value, "true");
    } else if (name == "userhash") {
      c.userhash = c_strcaseeq(value, "true");
    }
    // Anything after a value up to the next comma is skipped.
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos)
      break;
    pos = comma + 1;
  }
  return c;
}

// 16 random bytes become 32 hex characters; a failing RAND_bytes goes to memfatal.
std::string random_cnonce() {
  unsigned char bytes[CNONCE_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    memfatal("RAND_bytes");
  std::string hex;
  for (unsigned char b : bytes) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xf];
  }
  return hex;
}

bool is_digest(std::string_view challenge) {
  // "Digest" must be a whole word, in any case.
  return c_startswith_nocase(challenge, "Digest") && (challenge.size() == 6 || c_isspace(challenge[6]));
}

}  // namespace

// Returns 0 for anything the encoder would refuse on the challenge alone: no realm or nonce, an
// unknown algorithm, or a qop list without "auth". Otherwise it returns 1 for MD5 or 2 for
// SHA-256.
int digest_strength(std::string_view challenge) {
  if (!is_digest(challenge))
    return 0;
  std::optional<digest_challenge> c = parse_digest_challenge(challenge);
  if (!c || !c->realm || !c->nonce)
    return 0;
  const digest_algorithm *algorithm = find_algorithm(c->algorithm);
  if (!algorithm || (c->qop && !list_has_token(*c->qop, "auth")))
    return 0;
  return algorithm->strength;
}

bool digest_stale(std::string_view challenge) {
  if (!is_digest(challenge))
    return false;
  std::optional<digest_challenge> c = parse_digest_challenge(challenge);
  // True only for stale=true (any case) in a challenge that parses.
  return c && c->stale;
}

std::optional<std::string> digest_authentication_encode(std::string_view challenge,
                                                        const char *user, const char *password,
                                                        const char *method, const char *target,
                                                        const std::optional<std::string> &cnonce) {
  // A given cnonce replaces the random one, which makes the output repeatable for the same inputs.
  std::optional<digest_challenge> c = parse_digest_challenge(challenge);
  if (!c || !c->realm || !c->nonce || !user || !password || !method || !target)
    return std::nullopt;
  const digest_algorithm *algorithm = find_algorithm(c->algorithm);
  if (!algorithm)
    return std::nullopt;
  // A server that lists qop takes only the answers it lists; "auth-int"
  // alone would need the body's hash, which a GET has no use for.
  bool with_qop = c->qop.has_value();
  if (with_qop && !list_has_token(*c->qop, "auth"))
    return std::nullopt;
  // Every piece below is echoed into the request; a line break in any of them
  // would let the server (or a hostile URL) split our request.
  for (std::string_view piece : {std::string_view(*c->realm), std::string_view(*c->nonce),
                                 c->opaque ? std::string_view(*c->opaque) : std::string_view(),
                                 c->algorithm ? std::string_view(*c->algorithm) : std::string_view(),
                                 std::string_view(user), std::string_view(target)})
    if (has_line_break_or_nul(piece) || piece.find('"') != std::string_view::npos)
      return std::nullopt;

  const EVP_MD *md = algorithm->md();
  std::string client_nonce = cnonce ? *cnonce : random_cnonce();
  // The nonce count is always 1, since no count is kept between answers.
  const std::string nc = "00000001";
  // HA1 is H(user:realm:password); the -sess algorithms hash it again with the nonce and the
  // client nonce.
  std::string ha1 = hex_digest(md, std::string(user) + ":" + *c->realm + ":" + password);
  if (algorithm->session)
    ha1 = hex_digest(md, ha1 + ":" + *c->nonce + ":" + client_nonce);
  // HA2 is H(method:target), with target as sent in uri=.
  std::string ha2 = hex_digest(md, std::string(method) + ":" + target);
  // With qop, response is H(HA1:nonce:nc:cnonce:auth:HA2); without it, the older form is
  // H(HA1:nonce:HA2).
  std::string response = with_qop ? hex_digest(md, ha1 + ":" + *c->nonce + ":" + nc + ":" +
                                                      client_nonce + ":auth:" + ha2)
                                  : hex_digest(md, ha1 + ":" + *c->nonce + ":" + ha2);
  // With userhash, the name sent is H(user:realm), so the plain user name never appears in the
  // line.
  std::string username = c->userhash ? hex_digest(md, std::string(user) + ":" + *c->realm) : user;

  // String values are quoted; algorithm, qop and nc are written as bare tokens.
  std::string line = "Authorization: Digest username=\"";
  line.append(username).append("\", realm=\"").append(*c->realm);
  line.append("\", nonce=\"").append(*c->nonce);
  line.append("\", uri=\"").append(target).append("\"");
  // The oldest answer names no algorithm: servers of that age expect none.
  if (c->algorithm && (with_qop || algorithm != &digest_algorithms[0]))
    line.append(", algorithm=").append(*c->algorithm);
  line.append(", response=\"").append(response).append("\"");
  // The answer always uses qop "auth", even when the server also lists "auth-int".
  if (with_qop)
    line.append(", qop=auth, nc=").append(nc).append(", cnonce=\"").append(client_nonce).append("\"");
  if (c->opaque)
    line.append(", opaque=\"").append(*c->opaque).append("\"");
  if (c->userhash)
    line.append(", userhash=true");
  // The line ends in CRLF, like the Basic one, ready to append to a request.
  line += "\r\n";
  return line;
}

std::optional<std::string> proxy_digest_authentication_encode(std::string_view challenge,
                                                              const char *user, const char *password,
                                                              const char *method, const char *target) {
  // This is the same answer with "Proxy-" placed before the header name, giving
  // Proxy-Authorization.
  std::optional<std::string> line = digest_authentication_encode(challenge, user, password, method, target);
  if (line)
    line->insert(0, "Proxy-");
  return line;
}
