#!/bin/sh
# Fails with exit code 3.
echo "failing on purpose"
exit 3
