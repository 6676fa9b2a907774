/*
 * Feeds bytes through one OpenSSL digest context: the constructor starts it, add takes the data in
 * pieces of any size, and hex finishes it, so neither add nor hex may follow.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <array>

#include "hex.hpp"
#include "model_library.hpp"

namespace korvel::model {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) throw Error("SHA-256 failed");
  std::string text;
  // length comes back as 32 for SHA-256, less than the buffer's EVP_MAX_MD_SIZE; the zeros beyond
  // it must stay out of the text.
  for (unsigned int i = 0; i < length; ++i) common::append_hex(text, digest[i]);
  return text;
}

std::string sha256_of(std::string_view text) {
  Sha256 sha;
  sha.add(text.data(), text.size());
  return sha.hex();
}

}  // namespace korvel::model
