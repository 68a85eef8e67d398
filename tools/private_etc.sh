# Sourced by the scripts that run in a private mount namespace and need a user database of their
# own: private_etc LAYERS stands an overlay over /etc, whose lower layer is the machine's /etc and
# whose upper and work directories lie on a tmpfs mounted on LAYERS (an empty directory; an
# overlay's upper layer cannot lie on every file system). etc_add and etc_replace then change
# files in that /etc only.
#
# Why not `mount --bind COPY /etc/passwd`: useradd, userdel, passwd and package installs write a
# new file and rename it over the old one, and the kernel then detaches every mount on the old file
# in other namespaces, so a user of the script's own would vanish mid-run. The host never renames
# the /etc directory itself. The mounts go with the namespace.

private_etc() {
  mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$1"
  mkdir "$1/upper" "$1/work"
  # The merged /etc takes its owner and mode from the upper directory.
  chown --reference=/etc "$1/upper"
  chmod --reference=/etc "$1/upper"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
}

# etc_add NAME LINE...: /etc/NAME with the lines added at its end, its owner and mode kept.
etc_add() {
  local name=$1 contents
  shift
  # Read whole before the new file is made: a redirection onto the file would empty it first.
  contents=$(cat "/etc/$name")
  { [[ -z "$contents" ]] || printf '%s\n' "$contents"; printf '%s\n' "$@"; } | etc_replace "$name" "$(stat -c %a "/etc/$name")" "$(stat -c %u:%g "/etc/$name")"
}

# etc_replace NAME MODE [OWNER] < CONTENTS: /etc/NAME replaced by a new file (root's unless OWNER
# says otherwise), renamed over the old so that no reader sees it half written.
etc_replace() {
  local staged="/etc/.$1.private"
  cat > "$staged"
  chown "${3:-0:0}" "$staged"
  chmod "$2" "$staged"
  mv -f "$staged" "/etc/$1"
}
