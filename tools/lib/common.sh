# shellcheck shell=bash
# What the scripts of tools/ and bench/ share. Sourced, never run, by a script that has set
# `set -euo pipefail`:
#
#   here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
#   . "$here/lib/common.sh"              # bench/run: "$here/../tools/lib/common.sh"
#
# It sets root (the repository's top folder), cache_dir (zembric's folder in the user's
# cache), jobs (parallel build jobs) and me (the name in front of messages: the script's file
# name, which the script may change), and defines:
#
#   step TEXT...                 a heading on standard output, with the time so far; the
#                                steps that ended, each with its own time, are in step_times
#   say TEXT...                  "me: TEXT" on standard error (standard output may be a result)
#   need_debs PACKAGE...         Debian's packages, installed with apt-get when missing (as
#                                root; another user is told them all, and the command)
#   debs_for NAME...             prints the Debian packages that the needs NAME... want on this
#                                machine (the table debs_of)
#   need_debs_for NAME...        need_debs of those, in one call
#   need_cmake                   CMake 3.25 or later: the one on PATH, else Debian's
#   find_python [VERSION]        prints a CPython VERSION (default 3.13) with its headers and
#                                venv: the machine's (its missing Debian parts installed), or
#                                one fetched (tools/python)
#   python_found [--build] VERSION   prints such an interpreter already here (pyenv's,
#                                PATH's); with --build, one with its headers will do
#   debian_suite VERSION         the Debian suite that carries python3.X for tools/debian-python
#                                and tools/armhf-sysroot; fails for a version not supported
#   apt_offers PACKAGE           whether the machine's apt can install PACKAGE
#   need_venv VENV PYTHON [REQUIREMENTS-FILE...]   a virtual environment, made again when
#                                its interpreter or its requirement files changed
#   split_selection TOP ARG...   pytest's arguments apart: selection, the tests they name (a
#                                file or directory below TOP, maybe with ::NAME), as absolute
#                                paths; pytest_options, the rest
#   take_lock FD TEXT            flock FD, saying that it waits for TEXT where another run holds it
#   quietly [--what TEXT] LOG COMMAND...   runs COMMAND with its output kept in LOG, shown
#                                only on failure
#   heartbeat TEXT COMMAND...    runs COMMAND, saying every 30 s that TEXT goes on, and for
#                                how long (ZEMBRIC_HEARTBEAT: the seconds)
#   qemu_env ROOT                prints the environment (VAR=VALUE lines) under which qemu-user,
#                                started directly or through binfmt_misc, runs ROOT's programs
#   debian_mirror                prints the Debian mirror the machine's apt sources name for
#                                its own release (or $ZEMBRIC_DEBIAN_MIRROR)
#   debian_keyring               prints the archive keyring of debian-archive-keyring, if any
#
# and pythons: the CPython versions the package supports, the device's (3.13) first.

# shellcheck disable=SC2034  # the scripts' variables, read by them
{
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/zembric"
jobs=$(nproc 2>/dev/null || echo 2)
me=$(basename "$0")
}

# A heading, with the seconds since the script started: the log shows what each step took.
# Each step that ended is also kept, with its own time, in step_times.
step_times=()
step_name=
step_began=0
step() {
    [ -z "$step_name" ] || step_times+=("$(printf '%5d s  %s' $((SECONDS - step_began)) "$step_name")")
    step_name="$*"
    step_began=$SECONDS
    printf '\n== %s  [%d s]\n' "$*" "$SECONDS"
}
say() { printf '%s: %s\n' "$me" "$*" >&2; }

