#!/bin/sh
# The plain alternative to sorvel, as an operator would write it: wait until
# the management server answers, then take a slow-disk sample every 840
# seconds, for ever.
cli="/opt/kvo/bin/cli -ssh -nosockssl -user ${CLI_USER:-mivosvc} -password nopw -sys localhost"

until $cli showsysmgr; do
    sleep 60
done

while true; do
    $cli Dadoza::sample_slowdisk 840 840
    sleep 840
done
