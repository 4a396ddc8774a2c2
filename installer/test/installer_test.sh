#!/bin/sh
# The installer's behaviour, each case in a fresh HOME:
#   installer_test.sh <installer 0.2.2> <installer 0.1.0> <installer 0.3.0>
set -u
current=$1 older=$2 newer=$3
failures=0
id=app.calvaren.tolvane
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-installer-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

check() {  # check <description> <command...>
  description=$1; shift
  if "$@"; then :; else echo "FAIL: $case_name: $description"; failures=$((failures + 1)); fi
}
new_home() {  # new_home <name>: a fresh HOME with no XDG overrides
  case_name=$1
  HOME=$scratch/$1
  mkdir -p "$HOME"
  export HOME
  unset XDG_DATA_HOME
}
wait_for() {  # wait_for <file>: up to 10 s
  i=0
  while [ ! -e "$1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$1" ]
}
app() { printf '%s' "$HOME/.local/share/$id/app"; }

# A fresh, silent installation: files in place, nothing printed.
new_home fresh
"$current" /S > "$HOME/out" 2>&1
check "exit status 0" [ $? -eq 0 ]
check "silent" [ ! -s "$HOME/out" ]
check "program installed" [ -x "$(app)/tolvane" ]
check "version recorded" [ "$(cat "$(app)/version")" = 0.2.2 ]
check "launcher installed" [ -x "$HOME/.local/bin/tolvane" ]
check "desktop entry" grep -qx "Exec=\"$(app)/tolvane\"" "$HOME/.local/share/applications/$id.desktop"
check "not started without /R" [ ! -e "$HOME/started" ]
"$HOME/.local/bin/tolvane" --profile work
check "launcher starts the program with its arguments" [ "$(cat "$HOME/started")" = "--profile
work" ]
check "no staging leftovers" [ -z "$(find "$HOME/.local/share/$id" -maxdepth 1 -name '.*' ! -name . )" ]

# Not silent: it tells what it does.
new_home talkative
"$current" > "$HOME/out" 2>&1
check "exit status 0" [ $? -eq 0 ]
check "says it is installed" grep -q "is installed" "$HOME/out"

# /S /R: installed, then started.
new_home restart
"$current" /S /R
check "exit status 0" [ $? -eq 0 ]
check "program started" wait_for "$HOME/started"

# A newer installation stays: exit 2 and nothing changes.
new_home downgrade
"$newer" /S && printf 'marker\n' > "$(app)/kept"
"$older" /S /R
check "exit status 2" [ $? -eq 2 ]
check "newer version kept" [ "$(cat "$(app)/version")" = 0.3.0 ]
check "installation untouched" [ -e "$(app)/kept" ]
sleep 0.3
check "nothing started" [ ! -e "$HOME/started" ]

# The same version installs again; a newer one replaces it.
new_home upgrade
"$current" /S && "$current" /S
check "same version again: 0" [ $? -eq 0 ]
printf 'stale\n' > "$(app)/stale"
"$newer" /S
check "upgrade: 0" [ $? -eq 0 ]
check "upgraded" [ "$(cat "$(app)/version")" = 0.3.0 ]
check "old files gone" [ ! -e "$(app)/stale" ]

# XDG_DATA_HOME is honoured.
new_home xdg
XDG_DATA_HOME=$HOME/data "$current" /S
check "exit status 0" [ $? -eq 0 ]
check "installed under XDG_DATA_HOME" [ -x "$HOME/data/$id/app/tolvane" ]
check "desktop entry under XDG_DATA_HOME" [ -f "$HOME/data/applications/$id.desktop" ]

# A home whose path needs quoting.
new_home "it's a \$home"
"$current" /S
check "exit status 0" [ $? -eq 0 ]
"$HOME/.local/bin/tolvane" ok
check "launcher quotes the path" [ "$(cat "$HOME/started" 2>/dev/null)" = ok ]

# A damaged package fails and leaves the installed version alone.
new_home damaged
"$current" /S
size=$(wc -c < "$newer")
head -c $((size - 200)) "$newer" > "$HOME/damaged.run" && chmod +x "$HOME/damaged.run"
"$HOME/damaged.run" /S
check "exit status 1" [ $? -eq 1 ]
check "previous version kept" [ "$(cat "$(app)/version")" = 0.2.2 ]
check "no staging leftovers" [ -z "$(find "$HOME/.local/share/$id" -maxdepth 1 -name '.*' ! -name . )" ]

# Unknown switches are refused before anything is installed.
new_home usage
"$current" /X 2> "$HOME/err"
check "exit status 1" [ $? -eq 1 ]
check "nothing installed" [ ! -e "$(app)" ]

# Started from the updater's private folder, it removes itself and the folder.
new_home from-updater
folder=$(mktemp -d "$HOME/tolvane-update-XXXXXX")
cp "$current" "$folder/tolvane-installer"
"$folder/tolvane-installer" /S
check "exit status 0" [ $? -eq 0 ]
check "private folder removed" [ ! -e "$folder" ]

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all installer checks passed"
