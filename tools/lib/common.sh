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
#   need_debs PACKAGE...         Debian's packages, installed with apt-get when missing
#   need_cmake                   CMake 3.25 or later: the one on PATH, else Debian's
#   find_python [VERSION]        prints a CPython VERSION (default 3.13) with its headers,
#                                fetched if need be (tools/python)
#   debian_suite VERSION         the Debian suite that carries python3.X for tools/debian-python
#                                and tools/armhf-sysroot; fails for a version not supported
#   need_venv VENV PYTHON [REQUIREMENTS-FILE...]   a virtual environment, made again when
#                                its interpreter or its requirement files changed
#   split_selection TOP ARG...   pytest's arguments apart: selection, the tests they name (a
#                                file or directory below TOP, maybe with ::NAME), as absolute
#                                paths; pytest_options, the rest
#   quietly LOG COMMAND...       runs COMMAND with its output kept in LOG, shown only on failure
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

# Missing packages are installed as root; another user is told which to install. A failed
# install is tried once more after `apt-get update`: a fresh machine's package lists may be
# missing or stale.
need_debs() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        say "please install: ${missing[*]}"
        return 1
    fi
    say "apt-get install ${missing[*]}"
    # One apt at a time: tools/test's stages run side by side, and dpkg's lock refuses a second.
    mkdir -p "$cache_dir"
    (
        flock 9
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
            { apt-get update -q >/dev/null &&
              DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; }
    ) 9>"$cache_dir/apt.lock"
}

need_cmake() {
    cmake --version 2>/dev/null |
        awk 'NR==1 { split($3, v, "."); exit !(v[1] > 3 || (v[1] == 3 && v[2] >= 25)) }' ||
        need_debs cmake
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

# tools/python keeps the order of the search, and unpacks Debian's interpreter when the
# machine has none.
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
    flock "$lock"
    version=$("$python" -c 'import sys; print(sys.version)')
    if [ "$(cat "$venv/.base" 2>/dev/null)" != "$python" ] ||
       [ "$("$venv/bin/python" -c 'import sys; print(sys.version)' 2>/dev/null)" != "$version" ]; then
        rm -rf "$venv"
        "$python" -m venv "$venv"
        echo "$python" > "$venv/.base"
    fi
    local args=()
    for req in "$@"; do
        args+=(-r "$req")
    done
    key=$(cat /dev/null "$@" | sha256sum)
    if [ ${#args[@]} -gt 0 ] && [ "$(cat "$venv/.requirements" 2>/dev/null)" != "$key" ]; then
        rm -f "$venv/.requirements"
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

# For steps whose output matters only when they fail: the log is kept either way.
quietly() {
    local log=$1
    shift
    mkdir -p "$(dirname "$log")"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        say "failed: $* (its output is above, and in $log)"
        return 1
    fi
}

# Debian's packages come from the mirror the machine already uses, checked against its keyring.
debian_mirror() {
    local mirror=${ZEMBRIC_DEBIAN_MIRROR:-} codename filter
    if [ -z "$mirror" ]; then
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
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
