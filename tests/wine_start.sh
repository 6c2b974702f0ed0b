#!/bin/sh
# Starts Wine's server, persistent, and Wine's own services, in this
# machine's network: usage: wine_start.sh WINESERVER WINE
# Their output goes nowhere, else whoever reads ours waits for the daemons.
exec </dev/null >/dev/null 2>&1
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
"$1" --persistent && "$2" wineboot
