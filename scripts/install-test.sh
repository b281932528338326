#!/usr/bin/env bash
# The kit as a program outside the repository takes it: installs a built
# tree into a scratch prefix and checks what a host gets there.
#
#   scripts/install-test.sh [BUILD_DIR]      (default: build)
#
# - `cmake --install` registers the components into the default store (a
#   scratch $XDG_CONFIG_HOME here) with their installed paths; a staged
#   install (DESTDIR) registers nothing;
# - every installed program and library finds its libraries in the prefix,
#   and every interface header compiles on its own against it, warning-free
#   under -Wall -Wextra -Wpedantic;
# - the libraries a host links carry versioned sonames (libcvncom.so.0) with
#   the unversioned link beside them;
# - every installed library exports what hosts call and no test entry
#   point; a component exports its four server entry points alone;
# - examples/ builds against the prefix alone (find_package(cvnkit), and
#   ptz_query once more through pkg-config), with no path into the source
#   or build tree, under -Wall -Wextra -Wpedantic -Werror;
# - host programs built that way run with the build tree moved away;
# - ptz_query prints the position of a test peer (tests/peers/isapi_http.py)
#   and decodes a refusal; live_view shows the test camera under Xvfb
#   (the PNG is checked);
# - the tree still works after it is moved;
# - the uninstall step the install printed leaves the store as it was;
# - a packager's configuration (-DCVN_TESTS=OFF) configures.
#
# Prints one line per check; with CVN_JUNIT set, writes them there as JUnit
# test cases. Exit status 0 when every check passed.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build}
case $build in /*) ;; *) build=$src/$build ;; esac
python=/usr/bin/python3

scratch=$(mktemp -d)
peer_pid= camera_pid=
# Where the build tree is while a check runs without it (put back at exit).
away=$build.away-$$
cleanup() {
  [ -d "$away" ] && [ ! -e "$build" ] && mv "$away" "$build"
  # A helper that ended the script (the test camera's start does) fails the
  # check it ran in.
  if [ -n "$current" ]; then
    record "$current" 1
    write_junit
  fi
  for pid in $peer_pid $camera_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

prefix=$scratch/prefix
export XDG_CONFIG_HOME=$scratch/config
unset CVN_REGISTRY
store=$XDG_CONFIG_HOME/cvnkit/registry
export CVN_LOG_LEVEL=error

names=() results=() outputs=()
failed=0
current=
# record NAME STATUS: one check's outcome, with the output it left.
record() {
  local name=$1 rc=$2 out
  out=$(cat "$scratch/check.out" 2>/dev/null)
  names+=("$name") outputs+=("$out")
  if [ "$rc" -eq 0 ]; then
    results+=(pass)
    echo "ok    $name"
  else
    results+=(fail)
    failed=$((failed + 1))
    echo "FAIL  $name"
    printf '%s\n' "$out" | sed 's/^/      /'
  fi
}

# check NAME COMMAND...: runs one check in this shell (it may start peers
# that later checks use); its output is kept for the report.
check() {
  local name=$1 rc; shift
  current=$name
  "$@" >"$scratch/check.out" 2>&1
  rc=$?
  current=
  record "$name" "$rc"
  return "$rc"
}

write_junit() {
  [ -n "${CVN_JUNIT:-}" ] || return 0
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"install\" tests=\"${#names[@]}\" failures=\"$failed\">"
    local i
    for i in "${!names[@]}"; do
      local n=${names[$i]//&/&amp;}
      n=${n//</&lt;}
      n=${n//\"/&quot;}
      if [ "${results[$i]}" = pass ]; then
        echo "  <testcase name=\"$n\" classname=\"install\"/>"
      else
        echo "  <testcase name=\"$n\" classname=\"install\"><failure><![CDATA[${outputs[$i]//]]>/]] >}]]></failure></testcase>"
      fi
    done
    echo '</testsuite>'
  } >"$CVN_JUNIT"
}

finish() {
  write_junit
  echo "install checks: $(( ${#names[@]} - failed )) passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# ------------------------------------------------------------------ install

# The store already names a component of someone else's: what the uninstall
# must leave in place.
prepare_store() {
  "$build/bin/cvnregsvr" /s "$build/lib/libcvncom_testcomponent.so" || return 1
  sha256sum "$store" >"$scratch/store.before"
}

install_into_prefix() {
  cmake --install "$build" --prefix "$prefix" >"$scratch/install.out" 2>&1 || { cat "$scratch/install.out"; return 1; }
  grep -A1 '^-- Registered the components in '"$store" "$scratch/install.out" || { cat "$scratch/install.out"; return 1; }
}

# Every component with its installed path, relative to the runtime's folder.
store_names_installed_components() {
  local lib ok=0
  for lib in Sorbin Brisel Vexal Pavesk Dornet; do
    grep -qx "@=\"cvnkit/lib$lib.so\"" "$store" || { echo "no record of cvnkit/lib$lib.so"; ok=1; }
  done
  if grep -F "$build" "$store" | grep -v testcomponent; then echo "a record names the build tree"; ok=1; fi
  [ "$ok" -eq 0 ] || cat "$store"
  return "$ok"
}

staged_install_registers_nothing() {
  local before
  before=$(sha256sum "$store")
  DESTDIR=$scratch/stage cmake --install "$build" --prefix /opt/cvnkit >"$scratch/stage.out" 2>&1 \
    || { cat "$scratch/stage.out"; return 1; }
  grep -q "Staged in DESTDIR: the components are not registered" "$scratch/stage.out" || { cat "$scratch/stage.out"; return 1; }
  [ -L "$scratch/stage/opt/cvnkit/lib/cvnkit/libOskel.so" ] || { echo "no libOskel.so link in the stage"; return 1; }
  [ "$(sha256sum "$store")" = "$before" ] || { echo "the store changed"; return 1; }
}

# ------------------------------------------------------------------ the prefix

# ldd with nothing but the files' own run paths; those must be relative.
installed_files_find_their_libraries() {
  local f bad=0
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    if env -u LD_LIBRARY_PATH ldd "$f" | grep -q 'not found'; then
      echo "$f:"; env -u LD_LIBRARY_PATH ldd "$f" | grep 'not found'; bad=1
    fi
    local runpath
    runpath=$(readelf -d "$f" | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]/\1/p')
    case $runpath in
      '$ORIGIN'*) ;;
      *) echo "$f: run path '$runpath'"; bad=1 ;;
    esac
  done < <(find "$prefix/bin" "$prefix/lib" -maxdepth 2 -type f)
  return "$bad"
}

# What a host may compile with: the kit's headers keep to all of it.
strict_flags="-std=c++20 -Wall -Wextra -Wpedantic -Werror"

interface_headers_compile_alone() {
  local n
  n=$(find "$prefix/include/cvnkit" -name '*.h' | wc -l)
  [ "$n" -gt 30 ] || { echo "only $n headers installed"; return 1; }
  (cd "$prefix/include" && find cvnkit -name '*.h' | sort) |
    xargs -P "${CVN_JOBS:-4}" -I{} sh -c \
      'printf "#include <%s>\n" "$1" | g++ $3 -fsyntax-only -x c++ -I"$2" - || { echo "in $1"; exit 255; }' \
      _ {} "$prefix/include" "$strict_flags"
}

# Every library in lib/ but those the kit loads by file name (the ONVIF
# client, the analytics library) is a link lib<name>.so to the file its
# soname lib<name>.so.<major> names.
libraries_have_versioned_sonames() {
  local f name soname bad=0 n=0
  for f in "$prefix"/lib/lib*.so; do
    name=$(basename "$f")
    case $name in libOskel.so|libOrlith.so) continue ;; esac
    n=$((n + 1))
    [ -L "$f" ] || { echo "$name is no link to a versioned file"; bad=1; continue; }
    soname=$(readelf -d "$f" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    case $soname in
      "$name".[0-9]*) ;;
      *) echo "$name: soname '$soname'"; bad=1; continue ;;
    esac
    [ -e "$prefix/lib/$soname" ] || { echo "$name: no $soname"; bad=1; }
  done
  [ "$n" -gt 20 ] || { echo "only $n libraries"; bad=1; }
  [ -L "$prefix/lib/libcvncom.so.0" ] || { echo "no libcvncom.so.0"; bad=1; }
  return "$bad"
}

# nm -D --defined-only of each installed library. A name only tests call is
# a C name with "Test" after its library's name (SorbinTestSetConnectHold)
# or a C++ name in a test namespace; a component (lib/cvnkit/) exports its
# four server entry points and nothing else.
installed_libraries_export_no_test_entry_point() {
  local f names bad=0 n=0
  local four=$'DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer'
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    n=$((n + 1))
    names=$(nm -D --defined-only "$f" | awk '{print $NF}' | sort -u)
    if grep -E '^[A-Z][A-Za-z0-9]*Test[A-Z_]' <<<"$names"; then echo "  exported by $f"; bad=1; fi
    if c++filt <<<"$names" | grep -E '(^|::)(test|testing|testpeers)::|_for_test|ForTest'; then
      echo "  exported by $f"; bad=1
    fi
    case $f in
      "$prefix/lib/cvnkit/"*)
        [ "$names" = "$four" ] || { echo "$f exports:"; echo "$names"; bad=1; } ;;
    esac
  done < <(find "$prefix/lib" -maxdepth 2 -type f -name '*.so*')
  [ "$n" -gt 25 ] || { echo "only $n libraries"; bad=1; }
  return "$bad"
}

# FFmpeg's libraries are opened by the first call that needs them: no
# installed library names one as needed, so a view that never decodes
# through libavcodec (a JPEG stream) never maps it.
installed_libraries_need_no_ffmpeg() {
  local f needed bad=0 n=0
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    n=$((n + 1))
    needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(lib\(av\|sw\|postproc\)[a-z]*\.so[.0-9]*\)\]/\1/p')
    [ -z "$needed" ] || { echo "$f needs" $needed; bad=1; }
  done < <(find "$prefix/lib" -maxdepth 2 -type f -name '*.so*')
  [ "$n" -gt 25 ] || { echo "only $n libraries"; bad=1; }
  return "$bad"
}

# ------------------------------------------------------------------ examples

examples_build_against_the_prefix_alone() {
  cp -r "$src/examples" "$scratch/examples"
  cmake -S "$scratch/examples" -B "$scratch/examples-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$strict_flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$scratch/examples.out" 2>&1 &&
    cmake --build "$scratch/examples-build" >>"$scratch/examples.out" 2>&1 || { cat "$scratch/examples.out"; return 1; }
  local f
  for f in "$scratch/examples-build/compile_commands.json" "$scratch/examples-build/build.ninja"; do
    if grep -F -e "$src" -e "$build" "$f"; then echo "$f reaches into the source or build tree"; return 1; fi
  done
}

# A program per imported target links it and starts (its libraries load).
every_imported_target_links() {
  local dir=$scratch/targets names="platform x11 com wirrel ulmar tarnel snedra lumeral trovik quillon"
  mkdir -p "$dir"
  printf 'int main() { return 0; }\n' >"$dir/main.cpp"
  {
    echo 'cmake_minimum_required(VERSION 3.25)'
    echo 'project(targets LANGUAGES CXX)'
    echo 'find_package(cvnkit REQUIRED)'
    echo "foreach(t $names)"
    echo '  add_executable(use_${t} main.cpp)'
    echo '  target_link_libraries(use_${t} PRIVATE cvnkit::${t})'
    # Kept although main uses nothing of them, so that they must load.
    echo '  target_link_options(use_${t} PRIVATE -Wl,--no-as-needed)'
    echo 'endforeach()'
  } >"$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$dir/out" 2>&1 &&
    cmake --build "$dir/build" >>"$dir/out" 2>&1 || { cat "$dir/out"; return 1; }
  local t
  for t in $names; do
    env -u LD_LIBRARY_PATH "$dir/build/use_$t" || { echo "use_$t did not start"; return 1; }
  done
}

ptz_query_builds_through_pkg_config() {
  local flags
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs cvnkit) || return 1
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086
  g++ $strict_flags -o "$scratch/ptz_query_pc" "$scratch/examples/ptz_query.cpp" $flags
}

# A host with every interface header in one unit, built through pkg-config,
# that creates the components a host without a display can.
host_with_every_header_builds() {
  local flags
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs cvnkit) || return 1
  {
    (cd "$prefix/include" && find cvnkit -name '*.h' | sort) | sed 's/.*/#include <&>/'
    cat <<'HOST'
