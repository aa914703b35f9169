#!/bin/sh
# A short description of this machine: name, system, kernel, processors,
# memory, disks, addresses and uptime. Sent to the machine as one command line.
echo "主机名: $(hostname 2>/dev/null || cat /proc/sys/kernel/hostname)"
if [ -r /etc/os-release ]; then
  echo "系统: $(. /etc/os-release && echo "${PRETTY_NAME:-$NAME $VERSION}")"
elif [ -r /etc/redhat-release ]; then
  echo "系统: $(cat /etc/redhat-release)"
fi
echo "内核: $(uname -srm)"
echo "处理器: $(grep -c '^processor' /proc/cpuinfo) x $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
awk '/^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } /^SwapTotal:/ { s = $2 }
     END { printf "内存: %.1f GiB, 可用 %.1f GiB, 交换区 %.1f GiB\n", t / 1048576, a / 1048576, s / 1048576 }' /proc/meminfo
echo "运行时间: $(uptime 2>/dev/null | sed 's/^ *//')"
echo "地址:"
if command -v ip >/dev/null 2>&1; then
  ip -o addr show scope global 2>/dev/null | awk '{ print "  " $2 " " $4 }'
else
  hostname -I 2>/dev/null | tr ' ' '\n' | sed '/^$/d; s/^/  /'
fi
echo "磁盘:"
df -hP -x tmpfs -x devtmpfs 2>/dev/null | sed 's/^/  /'
