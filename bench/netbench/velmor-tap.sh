# The velmor hook with the engine's device in tap mode (an Ethernet device answering ARP and
# neighbour discovery itself); offloads as in velmor.sh. Within 10 % of velmor.sh is the goal.
VELMOR_MODE=tap
source "$(dirname "${BASH_SOURCE[0]}")/velmor.sh"
