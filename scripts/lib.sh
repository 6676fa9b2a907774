# Sourced by the scripts here: what the set-up and the test command share.
# The working folder is the checkout's top.

# step TEXT: a progress line with the time and the seconds so far; a script
# sets step_prefix to say whose step it is.
step() { echo "== ${step_prefix:-}$* ($(date +%T), ${SECONDS}s)"; }

# tree PRESET: configures, builds and tests one preset's tree.
tree() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

# install_missing WHY PACKAGE...: installs with apt those Debian packages
# (NAME or NAME:ARCH) that are neither installed nor provided by an installed
# package (npm comes with some builds of nodejs, which then conflict with
# Debian's npm). WHY, when not empty, says what they are for.
install_missing() {
  local why=$1 pkg provided
  shift
  provided=" $(dpkg-query -W -f='${db:Status-Abbrev}${Provides}\n' 2>/dev/null |
    sed -n 's/^ii *//p' | tr ',' '\n' | sed 's/(.*)//; s/ //g' | tr '\n' ' ') "
  local missing=()
  for pkg; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
    [[ $provided == *" $pkg "* ]] && continue
    missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  echo "setup: installing ${why:+$why: }${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
