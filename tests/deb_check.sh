#!/bin/sh
# Makes the Debian packages from the build tree with cpack and checks them:
#  1. libravik1, libravik-dev, ravik and python3-ravik, and what each holds:
#     together exactly what cmake --install puts under a prefix (the Python
#     package where Debian's python3 looks for /usr), no file in two;
#  2. their control fields: dependencies on the packages of the linked
#     libraries and on the interpreter, libravik-dev on libravik1 of its
#     own version; descriptions (and ravik.pc) naming the formats the core
#     reads;
#  3. libravik1's symbols file against the library (dpkg-gensymbols), its
#     shlibs and its ldconfig trigger; the compressed manual;
#  4. that apt resolves the four on a system with nothing installed (a
#     simulation against an empty package status, where apt has lists);
#  5. where a throw-away root can be made (root, a private mount namespace
#     and an overlay over /): dpkg -i of the four there, after purging every
#     -dev package the compiler does not need and hiding /usr/local; then a
#     conversion through each face (the C host example built with pkg-config
#     and with the CMake package, the CLI, Python), compared byte for byte
#     with the build tree's own; then dpkg --purge leaves none of their files.
# Everything is made in a folder of its own; nothing is downloaded.
#
# usage: deb_check.sh BUILD_DIR SOURCE_DIR VERSION BINDIR LIBDIR INCLUDEDIR MANDIR PYTHON_DIR DEB_PYTHON_DIR CLI
# PYTHON_DIR is where cmake --install puts the Python package, DEB_PYTHON_DIR
# where the package does (both under the prefix); CLI is the build tree's
# ravik, whose outputs the installed faces must match.
set -eu
build=$1 src=$2 version=$3 bindir=$4 libdir=$5 includedir=$6 mandir=$7 pydir=$8 debpydir=$9
shift 9
cli=$1
cpack=${CPACK:-cpack}
cmake=${CMAKE:-cmake}
major=${version%%.*}
arch=$(dpkg --print-architecture)
lib=libravik$major
packages="$lib libravik-dev ravik python3-ravik"

fail() {
    echo "deb check: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravik-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
}
deb() { echo "$work/pkg/${1}_${version}_$arch.deb"; }
debs=""
for p in $packages; do
    [ -f "$(deb "$p")" ] || fail "cpack made no $(deb "$p")"
    debs="$debs $(deb "$p")"
done

# 1. Contents: each package's files (links included, folders not).
for p in $packages; do
    dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}' | sed 's,^\.,,' | sort >"$work/$p.files"
done
holds() {
    grep -qx "$2" "$work/$1.files" || fail "$1 lacks $2"
}
holds "$lib" "/usr/$libdir/libravik.so.$version"
holds "$lib" "/usr/$libdir/libravik.so.$major"
[ "$(wc -l <"$work/$lib.files")" -eq 2 ] || fail "$lib holds more than the library: $(cat "$work/$lib.files")"
for f in "$includedir/ravik.h" "$libdir/libravik.so" "$libdir/pkgconfig/ravik.pc" "$libdir/cmake/ravik/ravikConfig.cmake" \
    "$libdir/cmake/ravik/ravikConfigVersion.cmake" "$libdir/cmake/ravik/ravikTargets.cmake"; do
    holds libravik-dev "/usr/$f"
done
holds ravik "/usr/$bindir/ravik"
holds ravik "/usr/$mandir/man1/ravik.1.gz"
for f in __init__.py dask.py py.typed; do
    holds python3-ravik "/usr/$debpydir/ravik/$f"
