#!/usr/bin/env bash
# Builds the Debian package and checks it: the binary, the three completion
# scripts, the man page and the watch service's unit are in it, and the binary unpacked from it runs.
# Not part of scripts/test.sh (a Release build takes minutes): tests/package/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(scripts/package.sh | tail -n 1)
echo "package: $deb"

contents=$(dpkg-deb --contents "$deb")
failed=0
for path in ./usr/bin/ovik \
            ./usr/share/bash-completion/completions/ovik \
            ./usr/share/zsh/vendor-completions/_ovik \
            ./usr/share/fish/vendor_completions.d/ovik.fish \
            ./usr/share/man/man1/ovik.1 \
            ./usr/lib/systemd/user/ovik-watch.service; do
  if grep -q " $path\$" <<<"$contents"; then echo "ok    $path"; else echo "FAIL  $path missing"; failed=1; fi
done

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libcurl4 libsqlite3-0; do
  if grep -q "$lib" <<<"$depends"; then echo "ok    depends on $lib"; else echo "FAIL  no $lib in Depends"; failed=1; fi
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
# Packed relocations need glibc 2.36, which no symbol tells dpkg-shlibdeps.
if readelf -V "$unpacked/usr/bin/ovik" | grep -q GLIBC_ABI_DT_RELR; then
  if grep -q "libc6 (>= 2.36)" <<<"$depends"; then echo "ok    depends on libc6 (>= 2.36)"
  else echo "FAIL  packed relocations, but no libc6 (>= 2.36) in Depends"; failed=1; fi
fi
version=$("$unpacked/usr/bin/ovik" --version)
expected="ovik $(sed -n 's/^project(ovik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [ "$version" = "$expected" ]; then echo "ok    $version"; else echo "FAIL  --version said '$version', not '$expected'"; failed=1; fi
if bash -n "$unpacked/usr/share/bash-completion/completions/ovik"; then echo "ok    bash script parses"; else failed=1; fi
if grep -qx "ExecStart=/usr/bin/ovik watch" "$unpacked/usr/lib/systemd/user/ovik-watch.service"; then
  echo "ok    the watch unit starts /usr/bin/ovik"
else echo "FAIL  the watch unit does not start /usr/bin/ovik watch"; failed=1; fi
# Debian's zsh does not search site-functions: a completion there never loads.
if grep -q " ./usr/share/zsh/site-functions/" <<<"$contents"; then
  echo "FAIL  zsh completion in site-functions, which Debian's zsh does not search"; failed=1
fi

[ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
