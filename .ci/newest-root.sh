# Shared by install-newest-pythons and in-newest-root (sourced, not run): where
# the Debian sid root with the newest CPython releases lives, what it holds,
# how a command runs inside it, and what the scripts may remove.
#
# What these scripts may touch: the root's folder, which install-newest-pythons
# creates itself, empty, and marks before it writes anything else there, and
# the folders above it that mkdir -p makes (never removed).  A folder that is
# there already and does not carry the mark is refused by name.  Nothing is
# mounted in the caller's mount namespace: debootstrap runs in a private one
# (unshare), every command inside the root in bubblewrap's, and all those
# mounts end with the command that they were made for.

# The root's folder: $TAVRIK_EVENT_NEWEST_ROOT, else one in the user's cache.
newest_root_var=TAVRIK_EVENT_NEWEST_ROOT
newest_root_given=${TAVRIK_EVENT_NEWEST_ROOT:-}
newest_root=${newest_root_given:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrik-event/sid-root}
if [ -n "$newest_root_given" ]; then
    newest_root_name="$newest_root_var=$newest_root_given"
else
    newest_root_name="the default root $newest_root ($newest_root_var unset)"
fi

# The mark that a folder is one of these roots.  install-newest-pythons writes
# .tavrik-event-root first of all; roots made before it was written carry the
# other two, written once debootstrap and the packages were done.
newest_mark=.tavrik-event-root
newest_marks=("$newest_mark" .tavrik-event-base .tavrik-event-complete)

# What the suite needs there: each interpreter with its headers and shared
# library (-dev), venv with ensurepip (-venv) and its debug build (-dbg), the
# compiler the module and the tests' C helpers build with, git, the CA
# certificates pip checks PyPI's certificate against, and valgrind, whose
# callgrind counts the benchmark's instructions per call there.  A newer release joins
# here, and the rest of the tooling finds it by its name.
newest_minors=(3.14 3.15)
newest_packages=()
for minor in "${newest_minors[@]}"; do
    newest_packages+=("python$minor-dev" "python$minor-venv" "python$minor-dbg")
done
newest_packages+=(g++ git ca-certificates valgrind)

