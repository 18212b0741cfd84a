#!/bin/bash
# The tools speak the person's language: German where the locale says German, English otherwise,
# and every message of the sources has its German text. The machine may have no German locale,
# so one is built in a folder of this test's own (LOCPATH), which needs no root.
# Usage: messages_test.sh SOURCE_DIR BIN_DIR
set -u
src=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

localedef -i de_DE -f UTF-8 "$work/de_DE.UTF-8" 2>"$work/localedef.log" ||
  { cat "$work/localedef.log"; fail "localedef could not build de_DE.UTF-8"; exit 1; }

# An empty account file sesd accepts, so that its socket's folder is what it refuses.
install -m 600 /dev/null "$work/accounts"
# One that others could change, which every tool refuses.
install -m 660 /dev/null "$work/unsafe"

# Runs a command on a terminal of its own, for the refusals that come after the terminal check.
cat >"$work/in-terminal" <<'EOF'
#!/bin/sh
exec script -qec "$*" /dev/null
EOF
chmod +x "$work/in-terminal"

# What each tool says first when asked for help or given nothing, in each language.
#   tool args | English | German
cases=(
  "ses-account --help|Usage: ses-account|Aufruf: ses-account"
  "ses-account|give a command|einen Befehl angeben"
  "ses-account --file $work/none passwd anna|no account 'anna' in|kein Konto 'anna' in"
  "ses-account --file $work/unsafe list|account file $work/unsafe can be written by group or others|Kontodatei $work/unsafe ist für Gruppe oder andere schreibbar"
  "sesd --help|Usage: sesd --socket PATH|Aufruf: sesd --socket PFAD"
  "sesd --bogus|unknown argument '--bogus'|unbekanntes Argument '--bogus'"
  "sesd --socket $work/s/sock --pam ../x|'../x' is not a PAM service name|'../x' ist kein Name eines PAM-Dienstes"
  "sesd --socket $work/none/s/sock --accounts $work/accounts|cannot create folder $work/none/s|kann den Ordner $work/none/s nicht anlegen"
  "sesd --socket $work/s/sock --accounts $work/unsafe|can be written by group or others|ist für Gruppe oder andere schreibbar"
  "velkora-session --help|Usage: velkora-session|Aufruf: velkora-session"
  "velkora-session --bogus|unexpected argument --bogus|unerwartetes Argument --bogus"
  "velkora-session --runtime-folder|--runtime-folder needs a folder|--runtime-folder braucht einen Ordner"
  "velkora-session --pam login|velkora draws on a terminal|velkora zeichnet auf ein Terminal"
  "TERM=dumb $work/in-terminal velkora-session|terminal type 'dumb' cannot move its cursor|Terminaltyp 'dumb' kann seinen Cursor nicht bewegen"
  "TERM=xterm $work/in-terminal velkora-session --runtime-folder $work/run --unattended --accounts $work/none|no account in $work/none, and nobody|kein Konto in $work/none, und niemand"
  "velkora --help|Usage: velkora|Aufruf: velkora"
  "velkora --bogus|unexpected argument --bogus|unerwartetes Argument --bogus"
  "SES_SOCKET=$work/none velkora|no SES service answers on $work/none|kein SES-Dienst antwortet auf $work/none"
  "sesd-logon-worker --help|Checks one logon for sesd|Prüft eine Anmeldung für sesd"
)
# Locale settings and the language they choose.
locales=(
  "LANG=de_DE.UTF-8|de"
  "LC_MESSAGES=de_DE.UTF-8|de"
  "LC_ALL=de_DE.UTF-8 LANG=C.UTF-8|de"
  "LANG=de_DE.UTF-8 LANGUAGE=de|de"
  "LC_ALL=C.UTF-8 LANG=de_DE.UTF-8|en"
  "LANG=C.UTF-8|en"
  "LANG=fr_FR.UTF-8|en"
  "|en"
)
for c in "${cases[@]}"; do
  IFS='|' read -r command english german <<<"$c"
  for l in "${locales[@]}"; do
    IFS='|' read -r settings language <<<"$l"
    out=$(env -i PATH="$bin:/usr/bin:/bin" LOCPATH="$work" $settings $command 2>&1 </dev/null)
    want=$english
    [ "$language" = de ] && want=$german
    case "$out" in
      *"$want"*) ;;
      *) fail "[$settings] $command: wanted '$want', got: $(head -c 200 <<<"$out")" ;;
    esac
  done
done

# Every tool answers --help with success, in lines of at most 100 columns, in each language.
for tool in sesd velkora velkora-session ses-account sesd-logon-worker; do
  for settings in LANG=C.UTF-8 LANG=de_DE.UTF-8; do
    out=$(env -i PATH="$bin:/usr/bin:/bin" LOCPATH="$work" $settings "$tool" --help 2>&1 </dev/null)
    status=$?
    [ $status -eq 0 ] || fail "[$settings] $tool --help exits $status"
    [ -n "$out" ] || fail "[$settings] $tool --help says nothing"
    widest=$(LC_ALL=C.UTF-8 wc -L <<<"$out")
    [ "$widest" -le 100 ] || fail "[$settings] $tool --help has a line of $widest columns: $(
      LC_ALL=C.UTF-8 awk -v w="$widest" 'length($0) >= w - 10' <<<"$out" | head -1)"
  done
done

# German in UTF-8: umlauts arrive intact.
out=$(env -i LOCPATH="$work" LANG=de_DE.UTF-8 "$bin/ses-account" --help 2>&1)
grep -q 'Rückgabewerte' <<<"$out" || fail "umlauts lost: $(head -c 200 <<<"$out")"

# A program started under another identity may not reach the catalogues beside it: they can be
# handed over as an open folder instead, as velkora-session does for velkora.
mkdir "$work/alone" "$work/handed"
cp "$bin/velkora" "$work/alone/"
cp -r "$bin/../share/locale/." "$work/handed/"
out=$(env -i LOCPATH="$work" LANG=de_DE.UTF-8 VELKORA_LOCALE_FD=9 "$work/alone/velkora" --help \
  2>&1 9<"$work/handed")
grep -q 'Aufruf: velkora' <<<"$out" || fail "handed-over catalogue unused: $(head -c 200 <<<"$out")"

# Every message the sources mark has a German text.
(cd "$src" && xgettext --language=C++ --keyword=tr --keyword=marked --from-code=UTF-8 \
   -o "$work/velkora.pot" $(sed -n 's/^ *\([a-z0-9_/]*\.\(cpp\|h\)\))\{0,1\}$/\1/p' \
   po/CMakeLists.txt))
msgcmp "$src/po/de.po" "$work/velkora.pot" 2>"$work/msgcmp.log" ||
  { cat "$work/msgcmp.log"; fail "messages without a German text"; }
untranslated=$(msgattrib --untranslated --no-obsolete "$src/po/de.po" | grep -c '^msgid' || true)
[ "$untranslated" -le 1 ] || fail "po/de.po has untranslated messages"

[ $failed -eq 0 ] && echo "messages: ok"
exit $failed
