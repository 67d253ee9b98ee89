#!/bin/sh
# Builds the .deb from the build tree with cpack and checks it:
#  1. its contents: library, header, ravik.pc, CMake package, CLI, man page,
#     Python package (under /usr);
#  2. its dependencies: the Debian packages of the linked libraries and the
#     interpreter, and that apt resolves them as on a system with nothing
#     installed (a simulation against an empty package status);
#  3. where a throw-away root can be made (root, a private mount namespace and
#     an overlay over /): apt-get install ./ravik_*.deb there, then convert
#     with the CLI, from Python without PYTHONPATH, and from a C program built
#     with pkg-config and run without LD_LIBRARY_PATH; then apt-get remove.
#
# usage: deb_check.sh BUILD_DIR SOURCE_DIR VERSION BINDIR LIBDIR INCLUDEDIR MANDIR PYTHON_DIR
set -eu
build=$1 src=$2 version=$3 bindir=$4 libdir=$5 includedir=$6 mandir=$7 pydir=$8
cpack=${CPACK:-cpack}
fixture=$src/tests/fixtures/gradient_1000x500.png

fail() {
    echo "deb check: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ravik-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
}
deb=$work/pkg/ravik_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"

# 1. Contents.
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in "$bindir/ravik" "$includedir/ravik.h" "$libdir/libravik.so.$version" "$libdir/libravik.so.${version%%.*}" \
    "$libdir/pkgconfig/ravik.pc" "$libdir/cmake/ravik/ravikConfig.cmake" "$libdir/cmake/ravik/ravikTargets.cmake" \
    "$mandir/man1/ravik.1" "$pydir/ravik/__init__.py" "$pydir/ravik/dask.py"; do
    grep -qx "./usr/$f" "$work/contents" || fail "the package lacks /usr/$f"
done
grep -q "^\./usr/$pydir/ravik/_core\..*\.so$" "$work/contents" || fail "the package lacks the module ravik._core"
! grep -q -e '\.a$' -e '\.pyc$' "$work/contents" || fail "the package holds build leftovers"

# 2. Dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
for p in libjpeg62-turbo libpng16-16 libwebp7 libzimg2 liblcms2-2 python3; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$p\( \|$\)" || fail "Depends lacks $p: $depends"
done
dpkg-deb -f "$deb" Suggests | grep -q python3-distributed || fail "Suggests lacks python3-distributed"
if [ -n "$(apt-cache policy python3 2>/dev/null | sed -n 's/.*Candidate: //p')" ]; then
    : >"$work/empty-status"
    apt-get -s -o Dir::State::status="$work/empty-status" install "$deb" >"$work/simulate.log" 2>&1 || {
        cat "$work/simulate.log" >&2
        fail "apt cannot resolve the dependencies on an empty system"
    }
    grep -q "^Inst ravik " "$work/simulate.log" || fail "apt would not install ravik"
else
    echo "deb check: no apt package lists, dependency resolution not simulated"
fi

# 3. A throw-away root: an overlay over / in a private mount namespace, gone
# with the namespace. Its upper layer, its /tmp (where the check works) and
# its /usr/local are tmpfs mounts of that namespace alone, made once: the
# check writes nothing into the shared /tmp, which the other tests keep
# changing and which lies in the overlay's lower layer; no second overlay
# ever uses the upper layer; and nothing installed under /usr/local here
# stands in for the package's files.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v chroot >/dev/null ||
    ! unshare -m true 2>/dev/null; then
    echo "deb check ok (contents and dependencies; no throw-away root: needs root and unshare)"
    exit 0
fi
mkdir "$work/root" "$work/files"
cp "$fixture" "$src/examples/host.c" "$deb" "$work/files/"
cat >"$work/files/inside.sh" <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive TMPDIR=/tmp
cd /tmp
deb=/tmp/$1
# Only with every dependency present: nothing is downloaded here.
apt-get install -s "$deb" >simulate.log 2>&1
if grep "^Inst " simulate.log | grep -qv "^Inst ravik "; then
    echo "skipped: dependencies missing on this system"
    exit 0
fi
apt-get install -y "$deb" >apt.log 2>&1 || { cat apt.log; echo "apt-get install failed"; exit 1; }
ravik --version | grep -q "^ravik $2$" || { echo "ravik --version"; exit 1; }
ravik -r 100 gradient_1000x500.png cli.png
python3 -c 'import ravik, sys; assert ravik.__file__ == sys.argv[1], ravik.__file__
ravik.convert("gradient_1000x500.png", "py.png", resize=100)' "/usr/$3/ravik/__init__.py"
cmp cli.png py.png
test -f /usr/share/man/man1/ravik.1
cc -o host host.c $(pkg-config --cflags --libs ravik)
./host gradient_1000x500.png host.png >/dev/null
apt-get remove -y ravik >>apt.log 2>&1
for f in /usr/bin/ravik "/usr/$3/ravik"; do
    ! test -e "$f" || { echo "apt-get remove left $f"; exit 1; }
done
echo installed-and-used
EOF
out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -m sh -c '
    root=$0/root
    { mount -t tmpfs tmpfs "$root" && mkdir "$root/upper" "$root/work" "$root/merged" &&
        mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$root/merged"; } 2>/dev/null ||
        { echo "skipped: no overlay mount here"; exit 0; }
    mount -t tmpfs tmpfs "$root/merged/tmp" && mount -t tmpfs tmpfs "$root/merged/usr/local" &&
        mount --rbind /dev "$root/merged/dev" && mount -t proc proc "$root/merged/proc" &&
        cp "$0/files/"* "$root/merged/tmp/" &&
        chroot "$root/merged" sh /tmp/inside.sh "$1" "$2" "$3"' "$work" "$(basename "$deb")" "$version" "$pydir" 2>&1) || {
    echo "$out" >&2
    fail "install in a throw-away root failed"
}
case $(echo "$out" | tail -n 1) in
installed-and-used) ;;
skipped:*)
    echo "deb check ok (contents and dependencies; not installed: $(echo "$out" | tail -n 1))"
    exit 0
    ;;
*) fail "unexpected output: $out" ;;
esac
echo "deb check ok: $deb installed, used and removed in a throw-away root"