done
grep -q "^/usr/$debpydir/ravik/_core\..*\.so$" "$work/python3-ravik.files" || fail "python3-ravik lacks ravik._core"
sort -m "$work"/*.files >"$work/packaged"
[ -z "$(uniq -d "$work/packaged")" ] || fail "files in two packages: $(uniq -d "$work/packaged")"
"$cmake" --install "$build" --prefix "$work/installed/usr" >"$work/install.log" || fail "cmake --install failed"
# The package's Python folder is Debian's; its manual pages are compressed.
(cd "$work/installed" && find . ! -type d) |
    sed -e 's,^\.,,' -e "s,^/usr/$pydir/,/usr/$debpydir/," -e 's,/man/man\([1-9]\)/\(.*\.[1-9]\)$,/man/man\1/\2.gz,' |
    sort >"$work/expected"
diff "$work/expected" "$work/packaged" >"$work/contents.diff" || {
    cat "$work/contents.diff" >&2
    fail "the packages do not hold what cmake --install installs (< only installed, > only packaged)"
}

# 2. Control fields.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
depends_on() {
    field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qx "$2\( (.*)\)\{0,1\}" || fail "$1 does not depend on $2: $(field "$1" Depends)"
}
for p in $packages; do
    [ "$(field "$p" Version)" = "$version" ] && [ "$(field "$p" Architecture)" = "$arch" ] ||
        fail "$p: version $(field "$p" Version), architecture $(field "$p" Architecture)"
done
[ "$(field "$lib" Section)/$(field libravik-dev Section)/$(field ravik Section)/$(field python3-ravik Section)" = \
    libs/libdevel/graphics/python ] || fail "sections"
# The library, the command and the module each link the codec libraries.
for p in "$lib" ravik python3-ravik; do
    for d in libjpeg62-turbo libpng16-16 libwebp7 libwebpdemux2 libzimg2 liblcms2-2 libheif1 libtiff6 libgif7 libimagequant0 libjxl0.7 libc6; do
        depends_on "$p" "$d"
    done
done
[ "$(field libravik-dev Depends)" = "$lib (= $version)" ] || fail "libravik-dev depends on: $(field libravik-dev Depends)"
! field ravik Depends | grep -q libravik || fail "ravik depends on the library it does not link"
python_version=$(field python3-ravik Depends | sed -n 's/.*python3 (>= \([0-9.]*\)).*/\1/p')
[ -n "$python_version" ] || fail "python3-ravik does not depend on python3: $(field python3-ravik Depends)"
depends_on python3-ravik "python3 (<< ${python_version%%.*}.$((${python_version#*.} + 1)))"
[ "$(field python3-ravik Suggests)" = python3-distributed ] || fail "python3-ravik suggests: $(field python3-ravik Suggests)"
# The formats the core reads, as it lists them in a refusal.
echo "not a picture" >"$work/note.txt"
reads=$("$cli" "$work/note.txt" "$work/note.png" 2>&1 | sed -n 's/.*(\(JPEG, .*\))$/\1/p')
[ -n "$reads" ] || fail "no list of formats in the CLI's refusal of a text file"
for p in $packages; do
    field "$p" Description | tr '\n' ' ' | tr -s ' ' | grep -qF "reads $reads," || fail "$p's description does not say it reads $reads"
done
dpkg-deb -x "$(deb libravik-dev)" "$work/dev"
grep -qx "Description: .*reads $reads;.*" "$work/dev/usr/$libdir/pkgconfig/ravik.pc" ||
    fail "ravik.pc does not say it reads $reads"

# 3. The library's symbols file, shlibs and ldconfig trigger; the manual.
mkdir "$work/lib"
dpkg-deb -x "$(deb "$lib")" "$work/lib"
dpkg-deb -e "$(deb "$lib")" "$work/lib/DEBIAN"
(cd "$work" && dpkg-gensymbols -v"$version" -p"$lib" -P"$work/lib" -I"$work/lib/DEBIAN/symbols" -O"$work/symbols" -c4) \
    >"$work/symbols.log" 2>&1 || {
    cat "$work/symbols.log" >&2
    fail "the symbols file does not match the library"
}
[ "$(grep -c '^ ravik_.*@RAVIK_' "$work/lib/DEBIAN/symbols")" -eq 12 ] || fail "the symbols file lists other than twelve functions"
[ "$(cat "$work/lib/DEBIAN/shlibs")" = "libravik $major $lib (>= $version)" ] || fail "shlibs: $(cat "$work/lib/DEBIAN/shlibs")"
[ "$(cat "$work/lib/DEBIAN/triggers")" = "activate-noawait ldconfig" ] || fail "$lib has no ldconfig trigger"
dpkg-deb -x "$(deb ravik)" "$work/cli"
gzip -dc "$work/cli/usr/$mandir/man1/ravik.1.gz" | cmp -s - "$src/cli/ravik.1" || fail "the packaged manual is not cli/ravik.1"

# Another install on this machine may change the package database and
# apt's lists while this runs: what reads them runs holding dpkg's and apt's
# locks (and the lock this project's scripts take around apt-get), so it
# never sees an install or an update half done.
locked() {
    flock /tmp/ravik-apt.lock /usr/bin/python3 -c '
import fcntl, os, subprocess, sys
held = []
for path in ("/var/lib/dpkg/lock-frontend", "/var/lib/apt/lists/lock"):
    if os.path.isdir(os.path.dirname(path)):
        held.append(open(path, "a"))
        fcntl.lockf(held[-1], fcntl.LOCK_EX)
sys.exit(subprocess.call(sys.argv[1:]))' "$@"
}

