#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a consumer against
# it twice: with pkg-config and with find_package(kobu).
# Usage: install_test.sh BUILD_DIR [CONSUMER_DIR LIBRARY HEADER]
#   defaults: this folder's consumer, library kobu, header kobu.h; the
#   pkg-config name is the library's name.
set -euo pipefail
build=$1
src=${2:-$(cd "$(dirname "$0")" && pwd)}
name=${3:-kobu}
header=${4:-kobu.h}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*/ | head -n 1)
test -L "$lib/lib$name.so" && test -L "$lib/lib$name.so.1" && test -f "$lib/lib$name.so.1.1.21"
test -f "$work/prefix/include/$header"

# pkg-config
export PKG_CONFIG_PATH="$lib/pkgconfig"
cc "$src/consumer.c" $(pkg-config --cflags --libs "$name") -o "$work/consumer-pc"
LD_LIBRARY_PATH="$lib" "$work/consumer-pc"

# CMake package
cmake -S "$src" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
LD_LIBRARY_PATH="$lib" "$work/consumer-build/consumer"
