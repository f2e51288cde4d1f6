#!/usr/bin/env bash
# Fails when a quoted include crosses the module graph of the CMake DEPS or the modules form a
# cycle; see check-includes.py.
exec python3 "$(dirname "$0")/check-includes.py" "$@"
