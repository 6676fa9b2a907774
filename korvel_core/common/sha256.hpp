// SHA-256, for the digests of model files (the download check, the optimised
// copy's name) and of bn3-cluster's plan lists, which the tasks check again
// with coreutils' sha256sum. It comes from libmd, the small message-digest
// library dpkg itself uses, so no program here needs libcrypto: bn3-cluster
// runs on login nodes that may lack it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::common {

// A digest fed piece by piece, for files too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* data, std::size_t size);
  // The digest of everything added, in lower-case hex as sha256sum prints it;
  // ends the digest.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in lower-case hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvel::common