#include <cstdio>

int main() {
    int failed = 0;
    for (const char* id : {"Brisel.Brisel.1", "Vexal.Vexal.1", "Pavesk.Pavesk.1", "Dornet.Dornet.1"}) {
        cvn::com::ComPtr<IUnknown> object;
        const HRESULT hr = cvn::com::create_instance(id, IID_IUnknown, object.put_void());
        std::printf("%s %s\n", FAILED(hr) ? "cannot create" : "created", id);
        failed += FAILED(hr) ? 1 : 0;
    }
    return failed;
}
HOST
  } >"$scratch/host.cpp"
  # shellcheck disable=SC2086
  g++ $strict_flags -o "$scratch/host" "$scratch/host.cpp" $flags
}

start_isapi_peer() {
  "$python" "$src/tests/peers/isapi_http.py" --port 0 --port-file "$scratch/isapi.port" --log "$scratch/isapi.log" \
    --auth digest --user admin --password 'se cr@t' --piece 1 >"$scratch/isapi.out" 2>&1 &
  peer_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$scratch/isapi.port" ] && break
    kill -0 "$peer_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$scratch/isapi.port" ] || { echo "the ISAPI peer did not start:"; cat "$scratch/isapi.out"; return 1; }
  isapi=http://admin:se%20cr%40t@127.0.0.1:$(cat "$scratch/isapi.port")
}

