#!/bin/sh
# Demo placeholder.
echo "demo: not written yet"
