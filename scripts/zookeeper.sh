#!/usr/bin/env bash
# Starts or stops a throw-away standalone ZooKeeper server on 127.0.0.1 (Debian's package, no
# systemd). Used by the test and run commands.
#   scripts/zookeeper.sh start DIR [PORT]   prints the port once the server serves requests
#   scripts/zookeeper.sh stop DIR           stops the server started in DIR (by its process id)
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2; }

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

probe() {  # prints the server's srvr answer; a 4lw sent too early can hang, hence the limit
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf srvr >&3 && cat <&3" 2>/dev/null || true
}

case "$cmd" in
start)
  port=${3:-$(free_port)}
  mkdir -p "$dir/data"
  cat > "$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok,mntr,stat
maxClientCnxns=0
CFG
  cp=/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar
  setsid java -Xms64m -Xmx256m -cp "$cp" -Dorg.slf4j.simpleLogger.defaultLogLevel=warn \
    -Dzookeeper.admin.enableServer=false \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" > "$dir/server.log" 2>&1 < /dev/null &
  echo $! > "$dir/pid"
  echo "$port" > "$dir/port"
  for _ in $(seq 1 150); do
    if [[ "$(probe "$port")" == *"Mode: standalone"* ]]; then
      echo "$port"
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "zookeeper exited; see $dir/server.log" >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "zookeeper did not become ready on port $port" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid"
  ;;
*)
  echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2 ;;
esac
