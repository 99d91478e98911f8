#!/usr/bin/env bash
# Checks of an installed Tarnu, with real programs and real files.
#
#   install_test.sh man-page CLI PAGE        every action and long option of
#                                            `CLI --help` is described in PAGE
#   install_test.sh install BUILD_DIR GUI    `cmake --install` of BUILD_DIR into a
#                                            scratch prefix, then the installed
#                                            programs run far from the build tree
#   install_test.sh package DEB GUI          the Debian package's control data
#                                            and files, and its programs run
#                                            from the unpacked tree
# GUI is ON when the desktop program was built.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(dirname "$here")"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# The action words and long options (with their leading dashes) that
# `$1 --help` lists, one a line.
help_actions() {
  "$1" --help | awk '/^actions:$/ {on = 1; next} /^$/ {on = 0} on' | tr ', ' '\n\n' | grep -v '^$'
}
help_options() {
  "$1" --help | awk '/^options:$/ {on = 1; next} /^$/ {on = 0} on' |
    grep -oE '^  (-h, )?--[a-z][a-z0-9-]*' | sed -E 's/^  (-h, )?//'
}

# The page as text: roff's escaped hyphens and font changes taken out.
page_text() {
  sed -E 's/\\-/-/g; s/\\f[BIRP]//g; s/\\\(em/-/g' "$1"
}

check_man_page() {
  local cli=$1 page=$2 text word n_actions n_options
  text="$(page_text "$page")"
  n_actions=$(help_actions "$cli" | wc -l)
  n_options=$(help_options "$cli" | wc -l)
  [ "$n_actions" -gt 0 ] && [ "$n_options" -gt 0 ] || fail "no actions or options read from $cli --help"
  # An action must stand as a word of its own (agent-audit is not found
  # inside agent-audit-reset), and so must an option.
  while read -r word; do
    grep -qE "(^|[^a-z0-9-])${word}([^a-z0-9-]|$)" <<<"$text" ||
      fail "action '$word' of --help is not described in $(basename "$page")"
  done < <(help_actions "$cli")
  while read -r word; do
    grep -qE "(^|[^a-z0-9-])${word}([^a-z0-9-]|$)" <<<"$text" ||
      fail "option '$word' of --help is not described in $(basename "$page")"
  done < <(help_options "$cli")
  for section in NAME SYNOPSIS DESCRIPTION ACTIONS OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$(basename "$page") has no $section section"
  done
  for variable in TARNU_AGENT_KEY TARNU_DEVICE_KEYS TARNU_PRODUCT_NAME TARNU_PRODUCT_TAGLINE \
    TARNU_DOMAIN TARNU_SUPPORT_EMAIL TARNU_VENDOR_NAME TARNU_APP_ID TARNU_ATTRIBUTION; do
    grep -q "$variable" <<<"$text" || fail "$(basename "$page") does not name $variable"
  done
  # The page renders without groff warnings.
  if command -v groff >/dev/null; then
    local warnings
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
    [ -z "$warnings" ] || fail "groff warns about $(basename "$page"): $warnings"
  fi
  echo "$n_actions actions and $n_options options of --help checked against $(basename "$page")"
}

# Runs the bash completion function for a command line whose last word is
# being completed, with bash's default word breaks; prints the replies.
complete_bash() {
  local completion=$1
  shift
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tarnu_cli
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
}

