#!/bin/bash
# The Debian package built from this build folder installs with dpkg, its programs answer from
# the installed paths, the system user exists, and removing it takes every file with it (the PAM
# service is a configuration file: dpkg -r keeps it, as for any package, and --purge removes it).
# Usage: deb_package_test.sh BUILD_DIR PREFIX. Needs root; exits 77 (skipped) without it.
set -u
build=$1
prefix=$2
if [ "$(id -u)" -ne 0 ]; then echo "needs root to install a package"; exit 77; fi
if dpkg-query -W -f '${Status}' velkora 2>/dev/null | grep -q installed; then
  echo "a velkora package is installed on this machine already; not touching it"
  exit 77
fi
work=$(mktemp -d)
cleanup() {
  dpkg --purge velkora >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; exit 1; }
deb=$(ls "$work"/velkora_*.deb)
for lib in libpam0g libvterm0 libasound2; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "the package does not depend on $lib"
done
contents=$(dpkg-deb -c "$deb")
for shipped in bin/velkora bin/velkora-session bin/sesd bin/sesd-logon-worker bin/ses-account \
  share/locale/de/LC_MESSAGES/velkora.mo; do
  grep -q "$prefix/$shipped\$" <<<"$contents" || fail "the package lacks $prefix/$shipped"
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; exit 1; }
mapfile -t files < <(dpkg -L velkora | while read -r f; do [ -f "$f" ] && echo "$f"; done)
"$prefix/bin/velkora" --version | grep -q velkora || fail "velkora --version from $prefix/bin"
"$prefix/bin/sesd" --help | grep -q -- --pam || fail "sesd --help from $prefix/bin"
[ -f "$prefix/lib/systemd/system/velkora.service" ] || fail "no unit installed"
[ -f /etc/pam.d/velkora ] || fail "no PAM service installed"
getent passwd velkora >/dev/null || fail "no system user velkora after installing"
id -nG velkora | grep -qw audio || fail "velkora is not in the group audio"

dpkg -r velkora >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
for f in "${files[@]}"; do
  [ "$f" = /etc/pam.d/velkora ] && continue
  [ -e "$f" ] && fail "left behind after dpkg -r: $f"
done
dpkg --purge velkora >/dev/null 2>&1 || fail "dpkg --purge failed"
[ -e /etc/pam.d/velkora ] && fail "left behind after dpkg --purge: /etc/pam.d/velkora"
dpkg-query -W velkora >/dev/null 2>&1 && fail "dpkg still knows the package"

[ $failed -eq 0 ] && echo "package: ok (${#files[@]} files)"
exit $failed
