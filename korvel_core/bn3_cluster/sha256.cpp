/*
 * Hashes bytes through libmd into a stack buffer, whose terminating NUL ends the returned string.
 */
#include "sha256.hpp"

#include <sha2.h>

namespace korvel::bn3_cluster {

std::string sha256_hex(std::string_view bytes) {
  char hex[SHA256_DIGEST_STRING_LENGTH];
  SHA256Data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), hex);
  return hex;
}

}  // namespace korvel::bn3_cluster
