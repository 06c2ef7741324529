#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it and runs the
# unpacked trovana-cli: what a user installing the package would run.
#   deb_test.sh BUILD_DIR VERSION REAL_FILES_DIR
set -euo pipefail
build=$1
version=$2
real=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "deb_test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb="$work/out/trovana_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"

# The files a user expects, where Debian puts them.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/trovana /usr/bin/trovana-cli \
  /usr/share/applications/org.trovana.app.desktop \
  /usr/share/metainfo/org.trovana.app.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/org.trovana.app.svg \
  /usr/share/icons/hicolor/48x48/apps/org.trovana.app.png \
  /usr/share/icons/hicolor/256x256/apps/org.trovana.app.png \
  /usr/share/man/man1/trovana.1.gz /usr/share/man/man1/trovana-cli.1.gz \
  /usr/share/doc/trovana/copyright /usr/share/doc/trovana/changelog.gz; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
if grep -Eq '(^|/)(make_card|[a-z_]+_test|render_icon)$' "$work/contents"; then
  fail "the package carries a build tool or a test: $(grep -E '(make_card|_test|render_icon)$' "$work/contents")"
fi

# Depends is computed from the linked libraries.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libexiv2 libavformat libwebkit2gtk-4.1 libgtk-3 libxxhash libicu liburing libc6; do
  grep -q "$lib" <<<"$depends" || fail "Depends names no $lib: $depends"
done

# The unpacked program runs from its own folder.
dpkg-deb -x "$deb" "$work/root"
cli="$work/root/usr/bin/trovana-cli"
"$cli" --help | grep -q '^usage: trovana-cli' || fail "--help"
[ "$("$cli" --version)" = "trovana-cli $version" ] || fail "--version says '$("$cli" --version)'"
[ "$("$work/root/usr/bin/trovana" --version)" = "trovana $version" ] ||
  fail "trovana --version says '$("$work/root/usr/bin/trovana" --version)'"
zcat "$work/root/usr/share/man/man1/trovana-cli.1.gz" | grep -q "Trovana $version" ||
  fail "the manual page does not carry the version"
grep -q "<release version=\"$version\"" "$work/root/usr/share/metainfo/org.trovana.app.metainfo.xml" ||
  fail "the AppStream release is not $version"

# A dry run of a real card: every photo planned, nothing written.
mkdir -p "$work/card/DCIM/100CAMERA" "$work/library"
cp "$real/public/raw/exiftool/Nikon.nef" "$real/public/raw/exiftool/CanonRaw.cr2" \
  "$real/public/jpeg/exiftool/Apple.jpg" "$work/card/DCIM/100CAMERA/"
printf '{"source": "%s", "destination": "%s"}' "$work/card" "$work/library" >"$work/settings.json"
HOME="$work" XDG_CONFIG_HOME="$work/config" "$cli" --dry-run --json "$work/settings.json" >"$work/plan.json"
members=$(grep -o '"source"' "$work/plan.json" | wc -l)
[ "$members" -eq 3 ] || fail "the dry run planned $members files, not 3: $(cat "$work/plan.json")"
[ -z "$(ls -A "$work/library")" ] || fail "the dry run wrote into the library"

# lintian finds no error in the package.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi
echo "deb_test: $(basename "$deb") is right"
