/*
 * Computes AWS Signature Version 4 for a request and writes the result into its headers. SignV4
 * sets X-Amz-Date and any session token. It builds the canonical request from the method, escaped
 * path, sorted query, sorted lower-cased headers and the payload hash, then hashes that into the
 * string to sign. It HMACs the string with a key derived from the secret, day, region and service.
 * The intermediate parts are returned alongside the Authorization header it sets.
 */
#include "platform/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kit/text.h"

namespace qz::aws {
namespace {

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC-SHA256; out receives the raw digest bytes and n their count.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims and folds runs of blanks into one, as the canonical header form asks.
std::string Fold(const std::string& v) {
  std::string o;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank only sets the flag, and only once text has been written. Leading and trailing
      // blanks therefore vanish, and "a  \t b" becomes "a b".
      blank = !o.empty();
      continue;
    }
    if (blank) o += ' ';
    blank = false;
    o += c;
  }
  return o;
}

std::string CanonicalPath(const std::string& path, const std::string& service) {
  if (path.empty()) return "/";
  // S3 takes the path as sent; every other service wants the escaped path escaped once more.
  if (service == "s3") return http::UriEscape(http::PercentDecode(path), true);
  return http::UriEscape(path, true);
}

std::string CanonicalQuery(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> kv;
  // Keys and values are escaped before sorting, so the order follows the escaped text, and equal
  // keys are ordered by value.
  for (const auto& [k, v] : http::ParseQuery(raw)) kv.emplace_back(http::UriEscape(k), http::UriEscape(v));
  std::sort(kv.begin(), kv.end());
  std::string o;
  for (const auto& [k, v] : kv) {
    if (!o.empty()) o += '&';
    o += k + "=" + v;
  }
  return o;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return kit::hex(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

kit::Result<SigningParts> SignV4(http::Request& req, const Credentials& creds, const std::string& region,
                                 const std::string& service, std::chrono::system_clock::time_point now) {
  auto u = http::Url::Parse(req.url);
  if (!u.ok()) return u.error();
  std::string date = AmzDate(now);
  http::SetHeader(req.headers, "X-Amz-Date", date);
  if (!creds.session_token.empty()) http::SetHeader(req.headers, "X-Amz-Security-Token", creds.session_token);
  // An earlier Authorization header is removed, so it is neither signed nor left in place.
  req.headers.erase("Authorization");

  std::map<std::string, std::string> canon;
  // The Host header exactly as the transport sends it (the URL's host and any port it names,
  // ":443" included): AWS checks the signature against the header it received.
  canon["host"] = u->HostPort();
  for (const auto& [k, v] : req.headers) {
    std::string name = Lower(k);
    // Host is already taken from the URL and authorization is the output; user-agent and
    // content-length are left out of the signature.
    if (name == "user-agent" || name == "authorization" || name == "host" || name == "content-length") continue;
    auto& slot = canon[name];
    // Repeated headers of one name are joined with commas, in their order in req.headers.
    slot = slot.empty() ? Fold(v) : slot + "," + Fold(v);
  }
  SigningParts p;
  std::string headers_block;
  // std::map keeps the names sorted, which gives both the canonical header block and SignedHeaders
  // in order, e.g. "content-type;host;x-amz-date".
  for (const auto& [k, v] : canon) {
    headers_block += k + ":" + v + "\n";
    if (!p.signed_headers.empty()) p.signed_headers += ';';
    p.signed_headers += k;
  }
  // An X-Amz-Content-Sha256 the caller set is signed as given; otherwise the body's hash is used.
  std::string payload = http::HeaderValue(req.headers, "X-Amz-Content-Sha256");
  if (payload.empty()) payload = Sha256Hex(req.body);
  p.canonical_request = req.method + "\n" + CanonicalPath(u->path, service) + "\n" + CanonicalQuery(u->raw_query) +
                        "\n" + headers_block + "\n" + p.signed_headers + "\n" + payload;
  // The first eight characters of the amz date (YYYYMMDD) scope both the credential and the key
  // derivation.
  std::string day = date.substr(0, 8);
  std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  p.string_to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(p.canonical_request);
  // The key is derived by chaining HMACs: "AWS4" plus the secret keys the day, that result keys
  // the region, then the service, then "aws4_request".
  std::string k = Hmac("AWS4" + creds.secret_access_key, day);
  k = Hmac(k, region);
  k = Hmac(k, service);
  k = Hmac(k, "aws4_request");
  p.signature = kit::hex(Hmac(k, p.string_to_sign));
  p.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                    ", SignedHeaders=" + p.signed_headers + ", Signature=" + p.signature;
  http::SetHeader(req.headers, "Authorization", p.authorization);
  return p;
}

}  // namespace qz::aws