# 4. apt resolves the dependencies on an empty system.
if [ -n "$(apt-cache policy python3 2>/dev/null | sed -n 's/.*Candidate: //p')" ]; then
    : >"$work/empty-status"
    # shellcheck disable=SC2086
    locked apt-get -s -o Dir::State::status="$work/empty-status" install $debs >"$work/simulate.log" 2>&1 || {
        cat "$work/simulate.log" >&2
        fail "apt cannot resolve the dependencies on an empty system"
    }
    for p in $packages; do
        grep -q "^Inst $p " "$work/simulate.log" || fail "apt would not install $p"
    done
else
    echo "deb check: no apt package lists, dependency resolution not simulated"
fi

# 5. A throw-away root.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v chroot >/dev/null; then
    echo "deb check ok (contents, fields, symbols; no throw-away root: needs root and unshare)"
    exit 0
fi
# The pictures each face converts, one of every format read, and the build
# tree's outputs they are held to.
share=$work/share
mkdir -p "$share/in" "$share/expected"
cp "$src/examples/pictures/dunes.jpg" "$src/examples/pictures/badge.png" "$src/examples/pictures/meadow.bmp" \
    "$src/examples/pictures/night.webp" "$src/tests/fixtures/formats/alpha.avif" "$src/tests/fixtures/formats/adobe.heic" \
    "$src/tests/fixtures/formats/anim.gif" "$src/tests/fixtures/formats/lzw.tif" "$src/tests/fixtures/formats/plain.jxl" \
    "$share/in/"
[ "$(ls "$share/in" | wc -l)" -eq "$(echo "$reads" | sed 's/ and /, /' | tr ',' '\n' | wc -l)" ] || fail "not one input per format read"
cp "$src/tests/fixtures/gradient_1000x500.png" "$src/examples/host.c" "$share/"
cp -r "$src/tests/install_consumer" "$share/"
for f in png jpeg webp avif bmp jxl; do
    "$cli" --quiet -r 48 -f "$f" "$share/in" "$share/expected/$f" || fail "the build tree's CLI failed (-f $f)"
done
# The C host example's settings: an 800x600 box, quality 85, and the
# standard tables the C interface writes; the faces' own defaults for Python.
"$cli" -r 800x600 -q 85 --huffman standard "$share/gradient_1000x500.png" "$share/expected/host.jpg" ||
    fail "the build tree's CLI failed"
