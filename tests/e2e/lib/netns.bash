# Sourced first, before e2e.bash, by a script that must run in a network namespace of its own (the
# usual ports of the machine's own services, or every address of loopback taken on 0.0.0.0): it
# runs the script again under `unshare -n`, with VEKO_E2E_NETNS=1 set, so that the ports it takes
# and everything the node tries stay inside that namespace.
#
#   netns_up WHY    after e2e.bash: brings loopback up in the namespace, or, where unshare was
#                   refused, reports a skip (status 77) saying WHY the machine's network will not do
#
# NETNS_UNSHARE, set before sourcing: unshare's flags, "-n" when unset; "-r -m -n" adds a user
# namespace mapped to root and a mount namespace, for a script that binds an /etc/hosts of its own.
if [ "${VEKO_E2E_NETNS:-}" != 1 ] && unshare ${NETNS_UNSHARE:--n} true 2>/dev/null && command -v ip >/dev/null; then
  VEKO_E2E_NETNS=1 exec unshare ${NETNS_UNSHARE:--n} bash "$0" "$@"
fi

netns_up() {
  [ "${VEKO_E2E_NETNS:-}" = 1 ] || e2e_skip "unshare -n no disponible: $1"
  ip link set lo up || e2e_skip "no se pudo activar lo en el espacio de red de la prueba"
}
