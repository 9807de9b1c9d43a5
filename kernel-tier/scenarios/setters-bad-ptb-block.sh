# shellcheck shell=dash disable=SC2034 # the kt_ settings are read by kernel-tier/run and the guest
# The boot-parameter options with the first erase block of /dev/mtd2 bad
# (chip block 24): the table lives in the second block, and every read and
# write goes there.
# shellcheck source=kernel-tier/scenarios/setters.sh
. "$KT_SCENARIOS/setters.sh"
kt_nandsim=badblocks=24
KT_PTB_BLOCK=1
