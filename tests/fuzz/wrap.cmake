# The settings target stands in for cli_create at link time (the linker's --wrap, which takes
# the symbol's mangled name) to learn which channels start-up made.
set(kiv_settings_wrap "LINKER:--wrap=_Z10cli_createP4uartiPKciS2_")
