# The velmor hook with the tun offloads off: one packet per tun read and write.
VELMOR_OFFLOAD=false
source "$(dirname "${BASH_SOURCE[0]}")/velmor.sh"
