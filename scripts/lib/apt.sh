# Sourced by bootstrap: apt-get that waits its turn. Another package manager (an
# unattended upgrade, another checkout's bootstrap, an operator's apt) may hold the
# package lock for a while; apt-get alone would stop at once.

# How long to wait for the lock, in all, before giving up as apt-get would.
APT_LOCK_SECONDS="${APT_LOCK_SECONDS:-300}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get ARGS... as root. dpkg's lock is waited for by apt-get itself
# (DPkg::Lock::Timeout); the locks it does not wait for (the package lists' of
# `apt-get update`, the downloads') by running it again a few seconds later.
apt_get() {
  local deadline=$((SECONDS + APT_LOCK_SECONDS)) said rc
  said="$(mktemp)"
  while :; do
    # Its errors shown as they come, and kept to tell a held lock from another failure.
    if as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 1))" "$@" 2> >(tee "$said" >&2); then
      rc=0
    else
      rc=$?
    fi
    wait "$!" 2>/dev/null || true  # tee has written everything
    if [ "$rc" -eq 0 ] || ! grep -q 'Could not get lock' "$said" || [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
    printf 'bootstrap: another package manager holds the package lock; trying again in 5 s (%s s left)\n' \
      "$((deadline - SECONDS))" >&2
    sleep 5
  done
  rm -f "$said"
  return "$rc"
}

# Installs PACKAGES..., updating the package lists the first time.
apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    apt_get update -q
    apt_updated=1
  fi
  apt_get install -y -q "$@"
}
