#!/bin/sh
# Runs chrooted in the systemd guest's Debian 12 root as mmdebstrap makes it
# (tests/doc/debian_root.sh): fetches systemd-timesyncd's package into
# /root.  It conflicts with chrony, which the guest's checks need too, so apt
# installs only chrony; systemd-guest.sh installs timesyncd beside it with
# dpkg, disabled, and the checks start whichever they test.
set -e
cd /root
apt-get download systemd-timesyncd
ls systemd-timesyncd_*.deb