ptz_query_prints_the_position() {
  local binary want out
  want=$'pan=1800\ntilt=45\nzoom=10'
  for binary in "$scratch/examples-build/ptz_query" "$scratch/ptz_query_pc"; do
    out=$(timeout 60 "$binary" --camera 2 "$isapi") || { echo "$binary: $out"; return 1; }
    [ "$out" = "$want" ] || { echo "$binary printed: $out"; return 1; }
  done
  grep -q '"target": "/ISAPI/PTZCtrl/channels/2/status", "body_hex": "", "auth": "digest"' "$scratch/isapi.log" \
    || { cat "$scratch/isapi.log"; return 1; }
}

ptz_query_decodes_a_refusal() {
  local out rc=0
  out=$(timeout 60 "$scratch/examples-build/ptz_query" "${isapi/se%20cr%40t/wrong}" 2>&1) || rc=$?
  echo "$out"
  [ "$rc" -eq 1 ] && grep -q 'the camera answered HTTP status 401 (code -1, HTTP status 401)' <<<"$out"
}

examples_print_their_usage() {
  local program out
  for program in ptz_query live_view; do
    out=$(env -u DISPLAY "$scratch/examples-build/$program" --help) || { echo "$program --help failed"; return 1; }
    grep -q "^usage: $program " <<<"$out" || { echo "$program --help printed: $out"; return 1; }
  done
}

