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

id=org.example.korvex.korvex
for file in bin/korvex bin/korvex-cli share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/icons/hicolor/scalable/apps/$id.svg share/man/man1/korvex-cli.1.gz share/man/man1/korvex.1.gz \
    share/bash-completion/completions/korvex-cli share/zsh/vendor-completions/_korvex-cli \
    share/doc/korvex/copyright share/doc/korvex/changelog.gz \
    share/doc/korvex/korvex-alerts.yml; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done

# Each size is rendered from the drawing, not scaled up from a smaller picture.
for size in 16 24 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png
    [ "$(file -b "$icon" 2>/dev/null | grep -o "$size x $size")" = "$size x $size" ] || fail "no ${size}x${size} icon"
    rsvg-convert --width "$size" --height "$size" "$prefix/share/icons/hicolor/scalable/apps/$id.svg" | cmp -s - "$icon" \
        || fail "the ${size}x${size} icon is not the drawing rendered at that size"
done

desktop=$prefix/share/applications/$id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=korvex' "$desktop" || fail "the desktop entry passes arguments to a window that reads none"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry's icon is not $id"

# The file manager's "Check for glitches": run its Exec line as a launcher does (%F becomes
# the chosen files, each one argument, no shell), with an xdg-open that records its arguments.
check=$prefix/share/applications/$id.check.desktop
desktop-file-validate "$check" || fail "desktop-file-validate of the check entry"
grep -qx 'Name=Check for glitches' "$check" || fail "the check entry is not called Check for glitches"
for type in audio/x-wav audio/flac audio/x-aiff audio/ogg; do
    grep -q "^MimeType=.*$type;" "$check" || fail "the check entry does not take $type"
