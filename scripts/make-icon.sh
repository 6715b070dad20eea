#!/usr/bin/env bash
# Makes resources/orvane-updater.ico, the Windows programs' icon, from the
# desktop icon packaging/com.orvane.Updater.svg: rsvg-convert renders each
# size Windows asks for, scripts/ico.py packs them. The .ico is committed, so
# the Windows build needs neither tool; run this again after the SVG changes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvane_ensure_packages "librsvg2-bin python3"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
# 16 and 32 for lists and title bars, 24 and 48 for Explorer at 150 %,
# 256 for large icon views.
for size in 16 24 32 48 256; do
  rsvg-convert -w "$size" -h "$size" -o "$work/$size.png" packaging/com.orvane.Updater.svg
  pngs+=("$work/$size.png")
done
python3 scripts/ico.py resources/orvane-updater.ico "${pngs[@]}"