"$cli" -r 800x600 -q 85 "$share/gradient_1000x500.png" "$share/expected/face.jpg" || fail "the build tree's CLI failed"
cp $debs "$work"/*.files "$share/"
cat >"$share/inside.sh" <<'EOF'
set -eu
share=$1 version=$2 debpydir=$3
shift 3
cd "$share"
fail() {
    echo "in the root: $*"
    exit 1
}
# Only the compiler's own -dev packages stay (those the tools used here
# depend on), so the packages stand on their declared dependencies alone.
dev=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" && $2 ~ /-dev$/ {print $2}' | sort -u)
purge=$(echo "$dev" | grep -vxFf keep || true)
# shellcheck disable=SC2086
[ -z "$purge" ] || dpkg --purge --force-depends $purge >purge.log 2>&1 || { cat purge.log; fail "dpkg --purge of the -dev packages failed"; }
! pkg-config --exists libjpeg || fail "libjpeg's pkg-config file is still there"
dpkg -i "$@" >install.log 2>&1 || { cat install.log; fail "dpkg -i failed"; }

# The CLI.
[ "$(command -v ravik)" = /usr/bin/ravik ] || fail "ravik is $(command -v ravik)"
[ "$(ravik --version | sed -n 1p)" = "ravik $version" ] || fail "ravik --version: $(ravik --version)"
for f in png jpeg webp avif bmp jxl; do
    ravik --quiet -r 48 -f "$f" in "cli/$f" || fail "ravik -f $f failed"
    diff -r "expected/$f" "cli/$f" || fail "ravik -f $f wrote other files than the build tree's"
done
# Python, without PYTHONPATH.
python3 - "/usr/$debpydir/ravik" <<'PY' || fail "the Python module failed"
import os, sys
import ravik
where = sys.argv[1]
assert ravik.__file__ == where + "/__init__.py", ravik.__file__
assert os.path.dirname(ravik._core.__file__) == where, ravik._core.__file__
assert os.path.isdir(where + "/__pycache__"), "not byte-compiled"
records = ravik.convert_dir("in", "python", resize=48, format="png")
assert all(r.ok for r in records) and len(records) == len(os.listdir("in")), records
ravik.convert("gradient_1000x500.png", "python.jpg", resize=(800, 600), quality=85)
PY
diff -r expected/png python || fail "Python wrote other files than the build tree's CLI"
cmp expected/face.jpg python.jpg || fail "Python's JPEG differs from the build tree's"
# The C host example against libravik-dev: through pkg-config, run without
# LD_LIBRARY_PATH, and through the CMake package found on its own.
cc -std=c99 -pedantic -Wall -Wextra -Werror -o host host.c $(pkg-config --cflags --libs ravik) || fail "pkg-config build failed"
./host gradient_1000x500.png host.jpg >host.out || fail "host failed"
cmp expected/host.jpg host.jpg || fail "the host example's JPEG differs from the build tree's"
cmake -S install_consumer -B consumer -DRAVIK_HOST_SOURCE="$share/host.c" >consumer.log 2>&1 &&
    cmake --build consumer >>consumer.log 2>&1 || { cat consumer.log; fail "CMake consumer build failed"; }
grep -qx "ravik_DIR:PATH=$(dirname "$(dpkg -L libravik-dev | grep '/ravikConfig.cmake$')")" consumer/CMakeCache.txt || fail "CMake found $(grep ravik_DIR consumer/CMakeCache.txt)"
consumer/host gradient_1000x500.png consumer.jpg >/dev/null || fail "CMake-built host failed"
cmp expected/host.jpg consumer.jpg || fail "the CMake-built host's JPEG differs"

# Purged, the packages leave nothing behind.
dpkg --purge libravik-dev ravik python3-ravik "libravik${version%%.*}" >>install.log 2>&1 || { cat install.log; fail "dpkg --purge failed"; }
cat ./*.files | while read -r f; do
    ! test -e "$f" && ! test -L "$f" || fail "dpkg --purge left $f"
done
! test -e "/usr/$debpydir/ravik" || fail "dpkg --purge left /usr/$debpydir/ravik"
echo "installed, used and purged"
EOF

# The root's package database is a copy, taken with what the tools used in
# the root depend on.
mkdir "$work/root"
# shellcheck disable=SC2016
locked sh -c 'cp -a /var/lib/dpkg "$0/dpkg" &&
    apt-cache depends --recurse --installed --important build-essential pkgconf cmake python3 >"$0/depends"' "$work" ||
    fail "cannot copy the package database"
sed -n 's/^\([a-z0-9][^ :]*\).*/\1/p' "$work/depends" | sort -u >"$share/keep"
grep -qx libc6-dev "$share/keep" || fail "the compiler's dependencies were not found"
debnames=""
for d in $debs; do debnames="$debnames $(basename "$d")"; done
# The mounts are made in a mount namespace of their own, private, so that
# none reaches the rest of the system. Inside a chroot, whose root is no
# mount point, unshare cannot make them private: there a probe mount shows
# whether they would leak out (they do not where the mount they are made
# on is private already).
propagation=private
if ! unshare -m --propagation private true 2>/dev/null; then
    mkdir "$work/probe"
    # shellcheck disable=SC2016
    unshare -m --propagation unchanged sh -c 'mount -t tmpfs ravik-probe "$0" && : >"$0/leaked"' "$work/probe" \
        2>/dev/null || true
    if [ -e "$work/probe/leaked" ]; then
        umount "$work/probe"
        echo "deb check ok (contents, fields, symbols; no private mount namespace here for a throw-away root)"
        exit 0
    fi
    propagation=unchanged
fi
status=0
# The overlay's upper layer and the root's /tmp are tmpfs mounts of the
# namespace alone: nothing of the root is written into the shared /tmp,
# which the other tests keep changing and which lies in the lower layer (a
# lower layer must not change under the files an overlay uses), and all of
# it goes with the namespace.
# shellcheck disable=SC2016,SC2086
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -m --propagation $propagation sh -c '
    w=$1 m=$1/root/merged
    shift
    { mount -t tmpfs tmpfs "$w/root" && mkdir "$w/root/upper" "$w/root/work" "$m" &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$w/root/upper,workdir=$w/root/work" "$m"; } || exit 3
    set -e
    mount --rbind /dev "$m/dev"
    mount -t proc proc "$m/proc"
    mount -t tmpfs tmpfs "$m/tmp"
    mount -t tmpfs tmpfs "$m/usr/local"
    mount --bind "$w/dpkg" "$m/var/lib/dpkg"
    mkdir -p "$m$w/share"
    mount --bind "$w/share" "$m$w/share"
    exec chroot "$m" sh "$w/share/inside.sh" "$w/share" "$@"' sh "$work" "$version" "$debpydir" $debnames \
    >"$work/root.log" 2>&1 || status=$?
if [ "$status" -eq 3 ]; then
    echo "deb check ok (contents, fields, symbols; no overlay mount here for a throw-away root)"
    exit 0
fi
[ "$status" -eq 0 ] && [ "$(tail -n 1 "$work/root.log")" = "installed, used and purged" ] || {
    cat "$work/root.log" >&2
    fail "install in a throw-away root failed"
}
echo "deb check ok: $packages installed, used through each face and purged in a throw-away root"
