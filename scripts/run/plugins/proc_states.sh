#!/bin/sh
# Example numeric plugin for the run command: the number of processes in uninterruptible sleep
# (state D, usually waiting on a disk or a network file system) and of zombies (state Z), as a
# JSON array in the agent's numeric plugin format. The agent replaces Metric, Endpoint, Timestamp
# and Frequency with its own values and keeps Tags, Value and MetricType.
# The state is the first field after the last ")" of /proc/<pid>/stat (the command name in
# parentheses may itself hold spaces and parentheses). Processes that end while being read are
# skipped without a word: anything on standard error is logged by the agent as an error.
now=$(date +%s)
cat /proc/[0-9]*/stat 2>/dev/null | sed 's/.*) //' | awk -v now="$now" '
  { n[substr($1, 1, 1)]++ }
  END {
    printf "[{\"Metric\":\"proc.state\",\"Endpoint\":\"\",\"Tags\":\"state=D\",\"Value\":%d,", n["D"]
    printf "\"Timestamp\":%d,\"MetricType\":\"gauge\",\"Frequency\":30},\n", now
    printf " {\"Metric\":\"proc.state\",\"Endpoint\":\"\",\"Tags\":\"state=Z\",\"Value\":%d,", n["Z"]
    printf "\"Timestamp\":%d,\"MetricType\":\"gauge\",\"Frequency\":30}]\n", now
  }'
