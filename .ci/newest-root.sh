# Shared by install-newest-pythons and in-newest-root (sourced, not run): where
# the Debian sid root with the newest CPython releases lives, what it holds,
# which folder may be trusted as one, and how anything reaches it.
#
# What these scripts may touch (CONTRIBUTING.md, "What the root's scripts may
# touch", says why nothing else can be harmed):
# - A root is trusted only where it and every folder above it are owned by
#   root and writable by no one else (sshd's StrictModes rule), so that only
#   root can have made, changed or swapped any of them.  The path is resolved
#   once, by opening its folders one after another from / down, each checked
#   as it is opened; from then on the root is reached only through that open
#   folder (fd 9), never through its path.
# - Nothing on this machine writes through a path inside the root.  Every
#   change to the root's tree happens in "the stage": a bubblewrap namespace
#   in which this machine's own tree is read-only, with a fresh /proc (a PID
#   namespace of its own), a fresh /dev and a tmpfs at /tmp, and the root's
#   folder, from fd 9, bound read-write at the fixed point $newest_stage_root.
#   A link in the root, whatever it names, leads there to something read-only,
#   to a throwaway tmpfs, or back into the root.  Commands inside the root run
#   in a second bubblewrap inside the stage, the root at its /; whatever that
#   one resolves while it sets up (mount points, --bind destinations) resolves
#   in the stage too.
# - Two things run on this machine itself: the emptying of a half-made root
#   (from inside the folder held, once /proc/self/mountinfo shows nothing
#   mounted at or below it) and the making of the root's folder and those
#   above it (mode 0755, inside folders that passed the rule).
# - No mount is made in the caller's mount namespace; every namespace ends
#   with its command, taking its mounts along.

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
# certificates pip checks PyPI's certificate against, and valgrind (callgrind
# counts the instructions of a call on these interpreters).  A newer release
# joins here, and the rest of the tooling finds it by its name.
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

# Where the stage binds the root's folder: a folder of the stage's own tmpfs,
# the same on every run and reached by no one outside the stage.
newest_stage_root=/tmp/tavrik-event-newest-root

# Files of this machine's that the root needs copies of, each as "path
# here|path in the root": name resolution, pip's configuration (system-wide
# and the caller's own, which is root's inside) and the CA bundle that pip and
# other clients check certificates against.  Copied again on every use, since
# the machine's may change; the CA bundle also after ca-certificates, which
# writes its own, has been installed.  Copied in the stage, never bound: a
# bound file could not be replaced by the package that owns it.
newest_host_files=(
    "/etc/resolv.conf|/etc/resolv.conf"
    "/etc/pip.conf|/etc/pip.conf"
    "/etc/xdg/pip/pip.conf|/etc/xdg/pip/pip.conf"
    "/etc/xdg/pip/constraints.txt|/etc/xdg/pip/constraints.txt"
    "$HOME/.pip/pip.conf|/root/.pip/pip.conf"
    "$HOME/.config/pip/pip.conf|/root/.config/pip/pip.conf"
    "/etc/ssl/certs/ca-certificates.crt|/etc/ssl/certs/ca-certificates.crt"
)

