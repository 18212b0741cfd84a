#!/bin/bash
# The files a machine installs: the unit passes systemd's own check without a single complaint,
# and every PAM module and include the PAM service names exists on this machine.
# Usage: dist_files_test.sh DIST_DIR BIN_DIR
set -u
dist=$1
bindir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

sed "s#@VELKORA_BINDIR@#$bindir#g" "$dist/velkora.service" > "$work/velkora.service"
out=$(systemd-analyze verify --man=no "$work/velkora.service" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "systemd-analyze verify exited $rc"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"
grep -q '^ExecStart=.*velkora-session --pam velkora --unattended' "$work/velkora.service" ||
  fail "the unit does not run velkora-session --pam velkora --unattended"
grep -q '^Conflicts=getty@tty1.service' "$work/velkora.service" ||
  fail "the unit does not take tty1 from the getty"
# The session refuses a runtime folder that is not root's own and private.
grep -q '^RuntimeDirectory=velkora$' "$work/velkora.service" ||
  fail "the unit does not make the runtime folder /run/velkora"
grep -q '^RuntimeDirectoryMode=07[01]0$' "$work/velkora.service" ||
  fail "the unit's runtime folder is not 0700 or 0710"

moddir=$(dirname "$(find /usr/lib /lib -name pam_unix.so -path '*security*' 2>/dev/null | head -1)")
[ -d "$moddir" ] || fail "no PAM module folder found"
while read -r type control rest; do
  case "$type" in
    ''|'#'*) continue ;;
    @include)
      [ -f "/etc/pam.d/$control" ] || fail "@include $control: no /etc/pam.d/$control" ;;
    auth|account|session|password)
      # A bracketed control may hold spaces: the module is the first word ending in .so.
      module=$(printf '%s %s\n' "$control" "$rest" | grep -o '[a-z_]*\.so' | head -1)
      [ -n "$module" ] || fail "no module in: $type $control $rest"
      [ -f "$moddir/$module" ] || fail "$module: not in $moddir" ;;
    *) fail "unknown line type: $type" ;;
  esac
done < "$dist/velkora.pam"
for module in pam_env.so pam_nologin.so pam_limits.so pam_loginuid.so pam_keyinit.so; do
  grep -q "$module" "$dist/velkora.pam" || fail "the PAM service lacks $module"
done

[ $failed -eq 0 ] && echo "dist files: ok"
exit $failed
