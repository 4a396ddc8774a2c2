#!/bin/sh
# Stand-in for the program in the installer tests: records how it was started.
printf '%s\n' "$@" > "$HOME/started.tmp" && mv "$HOME/started.tmp" "$HOME/started"
