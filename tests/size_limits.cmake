# Flash budget of the device for each installed, stripped armhf program, in
# bytes.  tests/install_tree.cmake fails the build's test run when a program
# outgrows its budget.  kvfile's lock-file checks, in-place rewrite, rebuild
# reports and batch command took its code past 12 KB, where RELRO's page
# alignment puts the writable segment after a 4 KB step, and the hold lock
# with its bounded waits, the one-link settings path and the rebuild's file
# limit past the next step at 15896 bytes of read-only segment, to a budget
# of 24576.  The read-only part may grow to 20232 bytes before the next step
# (the writable segment's RELRO part, .init_array, .fini_array and .dynamic,
# is 248 bytes and ends on a page); batch's zero-ended records and end line,
# the bounded waits of KVFILE_WAIT and the rebuild's and commit's new
# reports took it to 21096, and the file from 22480 to 26584 bytes, most of
# the difference the page's padding: the budget is the step after that.
set(KVFILE_MAX_STRIPPED_BYTES 28672)
set(HWREG_MAX_STRIPPED_BYTES 8192)
