#include "bn3_cluster/shell_quote.hpp"

namespace korvel::bn3_cluster {
namespace {

// One word in single quotes; each quote inside becomes `inner_quote`.
std::string single_quoted(std::string_view text, std::string_view inner_quote) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += inner_quote;
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string shell_quote(std::string_view text) { return single_quoted(text, "'\\''"); }

std::string shell_quote_for_pasting(std::string_view text) { return single_quoted(text, "'\"'\"'"); }

}  // namespace korvel::bn3_cluster
