// The sweep of a cache's old entries, run by each build with the cache's lock
// held: what other processes left (builds cut short, replaced entries) goes,
// and of this CPU kind's entries and refusals for other keys (another release
// sharing the cache, another model) only the most recently used few stay, and
// only while they are in use.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace korvel::model::copy {

// The copies of other keys that a build leaves, and for how long one may go
// unused before a build removes it anyway.
constexpr std::size_t OTHER_ENTRIES_KEPT = 2;
constexpr std::size_t OTHER_REFUSALS_KEPT = 8;
constexpr auto UNUSED_FOR = std::chrono::days(14);

// Best effort: a leftover only costs disk. `keep` is the entry being built.
void remove_leftovers(const std::filesystem::path& cache, const std::string& keep);

}  // namespace korvel::model::copy