# The task runner inside the root, in a venv of the root's newest interpreter
# (Debian's own interpreters take no packages from pip).
newest_tools=/opt/tavrik-event-tools
newest_tools_python=python${newest_minors[${#newest_minors[@]} - 1]}

# Set by in-newest-root for the command it runs, so that tools can tell.
newest_marker=TAVRIK_EVENT_IN_NEWEST_ROOT

# Files of this machine's that the root needs copies of: name resolution, pip's
# configuration (system-wide and root's own) and the CA bundle that pip and
# other clients check certificates against.  Copied again on every use, since
# the machine's may change; the CA bundle also after ca-certificates, which
# writes its own, has been installed.
newest_host_files=(
    /etc/resolv.conf
    /etc/pip.conf
    /etc/xdg/pip/pip.conf
    /etc/xdg/pip/constraints.txt
    "$HOME/.pip/pip.conf"
    "$HOME/.config/pip/pip.conf"
    /etc/ssl/certs/ca-certificates.crt
)

# Checks the root's folder and sets newest_root_refusal to why it cannot be
# used, or to nothing.  It must be an absolute path, neither / nor a folder
# right below it nor one inside the system's own trees once a trailing slash,
# ".." and symlinks are resolved, and, where it exists, a folder with the mark.
# On success newest_root is the resolved path, what mounts are compared with.
# Not for a subshell: it sets both variables in the caller's.
newest_check_root() {
    local real
    newest_root_refusal=
    case "$newest_root" in
        /*) ;;
        *)
            newest_root_refusal="$newest_root_name: not an absolute path"
            return
            ;;
    esac
    if ! real=$(realpath -m -- "$newest_root"); then
        newest_root_refusal="$newest_root_name: cannot resolve the path"
        return
    fi
    case "$real" in
        /*/*) ;;
        *)
            newest_root_refusal="$newest_root_name: $real is / or a folder right below it"
            return
            ;;
    esac
    case "$real" in
        /var/tmp/?* | /var/cache/?*) ;;
        /bin/* | /boot/* | /dev/* | /etc/* | /lib*/* | /proc/* | /run/* | /sbin/* | /sys/* | /usr/* | /var/*)
            newest_root_refusal="$newest_root_name: $real lies inside a system folder"
            return
            ;;
    esac
    if [ -e "$real" ] && [ ! -d "$real" ]; then
        newest_root_refusal="$newest_root_name: $real is not a folder"
        return
    fi
    if [ -d "$real" ] && ! newest_root_ours "$real"; then
        newest_root_refusal="$newest_root_name: $real exists and is not a root these"
        newest_root_refusal+=" scripts made (it has none of ${newest_marks[*]}); not touching it"
        return
    fi
    newest_root=$real
}

# Whether the folder $1 carries the mark.
newest_root_ours() {
    local mark
    for mark in "${newest_marks[@]}"; do
        [ -f "$1/$mark" ] && [ ! -L "$1/$mark" ] && return 0
    done
    return 1
}

# Prints the mount points at or below the folder $1 (a resolved path), read
# from this process's /proc/self/mountinfo, whose fields write a space, tab,
# newline and backslash as octal escapes (\040, \011, \012, \134).
newest_mounts_at_or_below() {
    local _id _parent _dev _fsroot point _rest
    while read -r _id _parent _dev _fsroot point _rest; do
        # Every backslash there starts an escape; printf %b takes \0NNN.
        point=$(printf '%b' "${point//\\/\\0}")
        case "$point" in
            "$1" | "$1"/*) printf '%s\n' "$point" ;;
        esac
    done </proc/self/mountinfo
}

newest_copy_host_files() {
    local file target
    for file in "${newest_host_files[@]}"; do
        [ -f "$file" ] || continue
        target=$newest_root/${file#/}
        mkdir -p "$(dirname "$target")"
        # The root's resolv.conf may be a link to a file inside the root.
        rm -f "$target"
        cp -L "$file" "$target"
    done
}

# Whether the root is complete: made, and every package installed.  Read with
# the machine's dpkg-query from the root's own package database, so that it
# needs neither root nor mounts.
newest_root_ready() {
    [ -f "$newest_root/.tavrik-event-complete" ] || return 1
    [ "$(cat "$newest_root/.tavrik-event-complete")" = "${newest_packages[*]}" ] || return 1
    local installed
    installed=$(dpkg-query --admindir="$newest_root/var/lib/dpkg" -W -f='${Status}\n' \
        "${newest_packages[@]}" 2>/dev/null | grep -c "ok installed" || true)
    [ "$installed" = "${#newest_packages[@]}" ] && [ -x "$newest_root$newest_tools/bin/nox" ]
}

# The command line, up to the options of the caller's own and the "--" before
# the command, that runs a command inside the root in bubblewrap's mount
# namespace: the root's folder at /, a fresh /proc, and a fresh /dev of
# bubblewrap's own (null, zero, full, random, urandom, tty, a new
# pseudo-terminal instance, and a tmpfs for the POSIX semaphores and shared
# memory in /dev/shm), never this machine's.  Every mount there, and each
# folder a caller adds with --bind, ends with the command; none reaches this
# machine's mounts, since bubblewrap makes its namespace's mounts slaves of
# the caller's before it mounts anything.  --die-with-parent: the command is
# killed with whatever started it.
newest_bwrap() {
    newest_bwrap_command=(
        bwrap --bind "$newest_root" / --proc /proc --dev /dev --perms 1777 --tmpfs /dev/shm
        --die-with-parent
    )
}

# Why no private mount namespace can be had here, or nothing if it can:
# bubblewrap's (for every command inside the root) and unshare's (for
# debootstrap).  There is no fallback that mounts in the caller's namespace.
newest_namespace_problem() {
    local out
    if ! command -v bwrap >/dev/null; then
        echo "no bwrap (bubblewrap; .ci/install-newest-pythons installs it)"
    elif ! out=$(bwrap --ro-bind / / --die-with-parent true 2>&1); then
        echo "bwrap cannot make a mount namespace here: ${out:-no reason given}"
    elif ! out=$(unshare --mount --propagation private true 2>&1); then
        echo "unshare cannot make a private mount namespace here: ${out:-no reason given}"
    fi
}

# Why the root cannot be made or entered here, or nothing if it can.
newest_unavailable() {
    if [ "$(id -u)" != 0 ]; then
        echo "not root, so no mount namespace of the root's own"
    elif ! command -v unshare >/dev/null; then
        echo "no unshare here"
    fi
}
