# Flash budget of the device for each installed, stripped armhf program, in
# bytes.  tests/install_tree.cmake fails the build's test run when a program
# outgrows its budget.  kvfile's lock-file checks, in-place rewrite, rebuild
# reports and batch command took its code past 12 KB, where RELRO's page
# alignment puts the writable segment after a 4 KB step, and the hold lock
# with its bounded waits, the one-link settings path and the rebuild's file
# limit past the next step at 15896 bytes of read-only segment: its budget
# is the step after that, 24576.
set(KVFILE_MAX_STRIPPED_BYTES 24576)
set(HWREG_MAX_STRIPPED_BYTES 8192)