check_completions() {
  local cli=$1 bash_file=$2 zsh_file=$3 got want
  [ -f "$bash_file" ] || { fail "no bash completion at $bash_file"; return; }
  [ -f "$zsh_file" ] || { fail "no zsh completion at $zsh_file"; return; }
  bash -n "$bash_file" || fail "bash completion does not parse"
  # Every action and option of --help is offered.
  want=$(help_actions "$cli" | sort)
  got=$(complete_bash "$bash_file" tarnu_cli "")
  [ "$got" = "$want" ] || fail "bash completion of the action word differs from --help"
  want=$(help_options "$cli" | sort)
  got=$(complete_bash "$bash_file" tarnu_cli --)
  [ "$got" = "$want" ] || fail "bash completion of options differs from --help"
  # Choices, file names for path options, prefixes, values skipped.
  local scratch
  scratch=$(mktemp -d)
  touch "$scratch/export.csv" "$scratch/other.json"
  local -a cases=(
    "gen get|tarnu_cli|ge"
    "argon2id pbkdf2|tarnu_cli|--kdf|"
    "pbkdf2|tarnu_cli|--kdf|=|p"
    "keep_both|tarnu_cli|import|--on-conflict|k"
    "cloud-folder|tarnu_cli|--pairing-t|c"
    "$scratch/export.csv|tarnu_cli|import|--file|$scratch/e"
    "|tarnu_cli|get|--service|g"
    "get|tarnu_cli|--vault|get|get"
    "--service|tarnu_cli|get|--serv"
    "--service|tarnu_cli|--kdf|pbkdf2|get|--serv"
  )
  local c expected words
  for c in "${cases[@]}"; do
    expected=${c%%|*}
    IFS='|' read -r -a words <<<"${c#*|}"
    [ "${c: -1}" = "|" ] && words+=("")
    got=$(complete_bash "$bash_file" "${words[@]}" | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$expected" ] || fail "bash completion of '${words[*]}': got '$got', want '$expected'"
  done
  rm -rf "$scratch"
  # zsh: the file parses, and it names every action and option.
  if command -v zsh >/dev/null; then
    zsh -n "$zsh_file" || fail "zsh completion does not parse"
  fi
  head -1 "$zsh_file" | grep -qx '#compdef tarnu_cli' || fail "zsh completion lacks #compdef"
  for word in $(help_actions "$cli") $(help_options "$cli"); do
    grep -qE "[ '(]${word}[ =')]" "$zsh_file" || fail "zsh completion does not offer $word"
  done
}

check_desktop_entry() {
  local entry=$1 result
  [ -f "$entry" ] || { fail "no desktop entry at $entry"; return; }
  if command -v desktop-file-validate >/dev/null; then
    # Hints are advice; errors and warnings fail.
    result=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $result"
    if grep -qE ': (error|warning):' <<<"$result"; then fail "desktop-file-validate: $result"; fi
  else
    echo "note: desktop-file-validate is not installed; the desktop entry was not validated"
  fi
  # A file opened with it (from a file manager) is the vault to open.
  grep -qx 'Exec=tarnu_gui %f' "$entry" || fail "the desktop entry does not start tarnu_gui"
}

# Runs the programs of an installed tree (bin/ and share/ under $1) from a
# directory far from the build tree and from the tree itself.
check_installed_programs() {
  local prefix=$1 with_gui=$2 base far out status
  base=$(mktemp -d)
  far=$base/a/long/way/from/the/build
  mkdir -p "$far"
  local cli=$prefix/bin/tarnu_cli
  [ -x "$cli" ] || { fail "no program at $cli"; return; }
  (cd "$far" && "$cli" --help >"$far/help.txt") || fail "installed tarnu_cli --help failed"
  grep -q '^usage: tarnu_cli' "$far/help.txt" || fail "installed tarnu_cli --help printed no usage line"

  # A vault made and read by the installed program, in the far directory.
  out=$(cd "$far" && printf 'correct horse battery\nhunter2-site\n' |
    "$cli" add --service github --username me 2>&1) || fail "installed add failed: $out"
  out=$(cd "$far" && printf 'correct horse battery\n' | "$cli" get --service github 2>/dev/null) ||
    fail "installed get failed"
  [ "$out" = "🔑 github (me): hunter2-site" ] || fail "installed get printed '$out'"
  [ -f "$far/vault.tarnu" ] || fail "the vault was not written in the working directory"

  # The word list is found in ../share/tarnu: a recovery phrase is drawn from it.
  # (The phrase is not typed back, so nothing changes.)
  out=$(cd "$far" && printf 'correct horse battery\nno\n' | "$cli" recovery-setup 2>&1) && status=0 || status=$?
  local phrase
  phrase=$(grep -E '^[a-z]+( [a-z]+){11}$' <<<"$out" | head -1 || true)
  if [ -z "$phrase" ]; then
    fail "installed recovery-setup drew no phrase (status $status): $out"
  else
    for word in $phrase; do
      grep -qx "$word" "$prefix/share/tarnu/bip39_english.txt" || fail "phrase word '$word' is not in the installed list"
    done
  fi

  for program in "$cli" ${with_gui:+$prefix/bin/tarnu_gui}; do
    [ -x "$program" ] || { fail "no program at $program"; continue; }
    if ldd "$program" 2>&1 | grep -q 'not found'; then
      fail "$(basename "$program") needs a library that is not installed: $(ldd "$program" | grep 'not found')"
    fi
  done
  rm -rf "$base"
}

check_data_files() {
  local share=$1 f
  for f in bip39_english.txt HELP.md FAQ.md CHANGELOG.md "$source_dir"/data/*; do
    f=$(basename "$f")
    if [ ! -f "$share/$f" ]; then
      fail "$f is not installed in $share"
    elif [ -f "$source_dir/data/$f" ] && ! cmp -s "$share/$f" "$source_dir/data/$f"; then
      fail "the installed $f differs from data/$f"
    fi
  done
}

mode=${1:-}
case "$mode" in
  man-page)
    check_man_page "$2" "$3"
    ;;

  install)
    build=$2
    with_gui=""
    [ "${3:-OFF}" = ON ] && with_gui=1
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # A prefix other than /usr/local, then moved: the programs find their data
    # relative to themselves, not only at the prefix they were built for.
    cmake --install "$build" --prefix "$scratch/opt/tarnu" >"$scratch/install.log" ||
      { cat "$scratch/install.log" >&2; fail "cmake --install failed"; finish; }
    mv "$scratch/opt/tarnu" "$scratch/moved"
    prefix=$scratch/moved
    check_data_files "$prefix/share/tarnu"
    for page in tarnu_cli ${with_gui:+tarnu_gui}; do
      gzip -t "$prefix/share/man/man1/$page.1.gz" 2>/dev/null || fail "no manual page $page.1.gz"
    done
    if command -v man >/dev/null; then
      MANWIDTH=80 man -l "$prefix/share/man/man1/tarnu_cli.1.gz" 2>/dev/null | grep -q 'tarnu_cli - command line' ||
        fail "man does not show the installed tarnu_cli page"
    fi
    check_completions "$prefix/bin/tarnu_cli" "$prefix/share/bash-completion/completions/tarnu_cli" \
      "$prefix/share/zsh/site-functions/_tarnu_cli"
    check_desktop_entry "$source_dir/packaging/desktop/tarnu_gui.desktop"
    if [ -n "$with_gui" ]; then
      check_desktop_entry "$prefix/share/applications/tarnu_gui.desktop"
      [ -f "$prefix/share/icons/hicolor/scalable/apps/tarnu.svg" ] || fail "no icon installed"
      [ -f "$prefix/share/tarnu/project.toml" ] || fail "no project.toml installed"
    fi
    check_installed_programs "$prefix" "$with_gui"
    # Without the installed list (and none at the prefix compiled in), the
    # program says so instead of finding one somewhere else.
    compiled_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    if [ ! -e "$compiled_prefix/share/tarnu/bip39_english.txt" ]; then
      rm "$prefix/share/tarnu/bip39_english.txt"
      out=$(cd "$scratch" && printf 'correct horse battery\n' | "$prefix/bin/tarnu_cli" --vault v.tarnu recovery-setup 2>&1 || true)
      grep -q 'bip39_english.txt not found' <<<"$out" || fail "a missing word list was not reported: $out"
    fi
    ;;

  package)
    deb=$2
    with_gui=""
    [ "${3:-OFF}" = ON ] && with_gui=1
    [ -f "$deb" ] || { fail "no package at $deb"; finish; }
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    dpkg-deb --info "$deb" >"$scratch/info"
    dpkg-deb --contents "$deb" >"$scratch/contents"
    field() { sed -n "s/^ $1: //p" "$scratch/info"; }
    [ "$(field Package)" = tarnu ] || fail "package name is '$(field Package)'"
    [ -n "$(field Version)" ] || fail "package has no version"
    [ -n "$(field Maintainer)" ] || fail "package has no maintainer"
    depends=$(field Depends)
    for lib in libc6 'libstdc\+\+6' libssl3 libargon2-1 'libicu[0-9]+' 'libpugixml[0-9a-z]+' 'libsimdjson[0-9]+' \
      ${with_gui:+libqt6core6 libqt6gui6 libqt6widgets6}; do
      grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    # Build-time packages are no runtime dependency.
    if grep -qE -- '-dev( |,|$)' <<<"$depends"; then fail "Depends names a -dev package: $depends"; fi
    paths=$(awk '{print $NF}' "$scratch/contents")
    want=(./usr/bin/tarnu_cli ./usr/share/tarnu/bip39_english.txt ./usr/share/man/man1/tarnu_cli.1.gz
      ./usr/share/bash-completion/completions/tarnu_cli ./usr/share/zsh/vendor-completions/_tarnu_cli)
    for f in "$source_dir"/data/*; do want+=("./usr/share/tarnu/$(basename "$f")"); done
    [ -n "$with_gui" ] && want+=(./usr/bin/tarnu_gui ./usr/share/man/man1/tarnu_gui.1.gz
      ./usr/share/applications/tarnu_gui.desktop ./usr/share/icons/hicolor/scalable/apps/tarnu.svg)
    for f in "${want[@]}"; do
      grep -qxF "$f" <<<"$paths" || fail "the package does not hold $f"
    done
    outside=$(grep -vE '^\./(usr/|$)' <<<"$paths" || true)
    [ -z "$outside" ] || fail "the package writes outside /usr: $outside"
    grep -E '^-' "$scratch/contents" | grep -q ' root/root ' || fail "package files are not owned by root"
    # Unpacked anywhere, the package's programs run and find their data.
    dpkg-deb -x "$deb" "$scratch/root"
    check_data_files "$scratch/root/usr/share/tarnu"
    [ -z "$with_gui" ] || check_desktop_entry "$scratch/root/usr/share/applications/tarnu_gui.desktop"
    check_installed_programs "$scratch/root/usr" "$with_gui"
    for program in "$scratch"/root/usr/bin/*; do
      if readelf -S "$program" | grep -q '\.symtab'; then fail "$(basename "$program") is not stripped"; fi
    done
    echo "package: $(field Package) $(field Version) $(field Architecture); Depends: $depends"
    ;;

  *)
    echo "usage: $0 man-page CLI PAGE | install BUILD_DIR GUI | package DEB GUI" >&2
    exit 2
    ;;
esac
finish
