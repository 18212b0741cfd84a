#!/usr/bin/env bash
# scripts/setup and scripts/ensure-packages run by a normal user on a machine without sudo, with a
# package missing: each says which packages are missing and what to run as root, and fails with
# status 1 (not the shell's 127 of a command that is not there). As root the scripts run as the
# user nobody; the machine without sudo is a PATH that holds only the tools the scripts use.
# Usage: setup_test.sh SCRIPTS_FOLDER
set -uo pipefail
scripts="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# A copy anyone can read: the checkout may sit in a folder that nobody cannot enter.
mkdir "$work/scripts" "$work/bin" "$work/home"
cp "$scripts/setup" "$scripts/ensure-packages" "$scripts/missing-packages" "$work/scripts/"
chmod -R a+rX "$work/scripts"
for tool in bash dirname id dpkg dpkg-query grep xargs; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
printf '# one installed, one missing\nbash\nvelkora-no-such-package\n' >"$work/packages"
chmod 644 "$work/packages"
chmod 777 "$work/home"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

failed=0
for script in setup ensure-packages; do
  out="$("${as_user[@]}" env -i HOME="$work/home" PATH="$work/bin" \
    VELKORA_PACKAGES="$work/packages" "$work/scripts/$script" 2>&1)"
  status=$?
  check() {
    if ! eval "$2"; then
      echo "FAIL $script: $1 (exit status $status)"
      echo "$out" | sed 's/^/  | /'
      failed=1
    fi
  }
  check "exits with status 1" '[ "$status" -eq 1 ]'
  check "names the missing package" 'grep -q "velkora-no-such-package" <<<"$out"'
  check "does not name an installed one" '! grep -qw "bash" <<<"$out"'
  check "says what to run as root" 'grep -qF "su -c '"'"'$work/scripts/setup'"'"'" <<<"$out"'
done
[ "$failed" -eq 0 ] && echo "setup and ensure-packages explain what to run as root"
exit "$failed"
