# Sourced by the set-up pieces: a folder outside the checkout for what set-up
# downloads or makes, so that a second clone on the same machine (CI clones
# afresh for every run) reuses it instead of fetching and installing again.
# KORVEL_SETUP_CACHE moves it. Files are kept under their pinned SHA-256 and
# checked again each time they are taken; Python environments are kept under
# a digest of their pinned list and interpreter.
setup_cache=${KORVEL_SETUP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-setup}

# cached_copy SHA256 DEST: copies the cached file of that digest to DEST and
# succeeds, or fails when the cache has none (a damaged one is removed).
cached_copy() {
  local kept=$setup_cache/files/$1
  [[ -f $kept ]] || return 1
  if ! echo "$1  $kept" | sha256sum --check --quiet - >/dev/null 2>&1; then
    rm -f "$kept"
    return 1
  fi
  cp "$kept" "$2"
}

# keep_copy FILE SHA256: keeps a checked download for the next clone. A
# cache that can't be written only costs the next clone a download.
keep_copy() {
  local files=$setup_cache/files
  [[ -f $files/$2 ]] && return 0
  mkdir -p "$files" 2>/dev/null || return 0
  local part
  part=$(mktemp "$files/.$2.XXXXXX" 2>/dev/null) || return 0
  if cp "$1" "$part" && mv "$part" "$files/$2"; then return 0; fi
  rm -f "$part"
}
