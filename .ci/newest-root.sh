# Shared by install-newest-pythons and in-newest-root (sourced, not run): where
# the Debian sid root with the newest CPython releases lives, what it holds,
# and the mounts a command inside it needs.

# The root's folder: $TAVRIK_EVENT_NEWEST_ROOT, else one in the user's cache.
newest_root=${TAVRIK_EVENT_NEWEST_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrik-event/sid-root}

# What the suite needs there: each interpreter with its headers and shared
# library (-dev), venv with ensurepip (-venv) and its debug build (-dbg), the
# compiler the module and the tests' C helpers build with, git, and the CA
# certificates pip checks PyPI's certificate against.  A newer release joins
# here, and the rest of the tooling finds it by its name.
newest_minors=(3.14 3.15)
newest_packages=()
for minor in "${newest_minors[@]}"; do
    newest_packages+=("python$minor-dev" "python$minor-venv" "python$minor-dbg")
done
newest_packages+=(g++ git ca-certificates)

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

# Mounts made by newest_mount, innermost last, for newest_unmount.
newest_mounted=()

# Mounts what a command in the root needs: /proc, and /dev with its
# pseudo-terminals and shared memory (POSIX semaphores live there).
newest_mount() {
    mount -t proc proc "$newest_root/proc"
    newest_mounted+=("$newest_root/proc")
    mount --rbind /dev "$newest_root/dev"
    newest_mounted+=("$newest_root/dev")
}

# Bind-mounts the folder $1 at the same path inside the root: only a folder
# at least two levels down, never one the root has its own of.
newest_mount_bind() {
    case "$1" in
        /*/*) ;;
        *)
            echo "not mounting $1 inside the root: it would hide the root's own" >&2
            return 1
            ;;
    esac
    mkdir -p "$newest_root$1"
    mount --bind "$1" "$newest_root$1"
    newest_mounted+=("$newest_root$1")
}

# Undoes newest_mount and newest_mount_bind, innermost first; for a trap.
newest_unmount() {
    local i
    for ((i = ${#newest_mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${newest_mounted[$i]}" 2>/dev/null ||
            umount -R -l "${newest_mounted[$i]}" ||
            echo "could not unmount ${newest_mounted[$i]}" >&2
    done
    newest_mounted=()
}

# Why the root cannot be made or entered here, or nothing if it can.
newest_unavailable() {
    if [ "$(id -u)" != 0 ]; then
        echo "not root, so no chroot and no mounts"
    elif ! command -v chroot >/dev/null || ! command -v mount >/dev/null; then
        echo "no chroot or mount here"
    fi
}
