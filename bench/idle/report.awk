# Turns the samples of an idle-cost run (sample.awk lines, plus "meta KEY VALUE..." lines from the
# script) into a table on standard output and, with -v md=FILE, the same as Markdown appended to
# FILE.
#   gawk -v hz=CLK_TCK -v md=FILE -f report.awk SAMPLES
# Rates are per minute of the measured window (first to last sample of each process). Context
# switches are summed per thread from the first sample to the thread's last sample, a thread born
# in the window counting from zero; switches of a thread after its last sample before it ended
# are not seen.
function per_min(x, secs) { return secs > 0 ? x * 60 / secs : 0 }
function ratio(a, b) { return b > 0 ? sprintf("%.1fx", a / b) : "n/a" }
function fmt(x) { return x >= 100 ? sprintf("%.0f", x) : sprintf("%.1f", x) }
function mib(kb) { return sprintf("%.1f", kb / 1024) }
function grpc_internal(n) {  # threads the gRPC library starts for itself
  # Names are cut to 15 characters ("default-executo", "resolver-execut").
  return n ~ /^(grpc|default-execut|resolver-execu|timer_manager|global-execut|event_engine)/
}
$1 == "meta" { key = $2; sub(/^meta [^ ]+ /, ""); meta[key] = $0; next }
$1 == "proc" {
  k = $2 + 0; l = $4
  if (!(l in kfirst)) { kfirst[l] = k; order[++nlabels] = l; tfirst[l] = $3
    cpu0[l] = $5 + $6; child0[l] = $7 + $8 }
  klast[l] = k; tlast[l] = $3
  cpu1[l] = $5 + $6; child1[l] = $7 + $8; rss[l] = $9; anon[l] = $10; threads[l] = $11
  if ($11 > tmax[l]) tmax[l] = $11
  next
}
$1 == "thr" {
  k = $2 + 0; l = $3; id = l SUBSEP $4
  name = $0; for (i = 1; i <= 8; i++) sub(/^[^ ]+ /, "", name)
  if (!(id in vlast)) { tids[l] = tids[l] " " $4
    if (k == kfirst[l]) { vbase[id] = $5; ibase[id] = $6; cbase[id] = $7 } }
  vlast[id] = $5; ilast[id] = $6; clast[id] = $7; twchan[id] = $8; tname[id] = name; tk[id] = k
  next
}
END {
  for (j = 1; j <= nlabels; j++) {
    l = order[j]; secs[l] = tlast[l] - tfirst[l]
    n = split(substr(tids[l], 2), list, " ")
    vol = 0; inv = 0
    for (i = 1; i <= n; i++) {
      id = l SUBSEP list[i]
      vol += vlast[id] - vbase[id]; inv += ilast[id] - ibase[id]
    }
    seen[l] = n
    r_cpu[l] = per_min((cpu1[l] - cpu0[l]) * 1000 / hz, secs[l])
    r_child[l] = per_min((child1[l] - child0[l]) * 1000 / hz, secs[l])
    r_vol[l] = per_min(vol, secs[l]); r_inv[l] = per_min(inv, secs[l])
    r_wake[l] = r_vol[l] + r_inv[l]
  }

  # The process table, then one ratio row per peer.
  hdr[1] = "Process"; hdr[2] = "CPU ms/min"; hdr[3] = "Children CPU ms/min"
  hdr[4] = "Voluntary cs/min"; hdr[5] = "Involuntary cs/min"; hdr[6] = "Wake-ups/min"
  hdr[7] = "Threads end (max)"; hdr[8] = "RSS MiB"; hdr[9] = "RssAnon MiB"
  ncol = 9; nrow = 0
  for (j = 1; j <= nlabels; j++) {
    l = order[j]; nrow++
    cell[nrow, 1] = l " (" meta["pid_" l] ")"; cell[nrow, 2] = fmt(r_cpu[l])
    cell[nrow, 3] = fmt(r_child[l]); cell[nrow, 4] = fmt(r_vol[l]); cell[nrow, 5] = fmt(r_inv[l])
    cell[nrow, 6] = fmt(r_wake[l]); cell[nrow, 7] = threads[l] " (" tmax[l] ")"
    cell[nrow, 8] = mib(rss[l]); cell[nrow, 9] = mib(anon[l])
  }
  a = order[1]
  for (j = 2; j <= nlabels; j++) {
    l = order[j]; nrow++
    cell[nrow, 1] = a " / " l; cell[nrow, 2] = ratio(r_cpu[a], r_cpu[l])
    cell[nrow, 3] = ratio(r_child[a], r_child[l]); cell[nrow, 4] = ratio(r_vol[a], r_vol[l])
    cell[nrow, 5] = ratio(r_inv[a], r_inv[l]); cell[nrow, 6] = ratio(r_wake[a], r_wake[l])
    cell[nrow, 7] = ratio(threads[a], threads[l]); cell[nrow, 8] = ratio(rss[a], rss[l])
    cell[nrow, 9] = ratio(anon[a], anon[l])
  }

  # The agent's threads at the end, grouped by name, with what each group cost over the window.
  ng = 0; ngrpc = 0; nown = 0
  n = split(substr(tids[a], 2), list, " ")
  for (i = 1; i <= n; i++) {
    id = a SUBSEP list[i]; g = tname[id]
    if (!(g in gidx)) { gidx[g] = ++ng; gname[ng] = g }
    x = gidx[g]
    if (tk[id] == klast[a]) {
      gcount[x]++
      if (grpc_internal(g)) ngrpc++; else nown++
    }
    gseen[x]++
    gwake[x] += (vlast[id] - vbase[id]) + (ilast[id] - ibase[id])
    gvol[x] += vlast[id] - vbase[id]
    gcpu[x] += (clast[id] - cbase[id]) / 1e6
  }
  # Busiest groups first.
  for (x = 1; x <= ng; x++) sorted[x] = x
  for (x = 2; x <= ng; x++) {
    for (y = x; y > 1 && gwake[sorted[y]] > gwake[sorted[y - 1]]; y--) {
      z = sorted[y]; sorted[y] = sorted[y - 1]; sorted[y - 1] = z
    }
  }
  split("Thread name|Threads|Seen|Kind|Wake-ups/min|Voluntary/min|CPU ms/min", ghdr, "|")
  split("1 0 0 1 0 0 0", gleft, " ")
  for (y = 1; y <= ng; y++) {
    x = sorted[y]
    gcell[y, 1] = gname[x]; gcell[y, 2] = gcount[x]; gcell[y, 3] = gseen[x]
    gcell[y, 4] = grpc_internal(gname[x]) ? "gRPC" : "agent"
    gcell[y, 5] = fmt(per_min(gwake[x], secs[a])); gcell[y, 6] = fmt(per_min(gvol[x], secs[a]))
    gcell[y, 7] = fmt(per_min(gcpu[x], secs[a]))
  }

  # The agent's threads that woke most, one by one, with where each sleeps at the end.
  nt = 0
  for (i = 1; i <= n; i++) {
    id = a SUBSEP list[i]
    wake = (vlast[id] - vbase[id]) + (ilast[id] - ibase[id])
    if (wake <= 0) continue
    tl[++nt] = id; tw[nt] = wake
    for (y = nt; y > 1 && tw[y] > tw[y - 1]; y--) {
      z = tl[y]; tl[y] = tl[y - 1]; tl[y - 1] = z; z = tw[y]; tw[y] = tw[y - 1]; tw[y - 1] = z
    }
  }
  if (nt > 10) nt = 10
  split("Thread|Name|Sleeps in (end)|Wake-ups/min|Voluntary/min|CPU ms/min", thdr, "|")
  split("1 1 1 0 0 0", tleft, " ")
  for (y = 1; y <= nt; y++) {
    id = tl[y]; split(id, part, SUBSEP)
    tcell[y, 1] = part[2] (part[2] == meta["pid_" a] ? " (main)" : "")
    tcell[y, 2] = tname[id]; tcell[y, 3] = (tk[id] == klast[a]) ? twchan[id] : "(ended)"
    tcell[y, 4] = fmt(per_min(tw[y], secs[a]))
    tcell[y, 5] = fmt(per_min(vlast[id] - vbase[id], secs[a]))
    tcell[y, 6] = fmt(per_min((clast[id] - cbase[id]) / 1e6, secs[a]))
  }

  title = sprintf("Idle cost, %s: %s s measured after %s s warm-up; %s", meta["date"],
                  fmt(secs[a]), meta["warmup"], meta["host"])
  note1 = sprintf("Load average at start %s, at end %s. node_exporter scrapes: %s. Back end " \
                  "received over the whole run: %s.", meta["load_start"], meta["load_end"],
                  meta["scrapes"], meta["backend"])
  note2 = sprintf("Agent threads at the end: %d (%d gRPC-internal, %d other); %d seen in the " \
                  "window.", threads[a], ngrpc, nown, seen[a])
  note3 = "The agent's threads that woke most:"

  split("1 0 0 0 0 0 0 0 0", left, " ")
  print title; print note1; print ""
  printf "%s", text_table(hdr, cell, left, nrow, ncol, nlabels)
  print ""; print note2
  printf "%s", text_table(ghdr, gcell, gleft, ng, 7, 0)
  print ""; print note3
  printf "%s", text_table(thdr, tcell, tleft, nt, 6, 0)

  if (md == "") exit 0
  printf "### %s\n\n%s\n\n%s\n%s\n\n%s\n%s\n\n%s\n", title, note1,
         md_table(hdr, cell, left, nrow, ncol), note2, md_table(ghdr, gcell, gleft, ng, 7), note3,
         md_table(thdr, tcell, tleft, nt, 6) >> md
  close(md)
}

