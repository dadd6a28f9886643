// The S/Key (RFC 1760, RFC 2289 with MD5) one-time-password response that a
// login sends instead of the password when the server challenges it.
#pragma once

#include <string>
#include <string_view>

// The six-word response for the challenge's sequence number and seed and the
// user's password.  The seed is used exactly as received.  The caller bounds
// the sequence number; 0 or less hashes once.
std::string calculate_skey_response(int sequence, std::string_view seed, std::string_view password);

// The six dictionary words, blank-separated, that encode the 64-bit key with
// its two-bit checksum.
std::string btoe(const unsigned char key[8]);
