#!/bin/sh
# A "binary" plugin: the entry itself is run with --port and --dir.
exec python3 "$(dirname "$0")/server.py" "$@"