live_view_shows_the_test_camera() {
  source "$src/scripts/test-camera.sh"
  start_test_camera install-test "$scratch" || return 1
  local png=$scratch/live_view.png
  timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    "$scratch/examples-build/live_view" --size 640x480 --png "$png" --pictures 25 "$url" >"$scratch/live_view.out" 2>&1 \
    || { tail -20 "$scratch/live_view.out"; return 1; }
  grep -q '^event [0-9]* OnNewImage()$' "$scratch/live_view.out" || { echo "no OnNewImage printed"; return 1; }
  # The test camera's H.264 mount: videotestsrc's white ball on black.
  ffmpeg -v error -i "$png" -f rawvideo -pix_fmt gray - 2>/dev/null | "$python" -c '
import sys
px = sys.stdin.buffer.read()
bright = sum(1 for p in px if p > 200)
dark = sum(1 for p in px if p < 50)
print("%d pixels, %d bright, %d dark" % (len(px), bright, dark))
ok = len(px) == 640 * 480 and 200 < bright < len(px) // 10 and dark > len(px) // 2
sys.exit(0 if ok else 1)'
}

# ------------------------------------------------------------------ moving and uninstalling

# The build tree moved aside: the host programs find everything in the
# prefix and the store. The tree is put back at once (and by the exit trap).
hosts_run_without_the_build_tree() {
  mv "$build" "$away" || return 1
  local rc=0 out
  out=$(env -u LD_LIBRARY_PATH -u DISPLAY timeout 60 "$scratch/host" 2>&1) || rc=1
  echo "$out"
  if [ -n "$isapi" ]; then
    out=$(env -u LD_LIBRARY_PATH timeout 60 "$scratch/examples-build/ptz_query" --camera 2 "$isapi" 2>&1) || rc=1
    echo "$out"
    [ "$out" = $'pan=1800\ntilt=45\nzoom=10' ] || rc=1
  fi
  mv "$away" "$build" || return 1
  return "$rc"
}

