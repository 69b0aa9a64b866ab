# velmor hook for the shared tunnel harness (../shared/netbench): two engines, one per namespace,
# each the `velmor` program in the foreground, pointed at each other by static host map entries
# (no lighthouse on the path being measured). Certificates from `velmor-cert`.
#
#   VELMOR_BUILD   build tree holding the programs (default: build/bench under the project root)
#   VELMOR_OFFLOAD tun offloads (TSO/GSO towards the kernel): true (default) or false
#   VELMOR_ROUTINES reader pairs per engine (default 1)
#   VELMOR_MODE    the engine's device: tun (default) or tap (the broadcast-capable L2 device)
#   VELMOR_BUSY_POLL busy_poll setting (default 0: a sleeping reader per direction)
# velmor-nooffload.sh is the same engine with the offloads off, and velmor-tap.sh the same engine
# on a tap device, so they race in one run.
VELMOR_PORT=4242
_velmor_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VELMOR_BUILD=${VELMOR_BUILD:-$_velmor_root/build/bench}
VELMOR_OFFLOAD=${VELMOR_OFFLOAD:-true}
VELMOR_ROUTINES=${VELMOR_ROUTINES:-1}
VELMOR_MODE=${VELMOR_MODE:-tun}
VELMOR_BUSY_POLL=${VELMOR_BUSY_POLL:-0}
# Socket buffers in bytes (0: the system's default). Offloaded bursts of ~40 KB datagrams overrun
# the default receive buffer (about 208 KiB) and every overrun is a TCP retransmit inside the
# tunnel: tens of thousands in a 5 s transfer, none with 8 MiB. 8 MiB is the default here, as a
# deployment that carries bulk traffic would set it; VELMOR_SOCKBUF=0 measures the system default.
VELMOR_SOCKBUF=${VELMOR_SOCKBUF:-8388608}

tunnel_describe() {
  echo "velmor (this tree), Noise IX + AES-256-GCM, $VELMOR_MODE MTU $NB_TUN_MTU, offload $VELMOR_OFFLOAD, routines $VELMOR_ROUTINES, busy_poll $VELMOR_BUSY_POLL, socket buffers $VELMOR_SOCKBUF"
}

_velmor_config() {  # me peer_overlay peer_underlay
  cat <<YAML
pki:
  ca: $WORK/ca.crt
  cert: $WORK/$1.crt
  key: $WORK/$1.key
static_host_map:
  "$2": ["$3:$VELMOR_PORT"]
lighthouse:
  am_lighthouse: false
  hosts: []
listen:
  host: 0.0.0.0
  port: $VELMOR_PORT
  read_buffer: $VELMOR_SOCKBUF
  write_buffer: $VELMOR_SOCKBUF
tun:
  dev: vlm$1
  mtu: $NB_TUN_MTU
  offload: $VELMOR_OFFLOAD
  mode: $VELMOR_MODE
routines: $VELMOR_ROUTINES
busy_poll: $VELMOR_BUSY_POLL
firewall:
  outbound:
    - {port: any, proto: any, host: any}
  inbound:
    - {port: any, proto: any, host: any}
logging:
  level: warn
YAML
}

tunnel_setup() {
  local bin=$VELMOR_BUILD/src/velmor/cmd/velmor/velmor tool=$VELMOR_BUILD/src/velmor/cmd/velmor-cert/velmor-cert
  [ -x "$bin" ] && [ -x "$tool" ] || { echo "build the programs first: $bin, $tool"; return 1; }
  umask 077
  "$tool" ca -name netbench -version 2 -out-crt "$WORK/ca.crt" -out-key "$WORK/ca.key" >/dev/null || return 1
  "$tool" sign -ca-crt "$WORK/ca.crt" -ca-key "$WORK/ca.key" -name A -ip "$OV_A/24" \
    -out-crt "$WORK/A.crt" -out-key "$WORK/A.key" >/dev/null || return 1
  "$tool" sign -ca-crt "$WORK/ca.crt" -ca-key "$WORK/ca.key" -name B -ip "$OV_B/24" \
    -out-crt "$WORK/B.crt" -out-key "$WORK/B.key" >/dev/null || return 1
  _velmor_config A "$OV_B" "$UL_B" >"$WORK/A.yml"
  _velmor_config B "$OV_A" "$UL_A" >"$WORK/B.yml"
  nb_spawn velmor-A "$NS_A" "$bin" -config "$WORK/A.yml"
  nb_spawn velmor-B "$NS_B" "$bin" -config "$WORK/B.yml"
  OVERLAY_A=$OV_A
  OVERLAY_B=$OV_B
}
