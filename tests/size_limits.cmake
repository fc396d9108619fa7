# Flash budget of the device for each installed, stripped armhf program, in
# bytes.  tests/install_tree.cmake fails the build's test run when a program
# outgrows its budget.
set(KVFILE_MAX_STRIPPED_BYTES 16384)
set(HWREG_MAX_STRIPPED_BYTES 8192)
