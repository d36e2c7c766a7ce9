#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Korvex.
# Idempotent: packages already present are skipped. Runs as root or through sudo.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config
    juce-modules-source
    libflac-dev libvorbis-dev libogg-dev libsleef-dev libfftw3-dev libasound2-dev libfreetype-dev
    libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    libgtk-3-dev libpng-dev libjpeg-dev
    librsvg2-bin   # renders the desktop icon's sizes from its drawing
    # the monitor's Prometheus metrics: text format and HTTP server
    prometheus-cpp-dev
    # tests and fuzzing
    libgtest-dev libgmock-dev clang libclang-rt-14-dev
    # real-window tests, screenshots, and the stacks of an app that did not quit
    xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core openbox gdb
    # the report in a real browser
    chromium
    # installation and package checks: desktop entry, metadata, manual pages, completion,
    # JUnit schema, progress on a terminal, the package's lint
    desktop-file-utils appstream groff-base man-db bash-completion libxml2-utils bsdutils file dpkg-dev lintian
    # a real Prometheus server scraping the monitor, and its rule checker
    prometheus
    # independent readers and benchmarks
    sox ffmpeg flac vorbis-tools hyperfine libbenchmark-dev time
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
