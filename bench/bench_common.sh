# Sourced by the bench scripts: a scratch directory removed at exit, entered,
# with the master password the generated vaults use in `pw` (as typed at the
# prompt), `pw_add` (then a new entry's password) and `pw_raw` (for the bare
# derivation). Sets $work and $pw.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
pw="correct horse battery"
printf '%s\n' "$pw" > pw
printf '%s\nnewpassword\n' "$pw" > pw_add
printf '%s' "$pw" > pw_raw
