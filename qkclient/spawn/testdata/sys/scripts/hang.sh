#!/bin/sh
# Never ends by itself; a grandchild holds the output pipes too, so only a kill of the whole
# process group lets the readers reach the end.
echo "started"
sleep 300 &
sleep 300
