#!/bin/bash
# The README's build (scripts/velkora-session) makes everything a machine installs: every file that
# `cmake --install` takes from the build folder (the programs, the logon worker, the message
# catalogues) comes out of the targets the script builds. The script runs on a fresh configure of
# these sources with a ninja that only notes what it is asked to build; the real ninja then says
# what those targets make.
# Usage: product_build_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The sources as the script sees them, without a build folder and with its package check stood in.
mkdir -p "$work/src/scripts" "$work/bin"
for entry in "$src"/* "$src"/.clang-format; do
  case "$(basename "$entry")" in scripts | build) ;; *) ln -s "$entry" "$work/src/" ;; esac
done
cp "$src/scripts/velkora-session" "$work/src/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/src/scripts/ensure-packages"
chmod +x "$work/src/scripts/ensure-packages"

ninja=$(command -v ninja) || { echo "no ninja"; exit 1; }
build=$work/src/build/product
# Only the script's own calls in the product build are stood in for: a dry run there has work to
# do, and a build is only noted. cmake's own questions and test builds go to the real ninja.
{
  echo '#!/bin/bash'
  echo "[ \"\$1 \$2\" = '-C $build' ] || exec '$ninja' \"\$@\""
  echo 'case " $* " in'
  echo "  *' -t '*) exec '$ninja' \"\$@\" ;;"
  echo "  *' -n '*) exit 0 ;;"
  echo 'esac'
  echo "printf '%s\n' \"\$@\" >'$work/asked'"
} >"$work/bin/ninja"
chmod +x "$work/bin/ninja"

PATH="$work/bin:$PATH" "$work/src/scripts/velkora-session" </dev/null >"$work/script.log" 2>&1
[ -f "$work/asked" ] || { cat "$work/script.log"; fail "the script built nothing"; exit 1; }

targets=()
skip=0
while read -r arg; do
  if [ $skip -eq 1 ]; then skip=0; continue; fi
  case "$arg" in
    -C | -j | -l | -f | -d | -t | -w) skip=1 ;;
    -*) ;;
    *) targets+=("$arg") ;;
  esac
done <"$work/asked"
[ ${#targets[@]} -gt 0 ] || targets=(all)
# What building those targets runs; a file is made there when a command writes it (-o FILE).
commands=$("$ninja" -C "$build" -t commands "${targets[@]}")

# The files install takes from the build folder that the build makes (not the configure step).
installed=$(grep -ho 'FILES "[^"]*"' $(find "$build" -name cmake_install.cmake) |
  sed 's/^FILES "//; s/"$//' | grep "^$build/" | sort -u | while read -r f; do
    [ -e "$f" ] || echo "${f#"$build/"}"
  done)
[ -n "$installed" ] || fail "found no installed file that the build makes"
for file in $installed; do
  grep -qE -- "-o ($build/)?$file( |\$)" <<<"$commands" ||
    fail "installed but not built by the script: $file"
done

[ $failed -eq 0 ] &&
  echo "product build: ok ($(wc -w <<<"$installed") installed files, targets ${targets[*]})"
exit $failed
