# Rewrites the example configuration (etc/cfg.json, two-space indented, one key per line) for a
# loopback trial: the ZooKeeper address, the host address 127.0.0.1, no fixed transfer or heartbeat
# address (the agent finds the local back end through ZooKeeper), and the log and spill folders
# under the work folder. Everything else stays as it stands.
#   gawk -v zk=127.0.0.1:PORT -v dir=WORKDIR -f agent-cfg.awk etc/cfg.json
function set(key, value) {
  if (sub("\"" key "\": *\"[^\"]*\"", "\"" key "\": \"" value "\"")) changed[section "." key] = 1
}
/^  "[a-z_]+": *\{/ { section = $1; gsub(/[":]/, "", section) }
/^  "[a-z_]+": *[^ {]/ { section = "" }
section == "" && /^  "ip":/ { set("ip", "127.0.0.1") }
section == "" && /^  "zk":/ { set("zk", zk) }
(section == "transfer" || section == "heartbeat") && /"addr":/ { set("addr", "") }
section == "log" && /"logdir":/ { set("logdir", dir "/log") }
section == "resend" && /"datadir":/ { set("datadir", dir "/data/resend") }
section == "resend" && /"datadirgray":/ { set("datadirgray", dir "/data/resendgray") }
{ print }
END {
  n = split(".ip .zk transfer.addr heartbeat.addr log.logdir resend.datadir resend.datadirgray",
            want, " ")
  for (i = 1; i <= n; i++) {
    if (!(want[i] in changed)) {
      print "agent-cfg.awk: no " want[i] " in the configuration" > "/dev/stderr"
      exit 1
    }
  }
}
