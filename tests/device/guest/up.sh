#!/bin/sh
# Nothing to do: that the board came up this far is the check
# (scripts/device-vm boots each kernel that it builds once with this job).
exit 0
