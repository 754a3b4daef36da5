# One sample of one process, read from /proc in a single pass (no process per thread):
#   gawk -v k=INDEX -v t=SECONDS -v label=NAME -v hz=CLK_TCK -f sample.awk \
#     /proc/PID/stat /proc/PID/status /proc/PID/task/*/comm /proc/PID/task/*/stat \
#     /proc/PID/task/*/status /proc/PID/task/*/wchan /proc/PID/task/*/schedstat
# prints
#   proc INDEX SECONDS LABEL UTIME STIME CUTIME CSTIME RSS_KB RSSANON_KB THREADS
#   thr INDEX LABEL TID VOLUNTARY INVOLUNTARY CPU_NS WCHAN NAME
# The process's CPU figures are clock ticks (as the kernel reports them in stat); a thread's CPU is
# nanoseconds from schedstat when the kernel has it (ticks of utime + stime scaled by hz
# otherwise), since an idle thread's share is often below one tick per sample. WCHAN is the
# kernel function the thread sleeps in ("-" while it runs or when the kernel hides it); the thread
# name (comm) is the rest of the line. The files are read with getline so that a thread ending
# between the listing and the read is only left out; the exit status is 1 when the process itself
# is gone.
function after_comm(line) {  # the fields after "pid (comm) ", whatever the name holds
  sub(/^.*\) /, "", line)
  return line
}
BEGIN {
  for (a = 1; a < ARGC; a++) {
    file = ARGV[a]
    n = split(file, part, "/")
    tid = (n == 6) ? part[5] : ""
    kind = part[n]
    first = 1
    while ((getline line < file) > 0) {
      split(line, fld, /[ \t]+/)
      if (kind == "stat" && first) {
        split(after_comm(line), f, " ")  # f[1] is field 3 (state), so field N is f[N - 2]
        if (tid == "") { ut = f[12]; st = f[13]; cut = f[14]; cst = f[15] }
        else ticks[tid] = f[12] + f[13]
      } else if (kind == "schedstat" && tid != "") {
        split(line, f, " ")
        ns[tid] = f[1]
      } else if (kind == "comm" && tid != "") {
        name[tid] = line
      } else if (kind == "wchan" && tid != "") {
        wchan[tid] = (line == "" || line == "0") ? "-" : line
      } else if (kind == "status" && tid == "") {
        if (fld[1] == "VmRSS:") rss = fld[2]
        else if (fld[1] == "RssAnon:") anon = fld[2]
        else if (fld[1] == "Threads:") threads = fld[2]
      } else if (kind == "status") {
        if (fld[1] == "voluntary_ctxt_switches:") vol[tid] = fld[2]
        else if (fld[1] == "nonvoluntary_ctxt_switches:") inv[tid] = fld[2]
      }
      first = 0
    }
    close(file)
  }
  if (ut == "") exit 1
  printf "proc %s %s %s %s %s %s %s %s %s %s\n", k, t, label, ut, st, cut, cst, rss + 0, anon + 0,
         threads + 0
  for (id in vol) {
    if ((id in inv) && (id in ticks) && (id in name)) {
      cpu = (id in ns) ? ns[id] : sprintf("%.0f", ticks[id] * 1e9 / hz)
      printf "thr %s %s %s %s %s %s %s %s\n", k, label, id, vol[id], inv[id], cpu,
             (id in wchan) ? wchan[id] : "-", name[id]
    }
  }
  exit 0
}
