#!/bin/sh
# Runs the program named by MAN_PROGRAM with the arguments help2man gives
# (--help or --version) and prints what it prints, for the manual page.
# The program runs with an empty environment and no configuration file, so no
# setting of the build host reaches the page; the table of current values
# that ends the usage text is left out for the same reason. A line
# "Options:" before the first option heads the page's OPTIONS section.
set -eu
: "${MAN_PROGRAM:?name the program in MAN_PROGRAM}"
out=$(env -i "$MAN_PROGRAM" --config-file= "$@")
printf '%s\n' "$out" | awk '
  /^  Flag  / { exit }
  /^  -/ && !seen { print "Options:"; seen = 1 }
  { print }'
