#!/bin/sh
# Placeholder carried by Calvaren-setup until the client's Linux installer is
# built (set CALVAREN_SETUP_INSTALLER to embed the real one). It installs
# nothing: it waits a moment so the window's progress shows, then succeeds.
sleep 2
exit 0
