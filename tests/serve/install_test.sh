#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and builds a channel-server
# consumer against it twice: with pkg-config and with find_package(kobu).
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
lib=$(ls -d "$work"/prefix/lib*/ | head -n 1)
test -L "$lib/libkobu-serve.so" && test -L "$lib/libkobu-serve.so.1" && test -f "$lib/libkobu-serve.so.1.1.21"
test -f "$work/prefix/include/kobu_serve.h"

export PKG_CONFIG_PATH="$lib/pkgconfig"
cc "$src/consumer.c" $(pkg-config --cflags --libs kobu-serve) -o "$work/consumer-pc"
LD_LIBRARY_PATH="$lib" "$work/consumer-pc"

cmake -S "$src" -B "$work/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
LD_LIBRARY_PATH="$lib" "$work/consumer-build/consumer"
