#!/usr/bin/env bash
# Installs what is needed, builds Korvex, makes its Debian package (build/korvex_VERSION_ARCH.deb)
# and installs it with apt, which brings in what it depends on. Remove it with
# "apt-get remove korvex". KORVEX_PACKAGE_ONLY=1 makes the package without installing it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" --target Korvex korvex-cli korvex_desktop_files --parallel "$(nproc)"
rm -f "$root"/build/korvex_*.deb
(cd "$root/build" && cpack -G DEB)
deb=$(echo "$root"/build/korvex_*.deb)
echo "package: $deb"

[ "${KORVEX_PACKAGE_ONLY:-0}" = 1 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get install -y --reinstall "$deb"
echo "installed: $(command -v korvex-cli) ($(korvex-cli --version)), Korvex in the desktop's menu (korvex from a shell), man korvex-cli"
