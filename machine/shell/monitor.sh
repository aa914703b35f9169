#!/bin/sh
# One monitoring sample of this machine, on one line:
#   cpuRate:12.5%,memRate:40.1%,sysLoad:0.52,0.48,0.40
# cpuRate: share of CPU time not idle (nor waiting for I/O) over half a second;
# memRate: share of memory not available to new programs; sysLoad: the load
# averages over 1, 5 and 15 minutes. Sent to the machine as one command line.
cpu_times() { awk '/^cpu /{ t = 0; for (i = 2; i <= 9 && i <= NF; i++) t += $i; print t, $5 + $6 }' /proc/stat; }
before=$(cpu_times)
sleep 0.5
after=$(cpu_times)
cpu=$(echo "$before $after" | awk '{ dt = $3 - $1; di = $4 - $2; printf "%.1f", (dt > 0 ? (dt - di) * 100 / dt : 0) }')
mem=$(awk '
  /^MemTotal:/ { total = $2 }
  /^MemAvailable:/ { avail = $2; seen = 1 }
  /^(MemFree|Buffers|Cached):/ { free += $2 }
  END { if (!seen) avail = free; printf "%.1f", (total > 0 ? (total - avail) * 100 / total : 0) }' /proc/meminfo)
load=$(awk '{ print $1 "," $2 "," $3 }' /proc/loadavg)
printf 'cpuRate:%s%%,memRate:%s%%,sysLoad:%s\n' "$cpu" "$mem" "$load"
