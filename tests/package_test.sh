#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks it with lintian, installs it with dpkg into a throwaway
# root whose package database is this system's (so its dependencies must be met by what
# is installed here), runs the installed korvex-cli, then purges it and expects nothing left.
# Usage: package_test.sh BUILD-DIR
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/out/korvex_*.deb)
[ -f "$deb" ] || { echo "FAIL: cpack made no korvex_*.deb" >&2; exit 1; }

# Debian's own checks of a package: neither errors nor warnings.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; echo "FAIL: lintian" >&2; exit 1; }
if grep -E '^[EW]: ' "$work/lintian.log"; then
    echo "FAIL: lintian" >&2
    exit 1
fi

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libflac libvorbis libx11-6; do
    [[ $depends == *"$library"* ]] || { echo "FAIL: Depends lacks $library: $depends" >&2; exit 1; }
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
# Empty file lists stand for the installed packages' own, which only conflict checks read.
dpkg-query -W -f='${binary:Package}\n' | while read -r package; do
    : >"$root/var/lib/dpkg/info/$package.list"
done

dpkg --root="$root" --log=/dev/null --install "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }

cli=$root/usr/bin/korvex-cli
[ -x "$root/usr/bin/korvex" ] || { echo "FAIL: the window is not installed as /usr/bin/korvex" >&2; exit 1; }
[ "$("$cli" --version)" = "korvex-cli $version" ] || { echo "FAIL: installed korvex-cli is not version $version" >&2; exit 1; }

"$cli" generate --seconds 2 --frequency 1000 "$work/tone.wav"
output=$("$cli" analyze --detector step --jobs 2 "$work/tone.wav" "$work/tone.wav")
[ "$(echo "$output" | tail -n1)" = "Errors Total: 0" ] || { echo "FAIL: analysis of a clean tone: $output" >&2; exit 1; }
"$cli" analyze --quiet "$work/tone.wav" | grep -qx "Events Total: 0"

dpkg --root="$root" --log=/dev/null --purge korvex >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
left=$(find "$root/usr" -mindepth 1 -not -type d 2>/dev/null || true)
[ -z "$left" ] || { echo "FAIL: purge left $left" >&2; exit 1; }

echo "package test passed: $(basename "$deb"), Depends: $depends"
