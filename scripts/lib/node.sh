# Sourced by bootstrap, run and test: the Node.js the tests and tools run on.
# The tests need Node.js 20 or later (Debian 12 ships 18). When the machine's is
# missing or older, bootstrap brings one from the npm registry, which ships
# Node.js builds as packages, into the project's own .tools/node; nothing
# outside the project changes.

NODE_MIN_MAJOR=20
PROJECT_NODE_VERSION=20.20.2
PROJECT_NODE_DIR="$ROOT/.tools/node"

# The major version of the node on PATH, or 0 when there is none.
node_major() {
  local major
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null)" || major=0
  [[ "$major" =~ ^[0-9]+$ ]] || major=0
  printf '%s\n' "$major"
}

# Puts the project's own Node.js first on PATH when the one there is missing or too old.
use_project_node() {
  if [ "$(node_major)" -lt "$NODE_MIN_MAJOR" ] && [ -x "$PROJECT_NODE_DIR/bin/node" ]; then
    PATH="$PROJECT_NODE_DIR/bin:$PATH"
    export PATH
  fi
}

# Fetches Node.js PROJECT_NODE_VERSION into PROJECT_NODE_DIR with the machine's npm
# (which checks the package against the registry's checksum).
install_project_node() {
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "no Node.js build for $(uname -m) on the npm registry; install Node.js $NODE_MIN_MAJOR or later" >&2
       return 1 ;;
  esac
  local tools work
  tools="$(dirname "$PROJECT_NODE_DIR")"
  mkdir -p "$tools"
  work="$(mktemp -d "$tools/node-download.XXXXXX")"
  if (cd "$work" && npm pack "node-linux-$arch@$PROJECT_NODE_VERSION" --silent >/dev/null) \
    && tar -xzf "$work"/node-linux-"$arch"-*.tgz -C "$work" \
    && [ "$("$work/package/bin/node" --version)" = "v$PROJECT_NODE_VERSION" ]; then
    rm -rf "$PROJECT_NODE_DIR"
    mv "$work/package" "$PROJECT_NODE_DIR"
    rm -rf "$work"
  else
    rm -rf "$work"
    return 1
  fi
}
