// SHA-256 of a text in memory, for the digests that tie a plan's file lists
// to its record. The tasks check a list with coreutils' sha256sum, so the
// digest must be that one. It comes from libmd, the small message-digest
// library dpkg itself uses, which keeps libcrypto out of a program that runs
// on login nodes.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3_cluster {

// The digest of `bytes` in lower-case hex, as sha256sum prints it.
std::string sha256_hex(std::string_view bytes);

}  // namespace korvel::bn3_cluster
