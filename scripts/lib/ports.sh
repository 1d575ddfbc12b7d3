# Sourced by scripts/run and scripts/db: who listens on a TCP port, read from
# /proc so that no tool beyond the base system is needed.

# The socket inodes listening on TCP port PORT, on any address, IPv4 or IPv6.
listening_inodes() {
  local hex
  hex="$(printf ':%04X' "$1")"
  awk -v port="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Exit 0 when some program listens on PORT.
port_in_use() {
  [ -n "$(listening_inodes "$1")" ]
}

# Exit 0 when process PID itself holds a socket listening on PORT.
process_listens_on() {
  local pid="$1" inode
  for inode in $(listening_inodes "$2"); do
    [ -n "$(find "/proc/$pid/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null)" ] && return 0
  done
  return 1
}
