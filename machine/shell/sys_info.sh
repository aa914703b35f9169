#!/bin/sh
# The processes of this machine that use the most CPU, then the most memory.
# Sent to the machine as one command line.
echo "CPU:"
ps -eo pid,user,%cpu,%mem,rss,etime,comm --sort=-%cpu 2>/dev/null | head -n 16
echo "内存:"
ps -eo pid,user,%cpu,%mem,rss,etime,comm --sort=-rss 2>/dev/null | head -n 16
