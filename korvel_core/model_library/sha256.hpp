// SHA-256 on OpenSSL's libcrypto, for the digests of model files: the
// download check and the optimised copy's record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace korvel::model {

class Sha256 {
 public:
  // Throws Error when libcrypto offers no SHA-256.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* data, std::size_t size);
  // The digest of everything added, in lower-case hex; ends the digest.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

std::string sha256_of(std::string_view text);

}  // namespace korvel::model
