/*
 * Wraps libmd's SHA-256 calls, piece by piece through a context held behind a pointer, or at once
 * for bytes already in memory.
 */
#include "common/sha256.hpp"

#include <sha2.h>

#include <cstdint>

namespace korvel::common {

struct Sha256::State {
  SHA2_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256Init(&state_->context); }

// Defaulted here because unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t size) {
  SHA256Update(&state_->context, static_cast<const std::uint8_t*>(data), size);
}

std::string Sha256::hex() {
  char text[SHA256_DIGEST_STRING_LENGTH];
  return SHA256End(&state_->context, text);
}

std::string sha256_hex(std::string_view bytes) {
  char text[SHA256_DIGEST_STRING_LENGTH];
  return SHA256Data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), text);
}

}  // namespace korvel::common