# Missing packages are installed as root, the package lists read first where the machine has
# none yet (a fresh one), or tried again after `apt-get update` where they are stale. Another
# user is told every missing package at once, with the one command that installs them: ask
# for all that a run needs in one call (debs_for).
need_debs() {
    local missing=() pkg
    declare -A seen=()
    for pkg in "$@"; do
        [ -z "${seen[$pkg]:-}" ] || continue
        seen[$pkg]=1
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        say "missing Debian packages: ${missing[*]}"
        say "install them as root, then run this again:"
        printf '    apt-get update && apt-get install %s\n' "${missing[*]}" >&2
        return 1
    fi
    # One apt at a time: tools/test's stages run side by side, and dpkg's lock refuses a second.
    mkdir -p "$cache_dir"
    (
        take_lock 9 "apt"
        log="$cache_dir/apt.log"
        if ! have_package_lists; then
            say "apt-get update (the machine has no package lists yet)"
            heartbeat "apt-get update" into_log "$log" apt-get update -q || { cat "$log" >&2; exit 1; }
        fi
        say "apt-get install ${missing[*]}"
        if ! heartbeat "apt-get install" into_log "$log" env DEBIAN_FRONTEND=noninteractive \
                apt-get install -y -q "${missing[@]}"; then
            say "apt-get update, then the install again (the package lists may be stale)"
            heartbeat "apt-get update and install" into_log "$log" sh -c \
                'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"' \
                sh "${missing[@]}" ||
                { cat "$log" >&2; say "apt-get failed (its output is above, and in $log)"; exit 1; }
        fi
    ) 9>"$cache_dir/apt.lock"
}

have_package_lists() {
    local lists=/var/lib/apt/lists/
    eval "$(apt-config shell lists Dir::State::lists/d 2>/dev/null)"
    compgen -G "${lists%/}/*_Packages*" >/dev/null
}

# apt_offers PACKAGE: the machine's apt has an installation candidate for it. Without package
# lists (a fresh machine, read by root at the first install), a pythonX.Y is taken to be
# offered by the Debian release that carries it.
apt_offers() {
    command -v apt-cache >/dev/null 2>&1 || return 1
    if have_package_lists; then
        # apt-cache reads a name that no package has as a pattern (python3.15 finds
        # postgresql-plpython3-15): only the block of the package itself counts.
        apt-cache policy "$1" 2>/dev/null | awk -v name="$1:" '
            /^[^ ]/ { here = ($0 == name) }
            here && $1 == "Candidate:" && $2 != "(none)" { found = 1 }
            END { exit !found }'
    else
        case "$1" in
            python3.[0-9]*) [ "$(debian_suite "${1#python}" 2>/dev/null)" = "$(machine_codename)" ] ;;
            *) return 1 ;;
        esac
    fi
}

cmake_is_recent() {
    cmake --version 2>/dev/null |
        awk 'NR==1 { split($3, v, "."); exit !(v[1] > 3 || (v[1] == 3 && v[2] >= 25)) }'
}
need_cmake() {
    cmake_is_recent || need_debs cmake
}

