/*
 * Checks the SHA-256 code against fixed digests, both in one call and through a hasher fed in
 * pieces, which must end in the same lower-case hex text.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace korvel::common {
namespace {

// A message of 55 bytes, its end mark and its 8-byte length fill one 64-byte block; at 56 bytes
// the padding runs into a second.
TEST(Sha256, MatchesTheStandardsExamplesWholeAndPieceByPiece) {
  // FIPS 180-4's examples, and lengths around the padding's block edges.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(sha256_hex(text), digest) << text.size() << " bytes";
    // Pieces that end inside a block and across its edge, as reads of a file do.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{1} << 20}) {
      Sha256 fed;
      // The last piece is cut to what is left: 64 bytes go in as 63 and 1. An empty text adds
      // nothing, so hex() must work on a hasher never fed.
      for (std::size_t at = 0; at < text.size(); at += piece)
        fed.add(text.data() + at, std::min(piece, text.size() - at));
      EXPECT_EQ(fed.hex(), digest) << text.size() << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace korvel::common