# Closes every descriptor above 2 that this shell would hand on to the
# commands it starts (those without close-on-exec), so that none of the
# caller's reaches the stage, where /proc/self/fd/N would be a way out of it.
newest_close_inherited_fds() {
    local info fd key flags
    for info in /proc/$$/fdinfo/*; do
        fd=${info##*/}
        [ "$fd" -gt 2 ] 2>/dev/null || continue
        flags=
        while read -r key flags; do
            [ "$key" = flags: ] && break
            flags=
        done 2>/dev/null <"$info" || continue
        [ -n "$flags" ] || continue
        if (((8#$flags & 8#2000000) == 0)); then
            eval "exec $fd>&-"
        fi
    done
}

# Whether the folder open on fd $1 (its path $2, for the message) is one that
# only root can have changed: owned by root, writable by no one else.  If not,
# sets newest_root_refusal, naming it as the root's folder ($3 = self) or as
# one above it, and returns 1.
newest_trust_folder() {
    local owner mode what
    if ! read -r owner mode < <(stat -L -c '%u %a' "/proc/self/fd/$1" 2>/dev/null); then
        newest_root_refusal="$newest_root_name: cannot read the owner and mode of $2"
        return 1
    fi
    if [ "$owner" = 0 ] && (((8#$mode & 8#022) == 0)); then
        return 0
    fi
    if [ "$3" = self ]; then
        what="it is"
    else
        what="$2, a folder above it, is"
    fi
    if [ "$owner" != 0 ]; then
        what+=" owned by uid $owner"
    else
        what+=" writable by group or others (mode $mode)"
    fi
    newest_root_refusal="$newest_root_name: $newest_root_real is not trusted,"
    newest_root_refusal+=" since $what."
    newest_root_refusal+=$'\n'"A root is used only where it and every folder above it are owned by"
    newest_root_refusal+=" root and writable by no one else, so that only root can have changed"
    newest_root_refusal+=" it (a shared folder such as /tmp is not). Set $newest_root_var to such"
    newest_root_refusal+=" a place (for instance /var/cache/tavrik-event/sid-root), or unset it"
    newest_root_refusal+=" for the default under root's cache folder:"
    newest_root_refusal+=" .ci/install-newest-pythons makes a new root there, or a root that you"
    newest_root_refusal+=" made yourself can be moved there whole (mv)."
    if [ -z "$newest_root_given" ]; then
        newest_root_refusal+=" The default lies in the cache folder of HOME=$HOME: a sudo that"
        newest_root_refusal+=" keeps another user's HOME (sudo -E, or env_keep) puts it in"
        newest_root_refusal+=" that user's folder; run it with sudo -H or su -, or set"
        newest_root_refusal+=" $newest_root_var."
    fi
    return 1
}

# Checks the root's folder, and sets newest_root_refusal to why it cannot be
# used, or to nothing.  The value must be an absolute path, neither / nor a
# folder right below it nor one inside the system's own trees once a trailing
# slash, ".." and symlinks are resolved; then its folders are opened from /
# down, each through the one above (/proc/self/fd/8/NAME), and each must pass
# newest_trust_folder.  On success newest_root is the resolved path (what
# mounts are compared with), fd 8 is the deepest of its folders that exists
# and newest_missing the names below it that do not; where the root's folder
# exists (newest_root_exists=1) fd 9 is the root's folder, which must carry
# the mark.  Not for a subshell: it sets the caller's variables and fds.
newest_check_root() {
    local real path comp i comps
    newest_root_refusal=
    newest_root_exists=
    newest_missing=()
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
    case "$real" in
        "$newest_stage_root" | "$newest_stage_root"/*)
            newest_root_refusal="$newest_root_name: $real is where the stage binds the root"
            return
            ;;
    esac
    newest_root_real=$real
    exec 8</
    newest_trust_folder 8 / above || return 0
    IFS=/ read -r -a comps <<<"${real#/}"
    path=
    for i in "${!comps[@]}"; do
        comp=${comps[$i]}
        path+=/$comp
        if [ -L "/proc/self/fd/8/$comp" ]; then
            newest_root_refusal="$newest_root_name: $path became a symlink while it was checked"
            return
        fi
        if [ ! -e "/proc/self/fd/8/$comp" ]; then
            newest_missing=("${comps[@]:i}")
            newest_root=$real
            return
        fi
        if [ ! -d "/proc/self/fd/8/$comp" ]; then
            newest_root_refusal="$newest_root_name: $path is not a folder"
            return
        fi
        if ! exec 7<"/proc/self/fd/8/$comp"; then
            newest_root_refusal="$newest_root_name: cannot open $path"
            return
        fi
        if [ "$i" = $((${#comps[@]} - 1)) ]; then
            newest_trust_folder 7 "$path" self || return 0
        else
            newest_trust_folder 7 "$path" above || return 0
        fi
        exec 8<&7 7<&-
    done
    exec 9<&8
    newest_root_exists=1
    if ! newest_root_ours; then
        newest_root_refusal="$newest_root_name: $real exists and is not a root these"
        newest_root_refusal+=" scripts made (it has none of ${newest_marks[*]}); not touching it"
        return
    fi
    newest_root=$real
}

# Whether the root's folder (fd 9) carries the mark.  Read here, through the
# folder held: its entries are root's alone to make, since it passed the rule.
newest_root_ours() {
    local mark
    for mark in "${newest_marks[@]}"; do
        [ -f "/proc/self/fd/9/$mark" ] && [ ! -L "/proc/self/fd/9/$mark" ] && return 0
    done
    return 1
}

# Makes the folders of newest_missing below fd 8 (mode 0755, each opened
# through the one above and checked as it is made) and the root's folder in
# the last of them, empty, and marks it; or finds it made meanwhile by another
# run, which must have marked it.  The folder above the root's is locked from
# before the root's folder is looked for until it is marked and locked itself,
# so that a second maker finds it marked.  fd 9 is the root's folder
# afterwards, locked.  Sets newest_root_refusal on failure.
newest_make_root() {
    local path comp i last made=
    newest_root_real=$newest_root
    path=${newest_root%/"$(IFS=/ && echo "${newest_missing[*]}")"}
    last=$((${#newest_missing[@]} - 1))
    for i in "${!newest_missing[@]}"; do
        comp=${newest_missing[$i]}
        path+=/$comp
        if [ "$i" = "$last" ]; then
            exec 6<&8
            flock 6
        fi
        if [ -L "/proc/self/fd/8/$comp" ]; then
            newest_root_refusal="$newest_root_name: $path appeared meanwhile as a symlink"
            return 1
        fi
        if [ ! -e "/proc/self/fd/8/$comp" ]; then
            # Another run may make a folder above the root's at the same time;
            # the root's own is made under the lock.
            if mkdir -m 0755 "/proc/self/fd/8/$comp" 2>/dev/null; then
                [ "$i" != "$last" ] || made=1
            elif [ "$i" = "$last" ] || [ ! -d "/proc/self/fd/8/$comp" ]; then
                newest_root_refusal="$newest_root_name: cannot make $path"
                return 1
            fi
        fi
        if [ ! -d "/proc/self/fd/8/$comp" ] || ! exec 7<"/proc/self/fd/8/$comp"; then
            newest_root_refusal="$newest_root_name: $path is not a folder"
            return 1
        fi
        if [ "$i" = "$last" ]; then
            newest_trust_folder 7 "$path" self || return 1
        else
            newest_trust_folder 7 "$path" above || return 1
        fi
        exec 8<&7 7<&-
    done
    exec 9<&8 8<&-
    newest_root_exists=1
    if [ -n "$made" ]; then
        if ! newest_write_mark "$newest_mark"; then
            newest_root_refusal="$newest_root_name: cannot mark $newest_root as a root"
            return 1
        fi
    elif ! newest_root_ours; then
        newest_root_refusal="$newest_root_name: $newest_root appeared meanwhile without the"
        newest_root_refusal+=" mark; not touching it"
        return 1
    fi
    flock 9
    exec 6<&-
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

# The stage (see the top): its command line up to the caller's own options and
# the "--" before the command, with the folder open on fd ${1:-9} at
# $newest_stage_root, read-write unless $2 is ro.  bubblewrap binds that
# descriptor itself (--bind-fd: it refuses where what it mounted is not what
# the descriptor holds) and closes it before the command starts.  This
# machine's tree is bound read-only, every mount below / included; /proc is
# mounted read-only too, for the stage's own PID namespace alone; the network
# is this machine's (apt-get, pip and debootstrap download).
newest_stage_command() {
    local bind=--bind-fd
    [ "${2:-}" != ro ] || bind=--ro-bind-fd
    newest_stage=(
        bwrap --ro-bind / / --dev /dev --proc /proc --remount-ro /proc --unshare-pid
        --tmpfs /tmp "$bind" "${1:-9}" "$newest_stage_root" --chdir / --die-with-parent
    )
}

# Runs the stage's command line with the rest of the arguments (its own options,
# "--" and the command), without the descriptors of the folders that these
# scripts hold besides the one it binds: none but that one and standard input,
# output and error reaches the stage.
newest_in_stage() {
    "${newest_stage[@]}" "$@" 6<&- 7<&- 8<&-
}

# Runs the bash script $1 in the stage, with the rest of the arguments, with
# standard input from /dev/null and its output through a pipe onto standard
# error: no descriptor of the caller's files reaches it.
newest_stage_run() {
    local script=$1
    shift
    newest_stage_command
    newest_in_stage -- /bin/bash -c "$script" bash "$@" </dev/null 2>&1 | cat >&2
}

# The command line, up to the options of the caller's own and the "--" before
# the command, that runs a command inside the root: in the stage, a second
# bubblewrap with the root at /, a fresh /proc (a PID namespace of its own), a
# fresh /dev of bubblewrap's own (null, zero, full, random, urandom, tty, a new
# pseudo-terminal instance, and a tmpfs for the POSIX semaphores and shared
# memory in /dev/shm), never this machine's.  Each folder a caller adds with
# --bind must be bound into the stage too, at the same path, before the "--"
# of the stage's command line.  --die-with-parent: the command is killed with
# whatever started it.
newest_in_root_command() {
    newest_stage_command
    newest_root_command=(
        bwrap --bind "$newest_stage_root" / --proc /proc --dev /dev --perms 1777 --tmpfs /dev/shm
        --unshare-pid --die-with-parent
    )
}

# Writes the mark $1 (with the content $2, if given) into the root's folder,
# in the stage: whatever lies at that name (a link, say) is removed first, and
# the file is made anew (noclobber: O_EXCL, so no link is followed).
newest_write_mark() {
    # shellcheck disable=SC2016
    newest_stage_run 'rm -f -- "$1/$2" && set -C && printf %s "$3" >"$1/$2"' \
        "$newest_stage_root" "$1" "${2:-}"
}

# Copies this machine's files (newest_host_files) into the root, in the stage:
# the folder made where missing, whatever lies at the file's name removed, and
# the file made anew (cp makes a new file with O_EXCL).  The caller holds the
# lock on the root's folder (flock 9): a second copy between the removal and
# the new file would find the name taken.
newest_copy_host_files() {
    local entry args=()
    for entry in "${newest_host_files[@]}"; do
        [ -f "${entry%%|*}" ] && args+=("${entry%%|*}" "${entry#*|}")
    done
    [ ${#args[@]} != 0 ] || return 0
    # shellcheck disable=SC2016
    newest_stage_run '
        root=$1
        shift
        status=0
        while [ $# != 0 ]; do
            target=$root$2
            if ! { mkdir -p -m 0755 -- "${target%/*}" && rm -f -- "$target" &&
                cp -L -- "$1" "$target"; }; then
                echo "could not copy $1 into the root at $2"
                status=1
            fi
            shift 2
        done
        exit "$status"' "$newest_stage_root" "${args[@]}"
}

# Whether the root is complete: made, and every package installed.  Read in
# the stage, with this machine's dpkg-query, from the root's own package
# database.
newest_root_ready() {
    newest_stage_command 9 ro
    # shellcheck disable=SC2016
    newest_in_stage -- /bin/bash -c '
        root=$1 tools=$2
        shift 2
        mark=$root/.tavrik-event-complete
        [ -f "$mark" ] && [ ! -L "$mark" ] || exit 1
        [ "$(cat -- "$mark")" = "$*" ] || exit 1
        # A FIFO in the package database would hold dpkg-query forever.
        installed=$(timeout 60 dpkg-query --admindir="$root/var/lib/dpkg" -W -f="\${Status}\n" \
            "$@" 2>/dev/null | grep -c "ok installed")
        [ "$installed" = $# ] && [ -x "$root$tools/bin/nox" ]' \
        bash "$newest_stage_root" "$newest_tools" "${newest_packages[@]}" </dev/null >/dev/null 2>&1
}

# Why the stage, and a bubblewrap inside it, cannot be had here, or nothing if
# they can.  There is no fallback that mounts in the caller's namespace.
newest_namespace_problem() {
    local out
    if ! command -v bwrap >/dev/null; then
        echo "no bwrap (bubblewrap; .ci/install-newest-pythons installs it)"
        return
    fi
    newest_stage_command 3 ro
    if ! out=$(newest_in_stage -- bwrap --ro-bind / / --proc /proc --dev /dev --unshare-pid \
        --die-with-parent true 3</ 2>&1 </dev/null); then
        echo "bwrap cannot make the mount namespaces these scripts need here (bubblewrap 0.8" \
            "or newer, run as root): ${out:-no reason given}"
    fi
}

# Why the root cannot be made or entered here, or nothing if it can.
newest_unavailable() {
    if [ "$(id -u)" != 0 ]; then
        echo "not root, so no mount namespace of the root's own"
    fi
}
