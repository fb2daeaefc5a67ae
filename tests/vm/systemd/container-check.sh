#!/bin/bash
# Runs in the container that the systemd guest's checks boot with
# systemd-nspawn (group_container in checks.sh): starts vok-drift.service
# there and leaves what systemd and the service wrote of it in /result,
# then ends the container.
set -u
systemctl start vok-drift.service
journalctl --sync
{
  echo "virtualization: $(systemd-detect-virt --container)"
  echo "failed: $(systemctl is-failed vok-drift.service)"
  journalctl -q -o cat _PID=1 UNIT=vok-drift.service | sed 's/^/systemd: /'
  journalctl -q -o cat _SYSTEMD_UNIT=vok-drift.service | sed 's/^/service: /'
} >/result/out 2>&1
systemctl poweroff
