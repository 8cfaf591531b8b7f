#!/bin/sh
# Prints the full path of a working CPython interpreter of the given version (default 3.12):
# python<version> on PATH if it runs, else the newest pyenv installation of that version.
v="${1:-3.12}"
if command -v "python$v" >/dev/null 2>&1; then
    p=$("python$v" -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -n "$p" ] && {
        echo "$p"
        exit 0
    }
fi
root="${PYENV_ROOT:-}"
[ -z "$root" ] && command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null)
[ -z "$root" ] && root="$HOME/.pyenv"
for p in $(ls -d "$root"/versions/"$v"*/bin/"python$v" 2>/dev/null | sort -V -r); do
    if "$p" -c 'import sys' >/dev/null 2>&1; then
        echo "$p"
        exit 0
    fi
done
echo "error: no CPython $v found on PATH or through pyenv ($root)" >&2
exit 1
