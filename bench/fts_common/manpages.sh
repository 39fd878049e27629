#!/usr/bin/env bash
# Makes sure Debian's English man pages (manpages, manpages-dev) are on the
# machine and writes the list of their gzipped pages, one path a line, to
# OUT: the input of the "man" corpus.
#   bench/fts_common/manpages.sh OUT
# Where dpkg is set to leave /usr/share/man out (slim images), the packages
# are unpacked into a folder beside OUT instead.
set -euo pipefail
out=$1
pkgs="manpages manpages-dev"
list() { dpkg -L $pkgs 2>/dev/null | grep -E '^/usr/share/man/man[^/]*/[^/]+\.gz$' | sort; }
if ! dpkg -s $pkgs >/dev/null 2>&1; then
  apt-get update -qq >&2 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $pkgs >&2
fi
list > "$out.tmp"
first=$(sed -n 1p "$out.tmp")
if [ -n "$first" ] && [ -e "$first" ]; then
  mv "$out.tmp" "$out"
else
  dir=$(dirname "$out")/manpages-unpacked
  if [ ! -d "$dir/usr/share/man" ]; then
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download $pkgs >&2)
    mkdir -p "$dir"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
    rm -rf "$tmp"
  fi
  rm -f "$out.tmp"
  find "$dir/usr/share/man" -path '*/man*/*.gz' | grep -E '/man/man[^/]*/[^/]+\.gz$' | sort > "$out"
fi
[ -s "$out" ] || { echo "no man pages found" >&2; exit 1; }
