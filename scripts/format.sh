#!/usr/bin/env bash
# Formats the C++ (clang-format, .clang-format) and Python (ruff, ruff.toml)
# files that git tracks, and applies ruff's safe lint fixes.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; fail, naming the files, if any
#                               file is not formatted or ruff finds a fault
# The tools come pinned from .venv/lint (scripts/setup.d/50-lint-venv.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

tools=.venv/lint/bin
if [[ ! -x $tools/clang-format || ! -x $tools/ruff ]]; then
  echo "format: the pinned clang-format and ruff are missing from .venv/lint: run bash scripts/setup.sh" >&2
  exit 2
fi

mapfile -t cxx < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
mapfile -t python < <(git ls-files -- '*.py')

if ! $check; then
  "$tools/clang-format" -i -- "${cxx[@]}"
  "$tools/ruff" check --no-cache --fix --quiet -- "${python[@]}" || true
  "$tools/ruff" format --no-cache --quiet -- "${python[@]}"
  "$tools/ruff" check --no-cache --quiet -- "${python[@]}"
  exit
fi

failed=()
unformatted=()
for file in "${cxx[@]}"; do
  "$tools/clang-format" -- "$file" | cmp -s - "$file" || unformatted+=("$file")
done
if ((${#unformatted[@]})); then
  echo "format: ${#unformatted[@]} C++ file(s) differ from clang-format's output (.clang-format):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  failed+=("clang-format")
fi
if ! "$tools/ruff" format --no-cache --check --output-format concise -- "${python[@]}" >&2; then
  echo "format: the Python files above differ from ruff format's output (ruff.toml)" >&2
  failed+=("ruff format")
fi
if ! "$tools/ruff" check --no-cache --quiet --output-format concise -- "${python[@]}" >&2; then
  echo "format: ruff check found the faults above (ruff.toml)" >&2
  failed+=("ruff check")
fi
if ((${#failed[@]})); then
  echo "format: FAILED (${failed[*]}); run bash scripts/format.sh to apply the formatting, then fix what ruff check still reports" >&2
  exit 1
fi
echo "format: C++ (${#cxx[@]} files) and Python (${#python[@]} files) formatted and lint-clean"
