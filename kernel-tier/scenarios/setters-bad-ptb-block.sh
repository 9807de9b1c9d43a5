# The boot-parameter options with the first erase block of /dev/mtd2 bad
# (chip block 24): the table lives in the second block, and every read and
# write goes there.
. "$KT_SCENARIOS/setters.sh"
kt_nandsim=badblocks=24
KT_PTB_BLOCK=1
