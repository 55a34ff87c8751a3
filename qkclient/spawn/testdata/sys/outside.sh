#!/bin/sh
echo "outside the scripts folder"