moved_tree_keeps_working() {
  mv "$prefix" "$scratch/moved" || return 1
  local out rc=0
  out=$(env -u DISPLAY "$scratch/moved/bin/cvncontainer" 'create Brisel.Brisel.1' 'create Vexal.Vexal.1' 'release' 2>&1) || rc=$?
  mv "$scratch/moved" "$prefix" || return 1
  echo "$out"
  [ "$rc" -eq 0 ] && grep -q '^created Vexal.Vexal.1$' <<<"$out"
}

printed_uninstall_leaves_the_store_as_it_was() {
  local line
  line=$(grep -A1 '^-- Registered the components' "$scratch/install.out" | tail -1)
  echo "running:$line"
  grep -q "/bin/cvnregsvr /u " <<<"$line" || return 1
  eval "$line" || return 1
  sha256sum -c --status "$scratch/store.before" || { echo "the store differs:"; cat "$store"; return 1; }
}

packager_configuration_configures() {
  cmake -S "$src" -B "$scratch/notests" -G Ninja -DCVN_TESTS=OFF -DCVN_BENCH=OFF >"$scratch/notests.out" 2>&1 \
    || { grep -A5 'Error' "$scratch/notests.out"; return 1; }
}

check "the store holds another component beforehand" prepare_store || finish
check "install puts the kit into a scratch prefix and registers its components" install_into_prefix || finish
check "the store names the installed components relative to the runtime" store_names_installed_components
check "a staged install (DESTDIR) registers nothing" staged_install_registers_nothing
check "installed programs and libraries find their libraries in the prefix" installed_files_find_their_libraries
check "every interface header compiles on its own against the prefix, warning-free" interface_headers_compile_alone
check "the libraries a host links have versioned sonames and dev links" libraries_have_versioned_sonames
check "no installed library exports a test entry point; components export their four entry points" \
  installed_libraries_export_no_test_entry_point
check "no installed library links FFmpeg; it is opened on first use" installed_libraries_need_no_ffmpeg
isapi=
if check "the examples build against the prefix alone" examples_build_against_the_prefix_alone; then
  check "every imported target links a program that starts" every_imported_target_links
  check "ptz_query builds through pkg-config" ptz_query_builds_through_pkg_config
  if check "the ISAPI test peer starts" start_isapi_peer; then
    check "ptz_query prints the test peer's position" ptz_query_prints_the_position
    check "ptz_query decodes a refusal to text" ptz_query_decodes_a_refusal
  fi
  check "the examples print their usage for --help" examples_print_their_usage
  check "live_view shows the test camera's picture" live_view_shows_the_test_camera
  check "a host with every interface header builds warning-free" host_with_every_header_builds &&
    check "host programs run with the build tree moved away" hosts_run_without_the_build_tree
fi
check "a moved tree keeps working" moved_tree_keeps_working
check "the printed uninstall step leaves the store as it was" printed_uninstall_leaves_the_store_as_it_was
check "a build without tests (-DCVN_TESTS=OFF) configures" packager_configuration_configures
finish