# The Debian packages that each need of the tools wants, the one place that names them: a
# tool asks for all of its needs in one need_debs call, and tools/test for those of every
# stage it runs, so that a user who is not root is told them all at once. A word of a value
# that is a key stands for that key's packages; two kinds stand for what the machine decides:
# cmake, wanted only where no CMake 3.25 or later is on PATH, and python-VERSION, what
# tools/python would install to find that interpreter (python_debs). A key NAME-V serves
# NAME-3.14 and NAME-3.15, its V read as that version.
declare -A debs_of=(
    [build]="cmake g++ make"
    [sandbox]="util-linux"
    # tools/debian-python, which patches the interpreter it unpacks and reads its loader's notes
    [fetch-python]="patchelf binutils"
    [cross-armhf]="g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static"
    [cross-arm64]="g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static"
    [demo]="build sandbox python-3.13"
    # valgrind, gdb and readelf (binutils) for the leak and allocation-failure tests; setpriv
    # (util-linux) and patchelf for the test kit's unprivileged run; make for the run's graph;
    # ShellCheck for the tests of the tools' scripts.
    [test]="build sandbox python-3.13 binutils valgrind gdb patchelf make shellcheck"
    [bench]="build sandbox python-3.13 valgrind binutils"
    [deb]="mmdebstrap util-linux uidmap"
    [dist]="build binutils git python-3.13 cross-armhf cross-arm64 deb"
    [device]="build mmdebstrap uidmap qemu-user-static qemu-system-arm cross-armhf python-3.13"
    [fresh]="mmdebstrap util-linux"
    # tools/test's needs and stages
    [native]="fetch-python"
    [native-V]="python-V fetch-python"
    [debug]="python-3.13d"
    [armhf]="cross-armhf"
    [armhf-V]="cross-armhf"
    [release]="dist"
    [staged]="cross-armhf"
    [armv7l]="cross-armhf"
    [documents]="git cross-armhf"
    [aarch64]="cross-arm64"
    [kit-aarch64]="cross-arm64"
    [sanitize]="" [readonly]="" [wheel]="" [kit]=""
)
debs_for() {
    local name word key version top=1 count=$#
    local -A debs=() seen=()
    local todo=("$@")
    while [ ${#todo[@]} -gt 0 ]; do
        name=${todo[0]}
        todo=("${todo[@]:1}")
        # The caller's names are needs; below them, a word that is no key is a package.
        [ "$count" -gt 0 ] && count=$((count - 1)) || top=
        [ -z "${seen[$name]:-}" ] || continue
        seen[$name]=1
        case $name in
            cmake) cmake_is_recent || debs[cmake]=1; continue ;;
            python-*)
                # shellcheck disable=SC2207  # words
                todo+=($(python_debs "${name#python-}")) || return 1
                continue ;;
        esac
        key=$name version=
        if [ -z "${debs_of[$key]+set}" ] && [[ $name =~ ^(.+)-(3\.[0-9]+)$ ]]; then
            key=${BASH_REMATCH[1]}-V version=${BASH_REMATCH[2]}
        fi
        if [ -z "${debs_of[$key]+set}" ]; then
            if [ -n "$top" ]; then
                say "debs_for: no entry for $name in debs_of (tools/lib/common.sh)"
                return 1
            fi
            debs[$name]=1
            continue
        fi
        for word in ${debs_of[$key]}; do
            [ "${word%-V}" = "$word" ] || word=${word%-V}-$version
            todo+=("$word")
        done
    done
    [ ${#debs[@]} -eq 0 ] || printf '%s\n' "${!debs[@]}" | sort | paste -sd ' '
}

# need_debs_for NAME...: the packages of those needs, in one need_debs call.
need_debs_for() {
    local debs
    debs=$(debs_for "$@") || return 1
    # shellcheck disable=SC2086  # a list of words
    need_debs $debs
}

# The supported interpreters, each with the Debian suite that serves it: the device's 3.13
# from the stable release, the next two from testing and unstable. pyproject.toml's
# classifiers name the same versions (tests/test_versions.py holds that).
pythons=(3.13 3.14 3.15)
debian_suite() {
    case "$1" in
        3.13) echo trixie ;;
        3.14) echo forky ;;
        3.15) echo sid ;;
        *) say "CPython $1 is not supported here (supported: ${pythons[*]})"; return 1 ;;
    esac
}

# python_found [--build] VERSION: an interpreter of VERSION that the machine has, pyenv's
# latest VERSION.x, then pythonVERSION on PATH, taken only with its C headers, and with
# ensurepip, which venv runs (Debian's own interpreter has it from pythonX.Y-venv alone),
# unless it is only to --build with.
python_found() {
    local venv=1 version candidates=() latest prefix p
    if [ "$1" = --build ]; then
        venv=
        shift
    fi
    version=$1
    if command -v pyenv >/dev/null 2>&1 && latest=$(pyenv latest "$version" 2>/dev/null) &&
            prefix=$(pyenv prefix "$latest" 2>/dev/null); then
        candidates+=("$prefix/bin/python$version")
    fi
    if p=$(command -v "python$version" 2>/dev/null); then
        candidates+=("$p")
    fi
    for p in ${candidates[@]+"${candidates[@]}"}; do
        if [ -x "$p" ] && "$p" - "$version" "$venv" <<'PY' 2>/dev/null; then
import os, sys, sysconfig
if sys.argv[2]:
    import ensurepip
ok = "%d.%d" % sys.version_info[:2] == sys.argv[1] and os.path.exists(
    os.path.join(sysconfig.get_path("include"), "Python.h"))
sys.exit(0 if ok else 1)
PY
            echo "$p"
            return 0
        fi
    done
    return 1
}

