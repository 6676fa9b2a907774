// Words for a POSIX shell, as the batch script and the console's "Submit
// with:" line need them.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3_cluster {

// `text` as one word for a POSIX shell: in single quotes, each ' as '\''.
std::string shell_quote(std::string_view text);

// The same word quoted with no backslash of its own, each ' as '"'"': the
// console shows a backslash as \\, which would break '\'' in a line that is
// copied from it into a shell.
std::string shell_quote_for_pasting(std::string_view text);

}  // namespace korvel::bn3_cluster
