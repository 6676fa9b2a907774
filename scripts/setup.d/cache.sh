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
  if ! has_sha256 "$kept" "$1"; then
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

has_sha256() { echo "$2  $1" | sha256sum --check --quiet - >/dev/null 2>&1; }

# fetch_checked SHA256 FILE WHAT COMMAND...: makes FILE the pinned download of
# that digest. A FILE already there that matches is kept; otherwise it comes
# from the cache, or else COMMAND fetches it into FILE. What was fetched is
# checked and kept for the next clone; a file that is not the pinned one is
# removed (so the next run fetches again) and set-up stops, naming WHAT.
fetch_checked() {
  local sha256=$1 file=$2 what=$3
  shift 3
  if [[ -f $file ]] && has_sha256 "$file" "$sha256"; then
    keep_copy "$file" "$sha256"
    return 0
  fi
  rm -f "$file"
  cached_copy "$sha256" "$file" && return 0
  "$@"
  if ! has_sha256 "$file" "$sha256"; then
    rm -f "$file"
    echo "setup: $what is not the expected file (SHA-256 $sha256)" >&2
    exit 1
  fi
  keep_copy "$file" "$sha256"
}

# put_in_place STAGED DEST: the finished folder STAGED replaces DEST, so an
# interrupted set-up never leaves a half-made DEST behind its stamp.
put_in_place() {
  mkdir -p "$(dirname "$2")"
  rm -rf "$2"
  mv "$1" "$2"
}
