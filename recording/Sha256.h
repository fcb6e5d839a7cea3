// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <nettle/sha2.h>

#include <cstddef>
#include <string>

// SHA-256 of bytes given piece by piece (Nettle's): what a recording's manifest says of its
// samples, and what --verify computes again from the file.
class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void Add(const void* data, size_t size) { sha256_update(&ctx_, size, static_cast<const uint8_t*>(data)); }
  // The digest so far, in lower-case hex; adding may go on after it.
  std::string Hex() const {
    sha256_ctx copy = ctx_;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, SHA256_DIGEST_SIZE, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : digest) {
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    return hex;
  }

 private:
  sha256_ctx ctx_;
};
