#!/bin/sh
# Installs the Talvora of this archive for the current user, without administrator rights:
#   ${XDG_DATA_HOME:-~/.local/share}/talvora-app/talvora-<version>/   the program, its library, data
#   ${XDG_DATA_HOME:-~/.local/share}/talvora-app/current              link to the installed version
# and registers the desktop entry, the talvora:// URL handler and the icons for this user.
# The application updates this installation itself.
set -eu

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
version=$("$here/bin/talvora" --version | sed -n 's/^talvora //p')
if [ -z "$version" ]; then
  echo "install.sh: $here/bin/talvora does not run on this computer" >&2
  exit 1
fi

data=${XDG_DATA_HOME:-$HOME/.local/share}
# Apart from the app's own data folder ($data/talvora, the web view's storage).
root=$data/talvora-app
name=talvora-$version
mkdir -p "$root"

# The new copy is put together beside the installed ones, then switched to with one rename.
staging=$(mktemp -d "$root/.staging-XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -R "$here/bin" "$here/lib" "$here/share" "$staging/"
chmod 755 "$staging"
rm -rf "$root/$name.previous"
if [ -e "$root/$name" ]; then mv "$root/$name" "$root/$name.previous"; fi
mv "$staging" "$root/$name"
ln -sfn "$name" "$root/.current.new"
mv -T "$root/.current.new" "$root/current"
rm -f "$root/update-state.json"
for other in "$root"/talvora-*; do
  [ "$other" = "$root/$name" ] || rm -rf "$other"
done

# Desktop entry: Exec names the link, so updates keep it valid. Quoted for the desktop entry
# format (a space, quote, backquote, dollar or backslash in the path).
launcher="$root/current/bin/talvora"
quoted=$(printf '%s' "$launcher" | sed -e 's/[\\"`$]/\\\\&/g')
mkdir -p "$data/applications"
EXEC_LINE="Exec=\"$quoted\" %u" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
  "$root/current/share/applications/talvora.desktop" > "$data/applications/talvora.desktop"
for dir in "$root/current/share/icons/hicolor"/*/apps; do
  size=$(basename "$(dirname "$dir")")
  mkdir -p "$data/icons/hicolor/$size/apps"
  cp "$dir"/talvora.* "$data/icons/hicolor/$size/apps/"
done

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$data/applications" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default talvora.desktop x-scheme-handler/talvora
fi
echo "Talvora $version is installed for $(id -un): $launcher"
