#!/usr/bin/env bash
# Installs into a fresh prefix and checks what a desktop and a shell find there: the two
# programs, a valid desktop entry and AppStream metadata, the icons, manual pages that
# render without warnings, and bash completion of commands, option values and audio files.
# Usage: install_test.sh BUILD-DIR
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

version=$("$prefix/bin/korvex-cli" --version)
version=${version#korvex-cli }
[ -n "$version" ] || fail "korvex-cli --version printed no version"

for file in bin/Korvex bin/korvex-cli share/applications/example.korvex.Korvex.desktop \
    share/metainfo/example.korvex.Korvex.metainfo.xml share/man/man1/korvex-cli.1 share/man/man1/korvex.1 \
    share/bash-completion/completions/korvex-cli share/zsh/vendor-completions/_korvex-cli share/doc/korvex/copyright share/doc/korvex/korvex-alerts.yml; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done

for size in 16 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/korvex.png
    [ "$(file -b "$icon" 2>/dev/null | grep -o "$size x $size")" = "$size x $size" ] || fail "no ${size}x${size} icon"
done

desktop=$prefix/share/applications/example.korvex.Korvex.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=Korvex' "$desktop" || fail "the desktop entry passes arguments to a window that reads none"

metainfo=$prefix/share/metainfo/example.korvex.Korvex.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"

for page in korvex-cli korvex; do
    man=$prefix/share/man/man1/$page.1
    warnings=$(LC_ALL=C.UTF-8 groff -ww -man -Tutf8 -z "$man" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
    head -n1 "$man" | grep -q "\"Korvex $version\"" || fail "$page.1 does not carry version $version"
done

# Every option that korvex-cli's help names is documented in its manual page.
for command in analyze generate monitor loopback; do
    for option in $("$prefix/bin/korvex-cli" $command --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "${option//-/\\\\-}" "$prefix/share/man/man1/korvex-cli.1" || fail "korvex-cli.1 does not mention $command $option"
    done
done

# Completion as bash's completion machinery runs it: the words so far, the cursor on the last.
mkdir -p "$work/files/sub"
touch "$work/files/take.wav" "$work/files/loud.FLAC" "$work/files/notes.txt" "$work/files/report.xml"
complete_line() {
    (cd "$work/files" && bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _korvex_cli korvex-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "' \
        _ "$prefix/share/bash-completion/completions/korvex-cli" korvex-cli "$@")
}

check_completion() {   # EXPECTED WORD...
    local expected=$1
    shift
    local actual
    actual=$(complete_line "$@")
    [ "$actual" = "$expected" ] || fail "completing 'korvex-cli $*': got '$actual', expected '$expected'"
}

check_completion "--help --version analyze generate loopback monitor" ""
check_completion "analyze" an
check_completion "model step" analyze --detector ""
check_completion "auto" analyze --frequency a
check_completion "44100 48000 88200 96000" generate --rate ""
check_completion "16 24 32 8" generate --bits ""
check_completion "--quiet" analyze --q
check_completion "--gain-db" generate --g
check_completion "loud.FLAC sub take.wav" analyze --jobs 2 ""
check_completion "loud.FLAC sub take.wav" analyze -- ""
check_completion "report.xml sub" analyze --junit ""
check_completion "sub take.wav" generate ""
check_completion "sub" analyze --report ""
check_completion "f32 s16 s24 s32" monitor --raw --format ""
check_completion "-" monitor --json ""
check_completion "--metrics" monitor --me
check_completion "--name" loopback --na
# After a colon bash completes only what follows it.
check_completion "9464" monitor --metrics 0.0.0.0:
check_completion "0.0.0.0:9464" loopback --metrics 0

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; installed files:" >&2
    (cd "$prefix" && find . -type f | sort) >&2
    exit 1
fi
echo "install test passed: version $version"
