# The velmor hook with busy polling: one task per routine serves the device and the socket and
# keeps polling them for 200 µs after its last packet before it sleeps.
VELMOR_BUSY_POLL=${VELMOR_BUSY_POLL:-200us}
source "$(dirname "${BASH_SOURCE[0]}")/velmor.sh"
