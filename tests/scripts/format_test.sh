#!/bin/bash
# Every C++ file of the repository is formatted as .clang-format says; names the ones that are not.
# Usage: format_test.sh SOURCE_DIR
cd "$1" || exit 1
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 77
fi
# One clang-format per batch of files rather than per file: a process per file made this test
# outlast its time limit on a loaded machine.
report=$(git ls-files -z '*.cpp' '*.h' |
  xargs -0 -r -n 40 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 >/dev/null)
status=$?
if [ $status -ne 0 ]; then
  mapfile -t unformatted < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
  if [ ${#unformatted[@]} -eq 0 ]; then
    printf 'clang-format failed:\n%s\n' "$report"
    exit 1
  fi
  printf 'not formatted (clang-format -i them): %s\n' "${unformatted[@]}"
  exit 1
fi
echo "formatted: ok"