done
exec_line=$(sed -n 's/^Exec=//p' "$check")
[[ $exec_line != *[\"\'\\\$\`]* ]] || fail "the check entry's Exec line needs quoting rules: $exec_line"
mkdir -p "$work/stub" "$work/home" "$work/audio"
cat >"$work/stub/xdg-open" <<'STUB'
#!/bin/sh
printf '%s\n' "$@" >"$XDG_OPEN_RECORD.part" && mv "$XDG_OPEN_RECORD.part" "$XDG_OPEN_RECORD"
STUB
chmod +x "$work/stub/xdg-open"
"$prefix/bin/korvex-cli" generate --seconds 2 --frequency 997 "$work/audio/clean tone.wav"
"$prefix/bin/korvex-cli" generate --seconds 2 --frequency 997 "$work/audio/\$(touch pwned) -x.wav"

run_check_entry() {   # FILE... : runs the Exec line in $work/home with a fresh record
    local words=() word
    rm -f "$work/opened"
    for word in $exec_line; do
        if [ "$word" = %F ]; then words+=("$@"); else words+=("$word"); fi
    done
    (cd "$work/home" && env -u XDG_CACHE_HOME HOME="$work/home" PATH="$prefix/bin:$work/stub:$PATH" \
        XDG_OPEN_RECORD="$work/opened" "${words[@]}" >"$work/check.out" 2>"$work/check.err")
}

wait_for_record() {
    local tries=0
    while [ ! -f "$work/opened" ] && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ -f "$work/opened" ]
}

status=0
run_check_entry "$work/audio/clean tone.wav" "$work/audio/\$(touch pwned) -x.wav" || status=$?
[ "$status" = 0 ] || fail "the check entry on two clean tones exited $status: $(cat "$work/check.err")"
if wait_for_record; then
    page=$(cat "$work/opened")
    [ "$(wc -l <"$work/opened")" = 1 ] || fail "xdg-open was given more than the page: $(cat "$work/opened")"
    [[ $page == "$work/home/.cache/korvex/report-"*/index.html ]] || fail "the page is not in a new folder in ~/.cache/korvex: $page"
    grep -q 'clean tone.wav' "$page" && grep -q 'pwned' "$page" || fail "the page does not show both files"
else
    fail "the check entry opened no page"
fi
[ ! -e "$work/home/pwned" ] || fail "a file name was run by a shell"

first=$page
sox "$work/audio/clean tone.wav" "$work/audio/glitch.wav" trim 0 22050s 13s   # 13 samples lost at 0.5 s
status=0
run_check_entry "$work/audio/glitch.wav" || status=$?
[ "$status" = 1 ] || fail "the check entry on a glitch exited $status, not 1: $(cat "$work/check.err")"
if wait_for_record; then
    [ "$(cat "$work/opened")" != "$first" ] || fail "a second check reused the first one's folder"
else
    fail "the check entry opened no page for a file with a glitch"
fi

# A report that could not be written is never shown.
rm -f "$work/opened"
touch "$work/not-a-folder"
status=0
PATH="$work/stub:$PATH" XDG_OPEN_RECORD="$work/opened" \
    "$prefix/bin/korvex-cli" analyze --report "$work/not-a-folder" --open "$work/audio/glitch.wav" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "--open with an unusable --report folder exited $status, not 2"
sleep 1
[ ! -e "$work/opened" ] || fail "--open showed a report that was not written"

metainfo=$prefix/share/metainfo/$id.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" >"$work/appstream.log" || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"
grep -q "<id>$id</id>" "$metainfo" || fail "the metadata's id is not $id"
grep -q "<icon type=\"stock\">$id</icon>" "$metainfo" || fail "the metadata's icon is not $id"

for page in korvex-cli korvex; do
    man=$work/$page.1
    gzip -dc "$prefix/share/man/man1/$page.1.gz" >"$man"
    warnings=$(LC_ALL=C.UTF-8 groff -ww -man -Tutf8 -z "$man" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
    head -n1 "$man" | grep -q "\"Korvex $version\"" || fail "$page.1 does not carry version $version"
done

# Every option that korvex-cli's help names is documented in its manual page.
for command in analyze generate monitor loopback; do
    for option in $("$prefix/bin/korvex-cli" $command --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "${option//-/\\\\-}" "$work/korvex-cli.1" || fail "korvex-cli.1 does not mention $command $option"
    done
done

# Every synopsis in the manual page is a usage that --help prints, and the other way round; a
# usage's final {A | B} group stands for one synopsis for each alternative.
help_synopses() {
    local command usage
    for command in analyze generate monitor loopback; do
        usage=$("$prefix/bin/korvex-cli" $command --help | sed -n 's/^Usage: //p')
        if [[ $usage == *" {"*"}" ]]; then
            local alternatives=${usage#* \{}
            sed "s/ | /\n/g" <<<"${alternatives%\}}" | sed "s/^/${usage%% \{*} /"
        else
            echo "$usage"
        fi
    done
    echo "korvex-cli --help | --version"
}
man_synopses() {
    LC_ALL=C.UTF-8 groff -man -Tascii -rLL=1000n -P-cbou "$work/korvex-cli.1" 2>/dev/null \
        | sed -n '/^SYNOPSIS$/,/^DESCRIPTION$/p' | sed '1d;$d; s/^ *//; s/  */ /g; /^$/d'
}
synopsis_diff=$(diff <(man_synopses) <(help_synopses)) || fail "the manual page's synopses (<) are not the usages of --help (>):
$synopsis_diff"

# The README's console examples print what the README says they print.
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md
mkdir -p "$work/readme"
expected=$(sed -n '/^```console$/,/^```$/{/^```/d;p}' "$readme")
actual=$(cd "$work/readme" && sed -n '/^```console$/,/^```$/{/^\$ /p}' "$readme" | while IFS= read -r line; do
    echo "$line"
    PATH="$prefix/bin:$PATH" bash -c "${line#\$ }" 2>&1 || true
done)
[ "$actual" = "$expected" ] || fail "the README's examples print otherwise:
$(diff <(echo "$expected") <(echo "$actual"))"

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
check_completion "loud.FLAC sub take.wav" analyze -j 2 ""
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
