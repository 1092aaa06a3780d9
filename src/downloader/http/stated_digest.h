#pragma once

#include <string>
#include <vector>

#include "downloader/http/http_session.h"

namespace quorlin {

// Each gives the SHA-256 one header field states, as 64 lower-case hex
// digits, or "" when the field names none or names it malformed.
// Repr-Digest (RFC 9530): a dictionary, "sha-256=:<base64>:".
std::string sha256_from_repr_digest(const std::string& value);
// Digest (RFC 3230): "SHA-256=<base64>" in a comma list, names in any case.
std::string sha256_from_digest(const std::string& value);
// X-Checksum-Sha256, as artifact mirrors send it: plain hex.
std::string sha256_from_hex(const std::string& value);
// A strong ETag of exactly 64 hex digits; a weak one says nothing.
std::string sha256_from_etag(const std::string& value);

// The SHA-256 the servers state for the file, or "". Looked for in this order
// of trust, each on the final answer before the hub's redirect answers:
// Repr-Digest or Digest, then X-Checksum-Sha256, then (only on an answer from
// `hub_host` itself, whose storage is content-addressed) the ETag. Redirect
// answers from other hosts are ignored: a CDN's ETag is its own business.
std::string stated_sha256(const AnswerHeaders& final_answer, const std::vector<AnswerHeaders>& redirects,
                          const std::string& hub_host);

}  // namespace quorlin
