#!/usr/bin/env bash
# Draws the app icons into icons/ with ImageMagick: a white microphone on a blue rounded square
# (app icons) and a plain dark microphone on transparency (tray icon). The PNGs are committed;
# run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p icons
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 512x512 master: rounded square, microphone capsule, cradle arc, stem and foot.
convert -size 512x512 xc:none \
  -fill '#3b5bdb' -draw 'roundrectangle 16,16 495,495 110,110' \
  -fill white -draw 'roundrectangle 196,92 316,300 60,60' \
  -fill none -stroke white -strokewidth 28 -draw 'arc 146,170 366,370 0,180' \
  -stroke none -fill white -draw 'rectangle 242,368 270,420' \
  -draw 'roundrectangle 180,410 332,438 14,14' \
  "$tmp/master.png"

convert "$tmp/master.png" -strip icons/icon.png
convert "$tmp/master.png" -resize 32x32 -strip icons/32x32.png
convert "$tmp/master.png" -resize 128x128 -strip icons/128x128.png
convert "$tmp/master.png" -resize 256x256 -strip icons/128x128@2x.png
convert "$tmp/master.png" -define icon:auto-resize=256,128,64,48,32,16 icons/icon.ico

# Tray: 64x64 glyph (the tray scales it down), dark so it reads on light panels.
convert -size 64x64 xc:none \
  -fill '#202020' -draw 'roundrectangle 22,4 42,36 10,10' \
  -fill none -stroke '#202020' -strokewidth 4 -draw 'arc 14,16 50,48 0,180' \
  -stroke none -fill '#202020' -draw 'rectangle 30,47 34,56' \
  -draw 'roundrectangle 20,55 44,59 2,2' \
  -strip icons/tray_icon.png
ls -l icons