# A table as aligned text: the left-flagged columns flush left, the others right; a blank line
# after row split_after when it is not 0.
function text_table(h, c, left, nr, nc, split_after,    w, r, k, out, line, f) {
  for (k = 1; k <= nc; k++) {
    w[k] = length(h[k])
    for (r = 1; r <= nr; r++) if (length(c[r, k]) > w[k]) w[k] = length(c[r, k])
  }
  out = ""
  for (r = 0; r <= nr; r++) {
    line = ""
    for (k = 1; k <= nc; k++) {
      f = "%" (left[k] ? "-" : "") w[k] "s"
      line = line "  " sprintf(f, r == 0 ? h[k] : c[r, k])
    }
    sub(/ +$/, "", line)
    out = out line "\n"
    if (split_after && r == split_after && r < nr) out = out "\n"
  }
  return out
}

# The same table in Markdown, numbers right-aligned.
function md_table(h, c, left, nr, nc,    r, k, out) {
  out = "|"
  for (k = 1; k <= nc; k++) out = out " " h[k] " |"
  out = out "\n|"
  for (k = 1; k <= nc; k++) out = out (left[k] ? "---|" : "---:|")
  out = out "\n"
  for (r = 1; r <= nr; r++) {
    out = out "|"
    for (k = 1; k <= nc; k++) out = out " " c[r, k] " |"
    out = out "\n"
  }
  return out
}
