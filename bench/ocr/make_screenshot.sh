#!/bin/sh
# A 1920x1080 screenshot of an editor showing code: a file list on the left, line numbers, about 45
# lines of Python, a status bar; light or dark. ImageMagick and fonts-dejavu-core.
# Usage: make_screenshot.sh light|dark OUT.jpg
set -eu
theme=$1
out=$2
if [ "$theme" = dark ]; then bg='#1e1e1e' side='#252526' fg='#d4d4d4' dim='#858585'
else bg='#ffffff' side='#f3f3f3' fg='#1f1f1f' dim='#6e7681'; fi
code=$(sed -n '1,46p' "$(dirname "$0")/../../devservices/backend/interview.py")
numbers=$(seq 1 46)
convert -size 1920x1080 "xc:$bg" \
  -fill "$side" -draw 'rectangle 0,0 260,1080' \
  -font DejaVu-Sans -pointsize 14 -fill "$fg" \
  -annotate +16+40 "EXPLORER
  devservices
    backend
      interview.py
      server.py
    common
      standin.py
  server
  tests" \
  -font DejaVu-Sans-Mono -pointsize 14 -fill "$dim" -annotate +280+40 "$numbers" \
  -fill "$fg" -annotate +330+40 "$code" \
  -fill "$side" -draw 'rectangle 0,1056 1920,1080' \
  -font DejaVu-Sans -pointsize 12 -fill "$fg" -annotate +16+1073 "main  Ln 12, Col 4  UTF-8  Python" \
  -quality 50 "$out"
