#!/bin/sh
# Makes the screenshot-like JPEGs the ocr tests read (ImageMagick and fonts-dejavu-core). Run it
# from anywhere; it writes next to itself. The images are checked in: run it again only to change
# them, and update the expected text in screen_text_test.cpp if what they show changes.
set -eu
cd "$(dirname "$0")"
code='def merge(left, right):
    result = []
    while left and right:
        if left[0] <= right[0]:
            result.append(left.pop(0))
        else:
            result.append(right.pop(0))

    return result + left + right'
editor() {  # background, foreground, file
  convert -size 560x230 "xc:$1" -font DejaVu-Sans-Mono -pointsize 15 -fill "$2" \
    -annotate +12+24 "$code" -strip -quality 80 "$3"
}
editor white '#202020' code_light.jpg
editor '#1e1e1e' '#d4d4d4' code_dark.jpg
convert -size 320x180 xc:white -strip -quality 80 blank.jpg
