#!/bin/sh
# Ends at once, leaving a program of its own behind that holds the output pipes for a while.
echo "started"
sleep 60 &
exit 0
