#!/bin/sh
# The real installer installs tolvane into a temporary HOME with its icon,
# desktop entry and notices file, and the installed program starts under Xvfb
# and shows its page.
#   installer_e2e.sh <installer> <node> <the build's notices file>
set -u
installer=$1
node=$2
notices=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-installer-e2e-XXXXXX")
xvfb_pid= program_pid=
cleanup() {
  [ -z "$program_pid" ] || kill "$program_pid" 2>/dev/null
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ ! -f "$scratch/program.log" ] || tail -n 30 "$scratch/program.log"; exit 1; }

export HOME="$scratch/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME

"$installer" /S || fail "installer exit status $?"
[ -x "$HOME/.local/bin/tolvane" ] || fail "no launcher"

# The desktop entry shows the program's icon: a 512 × 512 PNG installed
# beside the program. The notices file lies beside it too, as the build made it.
app=$HOME/.local/share/app.calvaren.tolvane/app
entry=$HOME/.local/share/applications/app.calvaren.tolvane.desktop
grep -qx "Icon=$app/icon.png" "$entry" || fail "the desktop entry names no icon: $(cat "$entry")"
[ "$(od -An -tx1 -N24 "$app/icon.png" | tr -d ' \n')" = 89504e470d0a1a0a0000000d494844520000020000000200 ] ||
  fail "icon.png is not a 512 x 512 PNG"
cmp -s "$notices" "$app/NOTICES.txt" || fail "NOTICES.txt is not installed beside the program"

# A display of its own.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$scratch/display" 2>/dev/null &
xvfb_pid=$!
i=0
while [ ! -s "$scratch/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$scratch/display" ] || fail "Xvfb did not start"
DISPLAY=:$(head -n 1 "$scratch/display")
export DISPLAY

port=$("$node" -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu"
export QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:$port"
"$HOME/.local/bin/tolvane" > "$scratch/program.log" 2>&1 &
program_pid=$!

# The page of the installed program, seen through its DevTools endpoint.
"$node" -e '
  const port = process.argv[1];
  const deadline = Date.now() + 90000;
  (async () => {
    while (Date.now() < deadline) {
      try {
        const pages = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
        if (pages.some((p) => p.url.startsWith("tolvane://localhost/"))) process.exit(0);
      } catch {}
      await new Promise((r) => setTimeout(r, 250));
    }
    process.exit(1);
  })();' "$port" || fail "the installed program showed no page"
kill -0 "$program_pid" 2>/dev/null || fail "the installed program ended"
echo "installed program started"