# python_debs VERSION: the needs (debs_of's words) of what tools/python VERSION does: nothing
# where the machine has the interpreter; Debian's pythonX.Y-dev and pythonX.Y-venv where its
# apt offers pythonX.Y; else tools/debian-python's, which fetches one (always for a debug
# build, 3.13d).
python_debs() {
    local version=$1
    case $version in
        *d) echo fetch-python ;;
        *)
            if python_found "$version" >/dev/null; then
                :
            elif apt_offers "python$version"; then
                echo "python$version-dev python$version-venv"
            else
                echo fetch-python
            fi ;;
    esac
}

# tools/python keeps the order of the search, installs what the machine's own Debian
# interpreter lacks, and unpacks Debian's interpreter when the machine has none.
find_python() {
    "$root/tools/python" "$@"
}

# Made anew when it is missing or broken, was made from another interpreter, or no longer
# runs the base's version (the base was upgraded in place). The requirements are installed
# when the environment is made and when the files that list them change (their key, in
# VENV/.requirements): pip is not asked on every run.
need_venv() {
    local venv=$1 python=$2 version req lock key
    shift 2
    # tools/test's stages run side by side: one makes the environment, another waits for it.
    mkdir -p "$(dirname "$venv")"
    exec {lock}>"$venv.lock"
    take_lock "$lock" "the virtual environment $venv"
    version=$("$python" -c 'import sys; print(sys.version)')
    if [ "$(cat "$venv/.base" 2>/dev/null)" != "$python" ] ||
       [ "$("$venv/bin/python" -c 'import sys; print(sys.version)' 2>/dev/null)" != "$version" ]; then
        rm -rf "$venv"
        heartbeat "making the virtual environment $venv" "$python" -m venv "$venv"
        echo "$python" > "$venv/.base"
    fi
    local args=()
    for req in "$@"; do
        args+=(-r "$req")
    done
    key=$(cat /dev/null "$@" | sha256sum)
    if [ ${#args[@]} -gt 0 ] && [ "$(cat "$venv/.requirements" 2>/dev/null)" != "$key" ]; then
        rm -f "$venv/.requirements"
        heartbeat "pip install ${args[*]} (into $venv)" \
            "$venv/bin/python" -m pip install -q --disable-pip-version-check "${args[@]}"
        echo "$key" > "$venv/.requirements"
    fi
    exec {lock}>&-
}

# An option's value is never a test (-k tests stays an option); a path outside TOP is left
# to pytest as it is.
split_selection() {
    local top=$1 arg path value=
    shift
    selection=() pytest_options=()
    for arg in "$@"; do
        if [ -z "$value" ] && [ "${arg#-}" = "$arg" ]; then
            path=${arg%%::*}
            if [ -n "$path" ] && [ -e "$path" ]; then
                path=$(realpath -s -- "$path")
                case "$path/" in
                    "$top"/*) selection+=("$path${arg#"${arg%%::*}"}"); continue ;;
                esac
            fi
        fi
        pytest_options+=("$arg")
        value=
        case "$arg" in
            -k|-m|-p|-c|-o|-W|--deselect|--ignore|--ignore-glob|--rootdir|--basetemp|--confcutdir|\
            --junitxml|--junit-xml|--maxfail|--tb|--durations|--log-level|--log-file|--log-cli-level|\
            --import-mode|--capture|--override-ini|--isolate|--hypothesis-seed|--hypothesis-profile|\
            --hypothesis-verbosity) value=1 ;;
        esac
    done
}

# heartbeat TEXT COMMAND...: runs COMMAND, and while it runs, says every 30 s (or
# ZEMBRIC_HEARTBEAT seconds) that TEXT goes on, and for how long: a long step whose output is
# kept in a log, or that prints nothing itself (a download, a build), is never silent.
# COMMAND runs in the background of this shell (a function too), with standard input from
# /dev/null; its status is the heartbeat's.
heartbeat() {
    local what=$1 began=$SECONDS every=${ZEMBRIC_HEARTBEAT:-30} pid next rc=0
    shift
    "$@" </dev/null &
    pid=$!
    next=$((began + every))
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$SECONDS" -ge "$next" ]; then
            say "$what: still going, $((SECONDS - began)) s so far"
            next=$((next + every))
        fi
        sleep 0.2
    done
    wait "$pid" || rc=$?
    return "$rc"
}

# into_log LOG COMMAND...: COMMAND with its output (both streams) into LOG, under a heartbeat
# whose own words reach the terminal.
into_log() {
    local log=$1
    shift
    "$@" >"$log" 2>&1
}

# take_lock FD TEXT: flock on FD; where another run holds it, says that this one waits for
# TEXT, and goes on saying so under a heartbeat.
take_lock() {
    flock -n "$1" && return 0
    say "waiting for $2, which another run holds"
    heartbeat "waiting for $2" flock "$1"
}

# For steps whose output matters only when they fail: the log is kept either way. Their
# progress is the heartbeat's, named --what TEXT or else by the log.
quietly() {
    local what=
    if [ "$1" = --what ]; then
        what=$2
        shift 2
    fi
    local log=$1
    shift
    what="${what:-$(basename "$log" .log)} (its output: $log)"
    mkdir -p "$(dirname "$log")"
    if ! heartbeat "$what" into_log "$log" "$@"; then
        cat "$log" >&2
        say "failed: $* (its output is above, and in $log)"
        return 1
    fi
}

# The machine's release by its code name (trixie), or nothing.
machine_codename() {
    # shellcheck disable=SC1091  # the machine's
    (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# Debian's packages come from the mirror the machine already uses, checked against its keyring.
debian_mirror() {
    local mirror=${ZEMBRIC_DEBIAN_MIRROR:-} codename filter
    if [ -z "$mirror" ]; then
        codename=$(machine_codename)
        for filter in "Release: $codename" "Label: Debian" "Origin: Debian"; do
            # shellcheck disable=SC2016  # apt's own $(SITE)
            mirror=$(apt-get indextargets --format '$(SITE)' "$filter" "Identifier: Packages" \
                     2>/dev/null | grep -v -- '-security' | head -n1 || true)
            [ -n "$mirror" ] && break
        done
    fi
    if [ -z "$mirror" ]; then
        say "no Debian mirror found in the machine's apt sources; set ZEMBRIC_DEBIAN_MIRROR=URL"
        return 1
    fi
    echo "$mirror"
}
debian_keyring() {
    dpkg -L debian-archive-keyring 2>/dev/null | grep '/debian-archive-keyring\.gpg$' | head -n1 || true
}

# qemu-user finds ROOT's loader and libraries through QEMU_LD_PREFIX, which children inherit.
# Debian's arm64 programs sign their return addresses (pointer authentication), which qemu's
# default aarch64 processor emulates at great cost (an interpreter starts three times slower):
# a Cortex-A72, as a Raspberry Pi 4 has, has no pointer authentication, and runs them as
# they are (the signing instructions are hints it ignores).
qemu_env() {
    echo "QEMU_LD_PREFIX=$1"
    [ ! -d "$1/usr/lib/aarch64-linux-gnu" ] || echo "QEMU_CPU=cortex-a72"
}
