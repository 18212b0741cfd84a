#!/bin/bash
# Every C++ file of the repository is formatted as .clang-format says; names the ones that are not.
# Usage: format_test.sh SOURCE_DIR
cd "$1" || exit 1
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 77
fi
unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z '*.cpp' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
  printf 'not formatted (clang-format -i them): %s\n' "${unformatted[@]}"
  exit 1
fi
echo "formatted: ok"
