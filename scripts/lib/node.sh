# Sourced by bootstrap, run and test: the Node.js and npm the tests and tools run on.
# The tests need Node.js 20 or later (Debian 12 ships 18). When the machine's is
# missing or older, bootstrap brings one from the npm registry, which ships
# Node.js builds as packages, into the project's own .tools/node, together with
# the npm made for it: Debian's npm finds its modules only through Debian's own
# node, so it cannot run on another. Nothing outside the project changes.

NODE_MIN_MAJOR=20
PROJECT_NODE_VERSION=20.20.2
# The npm that Node.js 20.20.2 comes with; the registry's npm package runs on any node.
PROJECT_NPM_VERSION=10.8.2
PROJECT_NODE_DIR="$ROOT/.tools/node"

# The major version of the node on PATH, or 0 when there is none.
node_major() {
  local major
  major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null)" || major=0
  [[ "$major" =~ ^[0-9]+$ ]] || major=0
  printf '%s\n' "$major"
}

# Exit 0 when .tools/node holds Node.js PROJECT_NODE_VERSION and its npm, both working.
project_node_ready() {
  [ "$("$PROJECT_NODE_DIR/bin/node" --version 2>/dev/null)" = "v$PROJECT_NODE_VERSION" ] \
    && [ "$("$PROJECT_NODE_DIR/bin/npm" --version 2>/dev/null)" = "$PROJECT_NPM_VERSION" ]
}

# Puts the project's own Node.js and npm first on PATH when the node there is missing or too old.
use_project_node() {
  if [ "$(node_major)" -lt "$NODE_MIN_MAJOR" ] && [ -x "$PROJECT_NODE_DIR/bin/node" ]; then
    PATH="$PROJECT_NODE_DIR/bin:$PATH"
    export PATH
  fi
}

# Fetches Node.js PROJECT_NODE_VERSION and npm PROJECT_NPM_VERSION into
# PROJECT_NODE_DIR with the machine's npm (which checks each package against the
# registry's checksum). npm goes where Node.js keeps its own, lib/node_modules/npm;
# bin/npm and bin/npx run it on the node beside them, whatever node PATH finds.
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
  if (cd "$work" && npm pack "node-linux-$arch@$PROJECT_NODE_VERSION" "npm@$PROJECT_NPM_VERSION" --silent >/dev/null) \
    && mkdir "$work/node" "$work/npm" \
    && tar -xzf "$work"/node-linux-"$arch"-*.tgz -C "$work/node" \
    && tar -xzf "$work/npm-$PROJECT_NPM_VERSION.tgz" -C "$work/npm" \
    && mkdir -p "$work/node/package/lib/node_modules" \
    && mv "$work/npm/package" "$work/node/package/lib/node_modules/npm" \
    && write_npm_launcher "$work/node/package/bin/npm" npm-cli.js \
    && write_npm_launcher "$work/node/package/bin/npx" npx-cli.js \
    && PROJECT_NODE_DIR="$work/node/package" project_node_ready; then
    rm -rf "$PROJECT_NODE_DIR"
    mv "$work/node/package" "$PROJECT_NODE_DIR"
    rm -rf "$work"
  else
    rm -rf "$work"
    return 1
  fi
}

# write_npm_launcher FILE SCRIPT: FILE runs npm's bin/SCRIPT on the node in FILE's folder.
write_npm_launcher() {
  cat >"$1" <<LAUNCHER
#!/bin/sh
# npm on the Node.js it was fetched with, never on another node found on PATH.
here="\$(dirname "\$(readlink -f "\$0")")"
exec "\$here/node" "\$here/../lib/node_modules/npm/bin/$2" "\$@"
LAUNCHER
  chmod 755 "$1"
}
