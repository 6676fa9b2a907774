// Whether this test program runs under user-mode emulation
// (tests/support/run_emulated.sh). There only the program qemu was given is
// emulated: a process the test starts from an ARM binary can't run, and a
// failed exec is reported by qemu rather than by the kernel.
#pragma once

#include <cstdlib>

namespace korvel::test {

inline bool under_user_mode_emulation() { return std::getenv("KORVEL_UNDER_EMULATION") != nullptr; }

}  // namespace korvel::test
